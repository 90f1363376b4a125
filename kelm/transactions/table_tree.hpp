// A table tree: the B-tree that maps table names ("&str" keys) to stored table definitions
// (the table's kind, entry count, root and type declarations). The database keeps two, one for
// the user's tables and one for its own system tables. A write transaction owns the writable
// form; read transactions, repair and verification read committed roots through a tree view.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/transactions/errors.hpp"
#include "kelm/transactions/table_types.hpp"
#include "kelm/tree_store/btree.hpp"
#include "kelm/tree_store/mutable_tree.hpp"
#include "kelm/tree_store/page_store/page_store.hpp"
#include "kelm/tree_store/page_store/page_tracker.hpp"
#include "kelm/tree_store/page_store/table_definition.hpp"
#include "kelm/tree_store/tree_maintenance.hpp"

namespace kelm {

template <class T>
using TableResult = std::expected<T, TableError>;

// A closed table's root as the commit will write it into the table tree.
struct PendingTableUpdate {
  std::optional<TreeHeader> root;
  uint64_t length = 0;
  // The root page was allocated by the running transaction: its checksum is not final.
  bool root_uncommitted = false;
};

// The table tree's key and value types.
using TableTreeKey = StrType;
using TableTreeValue = BytesType;
inline constexpr TreeLayout kTableTreeLayout = table_layout<TableTreeKey, TableTreeValue>;
using TableTreeHandle = MutableTree<TextKey, VariableValue>;

// What table_tree_finish hands the commit.
struct FinishedTableTree {
  std::optional<TreeHeader> root;
  PageSet allocated;
  std::vector<PageNumber> freed;
};

// ---- Reading a committed or snapshot view.

// The stored definition of `name`, checked for `kind` and the alignments; none when absent.
TableResult<std::optional<TableDefinition>> table_tree_get_definition(const ReadOnlyTree& view,
                                                                      std::string_view name,
                                                                      TableType kind);
// The kind, alignment and width checks of a typed lookup, in their order.
TableResult<void> check_table_definition(const TableDefinition& definition, std::string_view name,
                                         TableType kind);
TableResult<void> check_table_types(const TableDefinition& definition, std::string_view name,
                                    const TypeDeclaration& key, const TypeDeclaration& value);
// table_tree_get_definition followed by check_table_types.
TableResult<std::optional<TableDefinition>> table_tree_get_typed(const ReadOnlyTree& view,
                                                                 std::string_view name,
                                                                 TableType kind,
                                                                 const TypeDeclaration& key,
                                                                 const TypeDeclaration& value);
// The names of the tables of `kind`, in name order.
StoreResult<std::vector<std::string>> list_table_names(const ReadOnlyTree& view, TableType kind);
// Every (name, definition) of the view in name order; damaged definitions are Corrupted.
StoreResult<std::vector<std::pair<std::string, TableDefinition>>> list_tables(
    const ReadOnlyTree& view);

// ---- Whole-table walks.

// The maintenance context of a stored table: its root and widths; for a multimap table the outer
// tree's values are of variable width and its value sub-trees are keyed by the table's values.
// `pages` outlives the context.
MaintenanceContext table_maintenance_context(const TableDefinition& definition, PageStore& pages);
// verify_checksums of the table's tree; for a multimap table also of every value sub-tree.
StoreResult<bool> verify_table_checksums(PageStore& pages, const TableDefinition& definition);
// verify_multimap_checksums: true for a multimap table without root; else the outer tree is
// verified, then every sub-tree its leaves reference; the first false or error is the answer.
StoreResult<bool> verify_multimap_checksums(const MaintenanceContext& ctx);

// ---- The writable table tree of one write transaction.

class TableTree {
 public:
  // Over the committed root `root`; pages and guard are the transaction's, `freed` the shared
  // freed-page list its B-tree operations append to.
  TableTree(std::optional<TreeHeader> root, std::shared_ptr<PageStore> pages,
            std::shared_ptr<TransactionGuard> guard, std::shared_ptr<FreedPages> freed,
            bool track_allocations);
  // The tracker must have been closed (the process ends otherwise) unless a failure unwinds.
  ~TableTree();

  TableTree(const TableTree&) = delete;
  TableTree& operator=(const TableTree&) = delete;

  // The definition under `name` with a root staged for it laid over, typed when `types` are
  // given; none when absent.
  TableResult<std::optional<TableDefinition>> get_current(
      std::string_view name, TableType kind,
      std::optional<std::pair<TypeDeclaration, TypeDeclaration>> types = std::nullopt);
  // The current definition, or a new empty one inserted for `name`.
  TableResult<TableDefinition> get_or_create(std::string_view name, TableType kind,
                                             const TypeDeclaration& key,
                                             const TypeDeclaration& value);
  // Records a closed table's root and entry count for the commit.
  void stage_table_root(std::string_view name, std::optional<TreeHeader> root, uint64_t length);
  void discard_pending_table_update(std::string_view name);
  // Writes every staged root into the tree (finalizing their checksums); the map ends empty.
  StoreResult<> flush_pending_table_updates();
  // The tree's own root with final checksums.
  StoreResult<std::optional<TreeHeader>> finalize_root();
  // For the commit: flush, final root, the allocated-page set (the tracker closes) and the
  // freed list (taken).
  StoreResult<FinishedTableTree> finish();
  // For rollback: drops the staged roots and closes the tracker.
  void clear_pending_table_updates();
  // Removes `name` and gives its pages back (at once when the transaction allocated them, else
  // through the freed list). False when there was no such table.
  TableResult<bool> delete_table(std::string_view name, TableType kind);
  // Inserts or replaces `name` -> the encoded definition; returns the replaced encoding.
  StoreResult<std::optional<std::vector<uint8_t>>> insert_definition(
      std::string_view name, const TableDefinition& definition);

  // The same for an insert that cannot free a page (the path was copied before): a freed page
  // ends the process.
  StoreResult<> insert_definition_freeing_nothing(std::string_view name,
                                                  const TableDefinition& definition);

  // A view of the tree at its current root (pages possibly in the write buffer).
  StoreResult<ReadOnlyTree> view() const { return tree_.snapshot(); }
  bool has_pending_updates() const { return !pending_.empty(); }
  const std::optional<TreeHeader>& root() const { return tree_.root(); }
  PageTracker& allocated_pages() { return *allocated_pages_; }
  const std::shared_ptr<PageTracker>& allocated_pages_handle() const { return allocated_pages_; }
  FreedPages& freed() { return *freed_; }
  const std::shared_ptr<FreedPages>& freed_handle() const { return freed_; }
  PageStore& pages() { return *pages_; }
  const std::shared_ptr<PageStore>& pages_handle() const { return pages_; }
  const std::shared_ptr<TransactionGuard>& guard() const { return tree_.transaction_guard(); }

 private:
  std::shared_ptr<PageStore> pages_;
  // Shared with the transaction: the commit persists it.
  std::shared_ptr<FreedPages> freed_;
  // Shared with the tables opened through this tree.
  std::shared_ptr<PageTracker> allocated_pages_;
  TableTreeHandle tree_;
  std::map<std::string, PendingTableUpdate, std::less<>> pending_;
};

}  // namespace kelm
