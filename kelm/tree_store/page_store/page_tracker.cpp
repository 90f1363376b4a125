/*
 * Keeps a mutex-guarded set of page numbers behind an atomic flag, so that insert and remove on an
 * idle tracker cost one load. Closing hands the set to the caller and makes later inserts and
 * removes fatal until reset returns the tracker to idle.
 */
#include "kelm/tree_store/page_store/page_tracker.hpp"

namespace kelm {

PageTracker::PageTracker(bool collecting)
    : state_(collecting ? State::Collecting : State::Idle), active_(collecting) {}

void PageTracker::insert(PageNumber page) {
  if (!active_.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::Idle:
      // Reachable when a reset slips in between the flag check and the lock.
      return;
    case State::Collecting:
      if (!pages_.insert(page).second) {
        ombrik::fatal("assertion failed: x.insert(page)");
      }
      return;
    case State::Closed:
      ombrik::fatal("Page tracker is closed");
  }
}

void PageTracker::remove(PageNumber page) {
  if (!active_.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::Idle:
      return;
    case State::Collecting:
      if (pages_.erase(page) == 0) {
        ombrik::fatal("assertion failed: x.remove(&page)");
      }
      return;
    case State::Closed:
      ombrik::fatal("Page tracker is closed");
  }
}

StoreResult<PageSet> PageTracker::close() {
  // Raised before the state changes, so that a tracker idle until now also sends later inserts and
  // removes to the Closed case.
  active_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  if (state_ == State::Closed) {
    ombrik::fatal("Page tracker is closed");
  }
  state_ = State::Closed;
  return std::exchange(pages_, {});
}

void PageTracker::reset() {
  {
    std::lock_guard lock(mutex_);
    pages_.clear();
    state_ = State::Idle;
  }
  active_.store(false, std::memory_order_release);
}

bool PageTracker::is_empty() {
  std::lock_guard lock(mutex_);
  return state_ != State::Collecting || pages_.empty();
}

}  // namespace kelm
