// The GTK shell: when the window loads its page again after the page's process ended.
#include "platform/shell/gtk_shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace ombrik::shell {
namespace {

// When the page is loaded again after its process ended, for ends at the given times: the wait
// before each reload.
TEST(CrashReloads, WaitsTheGapAfterAQuickEndAndDoublesIt) {
  struct Case {
    const char* name;
    std::vector<double> ends;   // s
    std::vector<double> waits;  // s
  };
  const Case cases[] = {
      {"the first end reloads at once", {100}, {0}},
      // Each new process ends 1 s after its page loaded: 10 s, then 20, 40 and at most 60 s
      // between two reloads.
      {"a page that ends its process at once",
       {100, 101, 111, 131, 171, 231},
       {0, 9, 19, 39, 59, 59}},
      // After the back-off, a process that ran for the gap is replaced at once, and the next
      // quick end waits the first gap again.
      {"a process that ran for the gap", {100, 101, 111, 140, 141}, {0, 9, 19, 0, 9}},
      {"a process that ran longer than the gap", {100, 125, 150}, {0, 0, 0}},
      // An end while a reload waits gives that reload's time and does not double the gap again.
      {"an end while a reload waits", {100, 101, 105, 111}, {0, 9, 5, 19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrashReloads reloads;
    ASSERT_EQ(c.ends.size(), c.waits.size());
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      auto at = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::duration<double>(c.ends[i]));
      auto wait = std::chrono::duration<double>(reloads.ended(at)).count();
      EXPECT_DOUBLE_EQ(wait, c.waits[i]) << "end " << i << " at " << c.ends[i] << " s";
    }
  }
}

}  // namespace
}  // namespace ombrik::shell
