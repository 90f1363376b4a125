#include <gtest/gtest.h>

#include <cerrno>

#include "platform/base/error.hpp"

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

TEST(Error, FromErrnoNamesTheSystemError) {
  EXPECT_EQ(Error::from_errno("cannot open x", ENOENT).text(),
            "cannot open x: No such file or directory");
}

TEST(Error, FailBuildsAnUnexpected) {
  Result<int> r = fail("bad", Error("worse"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bad: worse");
}

TEST(ErrorDeathTest, FatalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(fatal("sérialisation infaillible"), "sérialisation infaillible");
}

}  // namespace
}  // namespace ombrik
