// Leaf and branch page layouts: read-only accessors, the searches inside one page, page
// checksums, and the structural check of a page read from the file.
//
// Leaf (type 1): type byte, reserved byte, u16 entry count n, then (variable keys) n u32 key end
// offsets, (variable values) n u32 value end offsets, the keys, the values.
// Branch (type 2): type byte, reserved byte, u16 key count n, 4 reserved bytes, n+1 child
// checksums (16 bytes each), n+1 packed child page numbers (8 bytes each), (variable keys) n u32
// key end offsets, the keys. Offsets count from the start of the page.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kelm/tree_store/key_types.hpp"
#include "kelm/tree_store/page_store/checksum.hpp"
#include "kelm/tree_store/page_store/page_buffer.hpp"
#include "kelm/tree_store/page_store/page_number.hpp"
#include "kelm/tree_store/page_store/page_store.hpp"
#include "kelm/tree_store/page_store/store_error.hpp"

namespace kelm {

namespace detail {
[[noreturn]] void fatal_short_page();

// Asks for the cache lines of bytes [begin, end) of `page` (clamped to the page) ahead of a
// search inside them. A binary search reads a handful of lines chosen one after the other; with
// the lines already on their way, those reads overlap instead of each waiting for memory.
inline void prefetch_bytes(Bytes page, size_t begin, size_t end) noexcept {
  end = std::min(end, page.size());
  if (begin >= end)
    return;
  constexpr uintptr_t kLine = 64;
  const auto base = reinterpret_cast<uintptr_t>(page.data());
  for (uintptr_t at = (base + begin) & ~(kLine - 1); at < base + end; at += kLine)
    __builtin_prefetch(reinterpret_cast<const void*>(at));
}

// Asks for the lines of a page that an in-place edit may rewrite, with the intent to write
// them; only the first 8 KiB, as an edit in place of a larger page only appends.
inline void prefetch_page_for_edit(Bytes page) noexcept {
  constexpr size_t kLine = 64;
  const size_t end = std::min<size_t>(page.size(), 8192);
  for (size_t at = 0; at < end; at += kLine)
    __builtin_prefetch(page.data() + at, 1);
}

// The Corrupted error of a page whose type byte is neither leaf nor branch, or that is shorter
// than a page header.
StoreError bad_page_kind(Bytes page, PageNumber number);
}  // namespace detail

// Recorded for every page the running write transaction built or changed, until the commit
// computes the real checksums.
inline constexpr Checksum CHECKSUM_PENDING{999, 0};

inline std::unexpected<StoreError> store_fail(StoreError error) {
  return std::unexpected<StoreError>(std::move(error));
}

inline constexpr uint8_t kLeafPageType = 1;
inline constexpr uint8_t kBranchPageType = 2;
// A count field holds at most this many entries or keys.
inline constexpr size_t kMaxPageEntries = 0xFFFF;

inline uint16_t load_u16(const uint8_t* p) noexcept {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t load_u32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load_u64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_u16(uint8_t* p, uint16_t v) noexcept {
  std::memcpy(p, &v, 2);
}
inline void store_u32(uint8_t* p, uint32_t v) noexcept {
  std::memcpy(p, &v, 4);
}
inline void store_u64(uint8_t* p, uint64_t v) noexcept {
  std::memcpy(p, &v, 8);
}
inline Checksum load_checksum(const uint8_t* p) noexcept {
  return {load_u64(p), load_u64(p + 8)};
}

inline void store_checksum(uint8_t* p, Checksum c) noexcept {
  store_u64(p, c.low);
  store_u64(p + 8, c.high);
}

// The one binary search of leaves, branches and cursor seeks: where `query` falls among `count`
// keys in the order K, key i given by `key_at(i)` (none when it lies outside the page). Answers
// (index of the equal key, true), else (number of keys below the query, false); none when a key
// it reads lies outside the page or is one K refuses.
template <class K, class KeyAt>
std::optional<std::pair<size_t, bool>> search_keys(size_t count, Bytes query,
                                                   const KeyAt& key_at) noexcept {
  size_t lo = 0, hi = count;
  bool damaged = false;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const std::optional<Bytes> key = key_at(mid);
    if (!key)
      return std::nullopt;
    const auto c = K::compare(query, *key, damaged);
    if (damaged)
      return std::nullopt;
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid;
    } else {
      return std::pair{mid, true};
    }
  }
  return std::pair{lo, false};
}

// The key and value bytes of one leaf entry, viewing the page.
struct LeafEntry {
  Bytes key;
  Bytes value;
};

// Offsets of one entry's key and value inside its page.
struct EntryRange {
  size_t key_start;
  size_t key_end;
  size_t value_start;
  size_t value_end;
};

// A read-only view over a leaf page; it must not outlive the page bytes. Offsets that lie outside
// the page give none instead of a value.
class LeafAccessor {
 public:
  // `page` is at least 4 bytes long (the process stops otherwise).
  LeafAccessor(Bytes page, TreeLayout layout);

  size_t num_pairs() const noexcept { return num_pairs_; }
  Bytes page() const noexcept { return page_; }
  TreeLayout layout() const noexcept { return layout_; }

  std::optional<size_t> key_start(size_t i) const noexcept;
  std::optional<size_t> key_end(size_t i) const noexcept;
  // The key section end for i = 0, else the end of value i-1.
  std::optional<size_t> value_start(size_t i) const noexcept;
  std::optional<size_t> value_end(size_t i) const noexcept;
  // The end of the key section; none for a leaf without entries.
  std::optional<size_t> keys_end() const noexcept;
  // The used length: the end of the last value; none for a leaf without entries.
  std::optional<size_t> total_length() const noexcept;
  // Offsets only, no byte range tested.
  std::optional<EntryRange> entry_range(size_t i) const noexcept;
  std::optional<std::pair<size_t, size_t>> value_range(size_t i) const noexcept;
  // None also when a range is inverted or ends past the page.
  std::optional<Bytes> key(size_t i) const noexcept;
  std::optional<LeafEntry> entry(size_t i) const noexcept;
  std::optional<LeafEntry> last_entry() const noexcept;

  // The following need a leaf that passed check_leaf.
  // Key plus value bytes of entries [a, b).
  size_t length_of_pairs(size_t a, size_t b) const noexcept;
  size_t key_length_of_pairs(size_t a, size_t b) const noexcept;
  // (entries left, key and value bytes left) after taking out the listed entries (ascending,
  // distinct, each below num_pairs).
  std::pair<size_t, size_t> size_without(std::span<const size_t> indices) const noexcept;
  // Whether the leaf is a single entry whose used length is at least `size`.
  bool single_entry_at_least(size_t size) const noexcept;

  // The (index, found) pair of `query` in the key order K; none when a key that the search reads
  // lies outside the page or is one K refuses.
  template <class K>
  std::optional<std::pair<size_t, bool>> position(Bytes query) const noexcept {
    prefetch_search();
    return search_keys<K>(num_pairs_, query, [this](size_t i) noexcept { return key(i); });
  }

 private:
  // Start of the key section: past the header and the offset tables.
  size_t data_start() const noexcept { return data_start_; }
  // Prefetches what a search and the value lookup after it read: the key offsets, or the keys
  // when they have a fixed width, and the value offsets.
  void prefetch_search() const noexcept {
    const size_t end = layout_.fixed_key_size
                           ? data_start_ + num_pairs_ * size_t{*layout_.fixed_key_size}
                           : data_start_;
    detail::prefetch_bytes(page_, 4, end);
  }
  std::optional<size_t> read_end(size_t slot_offset) const noexcept;

  Bytes page_;
  TreeLayout layout_;
  size_t num_pairs_;   // read once, when the view is made
  size_t data_start_;  // past the header and the offset tables
};

// A read-only view over a branch page; it must not outlive the page bytes.
class BranchAccessor {
 public:
  // `page` is at least 4 bytes long (the process stops otherwise).
  BranchAccessor(Bytes page, PageNumber number, std::optional<uint32_t> fixed_key_size);

  size_t num_keys() const noexcept { return num_keys_; }
  size_t count_children() const noexcept { return num_keys_ + 1; }
  PageNumber page_number() const noexcept { return number_; }
  Bytes page() const noexcept { return page_; }

  // Separator i; none when i >= num_keys or its bytes lie outside the page.
  std::optional<Bytes> key(size_t i) const noexcept;
  // None when i > num_keys or the slot lies outside the page.
  std::optional<PageNumber> child_page(size_t i) const noexcept;
  // None when i > num_keys or the slot lies outside the page.
  std::optional<Checksum> child_checksum(size_t i) const noexcept;

  // The (child index, child page) of the child whose subtree holds `query`: a query equal to
  // separator i goes to child i. None when the page is damaged.
  template <class K>
  std::optional<std::pair<size_t, PageNumber>> child_for_key(Bytes query) const noexcept {
    prefetch_search();
    const auto found =
        search_keys<K>(num_keys_, query, [this](size_t i) noexcept { return key(i); });
    if (!found)
      return std::nullopt;
    const auto child = child_page(found->first);
    if (!child)
      return std::nullopt;
    return std::pair{found->first, *child};
  }

 private:
  // Prefetches what a search reads: the key offsets, or the keys when they have a fixed width.
  void prefetch_search() const noexcept {
    const size_t tables = 32 + 24 * num_keys_;
    detail::prefetch_bytes(page_, tables,
                           tables + num_keys_ * (fixed_key_size_ ? size_t{*fixed_key_size_} : 4));
  }

  Bytes page_;
  PageNumber number_;  // for corruption messages
  std::optional<uint32_t> fixed_key_size_;
  size_t num_keys_;  // read once, when the view is made
};

// ---- inline accessor definitions ----

inline LeafAccessor::LeafAccessor(Bytes page, TreeLayout layout) : page_(page), layout_(layout) {
  if (page.size() < 4)
    detail::fatal_short_page();
  num_pairs_ = load_u16(page.data() + 2);
  data_start_ = 4 + (layout.fixed_key_size ? 0 : 4 * num_pairs_) +
                (layout.fixed_value_size ? 0 : 4 * num_pairs_);
}

inline std::optional<size_t> LeafAccessor::read_end(size_t slot_offset) const noexcept {
  if (slot_offset + 4 > page_.size())
    return std::nullopt;
  return load_u32(page_.data() + slot_offset);
}

inline std::optional<size_t> LeafAccessor::key_end(size_t i) const noexcept {
  if (i >= num_pairs_)
    return std::nullopt;
  if (layout_.fixed_key_size)
    return data_start_ + (i + 1) * size_t{*layout_.fixed_key_size};
  return read_end(4 + 4 * i);
}

inline std::optional<size_t> LeafAccessor::key_start(size_t i) const noexcept {
  if (i >= num_pairs_)
    return std::nullopt;
  if (i == 0)
    return data_start_;
  if (layout_.fixed_key_size)
    return data_start_ + i * size_t{*layout_.fixed_key_size};
  return read_end(4 + 4 * (i - 1));
}

inline std::optional<size_t> LeafAccessor::keys_end() const noexcept {
  if (num_pairs_ == 0)
    return std::nullopt;
  return key_end(num_pairs_ - 1);
}

inline std::optional<size_t> LeafAccessor::value_end(size_t i) const noexcept {
  if (i >= num_pairs_)
    return std::nullopt;
  if (layout_.fixed_value_size) {
    const auto end = keys_end();
    if (!end)
      return std::nullopt;
    return *end + (i + 1) * size_t{*layout_.fixed_value_size};
  }
  const size_t key_offsets = layout_.fixed_key_size ? 0 : 4 * num_pairs_;
  return read_end(4 + key_offsets + 4 * i);
}

inline std::optional<size_t> LeafAccessor::value_start(size_t i) const noexcept {
  if (i >= num_pairs_)
    return std::nullopt;
  if (i == 0)
    return keys_end();
  if (layout_.fixed_value_size) {
    const auto end = keys_end();
    if (!end)
      return std::nullopt;
    return *end + i * size_t{*layout_.fixed_value_size};
  }
  return value_end(i - 1);
}

inline std::optional<size_t> LeafAccessor::total_length() const noexcept {
  if (num_pairs_ == 0)
    return std::nullopt;
  return value_end(num_pairs_ - 1);
}

inline std::optional<EntryRange> LeafAccessor::entry_range(size_t i) const noexcept {
  const auto ks = key_start(i);
  const auto ke = key_end(i);
  const auto vs = value_start(i);
  const auto ve = value_end(i);
  if (!ks || !ke || !vs || !ve)
    return std::nullopt;
  return EntryRange{*ks, *ke, *vs, *ve};
}

inline std::optional<std::pair<size_t, size_t>> LeafAccessor::value_range(size_t i) const noexcept {
  const auto vs = value_start(i);
  const auto ve = value_end(i);
  if (!vs || !ve)
    return std::nullopt;
  return std::pair{*vs, *ve};
}

inline std::optional<Bytes> LeafAccessor::key(size_t i) const noexcept {
  const auto start = key_start(i);
  const auto end = key_end(i);
  if (!start || !end || *start > *end || *end > page_.size())
    return std::nullopt;
  return page_.subspan(*start, *end - *start);
}

inline std::optional<LeafEntry> LeafAccessor::entry(size_t i) const noexcept {
  const auto r = entry_range(i);
  if (!r || r->key_start > r->key_end || r->key_end > page_.size() ||
      r->value_start > r->value_end || r->value_end > page_.size()) {
    return std::nullopt;
  }
  return LeafEntry{page_.subspan(r->key_start, r->key_end - r->key_start),
                   page_.subspan(r->value_start, r->value_end - r->value_start)};
}

inline std::optional<LeafEntry> LeafAccessor::last_entry() const noexcept {
  if (num_pairs_ == 0)
    return std::nullopt;
  return entry(num_pairs_ - 1);
}

inline size_t LeafAccessor::length_of_pairs(size_t a, size_t b) const noexcept {
  if (b == 0 || a >= b)
    return 0;
  return key_length_of_pairs(a, b) + (*value_end(b - 1) - *value_start(a));
}

inline size_t LeafAccessor::key_length_of_pairs(size_t a, size_t b) const noexcept {
  if (b == 0 || a >= b)
    return 0;
  return *key_end(b - 1) - *key_start(a);
}

inline std::pair<size_t, size_t> LeafAccessor::size_without(
    std::span<const size_t> indices) const noexcept {
  size_t bytes = length_of_pairs(0, num_pairs_);
  for (size_t i : indices)
    bytes -= length_of_pairs(i, i + 1);
  return {num_pairs_ - indices.size(), bytes};
}

inline bool LeafAccessor::single_entry_at_least(size_t size) const noexcept {
  if (num_pairs_ != 1)
    return false;
  const auto total = total_length();
  return total && *total >= size;
}

// ---- BranchAccessor ----

inline BranchAccessor::BranchAccessor(Bytes page, PageNumber number,
                                      std::optional<uint32_t> fixed_key_size)
    : page_(page), number_(number), fixed_key_size_(fixed_key_size) {
  if (page.size() < 4)
    detail::fatal_short_page();
  num_keys_ = load_u16(page.data() + 2);
}

inline std::optional<Bytes> BranchAccessor::key(size_t i) const noexcept {
  if (i >= num_keys_)
    return std::nullopt;
  const size_t tables = 32 + 24 * num_keys_;
  size_t start, end;
  if (fixed_key_size_) {
    start = tables + i * size_t{*fixed_key_size_};
    end = start + *fixed_key_size_;
  } else {
    const size_t offsets = tables;
    const size_t slot = offsets + 4 * i;
    if (slot + 4 > page_.size())
      return std::nullopt;
    end = load_u32(page_.data() + slot);
    start = i == 0 ? offsets + 4 * num_keys_ : load_u32(page_.data() + slot - 4);
  }
  if (start > end || end > page_.size())
    return std::nullopt;
  return page_.subspan(start, end - start);
}

inline std::optional<PageNumber> BranchAccessor::child_page(size_t i) const noexcept {
  if (i > num_keys_)
    return std::nullopt;
  const size_t slot = 8 + 16 * (num_keys_ + 1) + 8 * i;
  if (slot + 8 > page_.size())
    return std::nullopt;
  return page_number_from_u64(load_u64(page_.data() + slot));
}

inline std::optional<Checksum> BranchAccessor::child_checksum(size_t i) const noexcept {
  if (i > num_keys_)
    return std::nullopt;
  const size_t slot = 8 + 16 * i;
  if (slot + 16 > page_.size())
    return std::nullopt;
  return load_checksum(page_.data() + slot);
}

// The checksum of a leaf's used bytes, or the text of the damage that prevents it.
std::expected<Checksum, std::string> leaf_checksum(Bytes page, PageNumber number,
                                                   TreeLayout layout);
// The checksum of a branch's used bytes, or the text of the damage that prevents it.
std::expected<Checksum, std::string> branch_checksum(Bytes page, PageNumber number,
                                                     std::optional<uint32_t> fixed_key_size);

enum class PageKind : uint8_t { Leaf = 1, Branch = 2 };

// page_kind: leaf for type byte 1, branch for 2; any other byte (or a page shorter than its
// header) is Corrupted "Invalid page type byte {} for page {}". Inline: every step of a descent
// asks it.
inline StoreResult<PageKind> page_kind(Bytes page, PageNumber number) {
  if (page.size() >= 4) [[likely]] {
    if (page[0] == kLeafPageType)
      return PageKind::Leaf;
    if (page[0] == kBranchPageType)
      return PageKind::Branch;
  }
  return store_fail(detail::bad_page_kind(page, number));
}

// The structural check of a leaf read from the file: the count and every end offset lie inside
// the page and the ranges follow each other. A leaf without entries passes only with
// `allow_empty`. Damage gives Corrupted naming the page.
StoreResult<LeafAccessor> check_leaf(Bytes page, PageNumber number, TreeLayout layout,
                                     bool allow_empty = false);
// The same for a branch: at least one key, child tables and keys inside the page, in order.
StoreResult<BranchAccessor> check_branch(Bytes page, PageNumber number,
                                         std::optional<uint32_t> fixed_key_size);

// A page for a mutation: a page the running write transaction wrote itself was laid out by the
// builders and editors and needs no structural check; any other page is checked as above.
StoreResult<LeafAccessor> open_leaf(const PageStore& pages, const ReadOnlyPage& page,
                                    TreeLayout layout, bool allow_empty = false);
StoreResult<BranchAccessor> open_branch(const PageStore& pages, const ReadOnlyPage& page,
                                        std::optional<uint32_t> fixed_key_size);

}  // namespace kelm
