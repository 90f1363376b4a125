/*
 * Removes entries from a B-tree's leaves, or swaps a run of neighbouring leaves for new ones, and
 * carries the change up to the tree header. Each level's change is expressed as a RemovalOutcome:
 * btree_delete_repair_branch takes the outcome of one child and answers the outcome of the branch
 * itself, until btree_delete_finish_root turns the last one into a header. The path of branch
 * frames runs from the root down, so repairs consume it from its end. The two batch entry points
 * ask the tree slot whether it is usable before they change anything, and mark it failed when a
 * step returns an error.
 */
#include "kelm/tree_store/btree_mutator.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/error.hpp"

namespace kelm {

namespace detail {

// Answered where the header's length contradicts the entries found; the callers test for this
// before or instead of using a subtraction that would wrap around.
StoreError count_mismatch() {
  return StoreError::corrupted("Btree entry count does not match its entries");
}

StoreError count_overflow() {
  return StoreError::corrupted("Btree entry count overflows");
}

}  // namespace detail

namespace {

// Unwraps a lookup that the caller's own bounds should make certain, such as a child index up to
// num_keys(); an absent value is fatal instead of a StoreError.
template <class T>
T must(std::optional<T> value) {
  if (!value)
    ombrik::fatal("called `Option::unwrap()` on a `None` value");
  return *value;
}

// The alternatives of a branch build are also alternatives of RemovalOutcome, so the visitor only
// rewraps the one held. Moving the variant in lets its contents be moved rather than copied.
RemovalOutcome from_branch_outcome(BranchBuildOutcome outcome) {
  return std::visit([](auto&& o) -> RemovalOutcome { return std::move(o); }, std::move(outcome));
}

// E1 to E4: finish this level's builder, give up the merge partner and the branch itself.
StoreResult<RemovalOutcome> finish_level(MutationContext& ctx, BranchBuilder builder,
                                         ReadOnlyPage page,
                                         std::optional<PageNumber> merge_partner) {
  // The build comes before any page is given up: the builder was filled from keys and children
  // read out of `page`, and an error here leaves both the branch and the merge partner unfreed.
  auto outcome = std::move(builder).build_or_collapse(ctx.pages.page_size());
  if (!outcome)
    return store_fail(std::move(outcome.error()));
  if (merge_partner)
    ctx.pages.free_if_uncommitted(*merge_partner, ctx.tracker, ctx.freed);
  // The number is copied out first because the handle is then emptied; the read handle must be
  // gone before its page is freed.
  const PageNumber number = page.number;
  page = ReadOnlyPage{};
  ctx.pages.free_if_uncommitted(number, ctx.tracker, ctx.freed);
  return from_branch_outcome(std::move(*outcome));
}

// The sibling a changed child merges with: the left neighbour, or the right one for child 0.
size_t merge_partner_of(size_t i) {
  // Child 3 merges with child 2, child 0 with child 1. In a branch without keys child 0 has no
  // neighbour and the answer 1 is out of range, so callers compare it with num_keys().
  return i > 0 ? i - 1 : 1;
}

// Pushes children [0, n] of `branch` except `skip` with the separators that stay, handing the
// place of `merge_with` to `merged` (which pushes the merged children itself). The separator
// between the two merged children is dropped.
template <class PushMerged>
StoreResult<void> push_around_merge(BranchBuilder& builder, const BranchAccessor& branch,
                                    size_t skip, size_t merge_with, PushMerged&& merged) {
  // With four children, keys 0 to 2, skip 2 and merge_with 1, the result is child 0, key 0, the
  // merged children, key 2, child 3. Key 1 lay between the merged pair and is left out.
  const size_t n = branch.num_keys();
  for (size_t c = 0; c <= n; ++c) {
    if (c == skip)
      continue;
    if (c == merge_with) {
      auto pushed = merged();
      if (!pushed)
        return pushed;
      // The separator to the right of the pair belongs to its higher index, whichever of the two
      // was changed. When that index is n, the pair ends the branch and no key follows.
      const size_t after = std::max(skip, merge_with);
      if (after < n)
        builder.push_key(must(branch.key(after)));
    } else {
      // Children outside the merge keep their stored checksums, since their pages are untouched.
      builder.push_child(must(branch.child_page(c)), must(branch.child_checksum(c)));
      if (c < n)
        builder.push_key(must(branch.key(c)));
    }
  }
  return {};
}

// Writes a merged branch (one or two pages) into the parent's builder.
StoreResult<void> build_merged_branch(BranchBuilder& parent, BranchBuilder merged) {
  // Two underfilled branches can still exceed one page together. The split then yields two
  // children and one new separator for the parent, so the parent keeps its child count; otherwise
  // it loses one child.
  if (merged.should_split()) {
    auto split = std::move(merged).build_split();
    if (!split)
      return store_fail(std::move(split.error()));
    parent.push_child(split->left.page_number(), CHECKSUM_PENDING);
    parent.push_key(std::move(split->separator).into_owned());
    parent.push_child(split->right.page_number(), CHECKSUM_PENDING);
    return {};
  }
  auto one = std::move(merged).build();
  if (!one)
    return store_fail(std::move(one.error()));
  parent.push_child(one->page_number(), CHECKSUM_PENDING);
  return {};
}

// Handles a child that still stands as one page. The parent's keys stay as they are; at most one
// child slot changes, in place or in a copy.
StoreResult<RemovalOutcome> repair_built(MutationContext& ctx, TreeShape shape, ReadOnlyPage page,
                                         const BranchAccessor& branch, size_t i, PageNumber child) {
  const PageNumber number = page.number;
  const PageNumber stored = must(branch.child_page(i));
  const Checksum stored_checksum = must(branch.child_checksum(i));
  // The slot already names this page with a pending checksum, as after a leaf was edited in place
  // twice, so the branch needs no write and keeps its own number.
  if (stored == child && stored_checksum == CHECKSUM_PENDING)
    return Built{number};
  // An uncommitted page may be written directly. The read handle is dropped before the writable
  // one is requested, and `branch`, which reads through it, is not used past this point.
  if (ctx.pages.is_uncommitted(number)) {
    page = ReadOnlyPage{};
    auto writable = ctx.pages.get_page_mut(number);
    if (!writable)
      return store_fail(std::move(writable.error()));
    BranchMutator(writable->memory_mut()).write_child(i, child, CHECKSUM_PENDING);
    return Built{number};
  }
  // A page that is not uncommitted must not be overwritten, so the branch is copied with one child
  // replaced. The new number then makes the parent above change its slot too.
  BranchBuilder builder(ctx.pages, ctx.tracker, branch.count_children(),
                        shape.layout.fixed_key_size);
  builder.collect(branch);
  builder.children()[i] = BranchChild{child, CHECKSUM_PENDING};
  auto rebuilt = std::move(builder).build();
  if (!rebuilt)
    return store_fail(std::move(rebuilt.error()));
  const PageNumber fresh = rebuilt->page_number();
  page = ReadOnlyPage{};
  ctx.pages.free_if_uncommitted(number, ctx.tracker, ctx.freed);
  return Built{fresh};
}

// Drops child i and one separator next to it, so that the keys stay one fewer than the children.
StoreResult<RemovalOutcome> repair_emptied(MutationContext& ctx, TreeShape shape, ReadOnlyPage page,
                                           const BranchAccessor& branch, size_t i) {
  const size_t n = branch.num_keys();
  BranchBuilder builder(ctx.pages, ctx.tracker, n + 1, shape.layout.fixed_key_size);
  for (size_t c = 0; c <= n; ++c) {
    if (c != i)
      builder.push_child(must(branch.child_page(c)), must(branch.child_checksum(c)));
  }
  // The key after the child goes, or the key before it when the child is the last. With three
  // keys, removing child 1 keeps keys 0 and 2; removing child 3 gives e = 2 and keeps keys 0 and
  // 1.
  const size_t e = i == n ? n - 1 : n;
  for (size_t k = 0; k < e; ++k) {
    if (k != i)
      builder.push_key(must(branch.key(k)));
  }
  return finish_level(ctx, std::move(builder), std::move(page), std::nullopt);
}

// Merges what is left of a small leaf with a neighbour, writing one or two new leaves. The partial
// leaf's own page number is not freed here, because delete_indices gave it up before the repair
// began.
StoreResult<RemovalOutcome> repair_partial_leaf(MutationContext& ctx, TreeShape shape,
                                                ReadOnlyPage page, const BranchAccessor& branch,
                                                size_t i, PartialLeaf partial) {
  const size_t n = branch.num_keys();
  const uint32_t page_size = ctx.pages.page_size();
  // The entries are read from the buffer carried in the outcome, which outlives the leaf's page
  // handle.
  const LeafAccessor partial_leaf(partial.page.bytes(), shape.layout);
  // At least one entry was removed and at least one remains, otherwise the outcome would have been
  // Emptied, so fewer than two pairs means a broken caller.
  if (partial_leaf.num_pairs() <= 1) {
    ombrik::fatal("assertion failed: partial_child_accessor.num_pairs() > 1");
  }
  const std::span<const size_t> removed(partial.removed.indices);
  // The removed entries are still in the buffer and are skipped while copying: ten pairs with
  // seven removed leave three.
  const size_t remaining = partial_leaf.num_pairs() - removed.size();
  const size_t merge_with = merge_partner_of(i);
  if (merge_with > n)
    ombrik::fatal("assertion failed: merge_with < accessor.count_children()");

  // The sibling may have been written in the same transaction, hence the hint that its page may be
  // dirty.
  const PageNumber sibling_number = must(branch.child_page(merge_with));
  auto sibling_page = ctx.pages.get_page(sibling_number, ReadHint::MayBeDirty);
  if (!sibling_page)
    return store_fail(std::move(sibling_page.error()));
  auto sibling = open_leaf(ctx.pages, *sibling_page, shape.layout);
  if (!sibling)
    return store_fail(std::move(sibling.error()));

  BranchBuilder builder(ctx.pages, ctx.tracker, n + 1, shape.layout.fixed_key_size);
  if (sibling->single_entry_at_least(page_size)) {
    // The sibling is one entry of a page or more: rewrite the partial leaf alone.
    LeafBuilder alone(ctx.pages, ctx.tracker, remaining, shape.layout);
    alone.push_all_except(partial_leaf, removed);
    auto built = std::move(alone).build();
    if (!built)
      return store_fail(std::move(built.error()));
    // The sibling stays in place, so the branch keeps its children and separators and only slot i
    // changes. No merge partner is passed on, or the sibling would be freed while still
    // referenced.
    builder.collect(branch);
    builder.children()[i] = BranchChild{built->page_number(), CHECKSUM_PENDING};
    return finish_level(ctx, std::move(builder), std::move(page), std::nullopt);
  }

  auto pushed = push_around_merge(builder, branch, i, merge_with, [&]() -> StoreResult<void> {
    LeafBuilder merged(ctx.pages, ctx.tracker, sibling->num_pairs() + remaining, shape.layout);
    // Entries must go in by key order, so the lower child is pushed first. The empty removal list
    // keeps the whole sibling.
    if (i < merge_with) {
      merged.push_all_except(partial_leaf, removed);
      merged.push_all_except(*sibling, {});
    } else {
      merged.push_all_except(*sibling, {});
      merged.push_all_except(partial_leaf, removed);
    }
    // If both leaves together overflow a page, the split supplies a new separator in place of the
    // dropped one.
    if (merged.should_split()) {
      auto split = std::move(merged).build_split(shape.shortened_separator);
      if (!split)
        return store_fail(std::move(split.error()));
      builder.push_child(split->left.page_number(), CHECKSUM_PENDING);
      builder.push_key(std::move(split->separator).into_owned());
      builder.push_child(split->right.page_number(), CHECKSUM_PENDING);
      return {};
    }
    auto one = std::move(merged).build();
    if (!one)
      return store_fail(std::move(one.error()));
    builder.push_child(one->page_number(), CHECKSUM_PENDING);
    return {};
  });
  if (!pushed)
    return store_fail(std::move(pushed.error()));
  // The sibling's entries now live in the merged pages, so its old page is given up together with
  // the branch.
  return finish_level(ctx, std::move(builder), std::move(page), sibling_number);
}

// The sibling branch of an Underfull or LoneChild child, read and checked.
struct SiblingBranch {
  // Kept so that the sibling can be freed after the merge.
  PageNumber number;
  // Keeps the memory alive that `accessor` reads.
  ReadOnlyPage page;
  // A view into `page`; it must not be used after that handle is released.
  BranchAccessor accessor;
};

StoreResult<SiblingBranch> read_sibling_branch(MutationContext& ctx, TreeShape shape,
                                               const BranchAccessor& branch, size_t merge_with) {
  const auto number = branch.child_page(merge_with);
  if (!number)
    ombrik::fatal("called `Option::unwrap()` on a `None` value");
  auto page = ctx.pages.get_page(*number, ReadHint::MayBeDirty);
  if (!page)
    return store_fail(std::move(page.error()));
  auto accessor = open_branch(ctx.pages, *page, shape.layout.fixed_key_size);
  if (!accessor)
    return store_fail(std::move(accessor.error()));
  // The view is copied out before the page handle moves into the result. Both travel together so
  // the caller cannot keep the view without its page.
  const BranchAccessor view = *accessor;
  return SiblingBranch{*number, std::move(*page), view};
}

// Merges a branch too small to stand alone, given as loose children and keys, with a neighbouring
// branch. A LoneChild arrives here as one child and no keys.
StoreResult<RemovalOutcome> repair_branch_child(MutationContext& ctx, TreeShape shape,
                                                ReadOnlyPage page, const BranchAccessor& branch,
                                                size_t i, std::vector<BranchChild> children,
                                                std::vector<SeparatorKey> keys) {
  const size_t n = branch.num_keys();
  const size_t merge_with = merge_partner_of(i);
  if (merge_with > n)
    ombrik::fatal("called `Option::unwrap()` on a `None` value");
  auto sibling = read_sibling_branch(ctx, shape, branch, merge_with);
  if (!sibling)
    return store_fail(std::move(sibling.error()));
  // The key between two neighbours has the lower one's index: between children 1 and 2 it is key
  // 1.
  const Bytes separator = must(branch.key(std::min(i, merge_with)));

  BranchBuilder builder(ctx.pages, ctx.tracker, n + 1, shape.layout.fixed_key_size);
  auto pushed = push_around_merge(builder, branch, i, merge_with, [&]() -> StoreResult<void> {
    // The parent's separator moves down between the two halves, where neither has a key. One own
    // child without keys and a sibling of four children with three keys give five children and 0 +
    // 1 + 3 = 4 keys.
    BranchBuilder merged(ctx.pages, ctx.tracker,
                         children.size() + sibling->accessor.count_children(),
                         shape.layout.fixed_key_size);
    auto push_own = [&] {
      for (const BranchChild& c : children)
        merged.push_child(c.page, c.checksum);
    };
    auto push_own_keys = [&] {
      for (const SeparatorKey& k : keys)
        merged.push_key(k.bytes());
    };
    if (i < merge_with) {
      push_own();
      push_own_keys();
      merged.push_key(separator);
      merged.collect(sibling->accessor);
    } else {
      merged.collect(sibling->accessor);
      merged.push_key(separator);
      push_own();
      push_own_keys();
    }
    return build_merged_branch(builder, std::move(merged));
  });
  if (!pushed)
    return store_fail(std::move(pushed.error()));
  return finish_level(ctx, std::move(builder), std::move(page), sibling->number);
}

}  // namespace

// Chooses the repair by the kind of outcome that rose from child i and answers what the branch
// itself became. The caller feeds that answer to the next branch up, or to
// btree_delete_finish_root when none is left.
StoreResult<RemovalOutcome> btree_delete_repair_branch(MutationContext& ctx, TreeShape shape,
                                                       ReadOnlyPage page, size_t i,
                                                       RemovalOutcome child) {
  auto checked = open_branch(ctx.pages, page, shape.layout.fixed_key_size);
  if (!checked)
    return store_fail(std::move(checked.error()));
  // The accessor reads the memory of `page`, whose handle is handed to the chosen repair. Each
  // repair must finish reading through `branch` before it releases that handle.
  const BranchAccessor branch = *checked;
  // A branch has one child more than it has keys, so i equal to num_keys() is the valid last
  // child.
  if (i > branch.num_keys())
    ombrik::fatal("called `Option::unwrap()` on a `None` value");

  if (auto* built = std::get_if<Built>(&child)) {
    return repair_built(ctx, shape, std::move(page), branch, i, built->page);
  }
  if (std::holds_alternative<Emptied>(child)) {
    return repair_emptied(ctx, shape, std::move(page), branch, i);
  }
  if (auto* partial = std::get_if<PartialLeaf>(&child)) {
    return repair_partial_leaf(ctx, shape, std::move(page), branch, i, std::move(*partial));
  }
  if (auto* underfull = std::get_if<Underfull>(&child)) {
    return repair_branch_child(ctx, shape, std::move(page), branch, i,
                               std::move(underfull->children), std::move(underfull->keys));
  }
  const LoneChild& lone = std::get<LoneChild>(child);
  return repair_branch_child(ctx, shape, std::move(page), branch, i,
                             {BranchChild{lone.child, lone.checksum}}, {});
}

// Stores the outcome of the topmost page as the tree's header. A root has no sibling to merge
// with, so a small leaf or branch is simply written out at its size. Where a page must be built,
// the header changes only after the build succeeded.
StoreResult<void> btree_delete_finish_root(MutationContext& ctx, TreeShape shape,
                                           RemovalOutcome outcome, uint64_t new_count) {
  auto& header = ctx.slot.header;
  if (auto* built = std::get_if<Built>(&outcome)) {
    header = TreeHeader{built->page, CHECKSUM_PENDING, new_count};
    return {};
  }
  // No entries are left, and an empty tree is one without a header.
  if (std::holds_alternative<Emptied>(outcome)) {
    header.reset();
    return {};
  }
  // A root with a single child is needless: the child becomes the root and the tree loses a level.
  // Its checksum is taken over because its page was not rewritten here.
  if (auto* lone = std::get_if<LoneChild>(&outcome)) {
    header = TreeHeader{lone->child, lone->checksum, new_count};
    return {};
  }
  if (auto* partial = std::get_if<PartialLeaf>(&outcome)) {
    const LeafAccessor leaf(partial->page.bytes(), shape.layout);
    const size_t kept = leaf.num_pairs() - partial->removed.indices.size();
    // A root leaf holds every entry of the tree; another count comes from a damaged header.
    if (new_count != kept)
      return store_fail(detail::count_mismatch());
    LeafBuilder builder(ctx.pages, ctx.tracker, kept, shape.layout);
    builder.push_all_except(leaf, partial->removed.indices);
    auto built = std::move(builder).build();
    if (!built)
      return store_fail(std::move(built.error()));
    header = TreeHeader{built->page_number(), CHECKSUM_PENDING, new_count};
    return {};
  }
  // Too small for an inner branch, but allowed for a root, which is built from the loose children
  // and keys without a size test.
  auto& underfull = std::get<Underfull>(outcome);
  BranchBuilder builder(ctx.pages, ctx.tracker, underfull.children.size(),
                        shape.layout.fixed_key_size);
  for (const BranchChild& c : underfull.children)
    builder.push_child(c.page, c.checksum);
  for (const SeparatorKey& k : underfull.keys)
    builder.push_key(k.bytes());
  auto built = std::move(builder).build();
  if (!built)
    return store_fail(std::move(built.error()));
  header = TreeHeader{built->page_number(), CHECKSUM_PENDING, new_count};
  return {};
}

// ---- batch removal and leaf-run replacement ----

namespace {

bool underfull_estimate(size_t entries, size_t bytes, TreeLayout layout, uint32_t page_size) {
  // The limit is a third of a page with integer division: for a page of 4096 bytes it is 1365, so
  // a leaf needing 1364 bytes counts as underfull and one needing 1365 does not.
  return leaf_bytes_needed(entries, bytes, layout) < page_size / 3;
}

// Repairs the frames of `path` from the last to the first with the outcome rising from below,
// then writes the header. Every frame is released on the way, on error too.
StoreResult<void> repair_path_and_finish(MutationContext& ctx, TreeShape shape,
                                         std::vector<BranchFrame>& path, RemovalOutcome outcome,
                                         uint64_t new_count) {
  while (!path.empty()) {
    // The frame is moved out and popped before the repair, so the path holds no second handle to a
    // page that the repair may write or free.
    BranchFrame frame = std::move(path.back());
    path.pop_back();
    auto repaired = btree_delete_repair_branch(
        ctx, shape, std::move(frame.page), static_cast<size_t>(frame.child), std::move(outcome));
    if (!repaired) {
      path.clear();
      return store_fail(std::move(repaired.error()));
    }
    outcome = std::move(*repaired);
  }
  return btree_delete_finish_root(ctx, shape, std::move(outcome), new_count);
}

// Removes the listed entries from one leaf. The indexes must ascend, since only the last is
// checked against the leaf's size.
StoreResult<void> delete_indices(MutationContext& ctx, TreeShape shape, ReadOnlyPage leaf,
                                 std::vector<BranchFrame>& path, std::span<const size_t> indexes,
                                 bool in_place_allowed) {
  if (indexes.empty())
    return {};
  auto& header = ctx.slot.header;
  if (!header)
    ombrik::fatal("delete requires a root");
  const uint64_t count = header->length;
  // Checked before the subtraction at the end, which would otherwise wrap to a huge count.
  if (count < indexes.size())
    return store_fail(detail::count_mismatch());
  const PageNumber number = leaf.number;
  const LeafAccessor accessor(leaf.memory(), shape.layout);
  if (indexes.back() >= accessor.num_pairs()) {
    ombrik::fatal("assertion failed: *indexes.last().unwrap() < accessor.num_pairs()");
  }
  const auto [remaining, bytes] = accessor.size_without(indexes);
  const uint32_t page_size = ctx.pages.page_size();
  enum class Kind { Empty, Underfull, Full } kind = Kind::Full;
  if (remaining == 0) {
    kind = Kind::Empty;
  } else if (underfull_estimate(remaining, bytes, shape.layout, page_size)) {
    kind = Kind::Underfull;
  }

  // The outcome of an edit in place: the leaf keeps its number, so repair_built finds little or
  // nothing to change in the parent.
  RemovalOutcome outcome = Built{number};
  // Editing in place needs the caller's consent, a leaf that stays large enough, and a page that
  // is not yet committed. The read handle is released before the writable one is taken.
  if (in_place_allowed && kind == Kind::Full && ctx.pages.is_uncommitted(number)) {
    leaf = ReadOnlyPage{};
    auto writable = ctx.pages.get_page_mut(number);
    if (!writable)
      return store_fail(std::move(writable.error()));
    std::span<uint8_t> mem = writable->memory_mut();
    if (mem.empty() || mem[0] != kLeafPageType)
      ombrik::fatal("assertion failed: `(left == right)`: a leaf edited in place has type 1");
    LeafMutator(mem, shape.layout).remove_many(indexes);
  } else {
    if (kind == Kind::Empty) {
      outcome = Emptied{};
    } else if (kind == Kind::Underfull) {
      // Nothing is written yet. The entries to keep are copied once, by the parent's repair or the
      // root's finish, which know whether there is a sibling to merge with.
      outcome = PartialLeaf{RemovedEntries{{indexes.begin(), indexes.end()}, true}, leaf.buffer};
    } else {
      auto rebuilt = leaf_rebuild_without(ctx.pages, ctx.tracker, accessor, remaining, indexes);
      if (!rebuilt)
        return store_fail(std::move(rebuilt.error()));
      outcome = Built{*rebuilt};
    }
    // Released only now because the rebuild reads through `accessor`. A PartialLeaf still holds
    // the buffer, so its entries outlive the page number freed here.
    leaf = ReadOnlyPage{};
    ctx.pages.free_if_uncommitted(number, ctx.tracker, ctx.freed);
  }
  return repair_path_and_finish(ctx, shape, path, std::move(outcome), count - indexes.size());
}

// One new leaf of a leaf-run replacement and the separator that follows it in the parent.
struct NewLeaf {
  // Freshly built, so it enters the parent with a pending checksum.
  PageNumber page;
  // An owned copy, since it is pushed into the parent only after further leaves have been built.
  std::vector<uint8_t> separator;
};

// Replaces children [start, end) of the last branch on the path by leaves built from `entries`,
// which may be empty. The range may grow by one neighbour, and the old pages are freed at the very
// end.
StoreResult<void> replace_leaf_runs(MutationContext& ctx, TreeShape shape,
                                    std::vector<BranchFrame>& path, size_t start, size_t end,
                                    LeafEntryBuffer& entries, uint64_t removed_count) {
  if (start >= end)
    ombrik::fatal("assertion failed: !replaced_children.is_empty()");
  auto& header = ctx.slot.header;
  if (!header)
    ombrik::fatal("replace requires a root");
  if (path.empty())
    ombrik::fatal("leaf child replacement requires a parent branch");
  const uint64_t count = header->length;
  // Only a header whose count disagrees with its leaves (a damaged file) can count fewer.
  if (count < removed_count)
    return store_fail(detail::count_mismatch());
  // The direct parent is rebuilt here and not by the path repair, so it leaves the path; its
  // handle stays open while `branch` is read.
  ReadOnlyPage parent_page = std::move(path.back().page);
  path.pop_back();
  const PageNumber parent = parent_page.number;
  const BranchAccessor branch(parent_page.memory(), parent, shape.layout.fixed_key_size);
  const size_t n = branch.num_keys();
  if (end > n + 1)
    ombrik::fatal("assertion failed: replaced_children.end <= old_children");
  const uint32_t page_size = ctx.pages.page_size();
  const TreeLayout layout = shape.layout;

  // A run too small to stand alone takes in its left neighbour, or its right one at child 0.
  if (!entries.empty() &&
      underfull_estimate(entries.size(), entries.byte_count(), layout, page_size)) {
    // The neighbour is child start - 1, or child `end` when the run begins at child 0. If the run
    // covers all children, d is n + 1 and there is nothing to take in.
    const size_t d = start > 0 ? start - 1 : end;
    if (d <= n) {
      const PageNumber neighbour = must(branch.child_page(d));
      auto page = ctx.pages.get_page(neighbour, ReadHint::MayBeDirty);
      if (!page)
        return store_fail(std::move(page.error()));
      auto kind = page_kind(page->memory(), neighbour);
      if (!kind)
        return store_fail(std::move(kind.error()));
      // Children of one branch lie at the same depth, so a branch next to leaves means a damaged
      // tree.
      if (*kind != PageKind::Leaf) {
        return corrupted(fmt::format("Page {} is a branch beside leaves", neighbour));
      }
      auto leaf = open_leaf(ctx.pages, *page, layout);
      if (!leaf)
        return store_fail(std::move(leaf.error()));
      if (!leaf->single_entry_at_least(page_size)) {
        // The neighbour's entries join on the side it came from, which keeps the buffer in key
        // order. Widening the range then makes its old page one of those replaced.
        leaf_entries_into_deque(entries, *leaf, {}, d == end);
        if (d == end) {
          ++end;
        } else {
          --start;
        }
      }
    }
  }

  // Greedy plan: a new range starts wherever one more entry would overflow a leaf.
  const std::vector<LeafEntry> listed = entries.listing();
  // Half-open index ranges into `listed`, one per leaf. If three equal entries fill a leaf, seven
  // give (0,3), (3,6) and (6,7).
  std::vector<std::pair<size_t, size_t>> plan;
  {
    size_t s = 0, total = 0;
    for (size_t j = 0; j < listed.size(); ++j) {
      const size_t length = listed[j].key.size() + listed[j].value.size();
      if (leaf_should_split_for(j - s + 1, total + length, layout, page_size)) {
        plan.emplace_back(s, j);
        s = j;
        total = 0;
      }
      total += length;
    }
    if (s < listed.size())
      plan.emplace_back(s, listed.size());
  }
  auto bytes_of_range = [&](size_t a, size_t b) {
    size_t total = 0;
    for (size_t j = a; j < b; ++j)
      total += listed[j].key.size() + listed[j].value.size();
    return total;
  };
  // A greedy plan can leave a small remainder at the end. In the example of seven entries, a small
  // (6,7) is joined with (3,6), and the four entries from 3 to 6 are divided anew between two
  // leaves.
  const bool balance_last =
      plan.size() >= 2 &&
      underfull_estimate(plan.back().second - plan.back().first,
                         bytes_of_range(plan.back().first, plan.back().second), layout, page_size);
  auto copy_key = [](Bytes key) { return std::vector<uint8_t>(key.begin(), key.end()); };

  std::vector<NewLeaf> new_leaves;
  const size_t alone = balance_last ? plan.size() - 2 : plan.size();
  for (size_t r = 0; r < alone; ++r) {
    const auto [a, b] = plan[r];
    LeafBuilder builder(ctx.pages, ctx.tracker, b - a, layout);
    for (size_t j = a; j < b; ++j)
      builder.push(listed[j].key, listed[j].value);
    auto built = std::move(builder).build();
    if (!built)
      return store_fail(std::move(built.error()));
    // The leaf's last key serves as its separator: it is not below any key of this leaf and is
    // below those of the next.
    new_leaves.push_back({built->page_number(), copy_key(listed[b - 1].key)});
  }
  if (balance_last) {
    const size_t a = plan[plan.size() - 2].first;
    const size_t b = plan.back().second;
    LeafBuilder builder(ctx.pages, ctx.tracker, b - a, layout);
    for (size_t j = a; j < b; ++j)
      builder.push(listed[j].key, listed[j].value);
    auto split = std::move(builder).build_split(shape.shortened_separator);
    if (!split)
      return store_fail(std::move(split.error()));
    new_leaves.push_back({split->left.page_number(), copy_key(split->separator.bytes())});
    new_leaves.push_back({split->right.page_number(), copy_key(listed[b - 1].key)});
  }
  // Text trees keep their separators short: between two new leaves the shortest separating
  // prefix, after the last one the parent's own separator, which still separates the run from
  // the child that follows it.
  if (shape.shortened_separator) {
    // Both ways of building give one new leaf per planned range, so r indexes the two lists alike.
    // The separator lies between the last key before b and the first key from b on.
    for (size_t r = 0; r + 1 < new_leaves.size(); ++r) {
      if (balance_last && r + 2 == new_leaves.size())
        continue;  // the split build chose it
      const size_t b = plan[r].second;
      const Bytes s = separator_key_str(listed[b - 1].key, listed[b].key);
      new_leaves[r].separator.assign(s.begin(), s.end());
    }
    // Key end - 1 stands between the last replaced child and child `end`. Without a child after
    // the run there is no such key, and the separator is not pushed at all.
    if (!new_leaves.empty() && end <= n)
      new_leaves.back().separator = copy_key(must(branch.key(end - 1)));
  }

  const std::vector<PageNumber> old_children = branch_children_page_numbers(branch, start, end);
  // Five children with two replaced by one new leaf leave 5 + 1 - 2 = 4. Zero means that the whole
  // branch was replaced by nothing, and Emptied goes up.
  const size_t k = (n + 1) + new_leaves.size() - (end - start);
  RemovalOutcome outcome = Emptied{};
  if (k > 0) {
    BranchBuilder builder(ctx.pages, ctx.tracker, k, layout.fixed_key_size);
    size_t pushed = 0;
    // A key follows each child except the last of the new branch, whichever of the three loops
    // pushes that child. If the run vanishes at the right end, the key after child start - 1 is
    // thereby dropped.
    auto push_separator = [&](Bytes key) {
      if (pushed < k)
        builder.push_key(key);
    };
    for (size_t c = 0; c < start; ++c) {
      builder.push_child(must(branch.child_page(c)), must(branch.child_checksum(c)));
      ++pushed;
      push_separator(must(branch.key(c)));
    }
    for (const NewLeaf& leaf : new_leaves) {
      builder.push_child(leaf.page, CHECKSUM_PENDING);
      ++pushed;
      push_separator(Bytes(leaf.separator));
    }
    // The key before child `end` came from the last new leaf, or from child start - 1 if there are
    // no new leaves, so key end - 1 is not copied here.
    for (size_t c = end; c <= n; ++c) {
      builder.push_child(must(branch.child_page(c)), must(branch.child_checksum(c)));
      ++pushed;
      if (c < n)
        push_separator(must(branch.key(c)));
    }
    auto built = std::move(builder).build_or_collapse(page_size);
    if (!built)
      return store_fail(std::move(built.error()));
    outcome = from_branch_outcome(std::move(*built));
  }

  auto finished =
      repair_path_and_finish(ctx, shape, path, std::move(outcome), count - removed_count);
  if (!finished)
    return finished;
  // The parent and the replaced leaves are given up only after the new header stands; an error
  // before this returns without freeing them.
  parent_page = ReadOnlyPage{};
  ctx.pages.free_if_uncommitted(parent, ctx.tracker, ctx.freed);
  for (PageNumber old : old_children)
    ctx.pages.free_if_uncommitted(old, ctx.tracker, ctx.freed);
  return {};
}

}  // namespace

std::vector<PageNumber> branch_children_page_numbers(const BranchAccessor& branch, size_t start,
                                                     size_t end) {
  // The numbers are copied, so the list stays valid after the branch's page is released. An index
  // past the last child is fatal.
  std::vector<PageNumber> out;
  for (size_t i = start; i < end; ++i)
    out.push_back(must(branch.child_page(i)));
  return out;
}

StoreResult<void> btree_delete_indices(MutationContext& ctx, TreeShape shape, ReadOnlyPage leaf,
                                       std::vector<BranchFrame> path,
                                       std::span<const size_t> indexes, bool in_place_allowed) {
  // Removing nothing succeeds even on a slot that is no longer usable, because this test comes
  // first.
  if (indexes.empty())
    return {};
  if (auto usable = ctx.slot.check_usable(); !usable)
    return usable;
  auto done = delete_indices(ctx, shape, std::move(leaf), path, indexes, in_place_allowed);
  // An error may come after pages were edited or freed along the path, so the tree can be half
  // changed and the slot is marked.
  if (!done)
    ctx.slot.failed = true;
  return done;
}

// The path and the entry buffer are taken by value, so whatever frames and entries remain are
// released on return, on error too.
StoreResult<void> btree_replace_leaf_runs(MutationContext& ctx, TreeShape shape,
                                          std::vector<BranchFrame> path, size_t start, size_t end,
                                          LeafEntryBuffer entries, uint64_t removed_count) {
  if (auto usable = ctx.slot.check_usable(); !usable)
    return usable;
  auto done = replace_leaf_runs(ctx, shape, path, start, end, entries, removed_count);
  if (!done)
    ctx.slot.failed = true;
  return done;
}

}  // namespace kelm
