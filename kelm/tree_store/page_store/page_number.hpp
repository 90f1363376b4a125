// The address of a page: its region, its index within the region (counted in pages of its own
// order) and its order (the page spans 2^order base pages), with its packed 64-bit stored form.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>

namespace kelm {

// The largest page order: a page spans at most 2^20 base pages.
inline constexpr uint8_t kMaxPageOrder = 20;
// Regions are numbered with 20 bits.
inline constexpr uint32_t kMaxRegions = 1u << 20;

struct PageNumber {
  uint32_t region = 0;  // 20 bits used
  uint32_t index = 0;   // index within the region, in pages of this order
  uint8_t order = 0;    // 0 to 20 for any page that can be read

  // Stored form: index in bits 0-19, region in bits 20-39, order in bits 59-63.
  constexpr uint64_t to_u64() const noexcept {
    return (uint64_t{region} & 0xFFFFF) << 20 | (uint64_t{index} & 0xFFFFF) | uint64_t{order} << 59;
  }

  // Length of the page in bytes for a base page size.
  constexpr uint64_t byte_length(uint64_t page_size) const noexcept { return page_size << order; }

  bool operator==(const PageNumber&) const = default;
};

// Unpacks the stored form; the index is masked to the pages of its order that fit in a region.
constexpr PageNumber page_number_from_u64(uint64_t v) noexcept {
  const auto order = static_cast<uint8_t>(v >> 59);
  return PageNumber{static_cast<uint32_t>((v >> 20) & 0xFFFFF),
                    static_cast<uint32_t>(v & (0xFFFFFull >> order)), order};
}

}  // namespace kelm

template <>
struct std::hash<kelm::PageNumber> {
  size_t operator()(const kelm::PageNumber& p) const noexcept {
    return std::hash<uint64_t>{}(p.to_u64());
  }
};

// Printed as "r{region}.{index}/{order}".
template <>
struct fmt::formatter<kelm::PageNumber> : fmt::formatter<std::string_view> {
  auto format(const kelm::PageNumber& p, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "r{}.{}/{}", p.region, p.index, p.order);
  }
};
