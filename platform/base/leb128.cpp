/*
 * Turns unsigned integers into varints and back. Both readers run through one template and differ
 * only in width, byte limit and largest last byte. The size function repeats the writer's loop
 * without output, so the two must change together.
 */
#include "platform/base/leb128.hpp"

namespace ombrik::leb128 {
namespace {

template <class T, std::size_t kMaxBytes, std::uint8_t kLastByteMax>
std::expected<T, ReadError> read(std::span<const std::uint8_t> in, std::size_t& pos) {
  T value = 0;
  std::size_t at = pos;
  for (std::size_t i = 0; i < kMaxBytes; ++i, ++at) {
    if (at >= in.size())
      return std::unexpected(ReadError::kUnexpectedEnd);
    std::uint8_t byte = in[at];
    // The last byte has room only for the bits left over: 64 - 9 * 7 = 1 for a u64, 32 - 4 * 7 = 4
    // for a u32. Both limits are below 0x80, so a continuation bit is refused here too.
    if (i == kMaxBytes - 1 && byte > kLastByteMax)
      return std::unexpected(ReadError::kBadVarint);
    value |= static_cast<T>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      pos = at + 1;
      return value;
    }
  }
  return std::unexpected(ReadError::kBadVarint);  // unreachable: the last byte is checked above
}

}  // namespace

void write_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits: 300 (0x12c) gives 0xac, then 300 >> 7 = 2 is the last
    // byte.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::size_t encoded_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::expected<std::uint64_t, ReadError> read_u64(std::span<const std::uint8_t> in,
                                                 std::size_t& pos) {
  return read<std::uint64_t, kMaxBytesU64, 0x01>(in, pos);
}

std::expected<std::uint32_t, ReadError> read_u32(std::span<const std::uint8_t> in,
                                                 std::size_t& pos) {
  return read<std::uint32_t, kMaxBytesU32, 0x0f>(in, pos);
}

}  // namespace ombrik::leb128
