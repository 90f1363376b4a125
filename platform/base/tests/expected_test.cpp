// The same checks run against std::expected and, when the fuzzing compiler builds them, against
// the stand-in of expected_fallback.hpp.
#include "platform/base/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Gives the length, or an error for empty text, so one helper reaches both states.
std::expected<int, std::string> parse(std::string_view s) {
  if (s.empty())
    return std::unexpected(std::string("empty"));
  return static_cast<int>(s.size());
}

TEST(Expected, ValueAndError) {
  auto ok = parse("abc");
  auto bad = parse("");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  EXPECT_EQ(bad.error(), "empty");
  EXPECT_EQ(bad.value_or(7), 7);
}

TEST(Expected, MoveOnlyValuesAndVoid) {
  std::expected<std::unique_ptr<int>, std::string> p = std::make_unique<int>(4);
  // Moving leaves p still holding a value, now a null pointer; q owns the int.
  auto q = std::move(p);
  EXPECT_EQ(**q, 4);
  // Assigning an error destroys the held pointer, and emplace then replaces the error with a new
  // value.
  q = std::unexpected(std::string("gone"));
  EXPECT_FALSE(q);
  q.emplace(std::make_unique<int>(5));
  EXPECT_EQ(**q, 5);

  // With void, a default-constructed result is a success, so assigning one clears the error.
  std::expected<void, std::string> v;
  EXPECT_TRUE(v);
  v = std::unexpected(std::string("no"));
  EXPECT_EQ(v.error(), "no");
  EXPECT_EQ(v, std::unexpected(std::string("no")));
  v = std::expected<void, std::string>();
  EXPECT_TRUE(v);
}

// A result converts when its error type does, here const char* to std::string, and a success stays
// a success.
TEST(Expected, VoidResultsConvertTheirError) {
  const std::expected<void, const char*> failed = std::unexpected("lost");
  const std::expected<void, std::string> converted = failed;
  EXPECT_EQ(converted.error(), "lost");
  std::expected<void, std::string> passed = std::expected<void, const char*>();
  EXPECT_TRUE(passed);
}

}  // namespace
