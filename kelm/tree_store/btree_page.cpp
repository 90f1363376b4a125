#include "kelm/tree_store/btree_page.hpp"

#include <fmt/format.h>

#include "platform/base/error.hpp"

namespace kelm {

// ---- LeafAccessor ----

LeafAccessor::LeafAccessor(Bytes page, TreeLayout layout) : page_(page), layout_(layout) {
  if (page.size() < 4) ombrik::fatal("leaf page shorter than its header");
  num_pairs_ = load_u16(page.data() + 2);
  data_start_ = 4 + (layout.fixed_key_size ? 0 : 4 * num_pairs_) +
                (layout.fixed_value_size ? 0 : 4 * num_pairs_);
}

std::optional<size_t> LeafAccessor::read_end(size_t slot_offset) const noexcept {
  if (slot_offset + 4 > page_.size()) return std::nullopt;
  return load_u32(page_.data() + slot_offset);
}

std::optional<size_t> LeafAccessor::key_end(size_t i) const noexcept {
  if (i >= num_pairs_) return std::nullopt;
  if (layout_.fixed_key_size) return data_start_ + (i + 1) * size_t{*layout_.fixed_key_size};
  return read_end(4 + 4 * i);
}

std::optional<size_t> LeafAccessor::key_start(size_t i) const noexcept {
  if (i >= num_pairs_) return std::nullopt;
  if (i == 0) return data_start_;
  if (layout_.fixed_key_size) return data_start_ + i * size_t{*layout_.fixed_key_size};
  return read_end(4 + 4 * (i - 1));
}

std::optional<size_t> LeafAccessor::keys_end() const noexcept {
  if (num_pairs_ == 0) return std::nullopt;
  return key_end(num_pairs_ - 1);
}

std::optional<size_t> LeafAccessor::value_end(size_t i) const noexcept {
  if (i >= num_pairs_) return std::nullopt;
  if (layout_.fixed_value_size) {
    const auto end = keys_end();
    if (!end) return std::nullopt;
    return *end + (i + 1) * size_t{*layout_.fixed_value_size};
  }
  const size_t key_offsets = layout_.fixed_key_size ? 0 : 4 * num_pairs_;
  return read_end(4 + key_offsets + 4 * i);
}

std::optional<size_t> LeafAccessor::value_start(size_t i) const noexcept {
  if (i >= num_pairs_) return std::nullopt;
  if (i == 0) return keys_end();
  if (layout_.fixed_value_size) {
    const auto end = keys_end();
    if (!end) return std::nullopt;
    return *end + i * size_t{*layout_.fixed_value_size};
  }
  return value_end(i - 1);
}

std::optional<size_t> LeafAccessor::total_length() const noexcept {
  if (num_pairs_ == 0) return std::nullopt;
  return value_end(num_pairs_ - 1);
}

std::optional<EntryRange> LeafAccessor::entry_range(size_t i) const noexcept {
  const auto ks = key_start(i);
  const auto ke = key_end(i);
  const auto vs = value_start(i);
  const auto ve = value_end(i);
  if (!ks || !ke || !vs || !ve) return std::nullopt;
  return EntryRange{*ks, *ke, *vs, *ve};
}

std::optional<std::pair<size_t, size_t>> LeafAccessor::value_range(size_t i) const noexcept {
  const auto vs = value_start(i);
  const auto ve = value_end(i);
  if (!vs || !ve) return std::nullopt;
  return std::pair{*vs, *ve};
}

std::optional<Bytes> LeafAccessor::key(size_t i) const noexcept {
  const auto start = key_start(i);
  const auto end = key_end(i);
  if (!start || !end || *start > *end || *end > page_.size()) return std::nullopt;
  return page_.subspan(*start, *end - *start);
}

std::optional<LeafEntry> LeafAccessor::entry(size_t i) const noexcept {
  const auto r = entry_range(i);
  if (!r || r->key_start > r->key_end || r->key_end > page_.size() ||
      r->value_start > r->value_end || r->value_end > page_.size()) {
    return std::nullopt;
  }
  return LeafEntry{page_.subspan(r->key_start, r->key_end - r->key_start),
                   page_.subspan(r->value_start, r->value_end - r->value_start)};
}

std::optional<LeafEntry> LeafAccessor::last_entry() const noexcept {
  if (num_pairs_ == 0) return std::nullopt;
  return entry(num_pairs_ - 1);
}

size_t LeafAccessor::length_of_pairs(size_t a, size_t b) const noexcept {
  if (b == 0 || a >= b) return 0;
  return key_length_of_pairs(a, b) + (*value_end(b - 1) - *value_start(a));
}

size_t LeafAccessor::key_length_of_pairs(size_t a, size_t b) const noexcept {
  if (b == 0 || a >= b) return 0;
  return *key_end(b - 1) - *key_start(a);
}

std::pair<size_t, size_t> LeafAccessor::size_without(
    std::span<const size_t> indices) const noexcept {
  size_t bytes = length_of_pairs(0, num_pairs_);
  for (size_t i : indices) bytes -= length_of_pairs(i, i + 1);
  return {num_pairs_ - indices.size(), bytes};
}

bool LeafAccessor::single_entry_at_least(size_t size) const noexcept {
  if (num_pairs_ != 1) return false;
  const auto total = total_length();
  return total && *total >= size;
}

// ---- BranchAccessor ----

BranchAccessor::BranchAccessor(Bytes page, PageNumber number,
                               std::optional<uint32_t> fixed_key_size)
    : page_(page), number_(number), fixed_key_size_(fixed_key_size) {
  if (page.size() < 4) ombrik::fatal("branch page shorter than its header");
  num_keys_ = load_u16(page.data() + 2);
}

std::optional<Bytes> BranchAccessor::key(size_t i) const noexcept {
  if (i >= num_keys_) return std::nullopt;
  const size_t tables = 32 + 24 * num_keys_;
  size_t start, end;
  if (fixed_key_size_) {
    start = tables + i * size_t{*fixed_key_size_};
    end = start + *fixed_key_size_;
  } else {
    const size_t offsets = tables;
    const size_t slot = offsets + 4 * i;
    if (slot + 4 > page_.size()) return std::nullopt;
    end = load_u32(page_.data() + slot);
    start = i == 0 ? offsets + 4 * num_keys_ : load_u32(page_.data() + slot - 4);
  }
  if (start > end || end > page_.size()) return std::nullopt;
  return page_.subspan(start, end - start);
}

std::optional<PageNumber> BranchAccessor::child_page(size_t i) const noexcept {
  if (i > num_keys_) return std::nullopt;
  const size_t slot = 8 + 16 * (num_keys_ + 1) + 8 * i;
  if (slot + 8 > page_.size()) return std::nullopt;
  return PageNumber::from_u64(load_u64(page_.data() + slot));
}

std::optional<Checksum> BranchAccessor::child_checksum(size_t i) const noexcept {
  if (i > num_keys_) return std::nullopt;
  const size_t slot = 8 + 16 * i;
  if (slot + 16 > page_.size()) return std::nullopt;
  return load_checksum(page_.data() + slot);
}

// ---- checksums, kinds, checks ----

std::expected<Checksum, std::string> leaf_checksum(Bytes page, PageNumber number,
                                                   TreeLayout layout) {
  if (page.size() < 4) {
    return std::unexpected(fmt::format("Leaf page {} corrupted. Page is too short", number));
  }
  const LeafAccessor leaf(page, layout);
  const size_t n = leaf.num_pairs();
  if (n == 0) {
    return std::unexpected(fmt::format("Leaf page {} corrupted. Number of pairs is zero", number));
  }
  const auto used = leaf.total_length();
  if (!used) {
    return std::unexpected(
        fmt::format("Leaf page {} corrupted. Couldn't find offset for pair {}", number, n - 1));
  }
  if (*used > page.size()) {
    return std::unexpected(fmt::format("Leaf page {} corrupted. Last offset {} beyond end of data {}",
                                       number, *used, page.size()));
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
    const size_t slot = 28 * n + 28;
    if (slot + 4 > page.size()) {
      return std::unexpected(
          fmt::format("Branch page {} corrupted. Can't find offset for key {}", number, n - 1));
    }
    used = load_u32(page.data() + slot);
  }
  if (used > page.size()) {
    return std::unexpected(fmt::format(
        "Branch page {} corrupted. Last offset {} beyond end of data {}", number, used, page.size()));
  }
  return xxh3_128(page.first(used), 0);
}

StoreResult<PageKind> page_kind(Bytes page, PageNumber number) {
  if (page.size() < 4) {
    return corrupted(fmt::format("Page {} is shorter than a page header", number));
  }
  const auto type = static_cast<uint8_t>(page[0]);
  if (type == kLeafPageType) return PageKind::Leaf;
  if (type == kBranchPageType) return PageKind::Branch;
  return corrupted(fmt::format("Invalid page type byte {} for page {}", type, number));
}

StoreError damaged_page(PageNumber number, std::string_view what) {
  return StoreError::corrupted(fmt::format("Page {} corrupted. {}", number, what));
}

StoreResult<LeafAccessor> check_leaf(Bytes page, PageNumber number, TreeLayout layout,
                                     bool allow_empty) {
  auto kind = page_kind(page, number);
  if (!kind) return store_fail(std::move(kind.error()));
  if (*kind != PageKind::Leaf) {
    return corrupted(fmt::format("Page {} is a branch where a leaf was expected", number));
  }
  LeafAccessor leaf(page, layout);
  const size_t n = leaf.num_pairs();
  if (n == 0) {
    if (allow_empty) return leaf;
    return corrupted(fmt::format("Leaf page {} corrupted. Number of pairs is zero", number));
  }
  // The offset tables, then each key and each value in turn, must lie inside the page.
  size_t position = 4 + (layout.fixed_key_size ? 0 : 4 * n) + (layout.fixed_value_size ? 0 : 4 * n);
  if (position > page.size()) {
    return corrupted(
        fmt::format("Leaf page {} corrupted. {} entries do not fit the page", number, n));
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t end = layout.fixed_key_size ? position + *layout.fixed_key_size
                                             : load_u32(page.data() + 4 + 4 * i);
    if (end < position || end > page.size()) {
      return corrupted(
          fmt::format("Leaf page {} corrupted. Key {} lies outside the page", number, i));
    }
    position = end;
  }
  const size_t value_offsets = 4 + (layout.fixed_key_size ? 0 : 4 * n);
  for (size_t i = 0; i < n; ++i) {
    const size_t end = layout.fixed_value_size ? position + *layout.fixed_value_size
                                               : load_u32(page.data() + value_offsets + 4 * i);
    if (end < position || end > page.size()) {
      return corrupted(
          fmt::format("Leaf page {} corrupted. Value {} lies outside the page", number, i));
    }
    position = end;
  }
  return leaf;
}

StoreResult<BranchAccessor> check_branch(Bytes page, PageNumber number,
                                         std::optional<uint32_t> fixed_key_size) {
  auto kind = page_kind(page, number);
  if (!kind) return store_fail(std::move(kind.error()));
  if (*kind != PageKind::Branch) {
    return corrupted(fmt::format("Page {} is a leaf where a branch was expected", number));
  }
  BranchAccessor branch(page, number, fixed_key_size);
  const size_t n = branch.num_keys();
  if (n == 0) {
    return corrupted(fmt::format("Branch page {} corrupted. Number of keys is zero", number));
  }
  size_t position = 32 + 24 * n + (fixed_key_size ? 0 : 4 * n);
  if (position > page.size()) {
    return corrupted(
        fmt::format("Branch page {} corrupted. {} keys do not fit the page", number, n));
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t end =
        fixed_key_size ? position + *fixed_key_size : load_u32(page.data() + 32 + 24 * n + 4 * i);
    if (end < position || end > page.size()) {
      return corrupted(
          fmt::format("Branch page {} corrupted. Key {} lies outside the page", number, i));
    }
    position = end;
  }
  return branch;
}

}  // namespace kelm
