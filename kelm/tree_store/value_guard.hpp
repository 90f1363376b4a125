// Value guards: a found, removed or replaced key or value handed out where its bytes lie, kept
// alive by the page handle the guard holds. A guard can carry a pending removal, carried out in
// its writable leaf when the guard is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kelm/tree_store/key_types.hpp"
#include "kelm/tree_store/page_store/cached_file.hpp"
#include "kelm/tree_store/page_store/page_buffer.hpp"

namespace kelm {

// The bytes of an uncommitted page freed at once, or leaf bytes a scan hands out: shared, with
// no page number.
struct SharedMemory {
  PageBuffer bytes;
};
// A copy owned by the handle (the old value of an in-place replacement).
using OwnedBytes = std::vector<uint8_t>;

// What a guard holds: a read-only page, a writable page, a copy, or shared bytes.
using PageHandle = std::variant<ReadOnlyPage, WritablePage, OwnedBytes, SharedMemory>;

// The whole byte view of a page handle.
Bytes page_handle_bytes(const PageHandle& handle) noexcept;

// An entry removal deferred until the guard over its value is released.
struct PendingRemoval {
  size_t index;
  TreeLayout layout;
};

// Shared by a tree and the guard of a removal deferred in one of its leaves: set while the guard
// still holds the entry, whose tree header already counts it removed. The tree refuses every use
// while it is set.
struct DeferredRemovalHold {
  bool held = false;
};

class ValueGuard {
 public:
  // Guards bytes [offset, offset + length) of `page`; the range must lie inside the handle's
  // bytes (the process stops otherwise).
  ValueGuard(PageHandle page, size_t offset, size_t length);
  // A guard over the value of entry `index` of the writable leaf `page` whose removal is carried
  // out when the guard is released. The leaf keeps at least two entries until then.
  static ValueGuard deferred_removal(WritablePage page, size_t offset, size_t length, size_t index,
                                     TreeLayout layout);

  ValueGuard(ValueGuard&& other) noexcept;
  ValueGuard& operator=(ValueGuard&& other) noexcept;
  ~ValueGuard();

  // Valid while the guard lives; not to be read after its release.
  Bytes bytes() const noexcept { return page_handle_bytes(page_).subspan(offset_, length_); }
  const PageHandle& page() const noexcept { return page_; }
  size_t offset() const noexcept { return offset_; }
  size_t length() const noexcept { return length_; }
  bool has_pending_removal() const noexcept { return pending_removal_.has_value(); }
  // Marks `hold` held until the pending removal has run; only for a guard with one.
  void hold_tree(std::shared_ptr<DeferredRemovalHold> hold);

 private:
  // Carries out the pending removal, if any.
  void run_pending_removal() noexcept;

  std::optional<PendingRemoval> pending_removal_;  // carried out once, on release
  std::shared_ptr<DeferredRemovalHold> hold_;      // the tree's, released with the removal
  PageHandle page_;                                // keeps the guarded bytes alive
  size_t offset_;
  size_t length_;
};

// The guard over a value an insertion has just stored: the writable page that holds it, through
// which the caller may fill the value in place. Releasing it hands the page back.
class WritableValueGuard {
 public:
  WritableValueGuard(WritablePage page, size_t offset, size_t length);

  Bytes bytes() const noexcept { return page_.memory().subspan(offset_, length_); }
  std::span<uint8_t> bytes_mut() { return page_.memory_mut().subspan(offset_, length_); }
  PageNumber page_number() const noexcept { return page_.page_number(); }
  size_t offset() const noexcept { return offset_; }
  size_t length() const noexcept { return length_; }

 private:
  WritablePage page_;  // the page's only writable handle, handed back on release
  size_t offset_;
  size_t length_;
};

}  // namespace kelm
