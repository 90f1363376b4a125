// Editing ranges and extract-if. A ScanRange walks a key range of one tree with two ends; each
// end is live (a scan state that rests in the tree and may owe edits) or parked (a key bound,
// perhaps with removals it still owes and the leaf they refer to). At most one end is live: the
// other is parked before an end becomes live, so that edits through the live end never leave the
// other pointing at stale pages. An ExtractIf walks its range forward, offers each entry to a
// predicate, and removes and yields the accepted ones; rejected ones stay in the tree.
//
// Everything here runs inside one write transaction, on its thread, and edits the tree only
// through the range while the range lives.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/transactions/write_transaction_services.hpp"
#include "kelm/tree_store/btree_cursor.hpp"
#include "kelm/tree_store/btree_mutator.hpp"
#include "kelm/tree_store/btree_scan.hpp"
#include "kelm/tree_store/mutable_tree.hpp"
#include "kelm/tree_store/page_store/range_iter.hpp"
#include "kelm/tree_store/value_guard.hpp"
#include "platform/base/error.hpp"
#include "platform/base/log.hpp"

namespace kelm {

// A parked end that still owes removals: its bound, the recorded indexes and a handle on the
// leaf they refer to.
struct ParkedSnapshot {
  KeyBound bound;
  std::vector<size_t> removed_indexes;
  ReadOnlyPage leaf;
};

// The key and value of the front entry as views into its leaf, borrowed until the next operation
// on the range.
struct PeekedEntry {
  const ReadOnlyPage* leaf;
  EntryRange range;

  Bytes key() const noexcept {
    return leaf->memory().subspan(range.key_start, range.key_end - range.key_start);
  }
  Bytes value() const noexcept {
    return leaf->memory().subspan(range.value_start, range.value_end - range.value_start);
  }
};

// A two-ended editing range over a MutableTree, which must outlive it.
template <class K, class V>
class ScanRange {
 public:
  using State = ScanState<K, V>;
  // Live, Parked or ParkedSnapshot.
  using End = std::variant<State, KeyBound, ParkedSnapshot>;
  enum class Side : uint8_t { Front, Back };

  // Both ends parked at the bounds; nothing is read.
  ScanRange(MutableTree<K, V>& tree, KeyBound start, KeyBound end,
            std::shared_ptr<WriteTransactionServices> poison_target)
      : pages_(tree.pages()),
        tracker_(tree.page_tracker()),
        transaction_freed_(tree.transaction_freed()),
        slot_(&tree.slot()),
        front_(std::move(start)),
        back_(std::move(end)),
        poison_target_(std::move(poison_target)) {}

  ScanRange(const ScanRange&) = delete;
  ScanRange& operator=(const ScanRange&) = delete;

  // The end becomes a bound (with its owed removals, if any); an open run is closed first.
  StoreResult<void> park(Side side) {
    front_unsettled_ = true;
    End& end = end_of(side);
    auto* live = std::get_if<State>(&end);
    if (live == nullptr)
      return {};
    End parked = KeyBound::unbounded();
    StoreResult<void> result;
    if (!live->position) {
      if (!live->removed_indexes.empty())
        ombrik::fatal("pending removals require a position");
    } else {
      const TreeCursor<K, V>& position = *live->position;
      const uint64_t i = position.index(), n = position.num_pairs();
      KeyBound bound;
      if (n == 0) {
        // Only a damaged file has a leaf without entries.
        failed_ = true;
        result = corrupted(fmt::format("Leaf page {} has no entries", position.leaf()->number));
      } else if (side == Side::Front) {
        bound = i < n ? KeyBound{KeyBound::Kind::Included, key_at(position, i)}
                      : KeyBound{KeyBound::Kind::Excluded, key_at(position, n - 1)};
      } else {
        bound = i > 0 ? KeyBound{KeyBound::Kind::Included, key_at(position, i - 1)}
                      : KeyBound{KeyBound::Kind::Excluded, key_at(position, 0)};
      }
      if (!live->removed_indexes.empty() && result) {
        parked =
            ParkedSnapshot{std::move(bound), std::move(live->removed_indexes), *position.leaf()};
        live->removed_indexes.clear();
        live->lent = false;
      } else {
        parked = std::move(bound);
      }
    }
    if (live->leaf_run_rewrite && result) {
      result = work_on(side, [](ScanCursor<K, V>& cursor) { return cursor.close_run(); });
    }
    end = std::move(parked);
    release_freed_pages();
    return result;
  }

  // Makes the end live, parking the other one first. Owed removals are kept when the leaf is
  // unchanged, else carried out key by key.
  StoreResult<void> resume(Side side) {
    End& end = end_of(side);
    if (std::holds_alternative<State>(end))
      return {};
    if (auto parked = park(other(side)); !parked)
      return parked;
    auto fresh = reseek(side);
    if (!fresh)
      return store_fail(std::move(fresh.error()));
    if (std::holds_alternative<KeyBound>(end)) {
      end = std::move(*fresh);
      return {};
    }
    ParkedSnapshot snapshot = std::move(std::get<ParkedSnapshot>(end));
    if (fresh->position && same_bytes(fresh->position->leaf()->memory(), snapshot.leaf.memory())) {
      fresh->removed_indexes = std::move(snapshot.removed_indexes);
      fresh->lent = true;
      end = std::move(*fresh);
      return {};
    }
    // The leaf changed: replay the owed removals by key.
    fresh.value() = State{};
    end = KeyBound{snapshot.bound.kind, snapshot.bound.key};
    for (const End* e : {&front_, &back_}) {
      if (const auto* s = std::get_if<State>(e); s != nullptr && s->leaf_run_rewrite)
        ombrik::fatal("assertion failed: state.leaf_run_rewrite.is_none()");
    }
    const LeafAccessor leaf(snapshot.leaf.memory(), kShape.layout);
    for (size_t index : snapshot.removed_indexes) {
      const auto key = leaf.key(index);
      if (!key)
        ombrik::fatal("snapshot entry must exist");
      auto ctx = context();
      auto removed = btree_delete_top<K, V>(ctx, *key, /*in_place_allowed=*/false);
      release_freed_pages();
      if (!removed) {
        failed_ = true;
        return store_fail(std::move(removed.error()));
      }
    }
    auto again = reseek(side);
    if (!again)
      return store_fail(std::move(again.error()));
    end = std::move(*again);
    return {};
  }

  // True when the front rests on an entry inside the range.
  StoreResult<bool> settle_front() {
    if (failed_)
      return store_fail(StoreError::previous_io());
    if (!front_unsettled_)
      return true;
    if (auto resumed = resume(Side::Front); !resumed)
      return store_fail(std::move(resumed.error()));
    auto found =
        work_on(Side::Front, [](ScanCursor<K, V>& cursor) { return cursor.next_forward(); });
    if (!found)
      return store_fail(std::move(found.error()));
    if (!*found)
      return false;
    const auto* live = std::get_if<State>(&front_);
    if (live == nullptr)
      ombrik::fatal("internal error: entered unreachable code: end must be live");
    if (!live->position)
      ombrik::fatal("end is positioned");
    if (std::holds_alternative<State>(back_)) {
      ombrik::fatal(
          "internal error: entered unreachable code: peer end must be parked while this end is "
          "live");
    }
    const KeyBound& limit = bound_of(back_);
    if (limit.kind != KeyBound::Kind::Unbounded) {
      const LeafAccessor leaf(live->position->leaf()->memory(), kShape.layout);
      const auto key = leaf.key(live->position->index());
      if (!key)
        ombrik::fatal("cursor entry must exist");
      bool damaged = false;
      const auto order = K::compare(*key, Bytes(limit.key), damaged);
      if (damaged) {
        failed_ = true;
        return corrupted(
            fmt::format("Page {} holds a key of the wrong form", live->position->leaf()->number));
      }
      const bool passed = limit.kind == KeyBound::Kind::Included ? order > 0 : order >= 0;
      if (passed)
        return false;
    }
    front_unsettled_ = false;
    return true;
  }

  // The front entry, none when the range has no entry left.
  StoreResult<std::optional<PeekedEntry>> peek_front() {
    auto settled = settle_front();
    if (!settled)
      return store_fail(std::move(settled.error()));
    if (!*settled)
      return std::nullopt;
    const auto* live = std::get_if<State>(&front_);
    if (live == nullptr)
      ombrik::fatal("internal error: entered unreachable code: settled end must be live");
    if (!live->position)
      ombrik::fatal("settled end is positioned");
    const ReadOnlyPage* leaf = live->position->leaf();
    const auto range =
        LeafAccessor(leaf->memory(), kShape.layout).entry_range(live->position->index());
    if (!range)
      ombrik::fatal("cursor entry must exist");
    return PeekedEntry{leaf, *range};
  }

  // Records the front entry for removal and answers guards over its key and value, which stay
  // readable after the entry has left the tree.
  StoreResult<std::optional<EntryGuards>> take_front() { return pass_front(/*take=*/true); }

  // Moves the front past its entry without recording it; the entry stays in the tree.
  StoreResult<bool> skip_front() {
    auto skipped = pass_front(/*take=*/false);
    if (!skipped)
      return store_fail(std::move(skipped.error()));
    return skipped->has_value();
  }

  // Applies everything the end owes and parks it; the first error wins.
  StoreResult<void> finish_end(Side side) {
    if (failed_)
      return store_fail(StoreError::previous_io());
    End& end = end_of(side);
    if (std::holds_alternative<KeyBound>(end))
      return {};
    if (std::holds_alternative<ParkedSnapshot>(end)) {
      if (auto resumed = resume(side); !resumed)
        return resumed;
    }
    auto flushed = work_on(side, [](ScanCursor<K, V>& cursor) -> StoreResult<void> {
      State& state = cursor.state();
      if (state.failed)
        return store_fail(StoreError::previous_io());
      if (state.position && !state.removed_indexes.empty()) {
        const Direction direction =
            state.leaf_run_rewrite ? state.leaf_run_rewrite->direction : Direction::Forward;
        auto exit = cursor.flush_leaf(direction);
        if (!exit)
          return store_fail(std::move(exit.error()));
      }
      return cursor.close_run();
    });
    auto parked = park(side);
    if (!flushed)
      return flushed;
    return parked;
  }

  // Finishes the front, then the back, once; the front's error wins. Any failure marks the range
  // errored.
  StoreResult<void> finish() {
    if (phase_ != Phase::Open)
      return {};
    phase_ = Phase::Finished;
    auto front = finish_end(Side::Front);
    auto back = finish_end(Side::Back);
    if (!front || !back || failed_)
      errored_ = true;
    if (!front)
      return front;
    return back;
  }

  // release_freed_pages: pages of the running transaction are freed at once, others go to the
  // transaction's list, in order. The transaction's list lock is taken first.
  void release_freed_pages() {
    std::vector<PageNumber> pages;
    {
      std::lock_guard lock(freed_.mutex);
      if (freed_.pages.empty())
        return;
      pages.swap(freed_.pages);
    }
    std::lock_guard lock(transaction_freed_->mutex);
    for (PageNumber page : pages) {
      if (!pages_->try_free_uncommitted(page, *tracker_))
        transaction_freed_->pages.push_back(page);
    }
  }

  bool failed() const noexcept { return failed_; }
  bool errored() const noexcept { return errored_; }
  void set_errored() noexcept { errored_ = true; }
  bool predicate_running() const noexcept { return predicate_running_; }
  void set_predicate_running(bool running) noexcept { predicate_running_ = running; }
  enum class Phase : uint8_t { Open = 0, Finished = 1, FinishedAfterError = 2 };
  Phase phase() const noexcept { return phase_; }
  void set_phase(Phase phase) noexcept { phase_ = phase; }
  const std::shared_ptr<WriteTransactionServices>& poison_target() const noexcept {
    return poison_target_;
  }
  // Whether an end is live, parked, or parked with owed removals (for tests).
  const End& end(Side side) const noexcept { return side == Side::Front ? front_ : back_; }

 private:
  static constexpr TreeShape kShape = tree_shape_of<K, V>;

  static Side other(Side side) noexcept { return side == Side::Front ? Side::Back : Side::Front; }
  End& end_of(Side side) noexcept { return side == Side::Front ? front_ : back_; }

  static const KeyBound& bound_of(const End& end) {
    if (const auto* bound = std::get_if<KeyBound>(&end))
      return *bound;
    if (const auto* snapshot = std::get_if<ParkedSnapshot>(&end))
      return snapshot->bound;
    ombrik::fatal("internal error: entered unreachable code: end must be parked");
  }

  static std::vector<uint8_t> key_at(const TreeCursor<K, V>& position, uint64_t i) {
    return cursor_key_to_vec(*position.leaf(), kShape.layout, static_cast<size_t>(i));
  }

  static bool same_bytes(Bytes a, Bytes b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }

  MutationContext context() { return MutationContext{*slot_, *pages_, freed_, *tracker_}; }

  // The one pattern of every operation on a live end: the state is moved out (a parked
  // stand-in fills the slot), the operation runs through a scan cursor, a failed state fails
  // the range, the state goes back and the freed pages are released.
  template <class F>
  auto work_on(Side side, F&& f) -> decltype(f(std::declval<ScanCursor<K, V>&>())) {
    End& end = end_of(side);
    auto* live = std::get_if<State>(&end);
    if (live == nullptr)
      ombrik::fatal("internal error: entered unreachable code: end must be live");
    State state = std::move(*live);
    end = KeyBound::unbounded();
    auto ctx = context();
    ScanCursor<K, V> cursor(state, ctx, pages_);
    auto result = f(cursor);
    if (state.failed)
      failed_ = true;
    end = std::move(state);
    release_freed_pages();
    return result;
  }

  // A fresh state resting where the parked bound of `side` says.
  StoreResult<State> reseek(Side side) {
    const End& end = end_of(side);
    if (std::holds_alternative<State>(end))
      ombrik::fatal("internal error: entered unreachable code: end must be parked");
    const KeyBound& bound = bound_of(end);
    // A failed tree, or one whose deferred removal's guard is still held, is not read.
    if (auto usable = slot_->check_usable(); !usable)
      return store_fail(std::move(usable.error()));
    SeekTarget target = SeekTarget::start();
    switch (bound.kind) {
      case KeyBound::Kind::Included:
        target = side == Side::Front ? SeekTarget::lower_bound(bound.key)
                                     : SeekTarget::upper_bound(bound.key);
        break;
      case KeyBound::Kind::Excluded:
        target = side == Side::Front ? SeekTarget::upper_bound(bound.key)
                                     : SeekTarget::lower_bound(bound.key);
        break;
      case KeyBound::Kind::Unbounded:
        target = side == Side::Front ? SeekTarget::start() : SeekTarget::end();
        break;
    }
    State state;
    auto ctx = context();
    ScanCursor<K, V> cursor(state, ctx, pages_);
    auto sought = cursor.reposition(target);
    if (!sought)
      return store_fail(std::move(sought.error()));
    return state;
  }

  // Take (record and hand out) or skip the front entry.
  StoreResult<std::optional<EntryGuards>> pass_front(bool take) {
    auto settled = settle_front();
    if (!settled)
      return store_fail(std::move(settled.error()));
    if (!*settled)
      return std::nullopt;
    front_unsettled_ = true;
    auto passed = work_on(
        Side::Front, [take](ScanCursor<K, V>& cursor) -> StoreResult<std::optional<EntryGuards>> {
          auto found = cursor.next_forward();
          if (!found)
            return store_fail(std::move(found.error()));
          if (!*found)
            return std::nullopt;
          State& state = cursor.state();
          if (!state.position)
            ombrik::fatal("cursor must be positioned");
          const uint64_t index = state.position->index();
          if (!take) {
            auto stepped = state.position->step_view(Direction::Forward);
            if (!stepped || !*stepped)
              ombrik::fatal("cursor entry must exist");
            return std::nullopt;
          }
          if (!state.removed_indexes.empty() && state.removed_indexes.back() >= index) {
            ombrik::fatal("removed indexes must be recorded monotonically in the scan direction");
          }
          auto entry = state.position->step(Direction::Forward);
          if (!entry || !*entry)
            ombrik::fatal("removed cursor entry must exist");
          state.removed_indexes.push_back(static_cast<size_t>(index));
          state.lent = true;
          const EntryRange& r = (*entry)->range;
          const PageBuffer& bytes = (*entry)->page.buffer;
          return EntryGuards{
              ValueGuard(PageHandle(SharedMemory{bytes}), r.key_start, r.key_end - r.key_start),
              ValueGuard(PageHandle(SharedMemory{bytes}), r.value_start,
                         r.value_end - r.value_start)};
        });
    if (!passed)
      return passed;
    if (take && !passed->has_value())
      ombrik::fatal("settled entry must be removable");
    if (!take && passed->has_value())
      ombrik::fatal("internal error: entered unreachable code: a skipped entry is not handed out");
    return passed;
  }

  FreedPages freed_;  // pages the range's edits gave up; empty between operations
  std::shared_ptr<PageStore> pages_;
  std::shared_ptr<PageTracker> tracker_;
  std::shared_ptr<FreedPages> transaction_freed_;
  TreeSlot* slot_;  // the tree's root, which the edits rewrite
  End front_;       // moves forward from the start bound
  End back_;        // holds the end bound; never made live here
  bool failed_ = false;
  // The front must be settled before its entry may be peeked or taken.
  bool front_unsettled_ = true;
  bool predicate_running_ = false;
  bool errored_ = false;  // finishing failed, or the range failed by the time it finished
  Phase phase_ = Phase::Open;
  std::shared_ptr<WriteTransactionServices> poison_target_;  // poisoned when dropped errored
};

// A pass that removes and yields, in ascending key order, every entry of its range that the
// predicate accepts: `Pred(Bytes key, Bytes value) -> bool`. Entries the predicate rejects stay.
// Dropped before its end, it has removed exactly the entries it yielded.
template <class K, class V, class Pred>
class ExtractIf {
 public:
  using Range = ScanRange<K, V>;

  ExtractIf(MutableTree<K, V>& tree, KeyBound start, KeyBound end, Pred predicate)
      : range_(tree, std::move(start), std::move(end), tree.poison_target()),
        predicate_(std::move(predicate)) {}
  ExtractIf(const ExtractIf&) = delete;
  ExtractIf& operator=(const ExtractIf&) = delete;

  // Drop: finishes the pass; an error of that final flush poisons the transaction and is
  // logged (finish() reports it to a caller that asks).
  ~ExtractIf() {
    auto finished = finish();
    if (!finished) {
      ombrik::log::logger("kelm::tree_store")
          ->error("removing a range of entries failed: {}", finished.error().text());
    }
  }

  // The next accepted entry, removed from the tree; none once the pass is over (and from then on);
  // an error once, then PreviousIo from then on.
  StoreResult<std::optional<EntryGuards>> next() {
    using Phase = typename Range::Phase;
    if (range_.phase() == Phase::Finished)
      return std::nullopt;
    if (range_.phase() == Phase::FinishedAfterError)
      return store_fail(StoreError::previous_io());
    while (true) {
      auto peeked = range_.peek_front();
      if (!peeked)
        return fail_with(std::move(peeked.error()));
      if (!*peeked)
        return end_of_pass();
      if (range_.predicate_running())
        ombrik::fatal("assertion failed: !self.predicate_running");
      range_.set_predicate_running(true);
      const bool accepted = predicate_((*peeked)->key(), (*peeked)->value());
      range_.set_predicate_running(false);
      if (accepted) {
        auto taken = range_.take_front();
        if (!taken)
          return fail_with(std::move(taken.error()));
        if (!*taken)
          ombrik::fatal("peeked cursor entry must be removable");
        return taken;
      }
      auto skipped = range_.skip_front();
      if (!skipped)
        return fail_with(std::move(skipped.error()));
    }
  }

  // Finishes the pass now: every removal it owes is applied. A failure (now or earlier in the
  // pass) poisons the transaction; the failure of this final flush is returned.
  StoreResult<void> finish() {
    auto finished = range_.finish();
    if ((range_.errored() || range_.predicate_running()) && !poisoned_) {
      poisoned_ = true;
      if (range_.poison_target())
        range_.poison_target()->poison();
    }
    return finished;
  }

  Range& range() noexcept { return range_; }

 private:
  // An error answered once: the pass finishes what it can (a failure there marks it errored).
  std::unexpected<StoreError> fail_with(StoreError error) {
    (void)range_.finish();
    range_.set_phase(Range::Phase::FinishedAfterError);
    return store_fail(std::move(error));
  }

  StoreResult<std::optional<EntryGuards>> end_of_pass() {
    range_.set_phase(Range::Phase::Finished);
    auto front = range_.finish_end(Range::Side::Front);
    auto back = range_.finish_end(Range::Side::Back);
    if (!front || !back) {
      range_.set_errored();
      range_.set_phase(Range::Phase::FinishedAfterError);
      return store_fail(std::move(!front ? front.error() : back.error()));
    }
    if (range_.failed())
      range_.set_errored();
    return std::nullopt;
  }

  Range range_;
  Pred predicate_;
  bool poisoned_ = false;  // the poison target was told once
};

// An extract-if pass over the entries of `tree` between the bounds.
template <class K, class V, class Pred>
ExtractIf<K, V, Pred> extract_if_range(MutableTree<K, V>& tree, KeyBound start, KeyBound end,
                                       Pred predicate) {
  return ExtractIf<K, V, Pred>(tree, std::move(start), std::move(end), std::move(predicate));
}

// extract_if_start: an extract-if pass that removes every entry whose key is below `key`.
template <class K, class V, class Pred>
ExtractIf<K, V, Pred> extract_if_start(MutableTree<K, V>& tree, Bytes key, Pred predicate) {
  return ExtractIf<K, V, Pred>(tree, KeyBound::unbounded(), KeyBound::excluded(key),
                               std::move(predicate));
}

}  // namespace kelm
