/*
 * Checks that parse_number gives a value only when the whole text is a number that fits the asked
 * type, and nullopt otherwise, for integers and for double.
 */
#include "platform/base/number_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace ombrik {
namespace {

TEST(ParseNumber, TakesOnlyTheWholeText) {
  struct Case {
    const char* text;
    std::optional<unsigned short> value;
  };
  // 65535 is the largest 16-bit value; 65536 must be refused, not wrapped to 0. Signs and
  // surrounding spaces are refused too.
  const Case cases[] = {
      {"0", 0},
      {"443", 443},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12ab", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_number<unsigned short>(c.text), c.value) << "\"" << c.text << "\"";
  EXPECT_EQ(parse_number<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_number<double>("2.5"), 2.5);
  EXPECT_EQ(parse_number<double>("2.5s"), std::nullopt);
}

}  // namespace
}  // namespace ombrik
