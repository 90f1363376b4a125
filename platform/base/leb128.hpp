// Unsigned LEB128 varints: 7-bit groups, least significant first, bit 0x80 set when another byte
// follows. Writers emit the shortest form; readers also accept longer forms (0x80 0x00 is 0) as
// long as no bits fall beyond the width: a u64 takes at most 10 bytes, the 10th at most 0x01; a
// u32 at most 5 bytes, the 5th at most 0x0F.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/expected.hpp"

namespace ombrik::leb128 {

enum class ReadError {
  kUnexpectedEnd,  // the input ends before the varint's last byte
  kBadVarint,      // too long, or bits beyond the width
};

// The longest encodings.
inline constexpr std::size_t kMaxBytesU64 = 10;
inline constexpr std::size_t kMaxBytesU32 = 5;

void write_u64(std::vector<std::uint8_t>& out, std::uint64_t value);
inline void write_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  write_u64(out, value);
}

// The number of bytes write_u64 emits for `value`.
std::size_t encoded_size(std::uint64_t value);

// Reads one varint from `in` at `pos`, and moves `pos` past it on success only.
std::expected<std::uint64_t, ReadError> read_u64(std::span<const std::uint8_t> in,
                                                 std::size_t& pos);
std::expected<std::uint32_t, ReadError> read_u32(std::span<const std::uint8_t> in,
                                                 std::size_t& pos);

}  // namespace ombrik::leb128
