// What a write transaction lends the tables it opens for writing: its poisoned flag, the staging
// of a closed table's root for commit, the freed-page list shared by its trees, the page tracker
// and its page-allocator handle. A table handle keeps the transaction's services alive; every
// call may come from the transaction's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kelm/tree_store/page_store/page_store.hpp"
#include "kelm/tree_store/page_store/page_tracker.hpp"
#include "kelm/tree_store/page_store/tree_header.hpp"

namespace kelm {

class WriteTransactionServices {
 public:
  virtual ~WriteTransactionServices() = default;

  // A failed operation, or one stopped half-way, makes the transaction refuse to commit
  // ("Transaction was poisoned by a panic, a failed operation, or a leaked table"); the flag never
  // clears.
  virtual void poison() = 0;
  virtual bool is_poisoned() const = 0;

  // close_table_name: the table leaves the open-table set without staging a root (for a
  // poisoned transaction). A name that is not open ends the process.
  virtual void close_table_name(std::string_view name) = 0;
  // stage_table_root: the table leaves the open-table set and its root (none for an empty
  // tree) and entry count become the table's pending root, written at commit. A name that is not
  // open ends the process.
  virtual void stage_table_root(std::string_view name, std::optional<TreeHeader> root,
                                uint64_t length) = 0;

  // The user trees' freed-page list: committed pages the trees replaced, freed after a later
  // commit. The tree layer only appends to it.
  virtual FreedPages& freed_pages() = 0;
  // Records the pages the user trees allocate while savepoints exist.
  virtual PageTracker& page_tracker() = 0;
  // Reads, writable pages, allocation and freeing for the transaction.
  virtual PageStore& pages() = 0;
};

}  // namespace kelm
