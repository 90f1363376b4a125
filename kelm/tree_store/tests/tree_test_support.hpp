// Test support: a tree over an in-memory page store with a write transaction's bookkeeping
// (freed-page lists, commits that settle checksums), and a checker of the whole tree.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelm/tree_store/btree.hpp"
#include "kelm/tree_store/btree_builder.hpp"
#include "kelm/tree_store/btree_mutator.hpp"
#include "kelm/tree_store/btree_page.hpp"
#include "kelm/tree_store/memory_page_store.hpp"

namespace kelm::testing {

using ByteVec = std::vector<uint8_t>;

inline ByteVec bytes_of(std::string_view text) {
  const Bytes b = as_bytes(text);
  return ByteVec(b.begin(), b.end());
}
inline ByteVec copy_of(Bytes b) {
  return ByteVec(b.begin(), b.end());
}
inline std::string text_of(Bytes b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Orders byte vectors as the key type K does, for the model std::map.
template <class K>
struct KeyLess {
  bool operator()(const ByteVec& a, const ByteVec& b) const {
    bool damaged = false;
    return K::compare(a, b, damaged) < 0;
  }
};

// What the checker enforces beyond the layout and the order.
struct CheckOptions {
  // Every page but the root and the rightmost leaf needs at least a third of a page. Off for
  // leaves in trees with entries of a page or more, whose splits and lone-entry pages leave
  // small leaves beside them.
  bool leaf_fill = true;
  bool branch_fill = true;
};

// Walks a whole tree and lists every breach of its invariants: page layout, key order inside
// pages and against the separators, one leaf depth, the fill rule, the header's count, every
// page reachable once, and committed pages still matching their recorded checksums.
template <class K, class V>
class TreeChecker {
 public:
  TreeChecker(PageStore& pages, CheckOptions options) : pages_(pages), options_(options) {}

  std::vector<std::string> check(const std::optional<TreeHeader>& header) {
    problems_.clear();
    reachable_.clear();
    leaf_depth_.reset();
    entries_ = 0;
    damaged_ = false;
    if (!header)
      return problems_;
    walk(header->root, header->checksum, 0, std::nullopt, std::nullopt, true, true);
    if (damaged_)
      problem("a key of the wrong form");
    if (entries_ != header->length) {
      problem(
          fmt::format("header counts {} entries, the leaves hold {}", header->length, entries_));
    }
    return problems_;
  }

  const std::set<uint64_t>& reachable() const { return reachable_; }
  uint64_t entries() const { return entries_; }

 private:
  static constexpr TreeLayout kLayout = tree_layout_of<K, V>;

  void problem(std::string text) { problems_.push_back(std::move(text)); }

  void check_recorded_checksum(PageNumber number, Bytes bytes, Checksum recorded, bool leaf) {
    if (recorded == CHECKSUM_PENDING)
      return;
    const auto actual = leaf ? leaf_checksum(bytes, number, kLayout)
                             : branch_checksum(bytes, number, kLayout.fixed_key_size);
    if (!actual || *actual != recorded) {
      problem(fmt::format("page {} does not match the checksum its parent recorded", number));
    }
  }

  void check_bounds(PageNumber number, Bytes key, const std::optional<ByteVec>& low,
                    const std::optional<ByteVec>& high) {
    if (low && K::compare(key, *low, damaged_) <= 0) {
      problem(fmt::format("page {}: a key is not above the separator on its left", number));
    }
    if (high && K::compare(key, *high, damaged_) > 0) {
      problem(fmt::format("page {}: a key is above the separator on its right", number));
    }
  }

  void walk(PageNumber number, Checksum recorded, size_t depth, std::optional<ByteVec> low,
            std::optional<ByteVec> high, bool is_root, bool rightmost) {
    if (depth > 64)
      return problem("tree deeper than 64 levels");
    if (!reachable_.insert(number.to_u64()).second) {
      return problem(fmt::format("page {} is reachable twice", number));
    }
    auto page = pages_.get_page(number, ReadHint::MayBeDirty);
    if (!page)
      return problem(fmt::format("page {}: {}", number, page.error().text()));
    const Bytes bytes = page->memory();
    const uint32_t third = pages_.page_size() / 3;
    auto kind = page_kind(bytes, number);
    if (!kind)
      return problem(kind.error().text());
    if (*kind == PageKind::Leaf) {
      auto leaf = check_leaf(bytes, number, kLayout);
      if (!leaf)
        return problem(leaf.error().text());
      check_recorded_checksum(number, bytes, recorded, true);
      if (leaf_depth_ && *leaf_depth_ != depth) {
        problem(fmt::format("leaf {} at depth {}, another leaf at depth {}", number, depth,
                            *leaf_depth_));
      }
      leaf_depth_ = depth;
      const size_t n = leaf->num_pairs();
      for (size_t i = 0; i < n; ++i) {
        const Bytes key = *leaf->key(i);
        check_bounds(number, key, low, high);
        if (i > 0 && K::compare(*leaf->key(i - 1), key, damaged_) >= 0) {
          problem(fmt::format("leaf {}: keys {} and {} are out of order", number, i - 1, i));
        }
      }
      entries_ += n;
      const size_t used = *leaf->total_length();
      if (options_.leaf_fill && !is_root && !rightmost && used < third) {
        problem(fmt::format("leaf {} uses {} bytes, less than a third of a page", number, used));
      }
      return;
    }
    auto branch = check_branch(bytes, number, kLayout.fixed_key_size);
    if (!branch)
      return problem(branch.error().text());
    check_recorded_checksum(number, bytes, recorded, false);
    const size_t n = branch->num_keys();
    for (size_t i = 0; i < n; ++i) {
      const Bytes key = *branch->key(i);
      check_bounds(number, key, low, high);
      if (i > 0 && K::compare(*branch->key(i - 1), key, damaged_) >= 0) {
        problem(fmt::format("branch {}: separators {} and {} are out of order", number, i - 1, i));
      }
    }
    const Bytes last = *branch->key(n - 1);
    const size_t used = static_cast<size_t>(last.data() + last.size() - bytes.data());
    if (options_.branch_fill && !is_root && used < third) {
      problem(fmt::format("branch {} uses {} bytes, less than a third of a page", number, used));
    }
    for (size_t i = 0; i <= n; ++i) {
      std::optional<ByteVec> child_low = i == 0 ? low : std::optional(copy_of(*branch->key(i - 1)));
      std::optional<ByteVec> child_high = i == n ? high : std::optional(copy_of(*branch->key(i)));
      walk(*branch->child_page(i), *branch->child_checksum(i), depth + 1, std::move(child_low),
           std::move(child_high), false, rightmost && i == n);
    }
  }

  PageStore& pages_;
  CheckOptions options_;
  std::vector<std::string> problems_;
  std::set<uint64_t> reachable_;
  std::optional<size_t> leaf_depth_;
  uint64_t entries_ = 0;
  bool damaged_ = false;  // a key the key order refuses
};

// One tree in a write transaction over an in-memory store: operations release their guards at
// once and move the freed pages to the transaction's list; a commit settles the checksums of the
// new pages, commits them and frees the listed pages.
template <class K, class V>
class TestTree {
 public:
  explicit TestTree(uint32_t page_size = 512)
      : store_(std::make_shared<MemoryPageStore>(
            MemoryPageStore::Options{.page_size = page_size, .fresh_fill = 0xA5})) {}

  MemoryPageStore& store() { return *store_; }
  const std::shared_ptr<MemoryPageStore>& store_handle() { return store_; }
  TreeSlot& slot() { return slot_; }
  MutationContext context() { return MutationContext{slot_, *store_, local_freed_, tracker_}; }
  const std::vector<PageNumber>& pending_free() const { return pending_free_; }
  PageTracker& tracker() { return tracker_; }

  // The replaced value, if any.
  StoreResult<std::optional<ByteVec>> insert(Bytes key, Bytes value) {
    auto ctx = context();
    auto result = btree_insert_top<K, V>(ctx, key, value);
    flush();
    if (!result)
      return store_fail(result.error());
    if (!result->replaced_value)
      return std::optional<ByteVec>();
    return std::optional(copy_of(result->replaced_value->bytes()));
  }

  // The removed value, if any.
  StoreResult<std::optional<ByteVec>> remove(Bytes key, bool in_place_allowed = true) {
    auto ctx = context();
    auto result = btree_delete_top<K, V>(ctx, key, in_place_allowed);
    flush();
    if (!result)
      return store_fail(result.error());
    if (!*result)
      return std::optional<ByteVec>();
    return std::optional(copy_of((*result)->bytes()));
  }

  StoreResult<std::optional<ByteVec>> get(Bytes key) {
    auto tree = tree_slot_snapshot(slot_, nullptr, store_);
    if (!tree)
      return store_fail(tree.error());
    auto found = btree_get<K, V>(*tree, key);
    if (!found)
      return store_fail(found.error());
    if (!*found)
      return std::optional<ByteVec>();
    return std::optional(copy_of((*found)->bytes()));
  }

  StoreResult<ReadOnlyTree> snapshot() { return tree_slot_snapshot(slot_, nullptr, store_); }

  // Settles checksums, commits, frees the pages the transaction listed.
  void commit() {
    if (slot_.header)
      slot_.header->checksum = settle(slot_.header->root, slot_.header->checksum);
    ASSERT_TRUE(store_->commit());
    for (PageNumber p : pending_free_)
      store_->free(p, tracker_);
    pending_free_.clear();
  }

  // Every invariant of the tree, and every allocated page either reachable once or listed.
  std::vector<std::string> check(CheckOptions options = {}) {
    TreeChecker<K, V> checker(*store_, options);
    auto problems = checker.check(slot_.header);
    std::set<uint64_t> accounted = checker.reachable();
    for (PageNumber p : pending_free_) {
      if (!accounted.insert(p.to_u64()).second) {
        problems.push_back(fmt::format("page {} is listed as freed but still in use", p));
      }
    }
    for (PageNumber p : store_->allocated_pages()) {
      if (!accounted.contains(p.to_u64())) {
        problems.push_back(fmt::format("page {} is allocated but unreachable", p));
      }
    }
    if (accounted.size() != store_->allocated_count()) {
      problems.push_back("a reachable or listed page is not allocated");
    }
    return problems;
  }

  // Moves the pages the last operation listed to the transaction's list.
  void flush() {
    pending_free_.insert(pending_free_.end(), local_freed_.pages.begin(), local_freed_.pages.end());
    local_freed_.pages.clear();
  }

 private:
  // The real checksum of `number`, computing those of its uncommitted pages from the leaves up.
  Checksum settle(PageNumber number, Checksum recorded) {
    if (!store_->is_uncommitted(number))
      return recorded;
    constexpr TreeLayout layout = tree_layout_of<K, V>;
    std::vector<BranchChild> children;
    bool branch = false;
    {
      auto page = store_->get_page(number, ReadHint::MayBeDirty);
      EXPECT_TRUE(page.has_value());
      if (!page)
        return recorded;
      branch = page->memory()[0] == kBranchPageType;
      if (branch) {
        const BranchAccessor accessor(page->memory(), number, layout.fixed_key_size);
        for (size_t i = 0; i < accessor.count_children(); ++i) {
          children.push_back({*accessor.child_page(i), *accessor.child_checksum(i)});
        }
      }
    }
    for (BranchChild& child : children)
      child.checksum = settle(child.page, child.checksum);
    auto page = store_->get_page_mut(number);
    EXPECT_TRUE(page.has_value());
    if (!page)
      return recorded;
    if (branch) {
      BranchMutator mutator(page->memory_mut());
      for (size_t i = 0; i < children.size(); ++i) {
        mutator.write_child(i, children[i].page, children[i].checksum);
      }
    }
    auto sum = branch ? branch_checksum(page->memory(), number, layout.fixed_key_size)
                      : leaf_checksum(page->memory(), number, layout);
    EXPECT_TRUE(sum.has_value());
    return sum ? *sum : recorded;
  }

  std::shared_ptr<MemoryPageStore> store_;
  TreeSlot slot_;
  FreedPages local_freed_;
  std::vector<PageNumber> pending_free_;
  PageTracker tracker_;
};

}  // namespace kelm::testing
