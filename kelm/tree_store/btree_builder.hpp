// Page builders: sorted entries written as one new leaf, or split into two by bytes with the
// separator the parent needs; children and separators written as one or two new branches; a
// branch level too small to stand alone handed back instead of written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/tree_store/btree_page.hpp"
#include "kelm/tree_store/key_types.hpp"
#include "kelm/tree_store/page_store/page_store.hpp"

namespace kelm {

// A separator key: either a view of bytes another object owns, or its own buffer.
class SeparatorKey {
 public:
  static SeparatorKey borrowed(Bytes bytes) noexcept { return SeparatorKey(bytes); }
  static SeparatorKey owned(Bytes bytes) {
    return SeparatorKey(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }

  Bytes bytes() const noexcept { return owned_ ? Bytes(buffer_) : view_; }
  bool is_owned() const noexcept { return owned_; }
  // Borrowed stays borrowed; an owned buffer is copied.
  SeparatorKey clone() const { return owned_ ? SeparatorKey(buffer_) : SeparatorKey(view_); }
  // Copies borrowed bytes into a buffer of its own; owned keys stay as they are.
  SeparatorKey into_owned() && {
    if (owned_)
      return std::move(*this);
    return owned(view_);
  }

 private:
  explicit SeparatorKey(Bytes view) noexcept : view_(view), owned_(false) {}
  explicit SeparatorKey(std::vector<uint8_t> buffer) noexcept
      : buffer_(std::move(buffer)), owned_(true) {}

  Bytes view_;                   // the borrowed bytes, when not owned
  std::vector<uint8_t> buffer_;  // the key's own copy, when owned
  bool owned_;
};

// One child of a branch under construction.
struct BranchChild {
  PageNumber page;
  Checksum checksum;
  bool operator==(const BranchChild&) const = default;
};

// The outcomes of finishing a branch level (branch_builder_build_or_collapse).
// One child was left: it takes the branch's place; nothing was written.
struct LoneChild {
  PageNumber child;
  Checksum checksum;
};
// The branch would fill less than a third of a page: its content, every key owned.
struct Underfull {
  std::vector<BranchChild> children;
  std::vector<SeparatorKey> keys;
};
// A branch page was written; its checksum is not computed yet.
struct Built {
  PageNumber page;
};
using BranchBuildOutcome = std::variant<LoneChild, Underfull, Built>;

// Bytes a leaf with `pairs` entries holding `kv_bytes` key and value bytes needs.
size_t leaf_bytes_needed(size_t pairs, size_t kv_bytes, TreeLayout layout) noexcept;
// Bytes a branch with `keys` separators of `key_bytes` bytes needs.
size_t branch_bytes_needed(size_t keys, size_t key_bytes,
                           std::optional<uint32_t> fixed_key_size) noexcept;
// leaf_should_split_for: at least 2 pairs and either more than 65,535 pairs or more bytes than
// a page.
bool leaf_should_split_for(size_t pairs, size_t kv_bytes, TreeLayout layout,
                           uint32_t page_size) noexcept;

// Two new leaves and the separator between them.
struct LeafSplit {
  WritablePage left;
  SeparatorKey separator;
  WritablePage right;
  size_t left_pairs;
};

// Collects views of entries, in key order, and writes them as one or two new leaves. The viewed
// bytes stay alive until the build; `pages` and `tracker` outlive the builder.
class LeafBuilder {
 public:
  LeafBuilder(PageStore& pages, PageTracker& tracker, size_t capacity, TreeLayout layout);

  void push(Bytes key, Bytes value);
  // Every entry of a checked leaf in order, except the listed ones (ascending).
  void push_all_except(const LeafAccessor& leaf, std::span<const size_t> excluded);
  void push_all_except_one(const LeafAccessor& leaf, std::optional<size_t> excluded);

  size_t size() const noexcept { return pairs_.size(); }
  const std::vector<LeafEntry>& pairs() const noexcept { return pairs_; }
  bool should_split() const noexcept;

  // One leaf (at most 65,535 pairs; the process stops otherwise), or the allocation's error.
  StoreResult<WritablePage> build() &&;
  // Two leaves split by bytes (at most 131,070 pairs). With `shortened_separator` the separator
  // is the shortest text prefix that still separates the two leaves.
  StoreResult<LeafSplit> build_split(bool shortened_separator) &&;
  // The same split with the left leaf written over `left`, a writable page of `page_size` bytes
  // that no pushed entry views, whose first `left_used` bytes held its old content: what of
  // them the left leaf leaves unused goes back to zeros. The right leaf goes to a new page. Only
  // where split_left_fits.
  StoreResult<LeafSplit> build_split_into(WritablePage left, size_t left_used,
                                          bool shortened_separator) &&;
  // Whether the left leaf of a split needs at most `page_size` bytes.
  bool split_left_fits(uint32_t page_size) const noexcept;

 private:
  struct SplitPoint {
    size_t pairs;  // the left leaf's
    size_t key_bytes;
    size_t value_bytes;
  };
  SplitPoint split_point() const;
  // The right leaf of the split at `point`, on a new page.
  StoreResult<WritablePage> write_right_leaf(const SplitPoint& point);
  // The separator between the left leaf's `d` pairs and the rest.
  SeparatorKey separator_at(size_t d, bool shortened_separator) const;
  StoreResult<WritablePage> write_leaf(std::span<const LeafEntry> pairs, size_t key_bytes,
                                       size_t value_bytes);
  // Lays out `pairs` over `mem`, which has room for them.
  void fill_leaf(std::span<uint8_t> mem, std::span<const LeafEntry> pairs, size_t key_bytes);

  PageStore& pages_;      // page size and allocation
  PageTracker& tracker_;  // records every page the build allocates
  TreeLayout layout_;
  std::vector<LeafEntry> pairs_;  // views, copied only when the page is written
  // Running totals, so that the split test and the page size cost nothing.
  size_t total_key_bytes_ = 0;
  size_t total_value_bytes_ = 0;
};

// leaf_rebuild_without: a new leaf holding every entry of a checked leaf except the excluded
// ones (ascending); the old leaf is left alone. Answers the new page's number.
StoreResult<PageNumber> leaf_rebuild_without(PageStore& pages, PageTracker& tracker,
                                             const LeafAccessor& leaf, size_t capacity,
                                             std::span<const size_t> excluded);

// Two new branches and the key that moves up between them.
struct BranchSplit {
  WritablePage left;
  SeparatorKey separator;
  WritablePage right;
};

// Collects children and the separators between them and writes them as one or two new branches.
// Borrowed keys stay alive until the build.
class BranchBuilder {
 public:
  BranchBuilder(PageStore& pages, PageTracker& tracker, size_t capacity_children,
                std::optional<uint32_t> fixed_key_size);

  void push_child(PageNumber page, Checksum checksum) { children_.push_back({page, checksum}); }
  void push_key(Bytes key) { push_key(SeparatorKey::borrowed(key)); }
  void push_key(SeparatorKey key);
  // Every child and then every key (borrowed) of a checked branch.
  void collect(const BranchAccessor& branch);

  std::vector<BranchChild>& children() noexcept { return children_; }
  size_t key_count() const noexcept { return keys_.size(); }
  bool should_split() const noexcept;

  // One branch page (children = keys + 1, at least one key).
  StoreResult<WritablePage> build() &&;
  // Two branches around the middle key (at least 3 keys).
  StoreResult<BranchSplit> build_split() &&;
  // LoneChild for one child, Underfull when the branch would need less than a third of
  // `page_size`, otherwise Built. Never splits.
  StoreResult<BranchBuildOutcome> build_or_collapse(uint32_t page_size) &&;
  // The children and the keys, every key owned.
  std::pair<std::vector<BranchChild>, std::vector<SeparatorKey>> into_parts() &&;

 private:
  StoreResult<WritablePage> write_branch(std::span<const BranchChild> children,
                                         std::span<const SeparatorKey> keys, size_t key_bytes);

  PageStore& pages_;      // page size and allocation
  PageTracker& tracker_;  // records every page the build allocates
  std::optional<uint32_t> fixed_key_size_;
  std::vector<BranchChild> children_;
  std::vector<SeparatorKey> keys_;  // one fewer than the children once complete
  size_t total_key_bytes_ = 0;      // running total, for the split and fill tests
};

// Owned copies of leaf entries, gathered from several leaves in key order before they are
// rebuilt: records of offsets into one byte buffer.
class LeafEntryBuffer {
 public:
  size_t size() const noexcept { return records_.size(); }
  bool empty() const noexcept { return records_.empty(); }
  // Key plus value bytes held.
  size_t byte_count() const noexcept;
  // Views of every entry, front to back; valid until the buffer changes.
  std::vector<LeafEntry> listing() const;

 private:
  friend void leaf_entries_into_deque(LeafEntryBuffer& buffer, const LeafAccessor& leaf,
                                      std::span<const size_t> excluded, bool forward);
  std::deque<EntryRange> records_;  // offsets into bytes_, in key order; grows at both ends
  std::vector<uint8_t> bytes_;      // every copied key and value
};

// Copies the entries of a checked leaf, except the excluded ones (ascending), into the buffer:
// at its back when `forward`, else at its front (keeping their order).
void leaf_entries_into_deque(LeafEntryBuffer& buffer, const LeafAccessor& leaf,
                             std::span<const size_t> excluded, bool forward);

}  // namespace kelm
