/*
 * Checks how errors are built, chained and printed. Wrapping puts the new message in front and
 * pushes the older ones back as causes, and the full text joins them in that order with a colon.
 */
#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace ombrik {
namespace {

TEST(Error, FullTextJoinsTheCauseChain) {
  Error root("connection lost");
  EXPECT_EQ(root.text(), "connection lost");
  Error mid = root.context("read failed");
  Error top = mid.context("download failed");
  EXPECT_EQ(top.message(), "download failed");
  EXPECT_EQ(top.causes(), (std::vector<std::string>{"read failed", "connection lost"}));
  EXPECT_EQ(top.text(), "download failed: read failed: connection lost");
  EXPECT_EQ(fmt::format("{}", top), top.text());
}

TEST(Error, SystemErrorsInEitherOrder) {
  // Our message first, the system's text as its cause.
  EXPECT_EQ(Error::from_errno("cannot open x", ENOENT).text(),
            "cannot open x: No such file or directory");
  // The system's text first, our context as its cause.
  Error system = Error::system(EACCES, "reading x");
  EXPECT_EQ(system.message(), "Permission denied");
  EXPECT_EQ(system.text(), "Permission denied: reading x");
  EXPECT_EQ(Error::system(ENOENT).text(), "No such file or directory");
  // A code the system has no text for still yields its number.
  EXPECT_EQ(errno_text(99999), "error 99999");
}

TEST(Error, FailBuildsAnUnexpected) {
  Result<int> r = fail("bad", Error("worse"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bad: worse");
}

TEST(ErrorDeathTest, FatalEndsTheProcess) {
  // The threadsafe style runs the test binary afresh for the child instead of only forking. The
  // pattern is matched against what the child writes to standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(fatal("sérialisation infaillible"), "sérialisation infaillible");
}

}  // namespace
}  // namespace ombrik
