/*
 * Turns raw tree pages into checksums or into accessors that later code can read through,
 * reporting damage as an error value instead of reading past the page. The opening functions
 * choose by page number: an uncommitted page has only its type byte tested, while other pages go
 * through the full structural check. That check runs in a fixed order of type, count, room for the
 * tables, then item ranges, because each step makes the reads of the next one valid. The checksum
 * functions stand apart: they test only what is needed to find the used length, then hash that
 * prefix.
 */
#include "kelm/tree_store/btree_page.hpp"

#include <fmt/format.h>

#include "platform/base/error.hpp"

namespace kelm {

namespace detail {
void fatal_short_page() {
  ombrik::fatal("page shorter than its 4-byte header");
}

StoreError bad_page_kind(Bytes page, PageNumber number) {
  // The length test comes first because an empty page has no byte 0 to print in the other message.
  if (page.size() < 4)
    return StoreError::corrupted(fmt::format("Page {} is shorter than a page header", number));
  return StoreError::corrupted(
      fmt::format("Invalid page type byte {} for page {}", page[0], number));
}
}  // namespace detail

// ---- checksums, kinds, checks ----

namespace {

// Checks that the `n` items of one section (keys or values), starting at `position`, follow each
// other inside the page: with a fixed width at once, else by their end offsets, read from the
// table at `offsets` (which lies inside the page). Moves `position` to the section's end; the
// index of the first item outside the page otherwise.
std::expected<void, size_t> check_section(Bytes page, size_t& position, size_t n,
                                          std::optional<uint32_t> fixed_width, size_t offsets) {
  if (fixed_width) {
    // n < 2^16 and the width < 2^32: no overflow.
    const size_t width = *fixed_width;
    if (position + n * width <= page.size()) {
      position += n * width;
      return {};
    }
    // The index comes from counting whole items that still fit. With a 100-byte page, position 20,
    // width 30 and n 3, the section would end at 110, and 80 / 30 = 2 names item 2 as the first
    // outside. A zero width can't reach this division, since the test above then passes.
    return std::unexpected((page.size() - position) / width);
  }
  const uint8_t* table = page.data() + offsets;
  for (size_t i = 0; i < n; ++i) {
    const size_t end = load_u32(table + 4 * i);
    // An end equal to `position` is an empty item and is accepted. An end below it would make a
    // range run backwards.
    if (end < position || end > page.size())
      return std::unexpected(i);
    position = end;
  }
  return {};
}

}  // namespace

// Hashes only up to the end of the last value, so bytes after it don't affect the result. The type
// byte is hashed but not tested here.
std::expected<Checksum, std::string> leaf_checksum(Bytes page, PageNumber number,
                                                   TreeLayout layout) {
  if (page.size() < 4) {
    return std::unexpected(fmt::format("Leaf page {} corrupted. Page is too short", number));
  }
  const LeafAccessor leaf(page, layout);
  const size_t n = leaf.num_pairs();
  // Must precede the length lookup, which gives none for an empty leaf, and whose message would
  // wrap around at n - 1.
  if (n == 0) {
    return std::unexpected(fmt::format("Leaf page {} corrupted. Number of pairs is zero", number));
  }
  const auto used = leaf.total_length();
  if (!used) {
    return std::unexpected(
        fmt::format("Leaf page {} corrupted. Couldn't find offset for pair {}", number, n - 1));
  }
  // The end offset may come straight from the page, so it is bounded before `first` cuts the span.
  if (*used > page.size()) {
    return std::unexpected(
        fmt::format("Leaf page {} corrupted. Last offset {} beyond end of data {}", number, *used,
                    page.size()));
  }
  return xxh3_128(page.first(*used), 0);
}

std::expected<Checksum, std::string> branch_checksum(Bytes page, PageNumber number,
                                                     std::optional<uint32_t> fixed_key_size) {
  if (page.size() < 4) {
    return std::unexpected(fmt::format("Branch page {} corrupted. Page is too short", number));
  }
  const size_t n = load_u16(page.data() + 2);
  if (n == 0) {
    return std::unexpected(fmt::format("Branch page {} corrupted. Number of keys is zero", number));
  }
  size_t used;
  if (fixed_key_size) {
    used = 32 + 24 * n + n * size_t{*fixed_key_size};
  } else {
    // Slot of the last key's end offset: the tables before the offsets take 32 + 24n bytes, and
    // the last slot lies 4(n - 1) further. For n = 2 that is 80 + 4 = 84, the same as 28 * 2 + 28.
    const size_t slot = 28 * n + 28;
    if (slot + 4 > page.size()) {
      return std::unexpected(
          fmt::format("Branch page {} corrupted. Can't find offset for key {}", number, n - 1));
    }
    used = load_u32(page.data() + slot);
  }
  if (used > page.size()) {
    return std::unexpected(
        fmt::format("Branch page {} corrupted. Last offset {} beyond end of data {}", number, used,
                    page.size()));
  }
  return xxh3_128(page.first(used), 0);
}

StoreResult<LeafAccessor> open_leaf(const PageStore& pages, const ReadOnlyPage& page,
                                    TreeLayout layout, bool allow_empty) {
  if (!pages.is_uncommitted(page.number)) {
    return check_leaf(page.memory(), page.number, layout, allow_empty);
  }
  // Asking for the kind first also turns a too short page into an error, where the accessor's
  // constructor would stop the process.
  auto kind = page_kind(page.memory(), page.number);
  if (!kind)
    return store_fail(std::move(kind.error()));
  if (*kind != PageKind::Leaf) {
    return corrupted(fmt::format("Page {} is a branch where a leaf was expected", page.number));
  }
  // The entry count isn't tested on this path, so `allow_empty` matters only for pages that go
  // through check_leaf.
  return LeafAccessor(page.memory(), layout);
}

StoreResult<BranchAccessor> open_branch(const PageStore& pages, const ReadOnlyPage& page,
                                        std::optional<uint32_t> fixed_key_size) {
  if (!pages.is_uncommitted(page.number)) {
    return check_branch(page.memory(), page.number, fixed_key_size);
  }
  auto kind = page_kind(page.memory(), page.number);
  if (!kind)
    return store_fail(std::move(kind.error()));
  if (*kind != PageKind::Branch) {
    return corrupted(fmt::format("Page {} is a leaf where a branch was expected", page.number));
  }
  return BranchAccessor(page.memory(), page.number, fixed_key_size);
}

StoreResult<LeafAccessor> check_leaf(Bytes page, PageNumber number, TreeLayout layout,
                                     bool allow_empty) {
  auto kind = page_kind(page, number);
  if (!kind)
    return store_fail(std::move(kind.error()));
  if (*kind != PageKind::Leaf) {
    return corrupted(fmt::format("Page {} is a branch where a leaf was expected", number));
  }
  LeafAccessor leaf(page, layout);
  const size_t n = leaf.num_pairs();
  // An allowed empty leaf returns before any range work; its accessor gives none for entries and
  // for the used length.
  if (n == 0) {
    if (allow_empty)
      return leaf;
    return corrupted(fmt::format("Leaf page {} corrupted. Number of pairs is zero", number));
  }
  // The offset tables, then each key and each value in turn, must lie inside the page.
  size_t position = 4 + (layout.fixed_key_size ? 0 : 4 * n) + (layout.fixed_value_size ? 0 : 4 * n);
  // Guards both calls below, which read the tables without testing them and subtract `position`
  // from the page size. With 3 entries, variable keys and fixed-width values, `position` starts at
  // 4 + 12 = 16.
  if (position > page.size()) {
    return corrupted(
        fmt::format("Leaf page {} corrupted. {} entries do not fit the page", number, n));
  }
  if (auto keys = check_section(page, position, n, layout.fixed_key_size, 4); !keys) {
    return corrupted(
        fmt::format("Leaf page {} corrupted. Key {} lies outside the page", number, keys.error()));
  }
  // The value table follows the key table when there is one. `position` now stands at the end of
  // the keys, which is where the first value must start.
  const size_t value_offsets = 4 + (layout.fixed_key_size ? 0 : 4 * n);
  if (auto values = check_section(page, position, n, layout.fixed_value_size, value_offsets);
      !values) {
    return corrupted(fmt::format("Leaf page {} corrupted. Value {} lies outside the page", number,
                                 values.error()));
  }
  return leaf;
}

StoreResult<BranchAccessor> check_branch(Bytes page, PageNumber number,
                                         std::optional<uint32_t> fixed_key_size) {
  auto kind = page_kind(page, number);
  if (!kind)
    return store_fail(std::move(kind.error()));
  if (*kind != PageKind::Branch) {
    return corrupted(fmt::format("Page {} is a leaf where a branch was expected", number));
  }
  BranchAccessor branch(page, number, fixed_key_size);
  const size_t n = branch.num_keys();
  if (n == 0) {
    return corrupted(fmt::format("Branch page {} corrupted. Number of keys is zero", number));
  }
  // Header and child tables take 8 + 16(n + 1) + 8(n + 1) = 32 + 24n bytes, as there is one child
  // more than keys. Once this fits, every child slot can be read; the child page numbers
  // themselves aren't examined.
  size_t position = 32 + 24 * n + (fixed_key_size ? 0 : 4 * n);
  if (position > page.size()) {
    return corrupted(
        fmt::format("Branch page {} corrupted. {} keys do not fit the page", number, n));
  }
  if (auto keys = check_section(page, position, n, fixed_key_size, 32 + 24 * n); !keys) {
    return corrupted(fmt::format("Branch page {} corrupted. Key {} lies outside the page", number,
                                 keys.error()));
  }
  return branch;
}

}  // namespace kelm
