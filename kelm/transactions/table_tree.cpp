/*
 * Finds, creates, updates and deletes the entries of a B-tree that maps table names to encoded
 * definitions, and verifies the trees those entries point to. Roots of closed tables are first
 * staged in a map; lookups of the write transaction lay them over the stored entries, so new
 * contents show although the tree still holds the old root. The commit flushes the map, finalizes
 * the tree's own root, closes the page tracker and takes the freed list, in that order. Either
 * that or the rollback path must run before destruction, which ends the process if tracked pages
 * remain.
 */
#include "kelm/transactions/table_tree.hpp"

#include <fmt/format.h>

#include <exception>

#include "kelm/tree_store/btree_cursor_range.hpp"
#include "platform/base/error.hpp"
#include "platform/base/unicode.hpp"

namespace kelm {

namespace {

// None stays none and means a variable width. Definitions made by get_or_create take their widths
// from 32-bit declarations, so those convert back without loss.
std::optional<uint32_t> narrow(std::optional<size_t> w) {
  if (!w) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(*w);
}

std::optional<uint64_t> width_of(std::optional<size_t> w) {
  if (!w) {
    return std::nullopt;
  }
  return *w;
}

// The view borrows the bytes and is valid only while they live; list_tables copies it into a
// string before leaving the entry.
std::string_view as_text(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

// The kind is checked before the alignments, so a table of the wrong kind is reported as such even
// if an alignment is off too. The error follows the stored kind, not the requested one.
TableResult<void> check_table_definition(const TableDefinition& d, std::string_view name,
                                         TableType kind) {
  if (d.table_type != kind) {
    if (d.table_type == TableType::Multimap) {
      return std::unexpected(TableError::table_is_multimap(std::string(name)));
    }
    return std::unexpected(TableError::table_is_not_multimap(std::string(name)));
  }
  if (d.key_alignment != 1) {
    return std::unexpected(TableError::type_definition_changed(d.key_type, d.key_alignment,
                                                               width_of(d.fixed_key_size)));
  }
  if (d.value_alignment != 1) {
    return std::unexpected(TableError::type_definition_changed(d.value_type, d.value_alignment,
                                                               width_of(d.fixed_value_size)));
  }
  return {};
}

// Names are compared before widths: a different name is a type mismatch, while a matching name
// with another width means that the type's definition has changed. The width errors name the
// declared type but carry the stored alignment and width.
TableResult<void> check_table_types(const TableDefinition& d, std::string_view name,
                                    const TypeDeclaration& key, const TypeDeclaration& value) {
  if (!type_names_match(d.key_type, key.name) || !type_names_match(d.value_type, value.name)) {
    return std::unexpected(
        TableError::table_type_mismatch(std::string(name), d.key_type, d.value_type));
  }
  // Two variable widths are equal, and a variable width never equals a fixed one: stored 8 passes
  // against declared 8 and fails against 4 or none.
  const auto same = [](std::optional<size_t> stored, std::optional<uint32_t> declared) {
    return stored.has_value() == declared.has_value() && (!stored || *stored == *declared);
  };
  if (!same(d.fixed_key_size, key.width)) {
    return std::unexpected(
        TableError::type_definition_changed(key.name, d.key_alignment, width_of(d.fixed_key_size)));
  }
  if (!same(d.fixed_value_size, value.width)) {
    return std::unexpected(TableError::type_definition_changed(value.name, d.value_alignment,
                                                               width_of(d.fixed_value_size)));
  }
  return {};
}

TableResult<std::optional<TableDefinition>> table_tree_get_definition(const ReadOnlyTree& view,
                                                                      std::string_view name,
                                                                      TableType kind) {
  std::optional<TableDefinition> definition;
  {
    // The lookup result lives only in this block. The decoded definition is moved out, so the
    // result is released before the checks run.
    auto got = btree_get<TableTreeKey::Tree, TableTreeValue::Tree>(view, as_bytes(name));
    if (!got) {
      return std::unexpected(TableError(got.error()));
    }
    if (!*got) {
      return std::nullopt;
    }
    auto decoded = decode_table_definition((*got)->bytes());
    if (!decoded) {
      return std::unexpected(TableError(decoded.error()));
    }
    definition = std::move(*decoded);
  }
  if (auto checked = check_table_definition(*definition, name, kind); !checked) {
    return std::unexpected(checked.error());
  }
  return definition;
}

TableResult<std::optional<TableDefinition>> table_tree_get_typed(const ReadOnlyTree& view,
                                                                 std::string_view name,
                                                                 TableType kind,
                                                                 const TypeDeclaration& key,
                                                                 const TypeDeclaration& value) {
  auto definition = table_tree_get_definition(view, name, kind);
  // Covers a failed lookup and an absent name alike, so the type check below has a definition to
  // work on.
  if (!definition || !*definition) {
    return definition;
  }
  if (auto checked = check_table_types(**definition, name, key, value); !checked) {
    return std::unexpected(checked.error());
  }
  return definition;
}

StoreResult<std::vector<std::pair<std::string, TableDefinition>>> list_tables(
    const ReadOnlyTree& view) {
  std::vector<std::pair<std::string, TableDefinition>> out;
  auto walked = walk_entries<TableTreeKey::Tree, TableTreeValue::Tree>(
      view, [&](const CursorEntry& entry) -> StoreResult<> {
        const std::string_view name = as_text(entry.key());
        // The tree compares keys as bytes, so the encoding is checked here, before the definition
        // is decoded. An error from this visitor fails the listing as a whole; the caller gets no
        // partial list.
        if (!ombrik::unicode::is_valid_utf8(name)) {
          return corrupted("A table name is not valid UTF-8");
        }
        auto definition = decode_table_definition(entry.value());
        if (!definition) {
          return std::unexpected(definition.error());
        }
        out.emplace_back(std::string(name), std::move(*definition));
        return {};
      });
  if (!walked) {
    return std::unexpected(walked.error());
  }
  return out;
}

// Every definition is decoded before the filter applies, so a damaged entry of the other kind
// fails this call too.
StoreResult<std::vector<std::string>> list_table_names(const ReadOnlyTree& view, TableType kind) {
  auto tables = list_tables(view);
  if (!tables) {
    return std::unexpected(tables.error());
  }
  std::vector<std::string> names;
  for (auto& [name, definition] : *tables) {
    if (definition.table_type == kind) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

MaintenanceContext table_maintenance_context(const TableDefinition& definition, PageStore& pages) {
  MaintenanceContext ctx{
      .root = definition.root,
      .layout = TreeLayout{narrow(definition.fixed_key_size), narrow(definition.fixed_value_size)},
      .pages = pages};
  // In a multimap table the stored value width describes the keys of the sub-trees, not the outer
  // values. A stored width of 8 gives an outer layout with variable values and a subtree_key_width
  // of 8.
  if (definition.table_type == TableType::Multimap) {
    ctx.layout.fixed_value_size = std::nullopt;
    ctx.multimap = true;
    ctx.subtree_key_width = narrow(definition.fixed_value_size);
  }
  return ctx;
}

StoreResult<bool> verify_table_checksums(PageStore& pages, const TableDefinition& definition) {
  const MaintenanceContext ctx = table_maintenance_context(definition, pages);
  if (ctx.multimap) {
    return verify_multimap_checksums(ctx);
  }
  return verify_checksums(ctx);
}

StoreResult<bool> verify_multimap_checksums(const MaintenanceContext& ctx) {
  if (!ctx.root) {
    return true;
  }
  // The sub-tree roots are read out of the outer tree's pages, so those pages must pass before
  // their contents are followed.
  auto outer = verify_checksums(ctx);
  if (!outer || !*outer) {
    return outer;
  }
  AllPageNumbers all(ctx.root->root, ctx.pages, ctx.layout, ctx.read_hint);
  while (auto next = all.next()) {
    if (!*next) {
      return std::unexpected(next->error());
    }
    // The headers are collected first and the page is let go at the end of the block, so it is not
    // held while the sub-trees are read.
    std::vector<TreeHeader> subtrees;
    {
      auto page = ctx.pages.get_page(**next, ctx.read_hint);
      if (!page) {
        return std::unexpected(page.error());
      }
      auto listed = multimap_subtree_visit(page->memory(), **next, ctx.layout);
      if (!listed) {
        return std::unexpected(listed.error());
      }
      subtrees = std::move(*listed);
    }
    for (const TreeHeader& subtree : subtrees) {
      // A sub-tree keeps the table's values as its keys and has values of width 0, so an entry is
      // a key alone.
      const MaintenanceContext sub{.root = subtree,
                                   .layout = TreeLayout{ctx.subtree_key_width, 0},
                                   .pages = ctx.pages,
                                   .read_hint = ctx.read_hint};
      auto ok = verify_checksums(sub);
      if (!ok || !*ok) {
        return ok;
      }
    }
  }
  return true;
}

// Members are initialized in declaration order, with tree_ after the three handles. That is why
// pages_ and freed_ can copy the parameters before tree_ moves from them, and why allocated_pages_
// exists when tree_ takes it.
TableTree::TableTree(std::optional<TreeHeader> root, std::shared_ptr<PageStore> pages,
                     std::shared_ptr<TransactionGuard> guard, std::shared_ptr<FreedPages> freed,
                     bool track_allocations)
    : pages_(pages),
      freed_(freed),
      allocated_pages_(std::make_shared<PageTracker>(track_allocations)),
      tree_(root, std::move(pages), ReadHint::MayBeDirty, std::move(guard), std::move(freed),
            allocated_pages_) {}

TableTree::~TableTree() {
  // While an exception unwinds, neither finish() nor the rollback may have run, and ending the
  // process here would hide the exception.
  if (std::uncaught_exceptions() == 0 && !allocated_pages_->is_empty()) {
    ombrik::fatal("assertion failed: self.allocated_pages.is_empty()");
  }
}

TableResult<std::optional<TableDefinition>> TableTree::get_current(
    std::string_view name, TableType kind,
    std::optional<std::pair<TypeDeclaration, TypeDeclaration>> types) {
  auto tree = view();
  if (!tree) {
    return std::unexpected(TableError(tree.error()));
  }
  auto definition = types ? table_tree_get_typed(*tree, name, kind, types->first, types->second)
                          : table_tree_get_definition(*tree, name, kind);
  if (definition && *definition) {
    // Only the root and the length can differ from the stored entry; kind, types and widths stay
    // as stored. With a stored length of 3 and a staged one of 5, the caller sees 5 before the
    // flush has written it.
    if (auto pending = pending_.find(name); pending != pending_.end()) {
      (*definition)->root = pending->second.root;
      (*definition)->table_length = pending->second.length;
    }
  }
  return definition;
}

StoreResult<std::optional<std::vector<uint8_t>>> TableTree::insert_definition(
    std::string_view name, const TableDefinition& definition) {
  auto replaced = table_tree_insert(tree_, name, definition);
  if (!replaced) {
    return std::unexpected(replaced.error());
  }
  if (!*replaced) {
    return std::nullopt;
  }
  // The old encoding is copied because bytes() only views what `replaced` holds, and that ends
  // with this call.
  const Bytes old = (*replaced)->bytes();
  return std::vector<uint8_t>(old.begin(), old.end());
}

StoreResult<> TableTree::insert_definition_freeing_nothing(std::string_view name,
                                                           const TableDefinition& definition) {
  return table_tree_insert_entry(tree_, name, definition);
}

TableResult<TableDefinition> TableTree::get_or_create(std::string_view name, TableType kind,
                                                      const TypeDeclaration& key,
                                                      const TypeDeclaration& value) {
  auto current = get_current(name, kind, std::pair{key, value});
  if (!current) {
    return std::unexpected(current.error());
  }
  if (*current) {
    return std::move(**current);
  }
  // The entry goes into the tree at once, even if the table stays empty. The flush depends on it,
  // as a staged name without an entry ends the process.
  TableDefinition definition;
  definition.table_type = kind;
  definition.fixed_key_size = key.width;
  definition.fixed_value_size = value.width;
  definition.key_alignment = key.alignment;
  definition.value_alignment = value.alignment;
  definition.key_type = key.name;
  definition.value_type = value.name;
  if (auto inserted = insert_definition(name, definition); !inserted) {
    return std::unexpected(TableError(inserted.error()));
  }
  return definition;
}

void TableTree::stage_table_root(std::string_view name, std::optional<TreeHeader> root,
                                 uint64_t length) {
  // The flush finalizes checksums only for a root marked here, and a table without a root has none
  // to finalize. Staging the same name again replaces the earlier record, so the last close wins.
  const bool uncommitted = root && pages_->is_uncommitted(root->root);
  pending_.insert_or_assign(std::string(name), PendingTableUpdate{root, length, uncommitted});
}

void TableTree::discard_pending_table_update(std::string_view name) {
  if (auto it = pending_.find(name); it != pending_.end()) {
    pending_.erase(it);
  }
}

StoreResult<> TableTree::flush_pending_table_updates() {
  // The map is emptied up front. If a step below fails, the updates not yet written are gone, and
  // a second call would not write them.
  auto pending = std::exchange(pending_, {});
  for (auto& [name, update] : pending) {
    std::optional<TableDefinition> stored;
    {
      // Reads the tree directly, not through get_current, because the comparison below needs the
      // root as stored. The result is dropped at the end of the block, before the insert changes
      // the tree.
      auto got = tree_.snapshot_get(as_bytes(name));
      if (!got) {
        return std::unexpected(got.error());
      }
      if (!*got) {
        ombrik::fatal("a staged table is missing from its table tree");
      }
      auto decoded = decode_table_definition((*got)->bytes());
      if (!decoded) {
        return std::unexpected(decoded.error());
      }
      stored = std::move(*decoded);
    }
    // A table closed without a change stages the root it already had, and its entry need not be
    // rewritten; two absent roots compare equal and are skipped as well. An uncommitted root is
    // never skipped, since its checksum is not final.
    if (!update.root_uncommitted && update.root == stored->root) {
      continue;
    }
    std::optional<TreeHeader> root = update.root;
    if (update.root_uncommitted) {
      MaintenanceContext ctx = table_maintenance_context(*stored, *pages_);
      // The context was built with the stored root, so the staged one has to replace it or the old
      // tree would be finalized.
      ctx.root = root;
      if (ctx.multimap) {
        // Sub-trees come first because their headers, checksums included, lie in the outer leaves.
        // Finalizing the outer tree earlier would compute its checksums over bytes that still
        // change.
        if (auto subtrees = finalize_subtree_checksums(ctx); !subtrees) {
          return subtrees;
        }
      }
      auto finalized = finalize_root_checksums(ctx);
      if (!finalized) {
        return std::unexpected(finalized.error());
      }
      // Finalizing yields a new header with the final checksum, and that one must be stored
      // instead of the staged one.
      root = *finalized;
    }
    stored->root = root;
    stored->table_length = update.length;
    if (auto inserted = insert_definition(name, *stored); !inserted) {
      return std::unexpected(inserted.error());
    }
  }
  return {};
}

StoreResult<std::optional<TreeHeader>> TableTree::finalize_root() {
  return tree_finalize_checksums(tree_);
}

StoreResult<FinishedTableTree> TableTree::finish() {
  auto flushed = flush_pending_table_updates();
  std::optional<StoreResult<std::optional<TreeHeader>>> root;
  // The root is finalized only after the flush, whose inserts change this tree and thus its root.
  if (flushed) {
    root = finalize_root();
  }
  // Closed even when a step above failed, so that an error return does not make the destructor end
  // the process. The errors are then reported in the order of the steps.
  auto allocated = allocated_pages_->close();
  if (!flushed) {
    return std::unexpected(flushed.error());
  }
  // `root` is empty only after a failed flush, which has already returned.
  if (!*root) {
    return std::unexpected(root->error());
  }
  if (!allocated) {
    return std::unexpected(allocated.error());
  }
  std::vector<PageNumber> freed;
  {
    // The list is shared with other holders, hence the lock. It is taken last because the flush's
    // inserts can still append to it; on an error return it keeps its pages.
    std::lock_guard lock(freed_->mutex);
    freed = std::exchange(freed_->pages, {});
  }
  return FinishedTableTree{**root, std::move(*allocated), std::move(freed)};
}

// Nothing staged reaches the tree, and the set that closing the tracker returns is thrown away.
// The freed list is left untouched.
void TableTree::clear_pending_table_updates() {
  pending_.clear();
  allocated_pages_->reset();
  (void)allocated_pages_->close();
}

TableResult<bool> TableTree::delete_table(std::string_view name, TableType kind) {
  auto definition = get_current(name, kind);
  if (!definition) {
    return std::unexpected(definition.error());
  }
  if (!*definition) {
    return false;
  }
  // The pages are collected before the entry is removed and freed only afterwards, so a failed
  // walk leaves the table as it was. The definition carries a staged root if there is one, so the
  // walk covers the table's current pages.
  std::vector<PageNumber> pages;
  if (auto collected = visit_tree_pages(table_maintenance_context(**definition, *pages_),
                                        collect_visitor(pages));
      !collected) {
    return std::unexpected(TableError(collected.error()));
  }
  bool found = false;
  {
    auto removed = tree_.remove(as_bytes(name));
    if (!removed) {
      return std::unexpected(TableError(removed.error()));
    }
    found = removed->has_value();
  }
  // A record left behind would make the next flush look for an entry that no longer exists and end
  // the process.
  discard_pending_table_update(name);
  for (PageNumber page : pages) {
    pages_->free_if_uncommitted(page, *allocated_pages_, *freed_);
  }
  return found;
}

}  // namespace kelm
