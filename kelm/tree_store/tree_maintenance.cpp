/*
 * Walks B-tree pages to put checksums into the pages the running transaction wrote, to hand each
 * page to a visitor, or to compare pages with their recorded checksums. Finalising works bottom
 * up, because a child's checksum is stored in its parent and must be there before the parent is
 * summed. In a multimap table the sub-trees are finalised before the table's own pages, since
 * their headers sit inside the table's leaves. Finalising accepts only uncommitted pages and stops
 * the process on others; visiting and verifying also read committed pages and report damage, the
 * first as an error, the second as false.
 */
#include "kelm/tree_store/tree_maintenance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "kelm/tree_store/btree_page.hpp"
#include "kelm/tree_store/btree_page_mutator.hpp"
#include "platform/base/error.hpp"

namespace kelm {

namespace {

// A value of this kind names no sub-tree, so leaf_subtrees skips it.
constexpr uint8_t kInlineValueKind = 1;
// The kind byte plus the serialized header: 1 + 32 = 33 bytes.
constexpr size_t kSubtreeValueSize = 1 + TreeHeader::kSerializedSize;

StoreError walk_depth_exceeded() {
  return StoreError::corrupted("Btree exceeded maximum depth");
}

StoreError damaged_branch_child(PageNumber page, size_t child) {
  return StoreError::corrupted(
      fmt::format("Branch page {} corrupted. Child {} lies outside the page", page, child));
}

// One sub-tree reference of a multimap leaf.
struct SubtreeValue {
  // Index of the pair in its leaf, kept so that finalize_subtrees_below can replace this very
  // value.
  size_t entry;
  TreeHeader header;
};

// The sub-tree references of a multimap leaf, in entry order. Values of another kind than 1 and
// 3, or too short for what their kind says, come only from a damaged file.
StoreResult<std::vector<SubtreeValue>> leaf_subtrees(Bytes page, PageNumber number,
                                                     TreeLayout layout) {
  // The leaf is checked first, which is why entry(i) is dereferenced below without a test. A leaf
  // without pairs passes and gives an empty list.
  auto leaf = check_leaf(page, number, layout, /*allow_empty=*/true);
  if (!leaf)
    return store_fail(std::move(leaf.error()));
  std::vector<SubtreeValue> out;
  for (size_t i = 0; i < leaf->num_pairs(); ++i) {
    const Bytes value = leaf->entry(i)->value;
    if (value.empty()) {
      return corrupted(fmt::format("Leaf page {} holds a multimap value without a kind", number));
    }
    if (value[0] == kInlineValueKind)
      continue;
    if (value[0] != kSubtreeValueKind) {
      return corrupted(
          fmt::format("Leaf page {} holds a multimap value of kind {}", number, value[0]));
    }
    // The subspan below needs all 33 bytes. A longer value passes, and the bytes after the header
    // are ignored.
    if (value.size() < kSubtreeValueSize) {
      return corrupted(
          fmt::format("Leaf page {} holds a sub-tree value of {} bytes", number, value.size()));
    }
    out.push_back({i, TreeHeader::from_bytes(value.subspan<1, TreeHeader::kSerializedSize>())});
  }
  return out;
}

// A page the running transaction wrote, lent for change, and its kind: where both finalising walks
// start on each page.
struct DirtyPage {
  WritablePage page;
  PageKind kind;
};

StoreResult<DirtyPage> open_dirty_page(const MaintenanceContext& ctx, PageNumber number,
                                       size_t depth) {
  // A committed page here is a caller's mistake rather than file damage, so it stops the process
  // instead of returning an error.
  if (!ctx.pages.is_uncommitted(number))
    ombrik::fatal("assertion failed: self.page_allocator.uncommitted(page_number)");
  // Depth is 0 at the root, so 0 to 127 pass and the 129th page on one path is refused.
  if (depth >= kMaxWalkPages)
    return store_fail(walk_depth_exceeded());
  auto page = ctx.pages.get_page_mut(number);
  if (!page)
    return store_fail(std::move(page.error()));
  const auto kind = page_kind(page->memory(), number);
  if (!kind)
    return store_fail(kind.error());
  return DirtyPage{std::move(*page), *kind};
}

// The children of a branch the running transaction wrote that it wrote too, with their
// positions; an earlier transaction's child keeps its recorded checksum and is not read.
StoreResult<std::vector<std::pair<size_t, PageNumber>>> dirty_children(
    const MaintenanceContext& ctx, Bytes page, PageNumber number) {
  // Positions are kept because committed children leave gaps: if children 0 and 2 of three are
  // uncommitted, the list holds positions 0 and 2, and write_child needs exactly those.
  std::vector<std::pair<size_t, PageNumber>> out;
  const BranchAccessor branch(page, number, ctx.layout.fixed_key_size);
  for (size_t i = 0; i < branch.count_children(); ++i) {
    const auto child = branch.child_page(i);
    if (!child)
      return store_fail(damaged_branch_child(number, i));
    if (ctx.pages.is_uncommitted(*child))
      out.emplace_back(i, *child);
  }
  return out;
}

// Sums everything uncommitted below `number`, depth first, then the page itself. A leaf is only
// summed, not changed. A branch is written only after all its uncommitted children have succeeded,
// so a failing child leaves it as it was.
StoreResult<Checksum> finalize_page(const MaintenanceContext& ctx, PageNumber number,
                                    size_t depth) {
  auto opened = open_dirty_page(ctx, number, depth);
  if (!opened)
    return store_fail(std::move(opened.error()));
  WritablePage& page = opened->page;
  if (opened->kind == PageKind::Leaf) {
    auto sum = leaf_checksum(page.memory(), number, ctx.layout);
    if (!sum)
      return corrupted(std::move(sum.error()));
    return *sum;
  }
  auto children = dirty_children(ctx, page.memory(), number);
  if (!children)
    return store_fail(std::move(children.error()));
  std::vector<std::tuple<size_t, PageNumber, Checksum>> changed;
  for (const auto& [i, child] : *children) {
    auto sum = finalize_page(ctx, child, depth + 1);
    if (!sum)
      return sum;
    changed.emplace_back(i, child, *sum);
  }
  // When all children are committed, their recorded checksums still hold and the branch needs no
  // write.
  if (!changed.empty()) {
    std::span<uint8_t> mem = page.memory_mut();
    if (mem[0] != kBranchPageType)
      ombrik::fatal("assertion failed: `(left == right)`: a finalized branch has type 2");
    BranchMutator mutator(mem);
    for (const auto& [i, child, sum] : changed)
      mutator.write_child(i, child, sum);
  }
  // Taken after the writes above, so that it covers the new child checksums.
  auto sum = branch_checksum(page.memory(), number, ctx.layout.fixed_key_size);
  if (!sum)
    return corrupted(std::move(sum.error()));
  return *sum;
}

// Descends through uncommitted branches to the uncommitted leaves and rewrites the sub-tree
// references there. The table's own pages are not summed here: their checksums are right only once
// the leaves have their final bytes.
StoreResult<void> finalize_subtrees_below(const MaintenanceContext& ctx, PageNumber number,
                                          size_t depth) {
  auto opened = open_dirty_page(ctx, number, depth);
  if (!opened)
    return store_fail(std::move(opened.error()));
  if (opened->kind == PageKind::Branch) {
    auto children = dirty_children(ctx, opened->page.memory(), number);
    if (!children)
      return store_fail(std::move(children.error()));
    // `children` holds copied page numbers and so outlives the handle. The error stored here only
    // empties `opened` and is never returned.
    opened = std::unexpected(StoreError::previous_io());  // hand the branch back before descending
    for (const auto& [i, child] : *children) {
      if (auto done = finalize_subtrees_below(ctx, child, depth + 1); !done)
        return done;
    }
    return {};
  }
  WritablePage& page = opened->page;
  auto subtrees = leaf_subtrees(page.memory(), number, ctx.layout);
  if (!subtrees)
    return store_fail(std::move(subtrees.error()));
  std::vector<SubtreeValue> rewritten;
  for (const SubtreeValue& value : *subtrees) {
    // The header of a sub-tree from an earlier transaction keeps its checksum. Passing its root on
    // would stop the process in open_dirty_page.
    if (!ctx.pages.is_uncommitted(value.header.root))
      continue;
    // Sub-tree values are empty, hence the value width 0. The depth count starts again at 0 for
    // each sub-tree.
    const MaintenanceContext sub{.root = value.header,
                                 .layout = TreeLayout{ctx.subtree_key_width, 0},
                                 .pages = ctx.pages,
                                 .read_hint = ctx.read_hint};
    auto sum = finalize_dirty_checksums(sub, value.header.root);
    if (!sum)
      return store_fail(std::move(sum.error()));
    TreeHeader header = value.header;
    header.checksum = *sum;
    rewritten.push_back({value.entry, header});
  }
  // The leaf is changed only after all its sub-trees are done, so an error in one of them leaves
  // every reference in this leaf untouched.
  if (!rewritten.empty()) {
    LeafMutator mutator(page.memory_mut(), ctx.layout);
    for (const SubtreeValue& value : rewritten) {
      const auto encoded = encode_subtree_value(value.header);
      mutator.replace_value(value.entry, encoded);
    }
  }
  return {};
}

// `path` is shared by the whole recursion, and each step removes what it pushed. `own_start` is
// where the current tree begins in it: below 3 table pages a sub-tree has own_start 3, so its
// depth and cycle tests ignore those 3 pages while the visitor still sees them.
StoreResult<void> visit_below(const MaintenanceContext& ctx, std::vector<PageNumber>& path,
                              size_t own_start, const PageVisitor& visitor) {
  if (path.size() - own_start > kMaxWalkPages)
    return store_fail(walk_depth_exceeded());
  // The visitor runs before the page is read, so a page that then proves unreadable has already
  // been visited.
  if (auto visited = visitor(path); !visited)
    return visited;
  const PageNumber number = path.back();
  auto page = ctx.pages.get_page(number, ctx.read_hint);
  if (!page)
    return store_fail(std::move(page.error()));
  const auto kind = page_kind(page->memory(), number);
  if (!kind)
    return store_fail(kind.error());
  if (*kind == PageKind::Leaf) {
    if (!ctx.multimap)
      return {};
    auto subtrees = leaf_subtrees(page->memory(), number, ctx.layout);
    if (!subtrees)
      return store_fail(std::move(subtrees.error()));
    *page = ReadOnlyPage{};
    // `multimap` stays false here, so the leaf values of a sub-tree are not followed any further.
    const MaintenanceContext sub{.root = std::nullopt,
                                 .layout = TreeLayout{ctx.subtree_key_width, 0},
                                 .pages = ctx.pages,
                                 .read_hint = ctx.read_hint};
    for (const SubtreeValue& value : *subtrees) {
      const size_t start = path.size();
      path.push_back(value.header.root);
      auto walked = visit_below(sub, path, start, visitor);
      path.resize(start);
      if (!walked)
        return walked;
    }
    return {};
  }
  // A walk reads committed pages of a file that may be damaged: the branch is checked whole.
  std::vector<PageNumber> children;
  {
    auto branch = check_branch(page->memory(), number, ctx.layout.fixed_key_size);
    if (!branch)
      return store_fail(std::move(branch.error()));
    // The numbers are copied so that the page can be released before descending; the walk holds no
    // parent page while it reads a child.
    for (size_t i = 0; i < branch->count_children(); ++i)
      children.push_back(*branch->child_page(i));
  }
  *page = ReadOnlyPage{};
  for (PageNumber child : children) {
    // Only the current path within this tree is searched. With 4, 9, 12 on the path, a child 9 of
    // page 12 is a cycle.
    if (std::find(path.begin() + static_cast<ptrdiff_t>(own_start), path.end(), child) !=
        path.end()) {
      return corrupted("Cycle detected in Btree pages");
    }
    path.push_back(child);
    auto walked = visit_below(ctx, path, own_start, visitor);
    path.pop_back();
    if (!walked)
      return walked;
  }
  return {};
}

// The recursive step of verify_checksums.
class Verifier {
 public:
  Verifier(const MaintenanceContext& ctx, uint64_t budget) : ctx_(ctx), budget_(budget) {}

  // Tests the limits before reading: a path already 128 pages long, a page already on it or a
  // spent budget answers false. The budget is shared by the whole walk, so it also bounds the work
  // when branches refer to the same page repeatedly, which the path test does not notice.
  StoreResult<bool> verify(PageNumber number, Checksum expected) {
    if (path_.size() >= kMaxWalkPages)
      return false;
    if (std::find(path_.begin(), path_.end(), number) != path_.end())
      return false;
    if (budget_ == 0)
      return false;
    --budget_;
    path_.push_back(number);
    // Nothing returns between push and pop, so path_ is restored after a false or failed answer
    // too.
    auto answer = verify_pushed(number, expected);
    path_.pop_back();
    return answer;
  }

 private:
  StoreResult<bool> verify_pushed(PageNumber number, Checksum expected) {
    auto page = ctx_.pages.get_page(number, ctx_.read_hint);
    if (!page) {
      if (page.error().kind() == StoreError::Kind::Corrupted)
        return false;  // a page number outside the file or of an impossible order
      return store_fail(std::move(page.error()));
    }
    const Bytes bytes = page->memory();
    const auto kind = page_kind(bytes, number);
    if (!kind)
      return false;
    if (*kind == PageKind::Leaf) {
      const auto sum = leaf_checksum(bytes, number, ctx_.layout);
      return sum && *sum == expected;
    }
    // The branch must match its own checksum before its children are used, so page numbers from a
    // mismatching branch are not followed.
    const auto sum = branch_checksum(bytes, number, ctx_.layout.fixed_key_size);
    if (!sum || *sum != expected)
      return false;
    const BranchAccessor branch(bytes, number, ctx_.layout.fixed_key_size);
    // A branch with n keys has n + 1 children, so the loop includes num_keys: 3 keys mean children
    // 0 to 3.
    for (size_t i = 0; i <= branch.num_keys(); ++i) {
      const auto child = branch.child_page(i);
      const auto recorded = branch.child_checksum(i);
      if (!child || !recorded)
        return false;
      auto ok = verify(*child, *recorded);
      // A read error and a false both end the walk and are passed up unchanged.
      if (!ok || !*ok)
        return ok;
    }
    return true;
  }

  // Held by reference, so the context must outlive the verifier.
  const MaintenanceContext& ctx_;
  uint64_t budget_;               // pages that may still be read
  std::vector<PageNumber> path_;  // from the root to the page being verified
};

}  // namespace

StoreResult<Checksum> finalize_dirty_checksums(const MaintenanceContext& ctx, PageNumber page) {
  return finalize_page(ctx, page, 0);
}

// Works on a copy of the header and leaves ctx.root alone; the caller has to store the answer, as
// tree_finalize_checksums does.
StoreResult<std::optional<TreeHeader>> finalize_root_checksums(const MaintenanceContext& ctx) {
  std::optional<TreeHeader> root = ctx.root;
  if (!root || !ctx.pages.is_uncommitted(root->root))
    return root;
  auto checksum = finalize_dirty_checksums(ctx, root->root);
  if (!checksum)
    return store_fail(std::move(checksum.error()));
  root->checksum = *checksum;
  return root;
}

// ctx.multimap is not consulted: leaf values are read as multimap values in any case, so call this
// for multimap tables only.
StoreResult<void> finalize_subtree_checksums(const MaintenanceContext& ctx) {
  if (!ctx.root || !ctx.pages.is_uncommitted(ctx.root->root))
    return {};
  return finalize_subtrees_below(ctx, ctx.root->root, 0);
}

// The last page of `path` is itself visited first. Pages already on `path` count towards the depth
// bound and the cycle test.
StoreResult<void> visit_pages(const MaintenanceContext& ctx, std::vector<PageNumber>& path,
                              const PageVisitor& visitor) {
  if (path.empty())
    ombrik::fatal("a page walk starts at a page");
  return visit_below(ctx, path, 0, visitor);
}

StoreResult<void> visit_tree_pages(const ReadOnlyTree& tree, TreeLayout layout,
                                   const PageVisitor& visitor) {
  if (!tree.root())
    return {};
  // `multimap` is left false, so this overload does not enter sub-trees; the one taking a context
  // can.
  const MaintenanceContext ctx{
      .root = tree.root(), .layout = layout, .pages = *tree.pages(), .read_hint = tree.read_hint()};
  return visit_tree_pages(ctx, visitor);
}

StoreResult<void> visit_tree_pages(const MaintenanceContext& ctx, const PageVisitor& visitor) {
  if (!ctx.root)
    return {};
  std::vector<PageNumber> path{ctx.root->root};
  return visit_pages(ctx, path, visitor);
}

// Keeps a reference to `pages`, which must outlive the visitor. A failure to mark a page ends the
// walk.
PageVisitor mark_allocated_visitor(PageStore& pages) {
  return [&pages](std::span<const PageNumber> path) { return pages.mark_allocated(path.back()); };
}

// Keeps a reference to `out`, which must outlive the visitor. After a failed walk it still holds
// the pages visited so far.
PageVisitor collect_visitor(std::vector<PageNumber>& out) {
  return [&out](std::span<const PageNumber> path) -> StoreResult<void> {
    out.push_back(path.back());
    return {};
  };
}

StoreResult<bool> verify_checksums(const MaintenanceContext& ctx) {
  if (!ctx.root)
    return true;
  const FileLayout layout = ctx.pages.layout();
  const uint64_t page_size = ctx.pages.page_size();
  // The read budget is the number of pages in the file: 2 full regions of 100 pages and a trailing
  // one of 30 allow 230 reads.
  uint64_t bytes = uint64_t{layout.full_regions} * layout.full_region.num_pages * page_size;
  if (layout.trailing_region)
    bytes += uint64_t{layout.trailing_region->num_pages} * page_size;
  Verifier verifier(ctx, bytes / page_size);
  return verifier.verify(ctx.root->root, ctx.root->checksum);
}

// One damaged value fails the whole leaf, so the caller gets all the headers or an error, not a
// partial list.
StoreResult<std::vector<TreeHeader>> multimap_subtree_visit(Bytes page, PageNumber number,
                                                            TreeLayout layout) {
  const auto kind = page_kind(page, number);
  if (!kind)
    return store_fail(kind.error());
  if (*kind == PageKind::Branch)
    return std::vector<TreeHeader>{};
  auto subtrees = leaf_subtrees(page, number, layout);
  if (!subtrees)
    return store_fail(std::move(subtrees.error()));
  std::vector<TreeHeader> out;
  out.reserve(subtrees->size());
  for (const SubtreeValue& value : *subtrees)
    out.push_back(value.header);
  return out;
}

AllPageNumbers::AllPageNumbers(std::optional<PageNumber> root, PageStore& pages, TreeLayout layout,
                               ReadHint read_hint)
    : pages_(pages), layout_(layout), read_hint_(read_hint) {
  if (root)
    stack_.push_back(*root);
}

// The page is popped before it is read, so an error item uses it up and the next call continues
// with the pages still on the stack.
std::optional<StoreResult<PageNumber>> AllPageNumbers::next() {
  if (stack_.empty())
    return std::nullopt;
  const PageNumber number = stack_.back();
  stack_.pop_back();
  auto page = pages_.get_page(number, read_hint_);
  if (!page)
    return StoreResult<PageNumber>(std::unexpected(std::move(page.error())));
  const auto kind = page_kind(page->memory(), number);
  if (!kind)
    return StoreResult<PageNumber>(std::unexpected(kind.error()));
  if (*kind == PageKind::Branch) {
    const BranchAccessor branch(page->memory(), number, layout_.fixed_key_size);
    // Collected apart from stack_, so that a damaged child leaves none of its siblings on the
    // stack.
    std::vector<PageNumber> children;
    for (size_t i = 0; i <= branch.num_keys(); ++i) {
      const auto child = branch.child_page(i);
      if (!child)
        return StoreResult<PageNumber>(std::unexpected(damaged_branch_child(number, i)));
      children.push_back(*child);
    }
    // Pushed in reverse to put the first child on top: children 7, 8, 9 go in as 9, 8, 7, and 7
    // comes out next.
    stack_.insert(stack_.end(), children.rbegin(), children.rend());
  }
  return StoreResult<PageNumber>(number);
}

}  // namespace kelm
