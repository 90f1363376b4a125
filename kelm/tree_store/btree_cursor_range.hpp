// Range cursors (TreeRangeCursor; the page store's range iteration already names its cursor
// contract RangeCursor): two tree cursors, one for each end of a key range, handing out entries
// from either end until the two ends meet. An end is sought on its first step; a range read only
// forwards never seeks its back and ends at the first entry beyond the end bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/tree_store/btree.hpp"
#include "kelm/tree_store/btree_cursor.hpp"
#include "kelm/tree_store/key_types.hpp"
#include "kelm/tree_store/page_store/range_iter.hpp"
#include "platform/base/error.hpp"

namespace kelm {

// The side of a range a step takes from: the front moves forward, the back backward.
enum class RangeSide : uint8_t { Front = 0, Back = 1 };

// Whether a range between the bounds can hold no key, in the key order K: both bounds given and
// start > end (both included) or start >= end (either excluded).
template <class K>
bool range_is_empty(const KeyBound& start, const KeyBound& end) {
  if (start.kind == KeyBound::Kind::Unbounded || end.kind == KeyBound::Kind::Unbounded)
    return false;
  bool damaged = false;
  const auto c = K::compare(start.key, end.key, damaged);
  if (damaged)
    ombrik::fatal("a range bound is not a key of its table");
  if (start.kind == KeyBound::Kind::Included && end.kind == KeyBound::Kind::Included)
    return c > 0;
  return c >= 0;
}

template <class K, class V>
class TreeRangeCursor {
 public:
  // A range over `tree` between the bounds; empty (finished from the start) when the tree has no
  // root or the bounds enclose no key in K's order.
  static TreeRangeCursor create(const ReadOnlyTree& tree, KeyBound start, KeyBound end) {
    return over(tree.root() ? std::optional(tree.root()->root) : std::nullopt, tree.pages(),
                tree.read_hint(), std::move(start), std::move(end));
  }

  // A range over the tree rooted at `root` (none for an empty tree).
  static TreeRangeCursor over(std::optional<PageNumber> root, std::shared_ptr<PageStore> pages,
                              ReadHint read_hint, KeyBound start, KeyBound end) {
    TreeRangeCursor range(std::move(pages), read_hint);
    if (!root || range_is_empty<K>(start, end)) {
      range.front_ = Exhausted{};
      range.back_ = Exhausted{};
      return range;
    }
    range.start_ = std::move(start);
    range.end_ = std::move(end);
    range.root_ = root;
    return range;
  }

  // The next entry from `side`, none once the range is exhausted. After an error every later call
  // answers PreviousIo.
  StoreResult<std::optional<CursorEntry>> next(RangeSide side) {
    // The entry is built in place down the call chain and moved into the result once:
    // constructing the result itself empty would clear all of its bytes first.
    if (failed_)
      return store_fail(StoreError::previous_io());
    std::optional<CursorEntry> entry;
    if (auto stepped = next_entry(side, entry); !stepped) {
      failed_ = true;
      return store_fail(std::move(stepped.error()));
    }
    return entry;
  }

  // Whether an entry produced by `side` lies inside the other side's bound; Corrupted when the
  // entry's key is one the key order refuses.
  StoreResult<bool> bound_admits(const CursorEntry& entry, RangeSide side) const {
    bool damaged = false;
    const bool admitted = admits(entry.key(), side, damaged);
    if (damaged)
      return corrupted("A range entry holds a key of the wrong form");
    return admitted;
  }

  // Finishes the range; it yields nothing more.
  void reset() {
    root_.reset();
    front_ = Exhausted{};
    back_ = Exhausted{};
  }

  bool failed() const noexcept { return failed_; }
  bool exhausted() const noexcept {
    return std::holds_alternative<Exhausted>(front_) && std::holds_alternative<Exhausted>(back_);
  }
  // Whether the side has been sought (for tests of the forward-only path).
  bool started(RangeSide side) const noexcept { return std::holds_alternative<Cursor>(slot(side)); }

 private:
  using Cursor = TreeCursor<K, V>;
  struct Uninitialized {};
  struct Exhausted {};
  using Slot = std::variant<Uninitialized, Cursor, Exhausted>;

  TreeRangeCursor(std::shared_ptr<PageStore> pages, ReadHint read_hint)
      : pages_(std::move(pages)), read_hint_(read_hint) {}

  bool admits(Bytes key, RangeSide side, bool& damaged) const {
    const KeyBound& bound = side == RangeSide::Back ? start_ : end_;
    if (bound.kind == KeyBound::Kind::Unbounded)
      return true;
    const auto c = K::compare(key, bound.key, damaged);
    const bool included = bound.kind == KeyBound::Kind::Included;
    if (side == RangeSide::Back)
      return included ? c >= 0 : c > 0;
    return included ? c <= 0 : c < 0;
  }

  Slot& slot(RangeSide side) noexcept { return side == RangeSide::Front ? front_ : back_; }
  const Slot& slot(RangeSide side) const noexcept {
    return side == RangeSide::Front ? front_ : back_;
  }

  // The next entry from `side` into `out` (left empty once the range is exhausted).
  StoreResult<void> next_entry(RangeSide side, std::optional<CursorEntry>& out) {
    Slot& own = slot(side);
    Slot& other = slot(side == RangeSide::Front ? RangeSide::Back : RangeSide::Front);
    if (std::holds_alternative<Uninitialized>(own)) {
      if (!root_)
        ombrik::fatal("range cursor must have a root");
      Cursor cursor(pages_, *root_, read_hint_);
      const KeyBound& bound = side == RangeSide::Front ? start_ : end_;
      SeekTarget target = SeekTarget::start();
      if (side == RangeSide::Front) {
        target = bound.kind == KeyBound::Kind::Included   ? SeekTarget::lower_bound(bound.key)
                 : bound.kind == KeyBound::Kind::Excluded ? SeekTarget::upper_bound(bound.key)
                                                          : SeekTarget::start();
      } else {
        target = bound.kind == KeyBound::Kind::Included   ? SeekTarget::upper_bound(bound.key)
                 : bound.kind == KeyBound::Kind::Excluded ? SeekTarget::lower_bound(bound.key)
                                                          : SeekTarget::end();
      }
      auto sought = cursor.seek(target);
      if (!sought)
        return store_fail(std::move(sought.error()));
      own = std::move(cursor);
    }
    if (!std::holds_alternative<Cursor>(own))
      return {};

    if (std::holds_alternative<Cursor>(front_) && std::holds_alternative<Cursor>(back_)) {
      auto advanced = std::get<Cursor>(front_).advance_leaf();
      if (!advanced)
        return store_fail(std::move(advanced.error()));
    }
    if (std::holds_alternative<Exhausted>(other)) {
      reset();
      return {};
    }
    if (std::holds_alternative<Cursor>(other)) {
      auto order = cursor_position_cmp(std::get<Cursor>(front_), std::get<Cursor>(back_));
      if (!order)
        return store_fail(std::move(order.error()));
      if (*order >= 0) {
        reset();
        return {};
      }
    }
    auto stepped = std::get<Cursor>(own).step_into(
        side == RangeSide::Front ? Direction::Forward : Direction::Backward, out);
    if (!stepped)
      return store_fail(std::move(stepped.error()));
    if (!out) {
      reset();
      return {};
    }
    if (std::holds_alternative<Uninitialized>(other)) {
      auto admitted = bound_admits(*out, side);
      if (!admitted) {
        out.reset();
        return store_fail(std::move(admitted.error()));
      }
      if (!*admitted) {
        out.reset();
        reset();
        return {};
      }
    }
    return {};
  }

  KeyBound start_;
  KeyBound end_;
  Slot front_;                      // moves forward from the start bound; sought on its first step
  Slot back_;                       // moves backward from the end bound; sought on its first step
  std::optional<PageNumber> root_;  // absent once the range is exhausted
  std::shared_ptr<PageStore> pages_;
  ReadHint read_hint_;
  bool failed_ = false;  // a step failed; every later step answers PreviousIo
};

// Walks `range` from its front in key order, calling `visit(entry)` for each entry. `visit`
// answers StoreResult<void>, or StoreResult<bool> whose false stops the walk there; its error, or
// a read error of the walk, ends the walk and is answered.
template <class K, class V, class F>
StoreResult<void> walk_entries(TreeRangeCursor<K, V> range, F&& visit) {
  while (true) {
    auto entry = range.next(RangeSide::Front);
    if (!entry)
      return store_fail(std::move(entry.error()));
    if (!*entry)
      return {};
    auto visited = visit(static_cast<const CursorEntry&>(**entry));
    if (!visited)
      return store_fail(std::move(visited.error()));
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(visited)>, StoreResult<bool>>) {
      if (!*visited)
        return {};
    }
  }
}

// The same over the entries of `tree` between the bounds, or over all of them.
template <class K, class V, class F>
StoreResult<void> walk_entries(const ReadOnlyTree& tree, KeyBound start, KeyBound end, F&& visit) {
  return walk_entries(TreeRangeCursor<K, V>::create(tree, std::move(start), std::move(end)),
                      std::forward<F>(visit));
}
template <class K, class V, class F>
StoreResult<void> walk_entries(const ReadOnlyTree& tree, F&& visit) {
  return walk_entries<K, V>(tree, KeyBound::unbounded(), KeyBound::unbounded(),
                            std::forward<F>(visit));
}

}  // namespace kelm
