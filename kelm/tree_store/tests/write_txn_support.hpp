// Test support for the mutable tree handles: a stand-in write transaction over an in-memory page
// store (poisoned flag, staged roots, the shared freed-page list), commits that finalise every
// tree's checksums and free the listed pages, and a check that every allocated page belongs to
// exactly one tree or to the freed-page list.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelm/transactions/write_transaction_services.hpp"
#include "kelm/tree_store/memory_page_store.hpp"
#include "kelm/tree_store/mutable_tree.hpp"
#include "kelm/tree_store/tests/tree_test_support.hpp"
#include "kelm/tree_store/tree_maintenance.hpp"

namespace kelm::testing {

// What a write transaction lends its tables, recorded for the tests.
class FakeTransaction final : public WriteTransactionServices {
 public:
  explicit FakeTransaction(std::shared_ptr<MemoryPageStore> store) : store_(std::move(store)) {}

  void poison() override { poisoned = true; }
  bool is_poisoned() const override { return poisoned; }
  void close_table_name(std::string_view name) override { closed.emplace_back(name); }
  void stage_table_root(std::string_view name, std::optional<TreeHeader> root,
                        uint64_t length) override {
    staged[std::string(name)] = {root, length};
  }
  FreedPages& freed_pages() override { return freed; }
  PageTracker& page_tracker() override { return tracker; }
  PageStore& pages() override { return *store_; }

  bool poisoned = false;
  std::vector<std::string> closed;
  std::map<std::string, std::pair<std::optional<TreeHeader>, uint64_t>> staged;
  FreedPages freed;
  PageTracker tracker;

 private:
  std::shared_ptr<MemoryPageStore> store_;
};

// One in-memory store and one write transaction over it.
class TxnFixture {
 public:
  explicit TxnFixture(uint32_t page_size = 512)
      : store(std::make_shared<MemoryPageStore>(
            MemoryPageStore::Options{.page_size = page_size, .fresh_fill = 0xA5})),
        txn(std::make_shared<FakeTransaction>(store)) {}

  template <class K, class V>
  MutableTree<K, V> tree(std::optional<TreeHeader> root = std::nullopt) {
    return MutableTree<K, V>::for_transaction(txn, nullptr, root);
  }

  // Finalises the checksums of the trees (every one must be usable), commits the store and frees
  // the pages the transaction listed.
  template <class... Trees>
  void commit(Trees&... trees) {
    (finalize(trees), ...);
    ASSERT_TRUE(store->commit());
    for (PageNumber p : txn->freed.pages)
      store->free(p, txn->tracker);
    txn->freed.pages.clear();
  }

  // Problems of each tree (the checker's), plus every allocated page that is neither reachable
  // from exactly one tree nor listed as freed.
  template <class... Trees>
  std::vector<std::string> check(CheckOptions options, Trees&... trees) {
    std::vector<std::string> problems;
    std::set<uint64_t> accounted;
    auto one = [&](auto& tree) {
      using T = std::remove_cvref_t<decltype(tree)>;
      auto own = relaxed.find(&tree);
      TreeChecker<typename T::Key, typename T::Value> checker(
          *store, own == relaxed.end() ? options : own->second);
      auto found = checker.check(tree.root());
      problems.insert(problems.end(), found.begin(), found.end());
      for (uint64_t p : checker.reachable()) {
        if (!accounted.insert(p).second)
          problems.push_back(fmt::format("page {} belongs to two trees", p));
      }
    };
    (one(trees), ...);
    for (PageNumber p : txn->freed.pages) {
      if (!accounted.insert(p.to_u64()).second)
        problems.push_back(fmt::format("page {} is listed as freed but still in use", p));
    }
    for (PageNumber p : store->allocated_pages()) {
      if (!accounted.contains(p.to_u64()))
        problems.push_back(fmt::format("page {} is allocated but unreachable", p));
    }
    if (accounted.size() != store->allocated_count())
      problems.push_back("a reachable or listed page is not allocated");
    return problems;
  }

  std::shared_ptr<MemoryPageStore> store;
  std::shared_ptr<FakeTransaction> txn;
  // Trees checked with options of their own.
  std::map<const void*, CheckOptions> relaxed;

 private:
  template <class K, class V>
  void finalize(MutableTree<K, V>& tree) {
    auto root = tree_finalize_checksums(tree);
    ASSERT_TRUE(root.has_value()) << root.error().text();
    auto verified = verify_checksums(maintenance_context(tree));
    ASSERT_TRUE(verified.has_value()) << verified.error().text();
    ASSERT_TRUE(*verified);
  }
};

}  // namespace kelm::testing
