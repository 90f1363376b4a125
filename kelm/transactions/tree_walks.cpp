/*
 * Walks B-tree pages recursively, each public tree walk handling an absent root itself and leaving
 * the rest to a helper in the unnamed namespace. Finalising goes bottom up, because a branch is
 * hashed only after the new child checksums have been written into it, and it enters only
 * uncommitted pages. Visiting and verifying start at the root and carry the path of page numbers
 * down with them, which is how they notice cycles and excessive depth. Verification turns damage
 * into false, whereas the other walks report it as an error.
 */
#include "kelm/transactions/tree_walks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelm/tree_store/btree_page.hpp"
#include "kelm/tree_store/btree_page_mutator.hpp"
#include "platform/base/error.hpp"

namespace kelm {

namespace {

constexpr size_t kMaxWalkPages = 128;

StoreError depth_exceeded() {
  return StoreError::corrupted("Btree exceeded maximum depth");
}

// Returns the checksum of an uncommitted page after finalising its uncommitted descendants. The
// caller tests is_uncommitted first, and a committed page here is fatal. Depth starts at 1 for the
// root, so depth 128 is accepted and 129 is refused.
StoreResult<Checksum> finalize_page(PageStore& pages, TreeLayout layout, PageNumber number,
                                    size_t depth) {
  if (!pages.is_uncommitted(number)) {
    ombrik::fatal("assertion failed: self.page_allocator.uncommitted(page_number)");
  }
  if (depth > kMaxWalkPages) {
    return std::unexpected(depth_exceeded());
  }
  auto page = pages.get_page_mut(number);
  if (!page) {
    return std::unexpected(page.error());
  }
  auto kind = page_kind(page->memory(), number);
  if (!kind) {
    return std::unexpected(kind.error());
  }
  if (*kind == PageKind::Leaf) {
    auto sum = leaf_checksum(page->memory(), number, layout);
    if (!sum) {
      return corrupted(sum.error());
    }
    return *sum;
  }
  // Child checksums are gathered while the accessor reads the page and written after it is gone,
  // so the page is not changed under its reader.
  struct Changed {
    size_t index;
    PageNumber child;
    Checksum checksum;
  };
  std::vector<Changed> changed;
  {
    const BranchAccessor branch(page->memory(), number, layout.fixed_key_size);
    for (size_t i = 0; i < branch.count_children(); ++i) {
      const auto child = branch.child_page(i);
      if (!child) {
        return corrupted(
            fmt::format("Branch page {} corrupted. Child {} lies outside the page", number, i));
      }
      // A committed child keeps the checksum already stored in this branch, so its whole subtree
      // is skipped.
      if (!pages.is_uncommitted(*child)) {
        continue;
      }
      auto sum = finalize_page(pages, layout, *child, depth + 1);
      if (!sum) {
        return sum;
      }
      changed.push_back(Changed{i, *child, *sum});
    }
  }
  BranchMutator mutator(page->memory_mut());
  for (const Changed& c : changed) {
    mutator.write_child(c.index, c.child, c.checksum);
  }
  // Hashed last, since the checksum must cover the child checksums just written.
  auto sum = branch_checksum(page->memory(), number, layout.fixed_key_size);
  if (!sum) {
    return corrupted(sum.error());
  }
  return *sum;
}

// Expects the page to visit at path.back(). own_start is where the current tree begins in path: a
// sub-tree root appended to a five-page path gets own_start 5, so its depth counts from 1 again
// and the cycle search ignores the outer pages.
StoreResult<> visit_page(PageStore& pages, TreeLayout layout, std::vector<PageNumber>& path,
                         size_t own_start, const PageVisitor& visitor, bool multimap) {
  if (path.size() - own_start > kMaxWalkPages) {
    return std::unexpected(depth_exceeded());
  }
  // The visitor runs before the page is read, so it has seen the page number even when the read
  // then fails.
  if (auto visited = visitor(path); !visited) {
    return visited;
  }
  const PageNumber number = path.back();
  auto page = pages.get_page(number, ReadHint::MayBeDirty);
  if (!page) {
    return std::unexpected(page.error());
  }
  auto kind = page_kind(page->memory(), number);
  if (!kind) {
    return std::unexpected(kind.error());
  }
  if (*kind == PageKind::Leaf) {
    if (!multimap) {
      return {};
    }
    auto subtrees = multimap_subtrees(page->memory(), number, layout);
    if (!subtrees) {
      return std::unexpected(subtrees.error());
    }
    // In a sub-tree the multimap's values are the keys and nothing is stored beside them, so a
    // value width of 8 gives the layout {8, 0}.
    const TreeLayout sub_layout{layout.fixed_value_size, 0};
    for (const TreeHeader& sub : *subtrees) {
      const size_t start = path.size();
      path.push_back(sub.root);
      auto walked = visit_page(pages, sub_layout, path, start, visitor, false);
      // Restored before the result is tested, so path is the same for the caller on failure as on
      // success.
      path.resize(start);
      if (!walked) {
        return walked;
      }
    }
    return {};
  }
  auto branch = check_branch(page->memory(), number, layout.fixed_key_size);
  if (!branch) {
    return std::unexpected(branch.error());
  }
  for (size_t i = 0; i < branch->count_children(); ++i) {
    const PageNumber child = *branch->child_page(i);
    if (std::find(path.begin() + static_cast<ptrdiff_t>(own_start), path.end(), child) !=
        path.end()) {
      return corrupted("Cycle detected in Btree pages");
    }
    path.push_back(child);
    auto walked = visit_page(pages, layout, path, own_start, visitor, multimap);
    path.pop_back();
    if (!walked) {
      return walked;
    }
  }
  return {};
}

// The budget is shared by the whole walk, so pages reachable through several parents cannot make
// it read without end. On entry path holds only the ancestors, so 127 of them are accepted and 128
// are not.
StoreResult<bool> verify_page(PageStore& pages, TreeLayout layout, PageNumber number,
                              Checksum expected, std::vector<PageNumber>& path, uint64_t& budget) {
  if (path.size() >= kMaxWalkPages || std::find(path.begin(), path.end(), number) != path.end() ||
      budget == 0) {
    return false;
  }
  --budget;
  auto page = pages.get_page(number, ReadHint::MayBeDirty);
  if (!page) {
    if (page.error().kind() == StoreError::Kind::Corrupted) {
      return false;  // a page number outside the file
    }
    return std::unexpected(page.error());
  }
  const auto bytes = page->memory();
  if (bytes.size() < 4) {
    return false;
  }
  if (bytes[0] == kLeafPageType) {
    auto sum = leaf_checksum(bytes, number, layout);
    return sum && *sum == expected;
  }
  if (bytes[0] != kBranchPageType) {
    return false;
  }
  // The branch must match before its children are followed, so child numbers and checksums are
  // taken only from bytes that agree with the parent's record.
  auto sum = branch_checksum(bytes, number, layout.fixed_key_size);
  if (!sum || *sum != expected) {
    return false;
  }
  const BranchAccessor branch(bytes, number, layout.fixed_key_size);
  path.push_back(number);
  for (size_t i = 0; i < branch.count_children(); ++i) {
    const auto child = branch.child_page(i);
    const auto child_sum = branch.child_checksum(i);
    if (!child || !child_sum) {
      path.pop_back();
      return false;
    }
    auto ok = verify_page(pages, layout, *child, *child_sum, path, budget);
    if (!ok || !*ok) {
      path.pop_back();
      return ok;
    }
  }
  path.pop_back();
  return true;
}

}  // namespace

StoreResult<std::optional<TreeHeader>> finalize_tree_checksums(PageStore& pages, TreeLayout layout,
                                                               std::optional<TreeHeader> root) {
  if (!root || !pages.is_uncommitted(root->root)) {
    return root;
  }
  auto sum = finalize_page(pages, layout, root->root, 1);
  if (!sum) {
    return std::unexpected(sum.error());
  }
  root->checksum = *sum;
  return root;
}

StoreResult<> visit_tree_pages(PageStore& pages, TreeLayout layout, std::optional<TreeHeader> root,
                               const PageVisitor& visitor, bool multimap) {
  if (!root) {
    return {};
  }
  std::vector<PageNumber> path{root->root};
  return visit_page(pages, layout, path, 0, visitor, multimap);
}

StoreResult<bool> verify_tree_checksums(PageStore& pages, TreeLayout layout,
                                        std::optional<TreeHeader> root) {
  if (!root) {
    return true;
  }
  const FileLayout file = pages.layout();
  // For example, two full regions of 100 pages and a trailing region of 30 give a budget of 230
  // reads.
  uint64_t budget = uint64_t{file.full_regions} * file.full_region.num_pages +
                    (file.trailing_region ? file.trailing_region->num_pages : 0);
  std::vector<PageNumber> path;
  return verify_page(pages, layout, root->root, root->checksum, path, budget);
}

StoreResult<std::vector<TreeHeader>> multimap_subtrees(std::span<const uint8_t> bytes,
                                                       PageNumber number, TreeLayout layout) {
  auto leaf = check_leaf(bytes, number, layout, true);
  if (!leaf) {
    return std::unexpected(leaf.error());
  }
  std::vector<TreeHeader> out;
  for (size_t i = 0; i < leaf->num_pairs(); ++i) {
    const auto entry = leaf->entry(i);
    if (!entry) {
      return corrupted(
          fmt::format("Leaf page {} corrupted. Entry {} lies outside the page", number, i));
    }
    const Bytes value = entry->value;
    if (value.empty()) {
      return corrupted(fmt::format("Multimap value {} of page {} is empty", i, number));
    }
    // An inline value has no pages of its own.
    if (value[0] == 1) {
      continue;
    }
    if (value[0] != kSubtreeValueKind || value.size() < 1 + TreeHeader::kSerializedSize) {
      return corrupted(fmt::format("Multimap value {} of page {} is damaged", i, number));
    }
    out.push_back(TreeHeader::from_bytes(std::span<const uint8_t, TreeHeader::kSerializedSize>(
        value.data() + 1, TreeHeader::kSerializedSize)));
  }
  return out;
}

}  // namespace kelm
