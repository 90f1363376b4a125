/*
 * Edits B-tree leaf and branch pages directly in their bytes, so one change does not need the
 * whole page rebuilt. Pages are packed, with no gaps between tables, keys and values, and leaf and
 * branch end offsets count from the start of the page, so a size change means both moving bytes
 * and correcting stored offsets. The fit tests answer whether an edit may happen in place; the
 * editors check again and stop the process on a broken precondition. Each edit works out its
 * positions from the old content first, then moves sections in an order that never overwrites
 * bytes still to be read.
 */
#include "kelm/tree_store/btree_page_mutator.hpp"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "kelm/tree_store/btree_builder.hpp"
#include "platform/base/error.hpp"

namespace kelm {

namespace {

// Unwraps a lookup whose failure means that the page or an index breaks the caller's contract, so
// it ends the process instead of reporting an error.
template <class T>
T must(std::optional<T> value) {
  if (!value)
    ombrik::fatal("called `Option::unwrap()` on a `None` value");
  return *value;
}

const char* const kInsertRoomAssertion =
    "assertion failed: isize::try_from(accessor.total_length()).unwrap() + required_delta <=\n"
    "    isize::try_from(self.page.len()).unwrap()";
const char* const kReplaceRoomAssertion =
    "assertion failed: isize::try_from(accessor.total_length()).unwrap() + value_delta <=\n"
    "    isize::try_from(self.page.len()).unwrap()";

}  // namespace

LeafMutator::LeafMutator(std::span<uint8_t> page, TreeLayout layout)
    : page_(page), layout_(layout) {
  // The emptiness test has to come first because the type check reads byte 0.
  if (page.empty())
    ombrik::fatal("index out of range: an empty leaf page");
  if (static_cast<uint8_t>(page[0]) != kLeafPageType) {
    ombrik::fatal(fmt::format(
        "assertion `left == right` failed (tree_store/btree_base)\n  left: {}\n right: {}",
        static_cast<uint8_t>(page[0]), kLeafPageType));
  }
}

void LeafMutator::move_bytes(size_t from, size_t to, size_t length) {
  // Returning before the bounds test lets callers pass an empty tail, such as the values after the
  // last entry, without a special case.
  if (length == 0 || from == to)
    return;
  if (from + length > page_.size() || to + length > page_.size()) {
    ombrik::fatal("index out of range: a leaf edit moves bytes outside the page");
  }
  // Source and target usually overlap, since sections move by only a few bytes, so this has to be
  // memmove and not memcpy.
  std::memmove(page_.data() + to, page_.data() + from, length);
}

void LeafMutator::copy_in(size_t to, Bytes bytes) {
  // An empty key or value may have a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (bytes.empty())
    return;
  if (to + bytes.size() > page_.size()) {
    ombrik::fatal("index out of range: a leaf edit writes outside the page");
  }
  // The source must not lie inside this page: the edits move page bytes before they copy, so such
  // a view would no longer show the intended content.
  std::memcpy(page_.data() + to, bytes.data(), bytes.size());
}

void LeafMutator::add_to_ends(size_t table, size_t first, size_t last, uint32_t delta) {
  // Checking the end of the range once covers every slot in the loop. The addition wraps, so a
  // negative change is passed as its unsigned form: 40 plus 0xFFFFFFFE gives 38.
  if (table + 4 * last > page_.size())
    ombrik::fatal("index out of range: an end offset lies outside the page");
  uint8_t* slots = page_.data() + table;
  for (size_t j = first; j < last; ++j)
    store_u32(slots + 4 * j, load_u32(slots + 4 * j) + delta);
}

void LeafMutator::shift_key_end(size_t i, int64_t delta) {
  if (layout_.fixed_key_size)
    return;
  uint8_t* slot = page_.data() + 4 + 4 * i;
  const int64_t shifted = int64_t{load_u32(slot)} + delta;
  if (shifted < 0 || shifted > 0xFFFFFFFF)
    ombrik::fatal("key end offset does not fit 32 bits");
  store_u32(slot, static_cast<uint32_t>(shifted));
}

void LeafMutator::shift_value_end(size_t i, int64_t delta) {
  if (layout_.fixed_value_size)
    return;
  // The value table starts after the key table, whose length depends on the stored count. The
  // count must therefore still describe the tables as they lie in the page when this runs.
  const size_t n = load_u16(page_.data() + 2);
  const size_t key_offsets = layout_.fixed_key_size ? 0 : 4 * n;
  uint8_t* slot = page_.data() + 4 + key_offsets + 4 * i;
  const int64_t shifted = int64_t{load_u32(slot)} + delta;
  if (shifted < 0 || shifted > 0xFFFFFFFF)
    ombrik::fatal("value end offset does not fit 32 bits");
  store_u32(slot, static_cast<uint32_t>(shifted));
}

void LeafMutator::insert(size_t i, Bytes key, Bytes value) {
  if (layout_.fixed_key_size && key.size() != *layout_.fixed_key_size) {
    ombrik::fatal("assertion failed: key length equals the fixed key size");
  }
  if (layout_.fixed_value_size && value.size() != *layout_.fixed_value_size) {
    ombrik::fatal("assertion failed: value length equals the fixed value size");
  }
  // All positions below come from the old layout and are taken before the first byte changes. Key
  // and value must not point into this page.
  const LeafAccessor leaf = accessor();
  const size_t n = leaf.num_pairs();
  const size_t kg = layout_.fixed_key_size ? 0 : 4;
  const size_t vg = layout_.fixed_value_size ? 0 : 4;
  const size_t g = kg + vg;
  const size_t kl = key.size();
  const size_t vl = value.size();
  const size_t total = must(leaf.total_length());
  // Besides its own bytes, an entry costs four bytes for each variable-width side. A 1-byte key
  // and 1-byte value with both sides variable need 10 bytes.
  if (total + kl + vl + g > page_.size())
    ombrik::fatal(kInsertRoomAssertion);
  if (i > n)
    ombrik::fatal("index out of range: insertion past the last entry");
  if (n == kMaxPageEntries)
    ombrik::fatal("leaf entry count does not fit 16 bits");

  const size_t key_offsets = kg ? 4 * n : 0;
  // These are the four cut points in the old page: m is where the new key goes, h the new value, r
  // the new value end slot and gk the new key end slot. When appending, key i does not exist, so
  // the end of the keys and the used length stand in.
  const size_t m = i < n ? must(leaf.key_start(i)) : must(leaf.keys_end());
  const size_t h = i < n ? must(leaf.value_start(i)) : total;
  const size_t r = vg ? 4 + key_offsets + 4 * i : 4 + key_offsets;
  const size_t gk = kg ? 4 + 4 * i : 4;

  // Every end offset grows to at most the new used length.
  if (total + g + kl + vl > 0xFFFFFFFF)
    ombrik::fatal("value end offset does not fit 32 bits");
  // Offsets are corrected while the slots are still in their old places. Keys before i move only
  // by the table growth g, later ones also by the new key. Every value lies behind all keys, so
  // values before i already move by g + kl, and those from i on by vl as well.
  if (kg) {
    add_to_ends(4, 0, i, static_cast<uint32_t>(g));
    add_to_ends(4, i, n, static_cast<uint32_t>(g + kl));
  }
  if (vg) {
    add_to_ends(4 + key_offsets, 0, i, static_cast<uint32_t>(g + kl));
    add_to_ends(4 + key_offsets, i, n, static_cast<uint32_t>(g + kl + vl));
  }
  store_u16(page_.data() + 2, static_cast<uint16_t>(n + 1));

  // Sections move from the back of the page to the front, each into space the previous move has
  // vacated. Take two entries with 1-byte keys and values, both variable: the tables end at 20 and
  // the used length is 24. Inserting such an entry at 1 gives m = 21, h = 23, r = 16 and gk = 8.
  // Byte 23 moves to 33, bytes 21 to 22 to 30, bytes 16 to 20 to 24, and bytes 8 to 15 to 12. The
  // new value lands at 32 and the new key at 29, with end offsets 33 and 30.
  move_bytes(h, h + g + kl + vl, total - h);
  copy_in(h + g + kl, value);
  const size_t new_value_end = h + g + kl + vl;
  move_bytes(m, m + g + kl, h - m);
  copy_in(m + g, key);
  const size_t new_key_end = m + g + kl;
  if (new_value_end > 0xFFFFFFFF)
    ombrik::fatal("value end offset does not fit 32 bits");
  move_bytes(r, r + g, m - r);
  if (vg)
    store_u32(page_.data() + r + kg, static_cast<uint32_t>(new_value_end));
  move_bytes(gk, gk + kg, r - gk);
  if (kg)
    store_u32(page_.data() + gk, static_cast<uint32_t>(new_key_end));
}

void LeafMutator::remove(size_t i) {
  const size_t n = accessor().num_pairs();
  if (i >= n)
    ombrik::fatal("assertion failed: i < num_pairs");
  if (n < 2)
    ombrik::fatal("assertion failed: num_pairs > 1");
  const size_t one[1] = {i};
  remove_many(one);
}

void LeafMutator::remove_many(std::span<const size_t> indices) {
  const LeafAccessor leaf = accessor();
  const size_t n = leaf.num_pairs();
  if (indices.empty())
    ombrik::fatal("assertion failed: !indices.is_empty()");
  // Strictly ascending order rules out duplicates, lets the last index stand for the range check,
  // and is what the merge loop and the gap list below depend on.
  for (size_t k = 1; k < indices.size(); ++k) {
    if (indices[k - 1] >= indices[k]) {
      ombrik::fatal("assertion failed: indices.windows(2).all(|pair| pair[0] < pair[1])");
    }
  }
  if (indices.back() >= n) {
    ombrik::fatal("assertion failed: *indices.last().unwrap() < accessor.num_pairs()");
  }
  if (indices.size() >= n)
    ombrik::fatal("assertion failed: indices.len() < accessor.num_pairs()");

  struct Range {
    size_t start, end;
  };
  std::vector<Range> key_ranges, value_ranges;
  key_ranges.reserve(indices.size());
  value_ranges.reserve(indices.size());
  // The ranges are saved now because the loop below rewrites the end offsets they are derived
  // from.
  for (size_t i : indices) {
    const EntryRange e = must(leaf.entry_range(i));
    key_ranges.push_back({e.key_start, e.key_end});
    value_ranges.push_back({e.value_start, e.value_end});
  }
  const size_t total = must(leaf.total_length());
  const size_t kg = layout_.fixed_key_size ? 0 : 4;
  const size_t vg = layout_.fixed_value_size ? 0 : 4;
  const size_t removed = indices.size();
  const size_t shift_tables = removed * (kg + vg);
  size_t listed_key_bytes = 0;
  for (const Range& k : key_ranges)
    listed_key_bytes += k.end - k.start;

  // Each surviving entry loses the dropped table slots plus the removed bytes in front of it. For
  // a key these are the removed keys before it; for a value they are all removed keys and the
  // removed values before it. Removing entry 1 of three with 1-byte keys and values, both
  // variable, turns the last key end from 31 into 31 - 8 - 1 = 22 and the last value end from 34
  // into 34 - 8 - 1 - 1 = 24.
  size_t seen_keys = 0, seen_values = 0, next = 0;
  for (size_t j = 0; j < n; ++j) {
    if (next < removed && indices[next] == j) {
      seen_keys += key_ranges[next].end - key_ranges[next].start;
      seen_values += value_ranges[next].end - value_ranges[next].start;
      ++next;
      continue;
    }
    shift_key_end(j, -static_cast<int64_t>(shift_tables + seen_keys));
    shift_value_end(j, -static_cast<int64_t>(shift_tables + listed_key_bytes + seen_values));
  }

  // Compact from the front, skipping the listed slots, keys and values in turn.
  std::vector<Range> gaps;
  gaps.reserve(4 * removed);
  const size_t key_offsets = kg ? 4 * n : 0;
  if (kg) {
    for (size_t i : indices)
      gaps.push_back({4 + 4 * i, 8 + 4 * i});
  }
  if (vg) {
    for (size_t i : indices)
      gaps.push_back({4 + key_offsets + 4 * i, 8 + key_offsets + 4 * i});
  }
  // Appending keys and then values keeps the gaps in ascending page order, matching the sections.
  // The write position therefore never passes the read position, and moving downwards cannot
  // destroy bytes not yet read.
  gaps.insert(gaps.end(), key_ranges.begin(), key_ranges.end());
  gaps.insert(gaps.end(), value_ranges.begin(), value_ranges.end());
  size_t write = 4, read = 4;
  for (const Range& gap : gaps) {
    if (read < gap.start) {
      move_bytes(read, write, gap.start - read);
      write += gap.start - read;
    }
    read = gap.end;
  }
  if (read < total)
    move_bytes(read, write, total - read);
  // The count changes last because shift_value_end uses it to find the value table.
  store_u16(page_.data() + 2, static_cast<uint16_t>(n - removed));
}

void LeafMutator::replace_value(size_t i, Bytes value) {
  if (layout_.fixed_value_size && value.size() != *layout_.fixed_value_size) {
    ombrik::fatal("assertion failed: value length equals the fixed value size");
  }
  const LeafAccessor leaf = accessor();
  const size_t n = leaf.num_pairs();
  if (n == 0)
    ombrik::fatal("called `Option::unwrap()` on a `None` value");
  const auto [start, end] = must(leaf.value_range(i));
  const size_t total = must(leaf.total_length());
  // Negative when the new value is shorter. With fixed-width values it is zero, so only the copy
  // at the end remains.
  const int64_t delta = static_cast<int64_t>(value.size()) - static_cast<int64_t>(end - start);
  if (static_cast<int64_t>(total) + delta > static_cast<int64_t>(page_.size())) {
    ombrik::fatal(kReplaceRoomAssertion);
  }
  if (delta != 0) {
    if (!layout_.fixed_value_size) {
      // Modulo 2^32: every shifted offset stays between 0 and the new used length.
      const size_t key_offsets = layout_.fixed_key_size ? 0 : 4 * n;
      add_to_ends(4 + key_offsets, i, n, static_cast<uint32_t>(delta));
    }
    // The following values must move before the copy, or a longer value would overwrite the start
    // of the next one.
    move_bytes(end, static_cast<size_t>(static_cast<int64_t>(end) + delta), total - end);
  }
  copy_in(start, value);
}

bool leaf_entry_fits_inplace(const ReadOnlyPage& page, size_t position, TreeLayout layout,
                             Bytes key, Bytes value) {
  const LeafAccessor leaf(page.memory(), layout);
  const size_t n = leaf.num_pairs();
  if (n == kMaxPageEntries)
    return false;
  if (position < n && page.number.order > 0)
    return false;
  const size_t total = must(leaf.total_length());
  const size_t needed = key.size() + value.size() + (layout.fixed_key_size ? 0 : 4) +
                        (layout.fixed_value_size ? 0 : 4);
  // The second limit matches insert, which stores end offsets in 32 bits and stops the process
  // when the new used length exceeds that.
  return total + needed <= page.memory().size() && total + needed <= 0xFFFFFFFF;
}

bool leaf_value_fits_inplace(const ReadOnlyPage& page, size_t i, TreeLayout layout, Bytes value) {
  const LeafAccessor leaf(page.memory(), layout);
  const size_t total = must(leaf.total_length());
  const auto [start, end] = must(leaf.value_range(i));
  const int64_t delta = static_cast<int64_t>(value.size()) - static_cast<int64_t>(end - start);
  if (static_cast<int64_t>(total) + delta > 0xFFFFFFFF)
    return false;
  // Compares the growth with the free tail of the page, so a shorter value passes without further
  // conditions. An index without an entry stops the process above instead of returning false.
  return delta <= static_cast<int64_t>(page.memory().size()) - static_cast<int64_t>(total);
}

void leaf_page_replace_value(WritablePage& page, TreeLayout layout, size_t i, Bytes value) {
  LeafMutator(page.memory_mut(), layout).replace_value(i, value);
}

BranchMutator::BranchMutator(std::span<uint8_t> page) : page_(page) {
  if (page.empty())
    ombrik::fatal("index out of range: an empty branch page");
  if (static_cast<uint8_t>(page[0]) != kBranchPageType) {
    ombrik::fatal(fmt::format(
        "assertion `left == right` failed (tree_store/btree_base)\n  left: {}\n right: {}",
        static_cast<uint8_t>(page[0]), kBranchPageType));
  }
}

void BranchMutator::write_child(size_t i, PageNumber page, Checksum checksum) {
  const size_t checksum_slot = 8 + 16 * i;
  if (checksum_slot + 16 > page_.size())
    ombrik::fatal("index out of range: child checksum slot");
  store_checksum(page_.data() + checksum_slot, checksum);
  const size_t n = load_u16(page_.data() + 2);
  // Child numbers follow n + 1 checksums of 16 bytes, so the slot depends on the stored count.
  // With two keys, child 1 has its checksum at 24 and its number at 64.
  const size_t number_slot = 8 + 16 * (n + 1) + 8 * i;
  if (number_slot + 8 > page_.size())
    ombrik::fatal("index out of range: child page number slot");
  store_u64(page_.data() + number_slot, page.to_u64());
}

namespace {

// Bytes of the keys of a branch with `keys` keys, from its key section or its last end offset.
size_t branch_key_bytes(Bytes page, size_t keys, std::optional<uint32_t> fixed_key_size) {
  if (fixed_key_size)
    return keys * size_t{*fixed_key_size};
  // Eight header bytes and 24 bytes for each of the keys + 1 children come before the end offsets.
  // The variable-width case needs at least one key, since it reads the last end offset; both
  // callers reject zero keys first.
  const size_t offsets = 32 + 24 * keys;
  const size_t end = load_u32(page.data() + offsets + 4 * (keys - 1));
  return end - (offsets + 4 * keys);
}

}  // namespace

bool branch_fits_split_inplace(const BranchAccessor& branch, uint32_t page_size,
                               std::optional<uint32_t> fixed_key_size, Bytes separator) {
  const Bytes page = branch.page();
  const size_t k = branch.num_keys();
  // A page of another size is refused, and a branch without keys is turned away before its last
  // end offset would be read.
  if (page.size() != page_size || k == 0 || k + 1 > kMaxPageEntries)
    return false;
  if (fixed_key_size && separator.size() != *fixed_key_size)
    return false;
  const size_t key_bytes = branch_key_bytes(page, k, fixed_key_size) + separator.size();
  return branch_bytes_needed(k + 1, key_bytes, fixed_key_size) <= page_size;
}

void BranchMutator::split_child(size_t i, PageNumber left, Checksum left_checksum, Bytes separator,
                                PageNumber right, Checksum right_checksum,
                                std::optional<uint32_t> fixed_key_size) {
  uint8_t* const p = page_.data();
  const size_t k = load_u16(p + 2);
  if (k == 0 || i > k)
    ombrik::fatal("index out of range: branch child to split");
  const size_t offsets_width = fixed_key_size ? 0 : 4;
  // Old and new starts of the child numbers, the key end offsets (variable-width keys) and the
  // keys; every section moves up, so each is moved before the one below it.
  const size_t numbers_old = 8 + 16 * (k + 1);
  // One more child adds a 16-byte checksum and an 8-byte number, and a variable-width key adds a
  // 4-byte offset. With two variable-width keys the numbers move from 56 to 72, the offsets from
  // 80 to 104 and the keys from 88 to 116.
  const size_t numbers_new = numbers_old + 16;
  const size_t offsets_old = 32 + 24 * k;
  const size_t offsets_new = offsets_old + 24;
  const size_t keys_old = offsets_old + offsets_width * k;
  const size_t keys_new = offsets_new + offsets_width * (k + 1);
  const size_t key_bytes = branch_key_bytes(Bytes(page_), k, fixed_key_size);
  // Length of the keys before the separator. It needs the old end offset of key i - 1, so it is
  // read before anything moves.
  const size_t head_bytes =
      i == 0 ? 0
             : (fixed_key_size ? i * size_t{*fixed_key_size}
                               : load_u32(p + offsets_old + 4 * (i - 1)) - keys_old);
  const size_t s = separator.size();
  if (branch_bytes_needed(k + 1, key_bytes + s, fixed_key_size) > page_.size())
    ombrik::fatal("assertion failed: the branch has room for one more key");

  // Keys: those from i on, the separator, those before i.
  std::memmove(p + keys_new + head_bytes + s, p + keys_old + head_bytes, key_bytes - head_bytes);
  if (s > 0)
    std::memcpy(p + keys_new + head_bytes, separator.data(), s);
  std::memmove(p + keys_new, p + keys_old, head_bytes);
  // End offsets, back to front: each new slot lies above the old ones still to be read.
  if (!fixed_key_size) {
    // With keys starting at 88, old ends 90 and 93, and a 4-byte separator at i = 1, the shift is
    // 28 and the new ends are 118, 122 and 125.
    const size_t shift = keys_new - keys_old;
    for (size_t j = k + 1; j-- > 0;) {
      size_t end;
      if (j > i)
        end = load_u32(p + offsets_old + 4 * (j - 1)) + shift + s;
      else if (j == i)
        end = keys_new + head_bytes + s;
      else
        end = load_u32(p + offsets_old + 4 * j) + shift;
      store_u32(p + offsets_new + 4 * j, static_cast<uint32_t>(end));
    }
  }
  // Child numbers, then checksums: those after i move one slot up, i and i + 1 are written.
  std::memmove(p + numbers_new + 8 * (i + 2), p + numbers_old + 8 * (i + 1), 8 * (k - i));
  store_u64(p + numbers_new + 8 * (i + 1), right.to_u64());
  store_u64(p + numbers_new + 8 * i, left.to_u64());
  std::memmove(p + numbers_new, p + numbers_old, 8 * i);
  // The checksums have to come after the child numbers, because the longer checksum table covers
  // the first 16 bytes of the old number table.
  std::memmove(p + 8 + 16 * (i + 2), p + 8 + 16 * (i + 1), 16 * (k - i));
  store_checksum(p + 8 + 16 * (i + 1), right_checksum);
  store_checksum(p + 8 + 16 * i, left_checksum);
  store_u16(p + 2, static_cast<uint16_t>(k + 1));
}

}  // namespace kelm
