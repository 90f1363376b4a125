/*
 * Gives access to a value's bytes inside a page that the guard itself owns. A ValueGuard can also
 * carry a pending removal, which deletes the entry from its leaf when the guard is destroyed or
 * assigned over, so the value stays readable until then. An attached hold keeps its flag set until
 * that removal has run.
 */
#include "kelm/tree_store/value_guard.hpp"

#include "kelm/tree_store/btree_page_mutator.hpp"
#include "platform/base/error.hpp"

namespace kelm {

Bytes page_handle_bytes(const PageHandle& handle) noexcept {
  struct Visitor {
    Bytes operator()(const ReadOnlyPage& p) const noexcept { return p.memory(); }
    Bytes operator()(const WritablePage& p) const noexcept { return p.memory(); }
    Bytes operator()(const OwnedBytes& b) const noexcept { return Bytes(b); }
    Bytes operator()(const SharedMemory& m) const noexcept { return m.bytes.bytes(); }
  };
  return std::visit(Visitor{}, handle);
}

ValueGuard::ValueGuard(PageHandle page, size_t offset, size_t length)
    : page_(std::move(page)), offset_(offset), length_(length) {
  const size_t size = page_handle_bytes(page_).size();
  // Testing offset first keeps the subtraction from wrapping: in 512 bytes, offset 500 with length
  // 12 passes and length 13 stops the process.
  if (offset > size || length > size - offset) {
    ombrik::fatal(
        "index out of range: a value guard over bytes outside its page (tree_store/btree_base)");
  }
}

ValueGuard ValueGuard::deferred_removal(WritablePage page, size_t offset, size_t length,
                                        size_t index, TreeLayout layout) {
  ValueGuard guard(PageHandle(std::move(page)), offset, length);
  guard.pending_removal_ = PendingRemoval{index, layout};
  return guard;
}

// The exchange clears the source's pending removal; a plain move would leave it set, and the
// source's destructor would try to remove the entry again.
ValueGuard::ValueGuard(ValueGuard&& other) noexcept
    : pending_removal_(std::exchange(other.pending_removal_, std::nullopt)),
      hold_(std::move(other.hold_)),
      page_(std::move(other.page_)),
      offset_(other.offset_),
      length_(other.length_) {}

ValueGuard& ValueGuard::operator=(ValueGuard&& other) noexcept {
  if (this != &other) {
    // Must come before page_ is replaced, because the removal edits that page.
    run_pending_removal();
    pending_removal_ = std::exchange(other.pending_removal_, std::nullopt);
    hold_ = std::move(other.hold_);
    page_ = std::move(other.page_);
    offset_ = other.offset_;
    length_ = other.length_;
  }
  return *this;
}

ValueGuard::~ValueGuard() {
  run_pending_removal();
}

void ValueGuard::run_pending_removal() noexcept {
  if (!pending_removal_)
    return;
  const PendingRemoval removal = *pending_removal_;
  pending_removal_.reset();
  auto* page = std::get_if<WritablePage>(&page_);
  if (page == nullptr)
    ombrik::fatal("internal error: entered unreachable code");
  // The entry is removed before the flag is cleared, so the tree is not released while the entry
  // is still there.
  LeafMutator(page->memory_mut(), removal.layout).remove(removal.index);
  if (hold_) {
    hold_->held = false;
    hold_.reset();
  }
}

void ValueGuard::hold_tree(std::shared_ptr<DeferredRemovalHold> hold) {
  // Without a pending removal, run_pending_removal returns early and would never clear `held`.
  if (!pending_removal_)
    ombrik::fatal("only a guard with a pending removal holds its tree");
  hold->held = true;
  hold_ = std::move(hold);
}

WritableValueGuard::WritableValueGuard(WritablePage page, size_t offset, size_t length)
    : page_(std::move(page)), offset_(offset), length_(length) {
  const size_t size = page_.memory().size();
  if (offset > size || length > size - offset) {
    ombrik::fatal(
        "index out of range: a value guard over bytes outside its page (tree_store/btree_base)");
  }
}

}  // namespace kelm
