// Scans that remove while they walk: a scan cursor walks one tree forward and records the
// removals of the leaf it rests on as entry indexes, without touching the tree. When it leaves
// the leaf it applies them, either as one batch removal from that leaf or, when leaves are left
// small or empty, by gathering the survivors of neighbouring leaves under one parent into a run
// that is repacked in a single rebuild of the parent. After either edit the cursor seeks again
// just past the last key of the leaf it left. Until a leaf is left every recorded entry stays
// readable in place.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kelm/tree_store/btree_builder.hpp"
#include "kelm/tree_store/btree_cursor.hpp"
#include "kelm/tree_store/btree_mutator.hpp"
#include "kelm/tree_store/btree_page.hpp"
#include "kelm/tree_store/key_types.hpp"
#include "platform/base/error.hpp"

namespace kelm {

// The survivors of neighbouring leaves of one parent, gathered while a scan crosses them.
struct LeafRunRewrite {
  LeafEntryBuffer entries;   // owned copies, in ascending key order
  uint64_t first_child = 0;  // children [first_child, end_child) of `parent` are covered
  uint64_t end_child = 0;
  uint64_t removed_count = 0;  // entries removed from the covered leaves
  PageNumber parent;
  Direction direction = Direction::Forward;
};

// What persists of a scan between the operations of its range: the recorded removals of the
// current leaf, the position, an open run, and the flags.
template <class K, class V>
struct ScanState {
  // Indexes of entries of the current leaf recorded for removal, in scan order; each below the
  // position's gap. Non-empty only while the position is present.
  std::vector<size_t> removed_indexes;
  // Absent before the first seek, in an empty tree and after an edit was applied.
  std::optional<TreeCursor<K, V>> position;
  std::optional<LeafRunRewrite> leaf_run_rewrite;
  // Entries recorded in removed_indexes were handed out and may still be read through the leaf,
  // so the leaf must not be edited in place.
  bool lent = false;
  // An edit failed; the scan answers PreviousIo from then on.
  bool failed = false;
};

// What leaving a leaf did.
struct LeafExit {
  enum class Kind : uint8_t {
    Untouched,     // nothing was pending: the tree and the position are unchanged
    RunContinues,  // the leaf joined the open run, which goes on into the next sibling
    Resume,        // the tree changed and the position is gone: seek past `resume_key`
  };
  Kind kind = Kind::Untouched;
  std::vector<uint8_t> resume_key;
};

// The live end of an editing range for the duration of one operation: the scan's state and the
// mutation context through which every edit and seek goes. `pages` is the context's page store.
template <class K, class V>
class ScanCursor {
 public:
  using State = ScanState<K, V>;

  ScanCursor(State& state, MutationContext& ctx, std::shared_ptr<PageStore> pages)
      : state_(state), ctx_(ctx), pages_(std::move(pages)) {}

  State& state() noexcept { return state_; }

  // True when the position rests on an entry at its gap, false when no entry remains forward; every
  // leaf left on the way is flushed.
  StoreResult<bool> next_forward() {
    if (state_.failed)
      return store_fail(StoreError::previous_io());
    if (!state_.position)
      return false;
    if (!state_.removed_indexes.empty() &&
        state_.removed_indexes.back() >= state_.position->index()) {
      ombrik::fatal("pending removals must match the scan direction");
    }
    while (true) {
      if (state_.position->index() < state_.position->num_pairs())
        return true;
      auto exit = flush_leaf(Direction::Forward);
      if (!exit)
        return store_fail(std::move(exit.error()));
      switch (exit->kind) {
        case LeafExit::Kind::Untouched: {
          auto moved = advance_leaf(state_);
          if (!moved)
            return store_fail(std::move(moved.error()));
          if (!*moved)
            return false;
          break;
        }
        case LeafExit::Kind::RunContinues: {
          auto moved = advance_leaf(state_);
          if (!moved) {
            fail(state_);
            return store_fail(std::move(moved.error()));
          }
          if (!*moved)
            ombrik::fatal("assertion failed: stepped");
          break;
        }
        case LeafExit::Kind::Resume: {
          auto sought = reposition(SeekTarget::upper_bound(exit->resume_key));
          if (!sought)
            return store_fail(std::move(sought.error()));
          break;
        }
      }
      if (!state_.position)
        return false;
    }
  }

  // Applies what the current leaf owes, as the cursor is about to leave it.
  StoreResult<LeafExit> flush_leaf(Direction direction) {
    if (!state_.position)
      ombrik::fatal("cursor must be positioned");
    if (state_.removed_indexes.empty()) {
      if (state_.leaf_run_rewrite)
        return close_and_resume(direction);
      return LeafExit{};
    }
    TreeCursor<K, V>& position = *state_.position;
    const LeafAccessor leaf(position.leaf()->memory(), kShape.layout);
    std::vector<size_t> ascending = state_.removed_indexes;
    if (ascending.front() > ascending.back())
      std::reverse(ascending.begin(), ascending.end());
    const auto [remaining, bytes] = leaf.size_without(ascending);
    const uint32_t page_size = ctx_.pages.page_size();
    const size_t estimate = leaf_bytes_needed(remaining, bytes, kShape.layout);
    const bool collapses = remaining == 0 || estimate < page_size / 3;
    const bool has_parent = !position.stack().empty();
    const bool neighbour =
        has_parent && TreeCursor<K, V>::sibling_child(position.stack().back(), direction);

    bool run_way = false, goes_on = false;
    if (collapses && has_parent) {
      run_way = true;
      goes_on = neighbour;
    } else if (!collapses && state_.leaf_run_rewrite && has_parent) {
      run_way = true;
      goes_on = remaining <= kMaxPageEntries && estimate <= page_size && neighbour;
    }
    if (!run_way)
      return flush_batch(direction, std::move(ascending));

    // The run way: the leaf's survivors join the run.
    state_.removed_indexes.clear();
    state_.lent = false;
    const BranchFrame& frame = position.stack().back();
    const uint64_t j = frame.child;
    const PageNumber parent = frame.page.number;
    if (!state_.leaf_run_rewrite) {
      const uint64_t at = direction == Direction::Forward ? j : j + 1;
      state_.leaf_run_rewrite.emplace();
      state_.leaf_run_rewrite->first_child = at;
      state_.leaf_run_rewrite->end_child = at;
      state_.leaf_run_rewrite->parent = parent;
      state_.leaf_run_rewrite->direction = direction;
    }
    LeafRunRewrite& run = *state_.leaf_run_rewrite;
    if (run.parent != parent)
      ombrik::fatal("assertion failed: `(left == right)`: run.parent == parent");
    if (run.direction != direction)
      ombrik::fatal("assertion failed: run.direction == direction");
    if (direction == Direction::Forward) {
      if (j != run.end_child)
        ombrik::fatal("assertion failed: `(left == right)`: child == run.end_child");
      run.end_child = j + 1;
    } else {
      if (j + 1 != run.first_child)
        ombrik::fatal("assertion failed: `(left == right)`: child + 1 == run.first_child");
      run.first_child = j;
    }
    run.removed_count += ascending.size();
    leaf_entries_into_deque(run.entries, leaf, ascending, direction == Direction::Forward);
    if (goes_on)
      return LeafExit{LeafExit::Kind::RunContinues, {}};
    return close_and_resume(direction);
  }

  // Replaces the leaves of the open run, if any; the position is dropped.
  StoreResult<void> close_run() {
    if (state_.failed)
      return store_fail(StoreError::previous_io());
    if (!state_.leaf_run_rewrite)
      return {};
    LeafRunRewrite run = std::move(*state_.leaf_run_rewrite);
    state_.leaf_run_rewrite.reset();
    if (!state_.position)
      ombrik::fatal("open run requires a position");
    auto path = state_.position->take_path();
    state_.position.reset();
    path.leaf = ReadOnlyPage{};
    if (path.stack.empty())
      ombrik::fatal("leaf runs require a parent branch");
    if (path.stack.back().page.number != run.parent)
      ombrik::fatal("assertion failed: `(left == right)`: stack parent == run.parent");
    auto replaced =
        btree_replace_leaf_runs(ctx_, kShape, std::move(path.stack), run.first_child, run.end_child,
                                std::move(run.entries), run.removed_count);
    if (!replaced)
      fail(state_);
    return replaced;
  }

  // Drops the position and seeks afresh from the current root (no position in an empty tree). A
  // seek error leaves no position and does not fail the scan.
  StoreResult<void> reposition(SeekTarget target) {
    if (state_.failed)
      return store_fail(StoreError::previous_io());
    if (state_.leaf_run_rewrite)
      ombrik::fatal("assertion failed: self.state.leaf_run_rewrite.is_none()");
    if (!state_.removed_indexes.empty())
      ombrik::fatal("assertion failed: self.state.removed_indexes.is_empty()");
    state_.position.reset();
    if (!ctx_.slot.header)
      return {};
    TreeCursor<K, V> cursor(pages_, ctx_.slot.header->root, ReadHint::MayBeDirty);
    auto sought = cursor.seek(target);
    if (!sought)
      return sought;
    state_.position.emplace(std::move(cursor));
    return {};
  }

  // Moves the position to gap 0 of the next leaf; false at the end of the tree (the position stays)
  // and without a position.
  static StoreResult<bool> advance_leaf(State& state) {
    if (!state.position)
      return false;
    return state.position->cross_forward();
  }

  // The final failed form after an edit failed: the position, the recorded removals and the run are
  // dropped (pending edits are lost, applied ones stay).
  static void fail(State& state) {
    state.failed = true;
    state.position.reset();
    state.removed_indexes.clear();
    state.leaf_run_rewrite.reset();
  }

 private:
  static constexpr TreeShape kShape = tree_shape_of<K, V>;

  // The key the scan resumes after: the leaf's last key forward, its first backward. Only a
  // damaged file has a leaf without entries.
  StoreResult<std::vector<uint8_t>> resume_key(Direction direction) const {
    const TreeCursor<K, V>& position = *state_.position;
    if (position.num_pairs() == 0) {
      return corrupted(fmt::format("Leaf page {} has no entries", position.leaf()->number));
    }
    return cursor_key_to_vec(*position.leaf(), kShape.layout,
                             direction == Direction::Forward ? position.num_pairs() - 1 : 0);
  }

  StoreResult<LeafExit> flush_batch(Direction direction, std::vector<size_t> ascending) {
    if (state_.removed_indexes.empty())
      ombrik::fatal("assertion failed: !self.state.removed_indexes.is_empty()");
    auto key = resume_key(direction);
    if (!key)
      return store_fail(std::move(key.error()));
    auto path = state_.position->take_path();
    state_.position.reset();
    state_.removed_indexes.clear();
    const bool lent = std::exchange(state_.lent, false);
    if (state_.leaf_run_rewrite)
      ombrik::fatal("assertion failed: self.state.leaf_run_rewrite.is_none()");
    auto removed = btree_delete_indices(ctx_, kShape, std::move(path.leaf), std::move(path.stack),
                                        ascending, !lent);
    if (!removed) {
      fail(state_);
      return store_fail(std::move(removed.error()));
    }
    return LeafExit{LeafExit::Kind::Resume, std::move(*key)};
  }

  StoreResult<LeafExit> close_and_resume(Direction direction) {
    if (!state_.position)
      ombrik::fatal("cursor must be positioned");
    auto key = resume_key(direction);
    if (!key) {
      fail(state_);
      return store_fail(std::move(key.error()));
    }
    auto closed = close_run();
    if (!closed)
      return store_fail(std::move(closed.error()));
    return LeafExit{LeafExit::Kind::Resume, std::move(*key)};
  }

  State& state_;
  MutationContext& ctx_;
  std::shared_ptr<PageStore> pages_;  // for the cursors the scan seeks
};

}  // namespace kelm
