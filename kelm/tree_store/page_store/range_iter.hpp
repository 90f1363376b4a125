// Walks the entries of one B-tree whose keys lie between two bounds, from the front, from the
// back, or from both ends until the walks meet. The B-tree cursor it drives belongs to the tree
// layer, which supplies it through the RangeCursor contract below.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelm/tree_store/page_store/page_number.hpp"
#include "kelm/tree_store/page_store/read_hint.hpp"
#include "kelm/tree_store/page_store/store_error.hpp"
#include "platform/base/error.hpp"

namespace kelm {

// One end of a key range; the key bytes are owned.
struct KeyBound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::vector<uint8_t> key;

  static KeyBound included(std::span<const uint8_t> k) {
    return {Kind::Included, {k.begin(), k.end()}};
  }
  static KeyBound excluded(std::span<const uint8_t> k) {
    return {Kind::Excluded, {k.begin(), k.end()}};
  }
  static KeyBound unbounded() { return {}; }
  bool bounded() const { return kind != Kind::Unbounded; }

  bool operator==(const KeyBound&) const = default;
};

enum class RangeDirection : uint8_t { Forward, Backward };

// What a range walk needs of a B-tree cursor. A cursor position is a gap between two entries.
//   C::open(source, root, hint): a new cursor at the root, reading pages through `source` (a
//     copyable handle on the page manager) with `hint`.
//   seek_more(bound, d): forward, to the gap before the first entry inside the start bound;
//     backward, to the gap after the last entry inside the end bound.
//   seek(): a cursor after the last entry of its leaf moves before the first of the next leaf.
//   cross_leaf(d): forward, the entry after the cursor (crossing into the next leaf at the end
//     of one) and the cursor moves past it; backward, the entry before it. None past the end.
//   position_cmp(other): the order of two positioned cursors of one tree.
//   C::Entry::key(): the entry's key bytes. C::KeyOrder::compare(a, b): the key order.
template <class C>
concept RangeCursor = requires(C& c, const C& cc, const KeyBound& b, RangeDirection d,
                               const typename C::Source& source, const typename C::Entry& e) {
  { C::open(source, PageNumber{}, ReadHint::Clean) } -> std::same_as<C>;
  { c.seek_more(b, d) } -> std::same_as<StoreResult<>>;
  { c.seek() } -> std::same_as<StoreResult<>>;
  { c.cross_leaf(d) } -> std::same_as<StoreResult<std::optional<typename C::Entry>>>;
  { cc.position_cmp(cc) } -> std::same_as<std::strong_ordering>;
  { e.key() } -> std::convertible_to<std::span<const uint8_t>>;
  {
    C::KeyOrder::compare(std::span<const uint8_t>(), std::span<const uint8_t>())
    } -> std::same_as<StoreResult<std::weak_ordering>>;
};

template <RangeCursor C>
class RangeIter {
 public:
  using Entry = typename C::Entry;
  using Order = typename C::KeyOrder;
  using Item = StoreResult<Entry>;

  // An iterator over [start, end]; one over an empty range or a tree without root is finished
  // from the start and reads no page. Bound keys of the wrong shape end the process.
  RangeIter(KeyBound start, KeyBound end, std::optional<PageNumber> root, typename C::Source source,
            ReadHint hint)
      : start_(std::move(start)),
        end_(std::move(end)),
        root_(root),
        source_(std::move(source)),
        hint_(hint) {
    if (!root_ || range_is_empty()) {
      start_ = KeyBound::unbounded();
      end_ = KeyBound::unbounded();
      front_ = Slot::finished();
      back_ = Slot::finished();
      root_.reset();
    }
  }

  // The next entry from the front (ascending) or the back, a storage error, or none once the
  // walks have met or the range is exhausted.
  std::optional<Item> next() { return step(RangeDirection::Forward); }
  std::optional<Item> next_back() { return step(RangeDirection::Backward); }

  std::optional<Item> step(RangeDirection d) {
    Slot& side = d == RangeDirection::Forward ? front_ : back_;
    if (side.state == State::Unpositioned) {
      if (!root_) {
        ombrik::fatal("range cursor must have a root");
      }
      C cursor = C::open(source_, *root_, hint_);
      auto sought = cursor.seek_more(d == RangeDirection::Forward ? start_ : end_, d);
      if (!sought) {
        return Item(std::unexpected(sought.error()));
      }
      side = Slot::positioned(std::move(cursor));
    }
    if (side.state == State::Finished) {
      return std::nullopt;
    }
    if (front_.state == State::Positioned && back_.state == State::Positioned) {
      if (auto normal = front_.cursor->seek(); !normal) {
        return Item(std::unexpected(normal.error()));
      }
    }
    switch (front_.state) {
      case State::Finished:
        finish();
        return std::nullopt;
      case State::Unpositioned:
        break;
      case State::Positioned:
        if (back_.state == State::Finished ||
            (back_.state == State::Positioned &&
             front_.cursor->position_cmp(*back_.cursor) != std::strong_ordering::less)) {
          finish();
          return std::nullopt;
        }
        break;
    }
    if (side.state != State::Positioned) {
      ombrik::fatal("cursor must be active");
    }
    auto entry = side.cursor->cross_leaf(d);
    if (!entry) {
      return Item(std::unexpected(entry.error()));
    }
    if (!*entry) {
      finish();
      return std::nullopt;
    }
    const Slot& other = d == RangeDirection::Forward ? back_ : front_;
    if (other.state == State::Unpositioned) {
      auto inside = in_far_bound(**entry, d);
      if (!inside) {
        // A stored key of the wrong shape: report it and walk no further.
        finish();
        return Item(std::unexpected(inside.error()));
      }
      if (!*inside) {
        finish();
        return std::nullopt;
      }
    }
    return Item(std::move(**entry));
  }

  // Whether the entry lies inside the bound the walk in direction `d` heads for.
  StoreResult<bool> in_far_bound(const Entry& entry, RangeDirection d) const {
    const KeyBound& bound = d == RangeDirection::Forward ? end_ : start_;
    if (!bound.bounded()) {
      return true;
    }
    auto order = Order::compare(entry.key(), bound.key);
    if (!order) {
      return std::unexpected(order.error());
    }
    const bool included = bound.kind == KeyBound::Kind::Included;
    if (d == RangeDirection::Forward) {
      return *order < 0 || (included && *order == 0);
    }
    return *order > 0 || (included && *order == 0);
  }

  // Both ends finished: cursors and their pages released, root cleared.
  void finish() {
    front_ = Slot::finished();
    back_ = Slot::finished();
    root_.reset();
  }

 private:
  enum class State : uint8_t { Unpositioned, Positioned, Finished };
  struct Slot {
    State state = State::Unpositioned;
    std::optional<C> cursor;

    static Slot finished() { return Slot{State::Finished, std::nullopt}; }
    static Slot positioned(C c) { return Slot{State::Positioned, std::move(c)}; }
  };

  // Both bounds bounded and start > end, or start = end with either excluded. The bounds come
  // from the program, so a key of the wrong shape is a program fault.
  bool range_is_empty() const {
    if (!start_.bounded() || !end_.bounded()) {
      return false;
    }
    auto order = Order::compare(start_.key, end_.key);
    if (!order) {
      ombrik::fatal("called `Result::unwrap()` on an `Err` value");
    }
    return *order > 0 || (*order == 0 && (start_.kind == KeyBound::Kind::Excluded ||
                                          end_.kind == KeyBound::Kind::Excluded));
  }

  KeyBound start_;
  KeyBound end_;
  Slot front_;
  Slot back_;
  std::optional<PageNumber> root_;
  typename C::Source source_;
  ReadHint hint_;
};

// One step of the transaction tracker's filtered walk: the next id from `next` (none when the
// walk ends) that `accept` accepts.
template <class Next, class Accept>
std::optional<uint64_t> tracker_filtered_next(Next&& next, Accept&& accept) {
  while (std::optional<uint64_t> id = next()) {
    if (accept(*id)) {
      return id;
    }
  }
  return std::nullopt;
}

}  // namespace kelm
