// Whole reads and writes on a file descriptor, retrying interrupted calls and short transfers.
//
// Each call gives the number of bytes moved, or the errno of the call that failed. A count short
// of the request is no error: a read stopped at the end of the file, a write at a call that
// accepted no byte. Callers turn both into their own error type (Error, an I/O error kind).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/base/expected.hpp"

namespace ombrik {

// The byte count of a whole transfer, or the errno of the call that failed.
template <class T = std::size_t>
using FdResult = std::expected<T, int>;

// Calls `call` again while it fails with EINTR; gives its last result. For system calls that
// return -1 (or another negative value) and set errno on failure.
template <class Call>
auto retry_eintr(Call&& call) -> std::invoke_result_t<Call&> {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR))
      return result;
  }
}

// Reads into the whole of `buffer` from the current position; fewer bytes only at the end of the
// file.
FdResult<> read_full(int fd, std::span<std::uint8_t> buffer);

// Reads into the whole of `buffer` from `offset`; fewer bytes only at the end of the file. The
// current position is left as it was.
FdResult<> pread_full(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset);

// Reads everything from the current position to the end of the file.
FdResult<std::vector<std::uint8_t>> read_to_end(int fd);

// Writes the whole of `data` at the current position; fewer bytes only when a write accepted
// none.
FdResult<> write_full(int fd, std::span<const std::uint8_t> data);

// Writes the whole of `data` at `offset`; fewer bytes only when a write accepted none.
FdResult<> pwrite_full(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);

}  // namespace ombrik
