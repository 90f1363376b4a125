#include "platform/shell/keep_awake.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace ombrik::shell {
namespace {

// A stand-in for logind that fails while `refusing` and counts the holds asked of it.
struct FakeLogind {
  int asked = 0;
  bool refusing = true;

  KeepAwake::Take take() {
    return [this]() -> Result<UniqueFd> {
      ++asked;
      if (refusing)
        return fail("no system bus");
      return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    };
  }
};

// The status loop asks every second: a failed hold is not asked of the bus again at each pass.
TEST(KeepAwakeTest, AFailedHoldWaitsBeforeAskingAgain) {
  FakeLogind logind;
  KeepAwake awake(logind.take());
  awake.set(true);
  EXPECT_EQ(logind.asked, 1);
  EXPECT_FALSE(awake.holding());
  logind.refusing = false;
  for (int pass = 0; pass < 5; ++pass)
    awake.set(true);
  EXPECT_EQ(logind.asked, 1);
  EXPECT_FALSE(awake.holding());
  // Asked again after it was not needed: tried at once, and held.
  awake.set(false);
  awake.set(true);
  EXPECT_EQ(logind.asked, 2);
  EXPECT_TRUE(awake.holding());
  // Held: later passes ask nothing; released when no longer needed.
  awake.set(true);
  EXPECT_EQ(logind.asked, 2);
  awake.set(false);
  EXPECT_FALSE(awake.holding());
}

}  // namespace
}  // namespace ombrik::shell
