/*
 * Turns a page order above 20, which the five stored order bits can express, into a Corrupted
 * error.
 */
#include "kelm/tree_store/page_store/page_store.hpp"

#include <fmt/format.h>

namespace kelm {

StoreResult<> check_page_order(PageNumber page) {
  if (page.order > kMaxPageOrder) {
    return corrupted(
        fmt::format("Page {} has order greater than the maximum of {}", page, kMaxPageOrder));
  }
  return {};
}

}  // namespace kelm
