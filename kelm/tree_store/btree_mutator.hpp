// Changing trees inside a write transaction: insertion (with in-place edits of uncommitted
// pages, leaf and branch splits, the append split on the right edge and a new root), removal of
// one key (deferred in place when the leaf stays full enough), repair of under-full children,
// finishing the root, and in-place value replacement.
//
// Pages the running transaction allocated are edited in place and freed at once when replaced;
// committed pages are copied or rebuilt and their numbers go to the operation's freed-page list.
// A mutation has no undo: after a failure its tree may refer to freed pages, so the tree slot is
// marked failed and refuses every later operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kelm/tree_store/btree.hpp"
#include "kelm/tree_store/btree_builder.hpp"
#include "kelm/tree_store/btree_cursor.hpp"
#include "kelm/tree_store/btree_page.hpp"
#include "kelm/tree_store/btree_page_mutator.hpp"
#include "kelm/tree_store/key_types.hpp"
#include "kelm/tree_store/page_store/page_store.hpp"
#include "kelm/tree_store/value_guard.hpp"
#include "platform/base/error.hpp"

namespace kelm {

// What one mutation works with; every level borrows it.
struct MutationContext {
  TreeSlot& slot;        // the tree's header, rewritten in the last step
  PageStore& pages;      // reads, writable pages, allocation, freeing
  FreedPages& freed;     // committed pages this operation replaced
  PageTracker& tracker;  // given to every allocation and every immediate free
};

// The widths of a tree and the form of the separator a leaf split hands up.
struct TreeShape {
  TreeLayout layout;
  bool shortened_separator = false;
};

template <class K, class V>
inline constexpr TreeShape tree_shape_of{tree_layout_of<K, V>, K::shortened_separator};

// ---- insertion ----

// A page that the parent must insert right after the visited page, with the separator before it.
struct SplitSibling {
  std::vector<uint8_t> separator;
  PageNumber page;
  Checksum checksum;
};

// What one insertion level hands its parent.
struct InsertOutcome {
  std::optional<ValueGuard> replaced_value;
  WritableValueGuard written_value;
  PageNumber subtree_page;    // the page now standing in the visited page's slot
  Checksum subtree_checksum;  // its unchanged checksum, or CHECKSUM_PENDING
  std::optional<SplitSibling> right_sibling;
};

// The result of an insertion: the value the key had before (absent for a new key) and the
// stored value's writable page.
struct InsertResult {
  std::optional<ValueGuard> replaced_value;
  WritableValueGuard written_value;
};

// ---- removal ----

// The entries a partial leaf leaves out: one index or an ascending list.
struct RemovedEntries {
  std::vector<size_t> indices;
  bool many = false;
  static RemovedEntries one(size_t index) { return RemovedEntries{{index}, false}; }
};

// The leaf lost its last entry and was freed.
struct Emptied {};
// The leaf keeps at least one entry but would fill less than a third of a page; it was freed
// without being rewritten and its bytes stay readable through `page`.
struct PartialLeaf {
  RemovedEntries removed;
  PageBuffer page;
};

// What one removal level hands the level above.
using RemovalOutcome = std::variant<Built, Emptied, PartialLeaf, Underfull, LoneChild>;

// A branch level applies its changed child's outcome (btree_delete_repair_branch): leaves the
// branch alone, rewrites a child slot, drops an emptied child, or merges an under-full child with
// its sibling. `page` is the branch, `i` the changed child.
StoreResult<RemovalOutcome> btree_delete_repair_branch(MutationContext& ctx, TreeShape shape,
                                                       ReadOnlyPage page, size_t i,
                                                       RemovalOutcome child);

// Turns the root level's outcome and the new entry count into the tree's header. On error the
// header is left as it was.
StoreResult<void> btree_delete_finish_root(MutationContext& ctx, TreeShape shape,
                                           RemovalOutcome outcome, uint64_t new_count);

// ---- batch removal and leaf-run replacement ----

// btree_delete_indices: removes the listed entries (ascending, distinct, each below the leaf's
// entry count) from `leaf`, whose ancestors from the root down are `path` (each frame's `child`
// the index the path takes there; empty when the leaf is the root), and carries the outcome up
// the path with one repair per level. With `in_place_allowed` an uncommitted leaf that stays at
// least a third full is edited in place. Takes over the leaf and the path and releases them on
// every return. An empty list changes nothing. Corrupted, touching nothing, when the header
// counts fewer entries than the list. A failure marks the slot failed.
StoreResult<void> btree_delete_indices(MutationContext& ctx, TreeShape shape, ReadOnlyPage leaf,
                                       std::vector<BranchFrame> path,
                                       std::span<const size_t> indexes, bool in_place_allowed);

// btree_replace_leaf_runs: replaces children [start, end) of the path's last branch (a branch
// of leaves) by new leaves packed from `entries`, every surviving entry of those children in
// key order, and carries the parent's outcome up the rest of the path. A run that fills less
// than a third of a page takes in its left neighbour (or, at child 0, its right one) unless that
// is a single entry of a page or more. `removed_count` is the number of entries the run lost.
// The old pages are freed only after the header is rewritten. Corrupted, touching nothing, when
// the header counts fewer entries than `removed_count`. A failure marks the slot failed.
StoreResult<void> btree_replace_leaf_runs(MutationContext& ctx, TreeShape shape,
                                          std::vector<BranchFrame> path, size_t start, size_t end,
                                          LeafEntryBuffer entries, uint64_t removed_count);

// The page numbers of children [start, end) of a checked branch, in order; empty when end <=
// start.
std::vector<PageNumber> branch_children_page_numbers(const BranchAccessor& branch, size_t start,
                                                     size_t end);

namespace detail {

inline void append_freed(MutationContext& ctx, PageNumber page) {
  std::lock_guard lock(ctx.freed.mutex);
  ctx.freed.pages.push_back(page);
}

// The separator handed up between two neighbouring leaves' keys, as an owned copy.
inline std::vector<uint8_t> leaf_separator(bool shortened, Bytes left, Bytes right) {
  const Bytes s = shortened ? separator_key_str(left, right) : left;
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline LeafEntry entry_of(const LeafAccessor& leaf, size_t i) {
  auto e = leaf.entry(i);
  if (!e)
    ombrik::fatal("entry of a checked leaf cannot be read");
  return *e;
}

// The offset of value `i` in a freshly written or edited leaf.
inline size_t written_value_offset(Bytes page, TreeLayout layout, size_t i) {
  const auto start = LeafAccessor(page, layout).value_start(i);
  if (!start)
    ombrik::fatal("value of a freshly written leaf cannot be read");
  return *start;
}

StoreError count_mismatch();
StoreError count_overflow();

template <class K, class V>
StoreResult<InsertOutcome> insert_into_leaf(MutationContext& ctx, ReadOnlyPage page,
                                            Checksum page_checksum, Bytes key, Bytes value,
                                            bool on_right_edge) {
  constexpr TreeShape shape = tree_shape_of<K, V>;
  constexpr TreeLayout layout = shape.layout;
  const PageNumber number = page.number;
  // An edit in place moves every byte behind the new entry's offset, most of the page: its
  // lines are asked for (to be written) now, so they arrive while the page's state is looked up
  // and the search runs instead of one after the other under the move.
  detail::prefetch_page_for_edit(page.memory());
  auto checked = open_leaf(ctx.pages, page, layout);
  if (!checked)
    return store_fail(std::move(checked.error()));
  const LeafAccessor leaf = *checked;
  const size_t n = leaf.num_pairs();
  const auto found_at = leaf.template position<K>(key);
  if (!found_at)
    ombrik::fatal("key of a checked leaf cannot be read");
  const auto [position, found] = *found_at;
  const uint32_t page_size = ctx.pages.page_size();

  // A single entry of a page or more keeps its page; the new pair gets one of its own.
  if (!found && leaf.single_entry_at_least(page_size)) {
    LeafBuilder builder(ctx.pages, ctx.tracker, 1, layout);
    builder.push(key, value);
    auto built = std::move(builder).build();
    if (!built)
      return store_fail(std::move(built.error()));
    const PageNumber fresh = built->page_number();
    const size_t offset = written_value_offset(built->memory(), layout, 0);
    WritableValueGuard written(std::move(*built), offset, value.size());
    const Bytes old_key = entry_of(leaf, 0).key;
    if (position == 1) {
      return InsertOutcome{std::nullopt, std::move(written), number, page_checksum,
                           SplitSibling{leaf_separator(shape.shortened_separator, old_key, key),
                                        fresh, CHECKSUM_PENDING}};
    }
    return InsertOutcome{std::nullopt, std::move(written), fresh, CHECKSUM_PENDING,
                         SplitSibling{leaf_separator(shape.shortened_separator, key, old_key),
                                      number, page_checksum}};
  }

  if (ctx.pages.is_uncommitted(number)) {
    if (found && leaf_value_fits_inplace(page, position, layout, value)) {
      const Bytes old_value = entry_of(leaf, position).value;
      OwnedBytes old_copy(old_value.begin(), old_value.end());
      page = ReadOnlyPage{};  // release the read-only handle
      auto writable = ctx.pages.get_page_mut(number);
      if (!writable)
        return store_fail(std::move(writable.error()));
      LeafMutator(writable->memory_mut(), layout).replace_value(position, value);
      const size_t offset = written_value_offset(writable->memory(), layout, position);
      const size_t old_length = old_copy.size();
      return InsertOutcome{ValueGuard(PageHandle(std::move(old_copy)), 0, old_length),
                           WritableValueGuard(std::move(*writable), offset, value.size()), number,
                           CHECKSUM_PENDING, std::nullopt};
    }
    if (!found && leaf_entry_fits_inplace(page, position, layout, key, value)) {
      page = ReadOnlyPage{};
      auto writable = ctx.pages.get_page_mut(number);
      if (!writable)
        return store_fail(std::move(writable.error()));
      LeafMutator(writable->memory_mut(), layout).insert(position, key, value);
      const size_t offset = written_value_offset(writable->memory(), layout, position);
      return InsertOutcome{std::nullopt,
                           WritableValueGuard(std::move(*writable), offset, value.size()), number,
                           CHECKSUM_PENDING, std::nullopt};
    }
  }

  if (found) {
    const auto [start, end] = *leaf.value_range(position);
    if (end - start == value.size()) {
      // Same length: one page copy and one overwrite.
      auto copy = ctx.pages.allocate(page.memory().size(), ctx.tracker);
      if (!copy)
        return store_fail(std::move(copy.error()));
      std::span<uint8_t> mem = copy->memory_mut();
      if (mem.size() != page.memory().size()) {
        ombrik::fatal("a same-length copy differs in length from its page");
      }
      std::memcpy(mem.data(), page.memory().data(), mem.size());
      if (!value.empty())
        std::memcpy(mem.data() + start, value.data(), value.size());
      append_freed(ctx, number);
      const PageNumber fresh = copy->page_number();
      return InsertOutcome{ValueGuard(PageHandle(std::move(page)), start, end - start),
                           WritableValueGuard(std::move(*copy), start, value.size()), fresh,
                           CHECKSUM_PENDING, std::nullopt};
    }
  }

  if (!found && on_right_edge && position == n &&
      leaf_should_split_for(n + 1, leaf.length_of_pairs(0, n) + key.size() + value.size(), layout,
                            page_size)) {
    // Append split: the full rightmost leaf stays, the new key starts the next leaf.
    LeafBuilder builder(ctx.pages, ctx.tracker, 1, layout);
    builder.push(key, value);
    auto built = std::move(builder).build();
    if (!built)
      return store_fail(std::move(built.error()));
    const PageNumber fresh = built->page_number();
    const size_t offset = written_value_offset(built->memory(), layout, 0);
    const Bytes last_key = entry_of(leaf, n - 1).key;
    return InsertOutcome{std::nullopt, WritableValueGuard(std::move(*built), offset, value.size()),
                         number, page_checksum,
                         SplitSibling{leaf_separator(shape.shortened_separator, last_key, key),
                                      fresh, CHECKSUM_PENDING}};
  }

  // A new key splitting a full uncommitted leaf: the left half is written over the leaf itself
  // and only the right half gets a new page. The entries are read from a copy of the leaf, which
  // the left half overwrites.
  const bool split_over_leaf =
      !found && page.memory().size() == page_size &&
      leaf_should_split_for(n + 1, leaf.length_of_pairs(0, n) + key.size() + value.size(), layout,
                            page_size) &&
      ctx.pages.is_uncommitted(number);
  std::vector<uint8_t> leaf_copy;
  LeafAccessor source = leaf;
  if (split_over_leaf) {
    const auto used = leaf.total_length();
    if (!used)
      ombrik::fatal("length of a checked leaf cannot be read");
    leaf_copy.assign(page.memory().begin(), page.memory().begin() + static_cast<ptrdiff_t>(*used));
    source = LeafAccessor(Bytes(leaf_copy), layout);
  }

  // Rebuild into one or two new leaves.
  LeafBuilder builder(ctx.pages, ctx.tracker, n + 1, layout);
  for (size_t i = 0; i < n; ++i) {
    if (i == position)
      builder.push(key, value);
    if (found && i == position)
      continue;
    const LeafEntry e = entry_of(source, i);
    builder.push(e.key, e.value);
  }
  if (position == n)
    builder.push(key, value);

  std::optional<WritablePage> left, right;
  std::vector<uint8_t> separator;
  size_t left_pairs = n + 1;
  bool left_over_leaf = false;
  auto take_split = [&](LeafSplit& split) {
    const Bytes s = split.separator.bytes();
    separator.assign(s.begin(), s.end());
    left_pairs = split.left_pairs;
    left = std::move(split.left);
    right = std::move(split.right);
  };
  if (split_over_leaf && builder.split_left_fits(page_size)) {
    page = ReadOnlyPage{};  // the only other holder of the leaf's bytes
    auto writable = ctx.pages.get_page_mut(number);
    if (!writable)
      return store_fail(std::move(writable.error()));
    auto split = std::move(builder).build_split_into(std::move(*writable), leaf_copy.size(),
                                                     shape.shortened_separator);
    if (!split)
      return store_fail(std::move(split.error()));
    take_split(*split);
    left_over_leaf = true;
  } else if (builder.should_split()) {
    auto split = std::move(builder).build_split(shape.shortened_separator);
    if (!split)
      return store_fail(std::move(split.error()));
    take_split(*split);
  } else {
    auto one = std::move(builder).build();
    if (!one)
      return store_fail(std::move(one.error()));
    left = std::move(*one);
  }

  std::optional<ValueGuard> replaced;
  if (found) {
    const auto [start, end] = *leaf.value_range(position);
    if (ctx.pages.is_uncommitted(number)) {
      PageBuffer bytes = page.buffer;
      page = ReadOnlyPage{};
      ctx.pages.free_page(number, ctx.tracker);
      replaced.emplace(PageHandle(SharedMemory{std::move(bytes)}), start, end - start);
    } else {
      append_freed(ctx, number);
      replaced.emplace(PageHandle(std::move(page)), start, end - start);
    }
  } else if (!left_over_leaf) {
    page = ReadOnlyPage{};
    ctx.pages.free_if_uncommitted(number, ctx.tracker, ctx.freed);
  }

  const PageNumber left_number = left->page_number();
  std::optional<SplitSibling> sibling;
  if (right)
    sibling = SplitSibling{std::move(separator), right->page_number(), CHECKSUM_PENDING};
  WritablePage& holder = position < left_pairs ? *left : *right;
  const size_t index = position < left_pairs ? position : position - left_pairs;
  const size_t offset = written_value_offset(holder.memory(), layout, index);
  WritableValueGuard written(std::move(holder), offset, value.size());
  return InsertOutcome{std::move(replaced), std::move(written), left_number, CHECKSUM_PENDING,
                       std::move(sibling)};
}

template <class K, class V>
StoreResult<InsertOutcome> btree_insert_recursive(MutationContext& ctx, ReadOnlyPage page,
                                                  Checksum page_checksum, Bytes key, Bytes value,
                                                  bool on_right_edge, size_t depth = 0);

template <class K, class V>
StoreResult<InsertOutcome> insert_into_branch(MutationContext& ctx, ReadOnlyPage page,
                                              Checksum page_checksum, Bytes key, Bytes value,
                                              bool on_right_edge, size_t depth) {
  constexpr TreeLayout layout = tree_layout_of<K, V>;
  const PageNumber number = page.number;
  auto checked = open_branch(ctx.pages, page, layout.fixed_key_size);
  if (!checked)
    return store_fail(std::move(checked.error()));
  const BranchAccessor branch = *checked;
  const size_t k = branch.num_keys();
  const auto child = branch.template child_for_key<K>(key);
  if (!child)
    ombrik::fatal("child of a checked branch cannot be read");
  const auto [c, child_number] = *child;
  const Checksum child_checksum = *branch.child_checksum(c);
  // The child's own level asks whether it is uncommitted right after reading it: the answer's
  // memory is asked for now, so that it arrives while the child's page is being looked up.
  ctx.pages.prefetch_uncommitted(child_number);
  auto child_page = ctx.pages.get_page(child_number, ReadHint::MayBeDirty);
  if (!child_page)
    return store_fail(std::move(child_page.error()));
  auto below = btree_insert_recursive<K, V>(ctx, std::move(*child_page), child_checksum, key, value,
                                            on_right_edge && c == k, depth + 1);
  if (!below)
    return below;
  InsertOutcome& out = *below;

  if (!out.right_sibling) {
    if (out.subtree_page == child_number && out.subtree_checksum == child_checksum) {
      out.subtree_page = number;
      out.subtree_checksum = page_checksum;
      return below;
    }
    if (ctx.pages.is_uncommitted(number)) {
      page = ReadOnlyPage{};
      auto writable = ctx.pages.get_page_mut(number);
      if (!writable)
        return store_fail(std::move(writable.error()));
      BranchMutator(writable->memory_mut()).write_child(c, out.subtree_page, out.subtree_checksum);
      out.subtree_page = number;
    } else {
      auto copy = ctx.pages.allocate(page.memory().size(), ctx.tracker);
      if (!copy)
        return store_fail(std::move(copy.error()));
      std::span<uint8_t> mem = copy->memory_mut();
      if (mem.size() != page.memory().size())
        ombrik::fatal("a branch copy differs in length");
      std::memcpy(mem.data(), page.memory().data(), mem.size());
      BranchMutator(mem).write_child(c, out.subtree_page, out.subtree_checksum);
      page = ReadOnlyPage{};
      ctx.pages.free_if_uncommitted(number, ctx.tracker, ctx.freed);
      out.subtree_page = copy->page_number();
    }
    out.subtree_checksum = CHECKSUM_PENDING;
    return below;
  }

  if (ctx.pages.is_uncommitted(number) &&
      branch_fits_split_inplace(branch, ctx.pages.page_size(), layout.fixed_key_size,
                                Bytes(out.right_sibling->separator))) {
    // The split child's new sibling goes into this branch in place, as a builder would lay the
    // branch out, instead of into a rebuilt copy on a new page.
    page = ReadOnlyPage{};
    auto writable = ctx.pages.get_page_mut(number);
    if (!writable)
      return store_fail(std::move(writable.error()));
    BranchMutator(writable->memory_mut())
        .split_child(c, out.subtree_page, out.subtree_checksum, Bytes(out.right_sibling->separator),
                     out.right_sibling->page, out.right_sibling->checksum, layout.fixed_key_size);
    out.subtree_page = number;
    out.subtree_checksum = CHECKSUM_PENDING;
    out.right_sibling.reset();
    return below;
  }

  BranchBuilder builder(ctx.pages, ctx.tracker, k + 2, layout.fixed_key_size);
  for (size_t i = 0; i <= k; ++i) {
    if (i > 0)
      builder.push_key(*branch.key(i - 1));
    if (i == c) {
      builder.push_child(out.subtree_page, out.subtree_checksum);
      builder.push_key(Bytes(out.right_sibling->separator));
      builder.push_child(out.right_sibling->page, out.right_sibling->checksum);
    } else {
      builder.push_child(*branch.child_page(i), *branch.child_checksum(i));
    }
  }
  std::optional<SplitSibling> sibling;
  PageNumber rebuilt;
  if (builder.should_split()) {
    auto split = std::move(builder).build_split();
    if (!split)
      return store_fail(std::move(split.error()));
    const Bytes s = split->separator.bytes();
    rebuilt = split->left.page_number();
    sibling = SplitSibling{std::vector<uint8_t>(s.begin(), s.end()), split->right.page_number(),
                           CHECKSUM_PENDING};
  } else {
    auto one = std::move(builder).build();
    if (!one)
      return store_fail(std::move(one.error()));
    rebuilt = one->page_number();
  }
  page = ReadOnlyPage{};
  ctx.pages.free_if_uncommitted(number, ctx.tracker, ctx.freed);
  out.subtree_page = rebuilt;
  out.subtree_checksum = CHECKSUM_PENDING;
  out.right_sibling = std::move(sibling);
  return below;
}

template <class K, class V>
StoreResult<InsertOutcome> btree_insert_recursive(MutationContext& ctx, ReadOnlyPage page,
                                                  Checksum page_checksum, Bytes key, Bytes value,
                                                  bool on_right_edge, size_t depth) {
  // Only a damaged file (a branch naming a page above it) leads deeper.
  if (depth >= kMaxLookupPages)
    return store_fail(depth_exceeded());
  const auto kind = page_kind(page.memory(), page.number);
  if (!kind)
    return store_fail(kind.error());
  if (*kind == PageKind::Leaf) {
    return insert_into_leaf<K, V>(ctx, std::move(page), page_checksum, key, value, on_right_edge);
  }
  return insert_into_branch<K, V>(ctx, std::move(page), page_checksum, key, value, on_right_edge,
                                  depth);
}

template <class K, class V>
StoreResult<InsertResult> insert_top(MutationContext& ctx, Bytes key, Bytes value) {
  constexpr TreeLayout layout = tree_layout_of<K, V>;
  auto& header = ctx.slot.header;
  if (!header) {
    LeafBuilder builder(ctx.pages, ctx.tracker, 1, layout);
    builder.push(key, value);
    auto built = std::move(builder).build();
    if (!built)
      return store_fail(std::move(built.error()));
    const PageNumber root = built->page_number();
    const size_t offset = written_value_offset(built->memory(), layout, 0);
    header = TreeHeader{root, CHECKSUM_PENDING, 1};
    return InsertResult{std::nullopt, WritableValueGuard(std::move(*built), offset, value.size())};
  }
  if (header->length == UINT64_MAX)
    return store_fail(count_overflow());
  auto root = ctx.pages.get_page(header->root, ReadHint::MayBeDirty);
  if (!root)
    return store_fail(std::move(root.error()));
  auto outcome =
      btree_insert_recursive<K, V>(ctx, std::move(*root), header->checksum, key, value, true);
  if (!outcome)
    return store_fail(std::move(outcome.error()));
  PageNumber new_root = outcome->subtree_page;
  Checksum new_checksum = outcome->subtree_checksum;
  if (outcome->right_sibling) {
    BranchBuilder builder(ctx.pages, ctx.tracker, 2, layout.fixed_key_size);
    builder.push_child(outcome->subtree_page, outcome->subtree_checksum);
    builder.push_key(Bytes(outcome->right_sibling->separator));
    builder.push_child(outcome->right_sibling->page, outcome->right_sibling->checksum);
    auto built = std::move(builder).build();
    if (!built)
      return store_fail(std::move(built.error()));
    new_root = built->page_number();
    new_checksum = CHECKSUM_PENDING;
  }
  const uint64_t length = header->length + (outcome->replaced_value ? 0 : 1);
  header = TreeHeader{new_root, new_checksum, length};
  return InsertResult{std::move(outcome->replaced_value), std::move(outcome->written_value)};
}

// ---- removal ----

template <class K, class V>
StoreResult<std::pair<RemovalOutcome, std::optional<ValueGuard>>> btree_delete_recursive(
    MutationContext& ctx, ReadOnlyPage page, Bytes key, bool in_place_allowed, size_t depth = 0);

template <class K, class V>
StoreResult<std::pair<RemovalOutcome, std::optional<ValueGuard>>> delete_from_leaf(
    MutationContext& ctx, ReadOnlyPage page, Bytes key, bool in_place_allowed) {
  constexpr TreeLayout layout = tree_layout_of<K, V>;
  using Result = std::pair<RemovalOutcome, std::optional<ValueGuard>>;
  const PageNumber number = page.number;
  auto checked = open_leaf(ctx.pages, page, layout, /*allow_empty=*/true);
  if (!checked)
    return store_fail(std::move(checked.error()));
  const LeafAccessor leaf = *checked;
  const auto found_at = leaf.template position<K>(key);
  if (!found_at)
    ombrik::fatal("key of a checked leaf cannot be read");
  const auto [position, found] = *found_at;
  if (!found)
    return Result{Built{number}, std::nullopt};

  const size_t one[1] = {position};
  const auto [remaining, bytes] = leaf.size_without(one);
  enum class Remains { Emptied, Partial, Whole } remains;
  if (remaining == 0) {
    remains = Remains::Emptied;
  } else if (leaf_bytes_needed(remaining, bytes, layout) < ctx.pages.page_size() / 3) {
    remains = Remains::Partial;
  } else {
    remains = Remains::Whole;
  }
  const bool uncommitted = ctx.pages.is_uncommitted(number);
  const auto [value_start, value_end] = *leaf.value_range(position);

  if (in_place_allowed && uncommitted && remains == Remains::Whole) {
    page = ReadOnlyPage{};
    auto writable = ctx.pages.get_page_mut(number);
    if (!writable)
      return store_fail(std::move(writable.error()));
    return Result{Built{number},
                  ValueGuard::deferred_removal(std::move(*writable), value_start,
                                               value_end - value_start, position, layout)};
  }

  RemovalOutcome outcome = Emptied{};
  if (remains == Remains::Partial) {
    outcome = PartialLeaf{RemovedEntries::one(position), page.buffer};
  } else if (remains == Remains::Whole) {
    auto rebuilt = leaf_rebuild_without(ctx.pages, ctx.tracker, leaf, remaining, one);
    if (!rebuilt)
      return store_fail(std::move(rebuilt.error()));
    outcome = Built{*rebuilt};
  }

  std::optional<ValueGuard> guard;
  if (uncommitted) {
    PageBuffer shared = page.buffer;
    page = ReadOnlyPage{};
    ctx.pages.free_page(number, ctx.tracker);
    guard.emplace(PageHandle(SharedMemory{std::move(shared)}), value_start,
                  value_end - value_start);
  } else {
    append_freed(ctx, number);
    guard.emplace(PageHandle(std::move(page)), value_start, value_end - value_start);
  }
  return Result{std::move(outcome), std::move(guard)};
}

template <class K, class V>
StoreResult<std::pair<RemovalOutcome, std::optional<ValueGuard>>> btree_delete_recursive(
    MutationContext& ctx, ReadOnlyPage page, Bytes key, bool in_place_allowed, size_t depth) {
  using Result = std::pair<RemovalOutcome, std::optional<ValueGuard>>;
  if (depth >= kMaxLookupPages)
    return store_fail(depth_exceeded());
  const PageNumber number = page.number;
  const auto kind = page_kind(page.memory(), number);
  if (!kind)
    return store_fail(kind.error());
  if (*kind == PageKind::Leaf) {
    return delete_from_leaf<K, V>(ctx, std::move(page), key, in_place_allowed);
  }
  auto checked = open_branch(ctx.pages, page, K::fixed_width);
  if (!checked)
    return store_fail(std::move(checked.error()));
  const auto child = checked->template child_for_key<K>(key);
  if (!child)
    ombrik::fatal("child of a checked branch cannot be read");
  auto child_page = ctx.pages.get_page(child->second, ReadHint::MayBeDirty);
  if (!child_page)
    return store_fail(std::move(child_page.error()));
  auto below =
      btree_delete_recursive<K, V>(ctx, std::move(*child_page), key, in_place_allowed, depth + 1);
  if (!below)
    return below;
  if (!below->second)
    return Result{Built{number}, std::nullopt};
  auto repaired = btree_delete_repair_branch(ctx, tree_shape_of<K, V>, std::move(page),
                                             child->first, std::move(below->first));
  if (!repaired)
    return store_fail(std::move(repaired.error()));
  return Result{std::move(*repaired), std::move(below->second)};
}

template <class K, class V>
StoreResult<std::optional<ValueGuard>> delete_top(MutationContext& ctx, Bytes key,
                                                  bool in_place_allowed) {
  auto& header = ctx.slot.header;
  if (!header)
    return std::nullopt;
  // A tree with a root holds at least one entry; a count of 0 can only come from a damaged file.
  if (header->length == 0)
    return store_fail(count_mismatch());
  auto root = ctx.pages.get_page(header->root, ReadHint::MayBeDirty);
  if (!root)
    return store_fail(std::move(root.error()));
  auto removed = btree_delete_recursive<K, V>(ctx, std::move(*root), key, in_place_allowed);
  if (!removed)
    return store_fail(std::move(removed.error()));
  if (!removed->second)
    return std::nullopt;
  auto finished = btree_delete_finish_root(ctx, tree_shape_of<K, V>, std::move(removed->first),
                                           header->length - 1);
  if (!finished)
    return store_fail(std::move(finished.error()));
  return std::move(removed->second);
}

// ---- in-place replacement ----

template <class K, class V>
StoreResult<void> replace_in_place_recursive(MutationContext& ctx, WritablePage page, Bytes key,
                                             Bytes value, size_t depth = 0) {
  constexpr TreeLayout layout = tree_layout_of<K, V>;
  if (depth >= kMaxLookupPages)
    return store_fail(depth_exceeded());
  const PageNumber number = page.page_number();
  if (!ctx.pages.is_uncommitted(number)) {
    ombrik::fatal("assertion failed: self.page_allocator.uncommitted(page.get_page_number())");
  }
  const auto kind = page_kind(page.memory(), number);
  if (!kind)
    return store_fail(kind.error());
  if (*kind == PageKind::Leaf) {
    auto checked = check_leaf(page.memory(), number, layout);
    if (!checked)
      return store_fail(std::move(checked.error()));
    const auto found = checked->template position<K>(key);
    if (!found || !found->second)
      ombrik::fatal("assertion failed: found");
    const auto [start, end] = *checked->value_range(found->first);
    if (value.size() > end - start)
      ombrik::fatal("assertion failed: value.len() <= old_len");
    LeafMutator(page.memory_mut(), layout).replace_value(found->first, value);
    return {};
  }
  auto checked = check_branch(page.memory(), number, layout.fixed_key_size);
  if (!checked)
    return store_fail(std::move(checked.error()));
  const auto child = checked->template child_for_key<K>(key);
  if (!child)
    ombrik::fatal("child of a checked branch cannot be read");
  auto child_page = ctx.pages.get_page_mut(child->second);
  if (!child_page)
    return store_fail(std::move(child_page.error()));
  auto below = replace_in_place_recursive<K, V>(ctx, std::move(*child_page), key, value, depth + 1);
  if (!below)
    return below;
  BranchMutator(page.memory_mut()).write_child(child->first, child->second, CHECKSUM_PENDING);
  return {};
}

}  // namespace detail

// btree_insert_top: puts (key, value) into the tree, replacing the value of a present key.
// Answers the replaced value (absent for a new key) and the written value's guard. A failure
// marks the slot failed; a failed slot is refused with PreviousIo.
template <class K, class V>
StoreResult<InsertResult> btree_insert_top(MutationContext& ctx, Bytes key, Bytes value) {
  if (auto usable = ctx.slot.check_usable(); !usable)
    return store_fail(std::move(usable.error()));
  auto result = detail::insert_top<K, V>(ctx, key, value);
  if (!result)
    ctx.slot.failed = true;
  return result;
}

// btree_delete_top: removes `key` and answers its value, absent when the key is not in the tree.
// With `in_place_allowed` an uncommitted leaf that stays full enough keeps the entry until the
// guard is released, and the slot refuses every use until then. A failure marks the slot failed;
// a failed slot is refused with PreviousIo.
template <class K, class V>
StoreResult<std::optional<ValueGuard>> btree_delete_top(MutationContext& ctx, Bytes key,
                                                        bool in_place_allowed) {
  if (auto usable = ctx.slot.check_usable(); !usable)
    return store_fail(std::move(usable.error()));
  auto result = detail::delete_top<K, V>(ctx, key, in_place_allowed);
  if (!result) {
    ctx.slot.failed = true;
  } else if (*result) {
    ctx.slot.hold_for(**result);
  }
  return result;
}

// btree_replace_value_in_place: overwrites the value of a present key with one no longer than
// the old one, editing the uncommitted pages on its path without allocating or freeing a page.
// The tree must have a root and the key must be present (the process stops otherwise).
template <class K, class V>
StoreResult<void> btree_replace_value_in_place(MutationContext& ctx, Bytes key, Bytes value) {
  if (auto usable = ctx.slot.check_usable(); !usable)
    return usable;
  auto& header = ctx.slot.header;
  if (!header)
    ombrik::fatal("Key not found (tree is empty)");
  auto root = ctx.pages.get_page_mut(header->root);
  if (!root)
    return store_fail(std::move(root.error()));
  auto replaced = detail::replace_in_place_recursive<K, V>(ctx, std::move(*root), key, value);
  if (!replaced)
    return replaced;
  header->checksum = CHECKSUM_PENDING;
  return {};
}

}  // namespace kelm
