// What the database handle, every transaction and every guard share: the page manager, the
// flag that keeps a possibly inconsistent allocator state from being saved, and the sharing mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kelm/tree_store/page_store/page_manager.hpp"

namespace kelm {

struct DatabaseState {
  explicit DatabaseState(std::shared_ptr<PageManager> manager, uint8_t mode = 0)
      : pages(std::move(manager)), shared_mode(mode) {}

  std::shared_ptr<PageManager> pages;
  // Set while a rollback runs (and left set when it fails) or when a write transaction is
  // dropped while a failure unwinds; while set, no commit saves the allocator state.
  std::atomic<bool> needs_repair{false};
  // 0: this process alone uses the file (the only mode this system opens).
  const uint8_t shared_mode;
};

}  // namespace kelm
