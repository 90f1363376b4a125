// The record a table open for writing keeps of the pages it allocates and frees.
#pragma once

#include <atomic>
#include <mutex>
#include <unordered_set>

#include "kelm/tree_store/page_store/page_number.hpp"
#include "kelm/tree_store/page_store/store_error.hpp"

namespace kelm {

// A set of page numbers, hashed by their stored form.
using PageSet = std::unordered_set<PageNumber>;

// Idle (records nothing), collecting (records into a set) or closed (any use but reset is a
// program fault). Shared by a table and the threads that allocate and free its pages.
class PageTracker {
 public:
  // A tracker that collects from the start, or an idle one.
  explicit PageTracker(bool collecting = false);

  PageTracker(const PageTracker&) = delete;
  PageTracker& operator=(const PageTracker&) = delete;

  // Records an allocated page while collecting; a page already recorded, or a closed tracker,
  // ends the process. Idle trackers take no lock.
  void insert(PageNumber page);
  // Forgets a page freed at once while collecting; an absent page, or a closed tracker, ends
  // the process.
  void remove(PageNumber page);
  // Closes the tracker and returns what it collected (empty when idle); closing twice ends the
  // process.
  StoreResult<PageSet> close();
  // Drops whatever was collected and makes the tracker idle (also after a close).
  void reset();
  // True unless the tracker is collecting a non-empty set.
  bool is_empty();

 private:
  enum class State : uint8_t { Idle, Collecting, Closed };

  std::mutex mutex_;  // guards state_ and pages_
  State state_;
  PageSet pages_;  // what a collecting tracker recorded
  // False only while idle with no close begun: lets insert and remove skip the lock.
  std::atomic<bool> active_;
};

}  // namespace kelm
