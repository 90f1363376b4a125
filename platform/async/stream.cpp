/*
 * Turns a reader's partial reads into a filled buffer or a whole collected stream, looping until
 * done and passing a failed read's error on unchanged.
 */
#include "platform/async/stream.hpp"

#include <algorithm>
#include <array>

namespace ombrik::async {

Task<Result<>> read_exact(ByteReader& reader, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = co_await reader.read_some(buffer);
    if (!n)
      co_return std::unexpected(std::move(n).error());
    if (*n == 0)
      co_return fail(std::string(kUnexpectedEof));
    // After 4 bytes into a 10-byte buffer, the next read sees only the 6 left.
    buffer = buffer.subspan(*n);
  }
  co_return Result<>{};
}

Task<Result<std::vector<std::uint8_t>>> read_to_end(ByteReader& reader, std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16 * 1024> chunk;
  for (;;) {
    auto n = co_await reader.read_some(chunk);
    if (!n)
      co_return std::unexpected(std::move(n).error());
    if (*n == 0)
      co_return out;
    // Checked before the append, so `out` never exceeds `limit`; exactly `limit` bytes still
    // succeed.
    if (out.size() + *n > limit)
      co_return fail("stream too long");
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace ombrik::async
