/*
 * Gathers entries or children in memory first and writes pages only when a build is called.
 * Pushing stores views and adds to running byte totals; those totals decide whether to split, size
 * the new page and fix where its sections begin. The byte formulas near the top and the two
 * routines that lay out pages describe the same format, so a change to one needs the same change
 * in the other. Broken preconditions stop the process, while failed allocations come back as
 * errors.
 */
#include "kelm/tree_store/btree_builder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/error.hpp"

namespace kelm {

namespace {

// Every entry of a leaf that passed check_leaf can be read; anything else is a broken invariant.
LeafEntry entry_of_checked(const LeafAccessor& leaf, size_t i) {
  const auto entry = leaf.entry(i);
  if (!entry)
    ombrik::fatal(fmt::format("leaf entry {} of a checked page cannot be read", i));
  return *entry;
}

// Offsets are stored in 32 bits. Without the check 4294967296 would be stored as 0 and point at
// the page header.
uint32_t to_u32_offset(size_t offset) {
  if (offset > 0xFFFFFFFF)
    ombrik::fatal("page offset does not fit 32 bits");
  return static_cast<uint32_t>(offset);
}

// The header holds the count in two bytes, so 65,536 entries would be stored as 0 and the page
// would read as empty.
uint16_t to_u16_count(size_t count) {
  if (count > kMaxPageEntries)
    ombrik::fatal("page entry count does not fit 16 bits");
  return static_cast<uint16_t>(count);
}

}  // namespace

// The 4 is the header. Each section of variable length adds one 4-byte end offset per pair, and a
// fixed size needs none. Three pairs with 30 bytes of keys and values, both variable, need 4 + 12
// + 12 + 30 = 58 bytes.
size_t leaf_bytes_needed(size_t pairs, size_t kv_bytes, TreeLayout layout) noexcept {
  return 4 + (layout.fixed_key_size ? 0 : 4 * pairs) + (layout.fixed_value_size ? 0 : 4 * pairs) +
         kv_bytes;
}

// An 8-byte header, then a 16-byte checksum and an 8-byte page number for each of the keys + 1
// children: 8 + 24 * (keys + 1) = 32 + 24 * keys. Variable keys add a 4-byte end offset each.
size_t branch_bytes_needed(size_t keys, size_t key_bytes,
                           std::optional<uint32_t> fixed_key_size) noexcept {
  return 32 + 24 * keys + (fixed_key_size ? 0 : 4 * keys) + key_bytes;
}

bool leaf_should_split_for(size_t pairs, size_t kv_bytes, TreeLayout layout,
                           uint32_t page_size) noexcept {
  // A single pair cannot be divided, so it stays in one leaf even when it needs more bytes than a
  // page.
  if (pairs < 2)
    return false;
  return pairs > kMaxPageEntries || leaf_bytes_needed(pairs, kv_bytes, layout) > page_size;
}

// ---- LeafBuilder ----

LeafBuilder::LeafBuilder(PageStore& pages, PageTracker& tracker, size_t capacity, TreeLayout layout)
    : pages_(pages), tracker_(tracker), layout_(layout) {
  pairs_.reserve(capacity);
}

void LeafBuilder::push(Bytes key, Bytes value) {
  pairs_.push_back({key, value});
  total_key_bytes_ += key.size();
  total_value_bytes_ += value.size();
}

// Walks the leaf and the exclusion list side by side, which is why the list must ascend without
// duplicates. With {3, 1} the walk waits for 3 first, and entry 1 is already pushed by then; with
// {2, 2} the second 2 never matches and blocks whatever follows it.
void LeafBuilder::push_all_except(const LeafAccessor& leaf, std::span<const size_t> excluded) {
  size_t next = 0;
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (next < excluded.size() && excluded[next] == i) {
      ++next;
      continue;
    }
    const LeafEntry e = entry_of_checked(leaf, i);
    push(e.key, e.value);
  }
}

void LeafBuilder::push_all_except_one(const LeafAccessor& leaf, std::optional<size_t> excluded) {
  if (excluded) {
    const size_t one[1] = {*excluded};
    push_all_except(leaf, one);
  } else {
    push_all_except(leaf, {});
  }
}

bool LeafBuilder::should_split() const noexcept {
  return leaf_should_split_for(pairs_.size(), total_key_bytes_ + total_value_bytes_, layout_,
                               pages_.page_size());
}

// Sums the caller already knows are passed in, so sizing the page needs no walk over the pairs.
// They must be the exact sums for this span, since fill_leaf places the values by key_bytes.
StoreResult<WritablePage> LeafBuilder::write_leaf(std::span<const LeafEntry> pairs,
                                                  size_t key_bytes, size_t value_bytes) {
  auto allocated =
      pages_.allocate(leaf_bytes_needed(pairs.size(), key_bytes + value_bytes, layout_), tracker_);
  if (!allocated)
    return allocated;
  WritablePage page = std::move(*allocated);
  fill_leaf(page.memory_mut(), pairs, key_bytes);
  return page;
}

// Writes the header, key end offsets, value end offsets, keys and values, in that order; offsets
// count from the start of the page. For ("a", "xx") and ("bc", "y"), both variable, value offsets
// start at 12, keys at 20 and values at 23; the key ends are 21 and 23, the value ends 25 and 26.
// That last end equals leaf_bytes_needed(2, 6).
void LeafBuilder::fill_leaf(std::span<uint8_t> mem, std::span<const LeafEntry> pairs,
                            size_t key_bytes) {
  const size_t n = pairs.size();
  if (mem.size() < 4)
    ombrik::fatal("a new leaf page is shorter than its header");
  mem[0] = kLeafPageType;
  store_u16(mem.data() + 2, to_u16_count(n));

  const bool variable_keys = !layout_.fixed_key_size;
  const bool variable_values = !layout_.fixed_value_size;
  const size_t value_offsets = 4 + (variable_keys ? 4 * n : 0);
  const size_t keys_start = value_offsets + (variable_values ? 4 * n : 0);
  size_t key_pos = keys_start;
  size_t value_pos = keys_start + key_bytes;
  for (size_t j = 0; j < n; ++j) {
    const LeafEntry& e = pairs[j];
    // With a fixed size no offsets are stored and readers compute positions by multiplication, so
    // one key of another length would shift every key after it.
    if (layout_.fixed_key_size && e.key.size() != *layout_.fixed_key_size) {
      ombrik::fatal("assertion failed: key length equals the fixed key size");
    }
    if (layout_.fixed_value_size && e.value.size() != *layout_.fixed_value_size) {
      ombrik::fatal("assertion failed: value length equals the fixed value size");
    }
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!e.key.empty())
      std::memcpy(mem.data() + key_pos, e.key.data(), e.key.size());
    key_pos += e.key.size();
    if (key_pos - keys_start > key_bytes) {
      ombrik::fatal("assertion failed: written_key_len <= self.provisioned_key_bytes");
    }
    if (variable_keys)
      store_u32(mem.data() + 4 + 4 * j, to_u32_offset(key_pos));
    if (!e.value.empty())
      std::memcpy(mem.data() + value_pos, e.value.data(), e.value.size());
    value_pos += e.value.size();
    if (variable_values)
      store_u32(mem.data() + value_offsets + 4 * j, to_u32_offset(value_pos));
  }
  // The first value has no stored start; TreeCursor takes it to begin where the last key ends. A
  // gap between keys and values would therefore be read as part of the first value.
  if (key_pos != keys_start + key_bytes) {
    ombrik::fatal("assertion failed: the key section ends where the provisioned key bytes end");
  }
}

StoreResult<WritablePage> LeafBuilder::build() && {
  return write_leaf(pairs_, total_key_bytes_, total_value_bytes_);
}

// Picks the left leaf's pair count so that its bytes reach about half the total. Pairs of 10, 50,
// 20 and 20 bytes total 100; the sum reaches 60 at the second pair, so two go left. It needs at
// least two pairs, and this holds for split_left_fits too.
LeafBuilder::SplitPoint LeafBuilder::split_point() const {
  const size_t n = pairs_.size();
  if (n < 2)
    ombrik::fatal("assertion failed: a split leaf holds at least two pairs");
  if (n > 2 * kMaxPageEntries)
    ombrik::fatal("assertion failed: self.pairs.len() <= 2 * max_pairs");

  const size_t total = total_key_bytes_ + total_value_bytes_;
  size_t d = 0;
  size_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += pairs_[i].key.size() + pairs_[i].value.size();
    // Stopping at n - 2 keeps one pair for the right leaf: with 10, 10 and 80 bytes the sum is
    // only 20 at the second pair, yet the split falls there.
    if (sum >= total / 2 || i == n - 2) {
      d = i + 1;
      break;
    }
  }
  // Neither leaf may exceed the entry limit, whatever the bytes say. With 70,000 pairs the left
  // leaf takes at least 4,465 and at most 65,535. The check above on n keeps low from passing the
  // upper bound, which std::clamp requires.
  const size_t low = n > kMaxPageEntries ? n - kMaxPageEntries : 0;
  d = std::clamp(d, low, kMaxPageEntries);
  SplitPoint point{d, 0, 0};
  for (size_t i = 0; i < d; ++i) {
    point.key_bytes += pairs_[i].key.size();
    point.value_bytes += pairs_[i].value.size();
  }
  return point;
}

bool LeafBuilder::split_left_fits(uint32_t page_size) const noexcept {
  const SplitPoint left = split_point();
  return leaf_bytes_needed(left.pairs, left.key_bytes + left.value_bytes, layout_) <= page_size;
}

StoreResult<WritablePage> LeafBuilder::write_right_leaf(const SplitPoint& point) {
  return write_leaf(std::span(pairs_).subspan(point.pairs), total_key_bytes_ - point.key_bytes,
                    total_value_bytes_ - point.value_bytes);
}

// The full separator is a view of the last left key as it was pushed, not of the new leaf, so the
// pushed bytes must outlive the use of the split result.
SeparatorKey LeafBuilder::separator_at(size_t d, bool shortened_separator) const {
  const Bytes last_left = pairs_[d - 1].key;
  return SeparatorKey::borrowed(shortened_separator ? separator_key_str(last_left, pairs_[d].key)
                                                    : last_left);
}

StoreResult<LeafSplit> LeafBuilder::build_split(bool shortened_separator) && {
  const SplitPoint point = split_point();
  const size_t d = point.pairs;
  auto left = write_leaf(std::span(pairs_).first(d), point.key_bytes, point.value_bytes);
  if (!left)
    return store_fail(std::move(left.error()));
  auto right = write_right_leaf(point);
  if (!right)
    return store_fail(std::move(right.error()));

  return LeafSplit{std::move(*left), separator_at(d, shortened_separator), std::move(*right), d};
}

StoreResult<LeafSplit> LeafBuilder::build_split_into(WritablePage left, size_t left_used,
                                                     bool shortened_separator) && {
  const SplitPoint point = split_point();
  const size_t d = point.pairs;
  const size_t needed = leaf_bytes_needed(d, point.key_bytes + point.value_bytes, layout_);
  std::span<uint8_t> mem = left.memory_mut();
  if (needed > mem.size())
    ombrik::fatal("assertion failed: the left leaf fits the page it is written over");
  // The right leaf comes first because its allocation can fail; at that point the left page still
  // has its old content untouched.
  auto right = write_right_leaf(point);
  if (!right)
    return store_fail(std::move(right.error()));
  fill_leaf(mem, std::span(pairs_).first(d), point.key_bytes);
  // What the old content used beyond the new end goes back to zeros, as on a new page.
  if (left_used > needed)
    std::memset(mem.data() + needed, 0, std::min(left_used, mem.size()) - needed);

  return LeafSplit{std::move(left), separator_at(d, shortened_separator), std::move(*right), d};
}

// The capacity only reserves room and does not limit the result. Nothing is split here, and
// excluding every entry gives a leaf with a count of 0.
StoreResult<PageNumber> leaf_rebuild_without(PageStore& pages, PageTracker& tracker,
                                             const LeafAccessor& leaf, size_t capacity,
                                             std::span<const size_t> excluded) {
  LeafBuilder builder(pages, tracker, capacity, leaf.layout());
  builder.push_all_except(leaf, excluded);
  auto page = std::move(builder).build();
  if (!page)
    return store_fail(std::move(page.error()));
  return page->page_number();
}

// ---- BranchBuilder ----

BranchBuilder::BranchBuilder(PageStore& pages, PageTracker& tracker, size_t capacity_children,
                             std::optional<uint32_t> fixed_key_size)
    : pages_(pages), tracker_(tracker), fixed_key_size_(fixed_key_size) {
  children_.reserve(capacity_children);
  // The test keeps a capacity of 0 from wrapping around to a huge reservation.
  keys_.reserve(capacity_children > 0 ? capacity_children - 1 : 0);
}

void BranchBuilder::push_key(SeparatorKey key) {
  // The size is read before the move, which would leave an owned key's buffer empty.
  total_key_bytes_ += key.bytes().size();
  keys_.push_back(std::move(key));
}

// Children and keys go to separate lists, and key i separates children i and i + 1. The keys
// remain views into the branch's page.
void BranchBuilder::collect(const BranchAccessor& branch) {
  for (size_t i = 0; i < branch.count_children(); ++i) {
    const auto page = branch.child_page(i);
    const auto checksum = branch.child_checksum(i);
    if (!page || !checksum)
      ombrik::fatal("child slot of a checked branch cannot be read");
    push_child(*page, *checksum);
  }
  for (size_t i = 0; i < branch.num_keys(); ++i) {
    const auto key = branch.key(i);
    if (!key)
      ombrik::fatal("separator of a checked branch cannot be read");
    push_key(*key);
  }
}

bool BranchBuilder::should_split() const noexcept {
  const size_t k = keys_.size();
  // A split sends the middle key up and leaves each side at least one key, so three is the
  // smallest count that works.
  if (k < 3)
    return false;
  return k > kMaxPageEntries ||
         branch_bytes_needed(k, total_key_bytes_, fixed_key_size_) > pages_.page_size();
}

// Lays out the header, all checksums, all page numbers, key end offsets if keys vary, then the
// keys. With two variable keys the checksums start at 8, the page numbers at 56, the offsets at 80
// and the keys at 88.
StoreResult<WritablePage> BranchBuilder::write_branch(std::span<const BranchChild> children,
                                                      std::span<const SeparatorKey> keys,
                                                      size_t key_bytes) {
  if (children.size() != keys.size() + 1) {
    ombrik::fatal("assertion failed: children.len() == keys.len() + 1");
  }
  const size_t k = keys.size();
  auto allocated = pages_.allocate(branch_bytes_needed(k, key_bytes, fixed_key_size_), tracker_);
  if (!allocated)
    return allocated;
  WritablePage page = std::move(*allocated);
  std::span<uint8_t> mem = page.memory_mut();
  if (k == 0)
    ombrik::fatal("assertion failed: num_keys > 0");
  mem[0] = kBranchPageType;
  store_u16(mem.data() + 2, to_u16_count(k));

  const size_t numbers = 8 + 16 * (k + 1);
  for (size_t i = 0; i <= k; ++i) {
    store_checksum(mem.data() + 8 + 16 * i, children[i].checksum);
    store_u64(mem.data() + numbers + 8 * i, children[i].page.to_u64());
  }
  const size_t offsets = 32 + 24 * k;
  size_t key_pos = offsets + (fixed_key_size_ ? 0 : 4 * k);
  for (size_t i = 0; i < k; ++i) {
    const Bytes key = keys[i].bytes();
    if (fixed_key_size_ && key.size() != *fixed_key_size_) {
      ombrik::fatal("assertion failed: key length equals the fixed key size");
    }
    if (!key.empty())
      std::memcpy(mem.data() + key_pos, key.data(), key.size());
    key_pos += key.size();
    if (!fixed_key_size_)
      store_u32(mem.data() + offsets + 4 * i, to_u32_offset(key_pos));
  }
  return page;
}

StoreResult<WritablePage> BranchBuilder::build() && {
  return write_branch(children_, keys_, total_key_bytes_);
}

StoreResult<BranchSplit> BranchBuilder::build_split() && {
  if (children_.size() != keys_.size() + 1) {
    ombrik::fatal("assertion failed: children.len() == keys.len() + 1");
  }
  const size_t k = keys_.size();
  if (k < 3)
    ombrik::fatal("assertion failed: self.keys.len() >= 3");
  // The key at d goes up and into neither page. With 5 keys d is 2: the left branch gets keys 0
  // and 1 with children 0 to 2, the right one keys 3 and 4 with children 3 to 5.
  const size_t d = k / 2;
  size_t left_bytes = 0;
  for (size_t i = 0; i < d; ++i)
    left_bytes += keys_[i].bytes().size();
  SeparatorKey separator = keys_[d].clone();
  // The separator's bytes are taken off as well, because the right page must be sized for its own
  // keys only.
  const size_t right_bytes = total_key_bytes_ - left_bytes - separator.bytes().size();

  auto left =
      write_branch(std::span(children_).first(d + 1), std::span(keys_).first(d), left_bytes);
  if (!left)
    return store_fail(std::move(left.error()));
  auto right = write_branch(std::span(children_).subspan(d + 1), std::span(keys_).subspan(d + 1),
                            right_bytes);
  if (!right)
    return store_fail(std::move(right.error()));
  return BranchSplit{std::move(*left), std::move(separator), std::move(*right)};
}

StoreResult<BranchBuildOutcome> BranchBuilder::build_or_collapse(uint32_t page_size) && {
  if (children_.empty())
    ombrik::fatal("index out of bounds: a branch level without children");
  // This comes before the size test because a lone child has no key, and write_branch stops the
  // process on a branch without keys.
  if (children_.size() == 1)
    return LoneChild{children_[0].page, children_[0].checksum};
  // The same sum as branch_bytes_needed. Ten variable keys of 100 bytes in total need 100 + 280 +
  // 32 = 412, below a third of a 4,096-byte page (1,365), so the content is handed back.
  const size_t needed = total_key_bytes_ + (fixed_key_size_ ? 24 : 28) * keys_.size() + 32;
  if (needed < page_size / 3) {
    auto [children, keys] = std::move(*this).into_parts();
    return Underfull{std::move(children), std::move(keys)};
  }
  auto page = std::move(*this).build();
  if (!page)
    return store_fail(std::move(page.error()));
  return Built{page->page_number()};
}

// Borrowed keys are copied here so that the result no longer depends on the pages they were read
// from.
std::pair<std::vector<BranchChild>, std::vector<SeparatorKey>> BranchBuilder::into_parts() && {
  std::vector<SeparatorKey> keys;
  keys.reserve(keys_.size());
  for (auto& key : keys_)
    keys.push_back(std::move(key).into_owned());
  return {std::move(children_), std::move(keys)};
}

// ---- LeafEntryBuffer ----

size_t LeafEntryBuffer::byte_count() const noexcept {
  size_t total = 0;
  for (const auto& r : records_)
    total += (r.key_end - r.key_start) + (r.value_end - r.value_start);
  return total;
}

// The views are made on demand because bytes_ can move when it grows; the records hold offsets,
// which stay correct.
std::vector<LeafEntry> LeafEntryBuffer::listing() const {
  std::vector<LeafEntry> out;
  out.reserve(records_.size());
  const Bytes all(bytes_);
  for (const auto& r : records_) {
    if (r.key_end < r.key_start || r.value_end < r.value_start || r.key_end > all.size() ||
        r.value_end > all.size()) {
      ombrik::fatal("leaf entry buffer record lies outside its bytes");
    }
    out.push_back({all.subspan(r.key_start, r.key_end - r.key_start),
                   all.subspan(r.value_start, r.value_end - r.value_start)});
  }
  return out;
}

// New bytes go to the end of the byte buffer in both directions; only the place of the records
// differs.
void leaf_entries_into_deque(LeafEntryBuffer& buffer, const LeafAccessor& leaf,
                             std::span<const size_t> excluded, bool forward) {
  const size_t n = leaf.num_pairs();
  buffer.bytes_.reserve(buffer.bytes_.size() + leaf.length_of_pairs(0, n));
  std::vector<EntryRange> added;
  // The min keeps the subtraction from wrapping if more exclusions than entries are listed.
  added.reserve(n - std::min(n, excluded.size()));
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (next < excluded.size() && excluded[next] == i) {
      ++next;
      continue;
    }
    const LeafEntry e = entry_of_checked(leaf, i);
    EntryRange r;
    r.key_start = buffer.bytes_.size();
    buffer.bytes_.insert(buffer.bytes_.end(), e.key.begin(), e.key.end());
    r.key_end = r.value_start = buffer.bytes_.size();
    buffer.bytes_.insert(buffer.bytes_.end(), e.value.begin(), e.value.end());
    r.value_end = buffer.bytes_.size();
    added.push_back(r);
  }
  if (forward) {
    buffer.records_.insert(buffer.records_.end(), added.begin(), added.end());
  } else {
    // Inserting the batch as a whole keeps its order: a, b before c, d gives a, b, c, d, where
    // pushing to the front one by one would give b, a, c, d.
    buffer.records_.insert(buffer.records_.begin(), added.begin(), added.end());
  }
}

}  // namespace kelm
