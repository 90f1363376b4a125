/*
 * Checks how a filter spec gives a target its level, and that a new filter reaches loggers already
 * handed out. The filter is shared by the whole process, so both tests end by setting "warn" and
 * leave no spec of their own behind.
 */
#include "platform/base/log.hpp"

#include <gtest/gtest.h>

namespace ombrik::log {
namespace {

struct FilterCase {
  const char* spec;
  const char* target;
  spdlog::level::level_enum level;
};

TEST(Log, FilterPicksTheLongestMatchingTarget) {
  using namespace spdlog::level;
  // A name covers itself and what follows it after "::", so ombrik_engine_x gets the default. A
  // name without a level means trace, and the unknown level "loud" does not spoil the entry after
  // it.
  const FilterCase cases[] = {
      {"", "ombrik_engine::host", info},
      {"debug", "ombrik_engine::host", debug},
      {"warn,ombrik_engine=debug", "ombrik_engine::host", debug},
      {"warn,ombrik_engine=debug", "ombrik_engine_x", warn},
      {"ombrik_engine=debug,ombrik_engine::host=off", "ombrik_engine::host", off},
      {"ombrik_engine=debug,ombrik_engine::host=off", "ombrik_engine::family", debug},
      {"ombrik_engine::host", "ombrik_engine::host", trace},
      {"error, ombrik_desktop = trace", "ombrik_desktop", trace},
      {"bogus=loud,error", "x", err},
  };
  for (const auto& c : cases) {
    set_filter(c.spec);
    EXPECT_EQ(level_for(c.target), c.level) << c.spec << " / " << c.target;
  }
  set_filter("warn");
}

TEST(Log, ExistingLoggersFollowANewFilter) {
  auto l = logger("ombrik_test::log");
  EXPECT_EQ(l, logger("ombrik_test::log"));
  set_filter("ombrik_test=debug");
  EXPECT_EQ(l->level(), spdlog::level::debug);
  set_filter("warn");
  EXPECT_EQ(l->level(), spdlog::level::warn);
}

}  // namespace
}  // namespace ombrik::log
