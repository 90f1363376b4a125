// In-place editing of pages the running write transaction allocated: inserting, removing and
// replacing leaf entries and rewriting a branch's child slot, keeping the layout byte for byte
// what a builder writes for the new content (except the reserved byte, which no edit touches).
// The editors neither allocate, free nor checksum; their preconditions are established by the
// fit tests or by construction, and a broken one stops the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kelm/tree_store/btree_page.hpp"
#include "kelm/tree_store/key_types.hpp"
#include "kelm/tree_store/page_store/page_store.hpp"

namespace kelm {

// An editor over the bytes of a writable leaf page, borrowed for its lifetime.
class LeafMutator {
 public:
  // The page must hold a leaf (type byte 1).
  LeafMutator(std::span<uint8_t> page, TreeLayout layout);

  // The pair becomes entry i (0 to n); it must sort between entries i-1 and i and fit the page.
  void insert(size_t i, Bytes key, Bytes value);
  // Removes entry i; at least one entry must remain.
  void remove(size_t i);
  // Removes the listed entries (ascending, distinct); at least one entry must remain.
  void remove_many(std::span<const size_t> indices);
  // The value of entry i becomes `value`; the leaf must have room for it.
  void replace_value(size_t i, Bytes value);
  // Adds `delta` to value end offset i; nothing for fixed-width values.
  void shift_value_end(size_t i, int64_t delta);

 private:
  LeafAccessor accessor() const { return LeafAccessor(page_, layout_); }
  void shift_key_end(size_t i, int64_t delta);
  // Adds `delta` (modulo 2^32) to end offsets [first, last) of the table at byte `table`.
  void add_to_ends(size_t table, size_t first, size_t last, uint32_t delta);
  void move_bytes(size_t from, size_t to, size_t length);
  void copy_in(size_t to, Bytes bytes);

  std::span<uint8_t> page_;  // the whole writable page; counts and offsets are read from it
  TreeLayout layout_;
};

// Whether leaf_mutator_insert of (key, value) at `position` may be used on this leaf: fewer than
// 65,535 entries, a page of order 0 or an insertion at the end, and room for the bytes.
bool leaf_entry_fits_inplace(const ReadOnlyPage& page, size_t position, TreeLayout layout,
                             Bytes key, Bytes value);
// Whether the value of entry i can be replaced in place by `value`.
bool leaf_value_fits_inplace(const ReadOnlyPage& page, size_t i, TreeLayout layout, Bytes value);
// Replaces the value of entry i of a writable leaf in place.
void leaf_page_replace_value(WritablePage& page, TreeLayout layout, size_t i, Bytes value);

// An editor over the bytes of a writable branch page.
class BranchMutator {
 public:
  // The page must hold a branch (type byte 2).
  explicit BranchMutator(std::span<uint8_t> page);
  // Overwrites child i's checksum and page number; nothing else changes.
  void write_child(size_t i, PageNumber page, Checksum checksum);
  // Child i splits in two: it becomes (left, left_checksum), and `separator` and (right,
  // right_checksum) follow it as key i and child i + 1. The branch must have room for them
  // (branch_fits_split_inplace).
  void split_child(size_t i, PageNumber left, Checksum left_checksum, Bytes separator,
                   PageNumber right, Checksum right_checksum,
                   std::optional<uint32_t> fixed_key_size);

 private:
  std::span<uint8_t> page_;
};

// Whether BranchMutator::split_child with `separator` may be used on this checked branch: a page
// of order 0 (`page_size` bytes) that takes one more key without the split or the larger page a
// branch builder would choose for the new content.
bool branch_fits_split_inplace(const BranchAccessor& branch, uint32_t page_size,
                               std::optional<uint32_t> fixed_key_size, Bytes separator);

}  // namespace kelm
