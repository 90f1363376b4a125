// Range cursors: two tree cursors, one for each end of a key range, handing out entries from
// either end until the two ends meet. An end is sought on its first step; a range read only
// forwards never seeks its back and ends at the first entry beyond the end bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/tree_store/btree.hpp"
#include "kelm/tree_store/btree_cursor.hpp"
#include "kelm/tree_store/key_types.hpp"
#include "kelm/tree_store/store_error.hpp"
#include "platform/base/error.hpp"

namespace kelm {

enum class BoundKind : uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };

// One end of a key range, holding its own copy of the key.
struct Bound {
  BoundKind kind = BoundKind::Unbounded;
  std::vector<std::byte> key;

  static Bound included(Bytes key) { return {BoundKind::Included, {key.begin(), key.end()}}; }
  static Bound excluded(Bytes key) { return {BoundKind::Excluded, {key.begin(), key.end()}}; }
  static Bound unbounded() { return {}; }
};

// The side of a range a step takes from: the front moves forward, the back backward.
enum class RangeSide : uint8_t { Front = 0, Back = 1 };

// Whether a range between the bounds can hold no key, in the key order K: both bounds given and
// start > end (both included) or start >= end (either excluded).
template <class K>
bool range_is_empty(const Bound& start, const Bound& end) {
  if (start.kind == BoundKind::Unbounded || end.kind == BoundKind::Unbounded) return false;
  const auto c = K::compare(start.key, end.key);
  if (start.kind == BoundKind::Included && end.kind == BoundKind::Included) return c > 0;
  return c >= 0;
}

template <class K, class V>
class RangeCursor {
 public:
  // range_iter_new_bytes: a range over `tree` between the bounds; empty (finished from the
  // start) when the tree has no root or the bounds enclose no key in K's order.
  static RangeCursor create(const ReadOnlyTree& tree, Bound start, Bound end) {
    return over(tree.root() ? std::optional(tree.root()->root) : std::nullopt, tree.pages(),
                tree.read_hint(), std::move(start), std::move(end));
  }

  // A range over the tree rooted at `root` (none for an empty tree).
  static RangeCursor over(std::optional<PageNumber> root, std::shared_ptr<PageManager> pages,
                          uint8_t read_hint, Bound start, Bound end) {
    RangeCursor range(std::move(pages), read_hint);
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

  // range_cursor_next: the next entry from `side`, none once the range is exhausted. After an
  // error every later call answers PreviousIo.
  StoreResult<std::optional<CursorEntry>> next(RangeSide side) {
    if (failed_) return store_fail(StoreError::previous_io());
    auto result = next_entry(side);
    if (!result) failed_ = true;
    return result;
  }

  // range_bound_admits: whether an entry produced by `side` lies inside the other side's bound.
  bool bound_admits(const CursorEntry& entry, RangeSide side) const {
    const Bytes key = entry.key();
    if (side == RangeSide::Back) {
      switch (start_.kind) {
        case BoundKind::Included:
          return K::compare(key, start_.key) >= 0;
        case BoundKind::Excluded:
          return K::compare(key, start_.key) > 0;
        case BoundKind::Unbounded:
          return true;
      }
    }
    switch (end_.kind) {
      case BoundKind::Included:
        return K::compare(key, end_.key) <= 0;
      case BoundKind::Excluded:
        return K::compare(key, end_.key) < 0;
      case BoundKind::Unbounded:
        return true;
    }
    return true;
  }

  // range_iter_reset: finishes the range; it yields nothing more.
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
  bool started(RangeSide side) const noexcept {
    return std::holds_alternative<Cursor>(slot(side));
  }

 private:
  using Cursor = TreeCursor<K, V>;
  struct Uninitialized {};
  struct Exhausted {};
  using Slot = std::variant<Uninitialized, Cursor, Exhausted>;

  RangeCursor(std::shared_ptr<PageManager> pages, uint8_t read_hint)
      : pages_(std::move(pages)), read_hint_(read_hint) {}

  Slot& slot(RangeSide side) noexcept { return side == RangeSide::Front ? front_ : back_; }
  const Slot& slot(RangeSide side) const noexcept {
    return side == RangeSide::Front ? front_ : back_;
  }

  StoreResult<std::optional<CursorEntry>> next_entry(RangeSide side) {
    Slot& own = slot(side);
    Slot& other = slot(side == RangeSide::Front ? RangeSide::Back : RangeSide::Front);
    if (std::holds_alternative<Uninitialized>(own)) {
      if (!root_) ombrik::fatal("range cursor must have a root");
      Cursor cursor(pages_, *root_, read_hint_);
      const Bound& bound = side == RangeSide::Front ? start_ : end_;
      SeekTarget target = SeekTarget::start();
      if (side == RangeSide::Front) {
        target = bound.kind == BoundKind::Included   ? SeekTarget::lower_bound(bound.key)
                 : bound.kind == BoundKind::Excluded ? SeekTarget::upper_bound(bound.key)
                                                     : SeekTarget::start();
      } else {
        target = bound.kind == BoundKind::Included   ? SeekTarget::upper_bound(bound.key)
                 : bound.kind == BoundKind::Excluded ? SeekTarget::lower_bound(bound.key)
                                                     : SeekTarget::end();
      }
      auto sought = cursor.seek(target);
      if (!sought) return store_fail(std::move(sought.error()));
      own = std::move(cursor);
    }
    if (!std::holds_alternative<Cursor>(own)) return std::nullopt;

    if (std::holds_alternative<Cursor>(front_) && std::holds_alternative<Cursor>(back_)) {
      auto advanced = std::get<Cursor>(front_).advance_leaf();
      if (!advanced) return store_fail(std::move(advanced.error()));
    }
    if (std::holds_alternative<Exhausted>(other)) {
      reset();
      return std::nullopt;
    }
    if (std::holds_alternative<Cursor>(other)) {
      auto order = cursor_position_cmp(std::get<Cursor>(front_), std::get<Cursor>(back_));
      if (!order) return store_fail(std::move(order.error()));
      if (*order >= 0) {
        reset();
        return std::nullopt;
      }
    }
    auto entry = std::get<Cursor>(own).step(side == RangeSide::Front ? Direction::Forward
                                                                     : Direction::Backward);
    if (!entry) return store_fail(std::move(entry.error()));
    if (!*entry) {
      reset();
      return std::nullopt;
    }
    if (std::holds_alternative<Uninitialized>(other) && !bound_admits(**entry, side)) {
      reset();
      return std::nullopt;
    }
    return entry;
  }

  Bound start_;
  Bound end_;
  Slot front_;
  Slot back_;
  std::optional<PageNumber> root_;   // absent once the range is exhausted
  std::shared_ptr<PageManager> pages_;
  uint8_t read_hint_;
  bool failed_ = false;              // a step failed; every later step answers PreviousIo
};

}  // namespace kelm
