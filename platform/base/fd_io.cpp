/*
 * Moves whole buffers through a file descriptor by looping over system calls that may stop short.
 * Each public function hands transfer() a lambda for one call, and read_to_end repeats read_full
 * block by block.
 */
#include "platform/base/fd_io.hpp"

#include <sys/types.h>
#include <unistd.h>

namespace ombrik {
namespace {

// Repeats `step(done)` (one system call moving bytes from `done` on) until `size` bytes moved or
// a call moves none.
template <class Step>
FdResult<> transfer(std::size_t size, Step&& step) {
  // Also the count returned. An empty request makes no system call and gives 0.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = retry_eintr([&] { return step(done); });
    // A failure gives only the errno; bytes moved by earlier steps are not reported.
    if (n < 0)
      return std::unexpected(errno);
    if (n == 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Positioned calls don't move the file position, so each step must add the progress itself: offset
// 100 with 30 bytes done continues at 130.
off_t at(std::uint64_t offset, std::size_t done) {
  return static_cast<off_t>(offset + done);
}

}  // namespace

FdResult<> read_full(int fd, std::span<std::uint8_t> buffer) {
  return transfer(buffer.size(), [&](std::size_t done) {
    return ::read(fd, buffer.data() + done, buffer.size() - done);
  });
}

FdResult<> pread_full(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  return transfer(buffer.size(), [&](std::size_t done) {
    return ::pread(fd, buffer.data() + done, buffer.size() - done, at(offset, done));
  });
}

FdResult<std::vector<std::uint8_t>> read_to_end(int fd) {
  std::vector<std::uint8_t> out;
  std::uint8_t block[8192];
  for (;;) {
    auto got = read_full(fd, block);
    if (!got)
      return std::unexpected(got.error());
    out.insert(out.end(), block, block + *got);
    // A short block means the end was reached. 10000 bytes take blocks of 8192 and 1808; exactly
    // 8192 bytes take a second, empty read.
    if (*got < sizeof block)
      return out;
  }
}

FdResult<> write_full(int fd, std::span<const std::uint8_t> data) {
  return transfer(data.size(), [&](std::size_t done) {
    return ::write(fd, data.data() + done, data.size() - done);
  });
}

FdResult<> pwrite_full(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  return transfer(data.size(), [&](std::size_t done) {
    return ::pwrite(fd, data.data() + done, data.size() - done, at(offset, done));
  });
}

}  // namespace ombrik
