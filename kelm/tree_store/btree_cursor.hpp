// Tree cursors: a position between two entries of a leaf, with the path of branches from the
// root, stepping through the leaves in either direction. Moving past the edge of a leaf climbs
// only as far as the nearest branch with a neighbouring child. A cursor reads the page versions
// it met and does not follow later changes of the tree.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kelm/tree_store/btree.hpp"
#include "kelm/tree_store/btree_page.hpp"
#include "kelm/tree_store/key_types.hpp"
#include "kelm/tree_store/page_store/page_store.hpp"
#include "kelm/tree_store/page_store/read_hint.hpp"
#include "platform/base/error.hpp"

namespace kelm {

// A path holds at most this many branch pages above its leaf.
inline constexpr size_t kMaxCursorFrames = 128;

// One level of a cursor's path: a branch page and the child the path takes there.
struct BranchFrame {
  ReadOnlyPage page;
  uint64_t child;
};

enum class SeekMode : uint8_t { Start = 0, End = 1, LowerBound = 2, UpperBound = 3 };

// What a seek looks for: either end of the tree, or the gap before the first key >= (lower
// bound) or > (upper bound) the given key, viewed in the table's key encoding.
struct SeekTarget {
  SeekMode mode;
  Bytes key;
  static SeekTarget start() { return {SeekMode::Start, {}}; }
  static SeekTarget end() { return {SeekMode::End, {}}; }
  static SeekTarget lower_bound(Bytes key) { return {SeekMode::LowerBound, key}; }
  static SeekTarget upper_bound(Bytes key) { return {SeekMode::UpperBound, key}; }
};

enum class Direction : uint8_t { Forward = 0, Backward = 1 };

// An entry a step hands out: a handle on its leaf and the offsets of its key and value. It stays
// readable after the cursor moved on.
struct CursorEntry {
  // The entry of `page` at `range`; the range may be filled in afterwards.
  explicit CursorEntry(const ReadOnlyPage& page, EntryRange range = {})
      : page(page), range(range) {}

  ReadOnlyPage page;
  EntryRange range;

  Bytes key() const noexcept {
    return page.memory().subspan(range.key_start, range.key_end - range.key_start);
  }
  Bytes value() const noexcept {
    return page.memory().subspan(range.value_start, range.value_end - range.value_start);
  }
};

namespace detail {
StoreError cursor_depth_exceeded();
StoreError cursor_paths_differ();
StoreError damaged_key(PageNumber page);
}  // namespace detail

// A cursor over one tree of key type K and value type V. After a failed read every move answers
// PreviousIo until the next seek.
template <class K, class V>
class TreeCursor {
 public:
  // An unpositioned cursor over the tree rooted at `root`.
  TreeCursor(std::shared_ptr<PageStore> pages, PageNumber root, ReadHint read_hint)
      : pages_(std::move(pages)), root_(root), read_hint_(read_hint) {}

  // Positions the cursor by descending from the root.
  StoreResult<void> seek(SeekTarget target) {
    failed_ = false;
    stack_.clear();
    auto page = read(root_);
    if (!page)
      return fail(std::move(page.error()));
    return descend(
        std::move(*page),
        [&](const BranchAccessor& branch) -> std::optional<size_t> {
          if (target.mode == SeekMode::Start || target.mode == SeekMode::End)
            return target.mode == SeekMode::Start ? 0 : branch.num_keys();
          const auto found = branch.template child_for_key<K>(target.key);
          if (!found)
            return std::nullopt;
          return found->first;
        },
        [&](const LeafAccessor& leaf) -> std::optional<size_t> {
          if (target.mode == SeekMode::Start || target.mode == SeekMode::End)
            return target.mode == SeekMode::Start ? 0 : leaf.num_pairs();
          const auto found = leaf.template position<K>(target.key);
          if (!found)
            return std::nullopt;
          // An equal key lies behind an upper bound's gap.
          return found->first + (found->second && target.mode == SeekMode::UpperBound ? 1 : 0);
        });
  }

  // Whether an entry lies ahead in `direction`, crossing into neighbouring leaves (and over leaves
  // without entries) as needed. False at the edge of the tree, where the cursor stays, and for an
  // unpositioned cursor.
  StoreResult<bool> ensure_entry(Direction direction) {
    if (failed_)
      return store_fail(StoreError::previous_io());
    if (!leaf_)
      return false;
    while (true) {
      if (direction == Direction::Forward ? index_ < num_pairs_ : index_ > 0)
        return true;
      auto moved = cross_leaf(direction);
      if (!moved)
        return store_fail(std::move(moved.error()));
      if (!*moved)
        return false;
    }
  }

  // The next entry in `direction`, none at the edge of the tree.
  StoreResult<std::optional<CursorEntry>> step(Direction direction) {
    // The entry is built in a plain optional and moved into the result once: constructing the
    // result itself empty would clear all of its bytes first.
    std::optional<CursorEntry> entry;
    if (auto stepped = step_into(direction, entry); !stepped)
      return store_fail(std::move(stepped.error()));
    return entry;
  }

  // As step, writing the entry into `out` in place (left empty at the edge of the tree), so a
  // caller that returns it up a chain of calls builds it once.
  StoreResult<void> step_into(Direction direction, std::optional<CursorEntry>& out) {
    out.reset();
    if (failed_ || !leaf_ ||
        (direction == Direction::Forward ? index_ >= num_pairs_ : index_ == 0)) {
      auto ahead = ensure_entry(direction);
      if (!ahead)
        return store_fail(std::move(ahead.error()));
      if (!*ahead)
        return {};
    }
    const size_t i = direction == Direction::Forward ? index_++ : --index_;
    CursorEntry& entry = out.emplace(*leaf_);
    fill_range(i, entry.range);
    return {};
  }

  // The next entry in `direction` as views into the cursor's leaf, valid until the cursor moves
  // again or is released; none at the edge of the tree. For loops that read each entry before
  // the next step: unlike step, it takes no reference on the leaf per entry.
  StoreResult<std::optional<LeafEntry>> step_view(Direction direction) {
    auto ahead = ensure_entry(direction);
    if (!ahead)
      return store_fail(std::move(ahead.error()));
    if (!*ahead)
      return std::nullopt;
    const size_t i = direction == Direction::Forward ? index_++ : --index_;
    const EntryRange r = range_of(i);
    const Bytes page = leaf_->memory();
    return LeafEntry{page.subspan(r.key_start, r.key_end - r.key_start),
                     page.subspan(r.value_start, r.value_end - r.value_start)};
  }

  // At the end of a leaf, moves to gap 0 of the next leaf (even one without entries); otherwise,
  // and at the end of the tree, nothing changes.
  StoreResult<void> advance_leaf() {
    if (failed_)
      return store_fail(StoreError::previous_io());
    if (leaf_ && index_ == num_pairs_) {
      auto moved = cross_leaf(Direction::Forward);
      if (!moved)
        return store_fail(std::move(moved.error()));
    }
    return {};
  }

  // The neighbouring child of a frame in `direction`: (child index, page), none at the branch's
  // edge.
  static std::optional<std::pair<size_t, PageNumber>> sibling_child(const BranchFrame& frame,
                                                                    Direction direction) {
    const BranchAccessor branch(frame.page.memory(), frame.page.number, kLayout.fixed_key_size);
    size_t c;
    if (direction == Direction::Forward) {
      c = frame.child + 1;
      if (c > branch.num_keys())
        return std::nullopt;
    } else {
      if (frame.child == 0)
        return std::nullopt;
      c = frame.child - 1;
    }
    const auto page = branch.child_page(c);
    if (!page)
      return std::nullopt;
    return std::pair{c, *page};
  }

  // Moves to gap 0 of the next leaf (even one without entries) whatever the gap: true when it
  // moved, false at the end of the tree (the cursor is unchanged).
  StoreResult<bool> cross_forward() {
    if (failed_)
      return store_fail(StoreError::previous_io());
    if (!leaf_)
      return false;
    return cross_leaf(Direction::Forward);
  }

  // The path and the leaf, taken out; the cursor is left unpositioned.
  struct Path {
    std::vector<BranchFrame> stack;
    ReadOnlyPage leaf;
  };
  Path take_path() {
    if (!leaf_)
      ombrik::fatal("cursor must be positioned");
    Path path{std::move(stack_), std::move(*leaf_)};
    stack_.clear();
    leaf_.reset();
    return path;
  }

  bool positioned() const noexcept { return leaf_.has_value(); }
  bool failed() const noexcept { return failed_; }
  const std::vector<BranchFrame>& stack() const noexcept { return stack_; }
  const ReadOnlyPage* leaf() const noexcept { return leaf_ ? &*leaf_ : nullptr; }
  uint64_t index() const noexcept { return index_; }
  uint64_t num_pairs() const noexcept { return num_pairs_; }

 private:
  static constexpr TreeLayout kLayout = tree_layout_of<K, V>;

  StoreResult<ReadOnlyPage> read(PageNumber number) { return pages_->get_page(number, read_hint_); }

  // Notes where the sections of a leaf that passed check_leaf begin.
  void enter_leaf(ReadOnlyPage page, const LeafAccessor& leaf, uint64_t index) {
    num_pairs_ = leaf.num_pairs();
    keys_start_ = 4 + (kLayout.fixed_key_size ? 0 : 4 * num_pairs_) +
                  (kLayout.fixed_value_size ? 0 : 4 * num_pairs_);
    value_offsets_ = 4 + (kLayout.fixed_key_size ? 0 : 4 * num_pairs_);
    keys_end_ = num_pairs_ == 0 ? keys_start_ : *leaf.keys_end();
    index_ = index;
    leaf_ = std::move(page);
  }

  // The offsets of entry i of the current leaf, which passed check_leaf.
  EntryRange range_of(size_t i) const noexcept {
    EntryRange r;
    fill_range(i, r);
    return r;
  }

  // As range_of, written field by field where the offsets are wanted, so nothing reads the
  // fields back at another width right after they were stored.
  void fill_range(size_t i, EntryRange& r) const noexcept {
    const uint8_t* p = leaf_->memory().data();
    if constexpr (kLayout.fixed_key_size.has_value()) {
      r.key_start = keys_start_ + i * *kLayout.fixed_key_size;
      r.key_end = r.key_start + *kLayout.fixed_key_size;
    } else {
      r.key_start = i == 0 ? keys_start_ : load_u32(p + 4 * i);
      r.key_end = load_u32(p + 4 + 4 * i);
    }
    if constexpr (kLayout.fixed_value_size.has_value()) {
      r.value_start = keys_end_ + i * *kLayout.fixed_value_size;
      r.value_end = r.value_start + *kLayout.fixed_value_size;
    } else {
      r.value_start = i == 0 ? keys_end_ : load_u32(p + value_offsets_ + 4 * (i - 1));
      r.value_end = load_u32(p + value_offsets_ + 4 * i);
    }
  }

  std::unexpected<StoreError> fail(StoreError error) {
    failed_ = true;
    return store_fail(std::move(error));
  }

  // Moves to the near edge of the next leaf in `direction`: false when no frame has a sibling
  // that way (the cursor is unchanged).
  StoreResult<bool> cross_leaf(Direction direction) {
    size_t level = stack_.size();
    std::optional<std::pair<size_t, PageNumber>> sibling;
    while (level > 0) {
      sibling = sibling_child(stack_[level - 1], direction);
      if (sibling)
        break;
      --level;
    }
    if (!sibling)
      return false;
    stack_[level - 1].child = sibling->first;
    stack_.erase(stack_.begin() + static_cast<ptrdiff_t>(level), stack_.end());
    auto page = read(sibling->second);
    if (!page)
      return fail(std::move(page.error()));
    const bool forward = direction == Direction::Forward;
    auto entered = descend(
        std::move(*page),
        [&](const BranchAccessor& branch) -> std::optional<size_t> {
          return forward ? 0 : branch.num_keys();
        },
        [&](const LeafAccessor& leaf) -> std::optional<size_t> {
          return forward ? 0 : leaf.num_pairs();
        });
    if (!entered)
      return store_fail(std::move(entered.error()));
    return true;
  }

  // Descends from `page` to a leaf, pushing each branch on the path with the child that
  // `child_of(branch)` picks, and enters the leaf at the gap that `gap_of(leaf)` picks; either
  // answers none for a page whose keys cannot be read.
  template <class ChildOf, class GapOf>
  StoreResult<void> descend(ReadOnlyPage page, const ChildOf& child_of, const GapOf& gap_of) {
    while (true) {
      auto kind = page_kind(page.memory(), page.number);
      if (!kind)
        return fail(std::move(kind.error()));
      if (*kind == PageKind::Leaf)
        break;
      auto branch = check_branch(page.memory(), page.number, kLayout.fixed_key_size);
      if (!branch)
        return fail(std::move(branch.error()));
      const std::optional<size_t> child = child_of(*branch);
      if (!child)
        return fail(detail::damaged_key(page.number));
      const PageNumber next = *branch->child_page(*child);
      if (stack_.size() == kMaxCursorFrames)
        return fail(detail::cursor_depth_exceeded());
      stack_.push_back(BranchFrame{std::move(page), *child});
      auto below = read(next);
      if (!below)
        return fail(std::move(below.error()));
      page = std::move(*below);
    }
    auto leaf = check_leaf(page.memory(), page.number, kLayout, /*allow_empty=*/true);
    if (!leaf)
      return fail(std::move(leaf.error()));
    const std::optional<size_t> gap = gap_of(*leaf);
    if (!gap)
      return fail(detail::damaged_key(page.number));
    enter_leaf(std::move(page), *leaf, *gap);
    return {};
  }

  std::vector<BranchFrame> stack_;  // root level first
  std::shared_ptr<PageStore> pages_;
  std::optional<ReadOnlyPage> leaf_;  // absent until a seek reached a leaf
  uint64_t index_ = 0;                // gap in the leaf: entries [0, index_) lie behind
  uint64_t num_pairs_ = 0;            // entry count of the leaf when it was entered
  size_t keys_start_ = 0;             // where the leaf's keys, values and value offsets begin
  size_t keys_end_ = 0;
  size_t value_offsets_ = 0;
  PageNumber root_;
  ReadHint read_hint_;
  bool failed_ = false;  // a move failed; only a seek makes the cursor usable
};

// cursor_position_cmp: the order of two positioned cursors on the same tree, by leaf and gap,
// without comparing keys. Paths of different depths (a damaged tree) give Corrupted.
template <class K, class V>
StoreResult<std::strong_ordering> cursor_position_cmp(const TreeCursor<K, V>& a,
                                                      const TreeCursor<K, V>& b) {
  if (!a.positioned() || !b.positioned())
    ombrik::fatal("cursor must be positioned");
  if (a.leaf()->number == b.leaf()->number)
    return a.index() <=> b.index();
  if (a.stack().size() != b.stack().size())
    return store_fail(detail::cursor_paths_differ());
  for (size_t k = 0; k < a.stack().size(); ++k) {
    if (a.stack()[k].child != b.stack()[k].child)
      return a.stack()[k].child <=> b.stack()[k].child;
  }
  ombrik::fatal(
      "internal error: entered unreachable code: distinct cursor pages must diverge in their "
      "branch path");
}

// cursor_key_to_vec: key i of a leaf page, copied.
std::vector<uint8_t> cursor_key_to_vec(const ReadOnlyPage& leaf, TreeLayout layout, size_t i);

}  // namespace kelm
