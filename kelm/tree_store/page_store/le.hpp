// Little-endian integer reads and writes on byte spans, for the database's encodings.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace kelm::le {

// Swapping is its own inverse, so load and store share this function. On a little-endian machine
// it returns the value unchanged.
template <class T>
inline T swap_on_big_endian(T v) noexcept {
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 2) {
      return static_cast<T>(__builtin_bswap16(v));
    } else if constexpr (sizeof(T) == 4) {
      return static_cast<T>(__builtin_bswap32(v));
    } else if constexpr (sizeof(T) == 8) {
      return static_cast<T>(__builtin_bswap64(v));
    }
  }
  return v;
}

// Copying through memcpy lets `p` be unaligned; sizeof(T) bytes must be readable there.
template <class T>
inline T load(const uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return swap_on_big_endian(v);
}

template <class T>
inline void store(uint8_t* p, T v) noexcept {
  v = swap_on_big_endian(v);
  std::memcpy(p, &v, sizeof v);
}

// The readers and the put functions do no bounds check: the caller ensures that `at` plus the
// integer's width is within the span.
inline uint16_t u16(std::span<const uint8_t> b, size_t at) noexcept {
  return load<uint16_t>(b.data() + at);
}
inline uint32_t u32(std::span<const uint8_t> b, size_t at) noexcept {
  return load<uint32_t>(b.data() + at);
}
inline uint64_t u64(std::span<const uint8_t> b, size_t at) noexcept {
  return load<uint64_t>(b.data() + at);
}

// The type of `v` selects how many bytes store writes, here four.
inline void put_u32(std::span<uint8_t> b, size_t at, uint32_t v) noexcept {
  store(b.data() + at, v);
}
inline void put_u64(std::span<uint8_t> b, size_t at, uint64_t v) noexcept {
  store(b.data() + at, v);
}

// The old size is the write position, and data() is called only after resize, which may move the
// buffer.
inline void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  store(out.data() + at, v);
}

inline void append_u64(std::vector<uint8_t>& out, uint64_t v) {
  const size_t at = out.size();
  out.resize(at + 8);
  store(out.data() + at, v);
}

}  // namespace kelm::le
