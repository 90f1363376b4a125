// The data folder as the program opens it at start.
#include "desktop/app/startup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "engine/registry_file.hpp"
#include "platform/base/tests/temp_dir.hpp"

namespace ombrik::desktop {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// $OMBRIK_HOME, whatever mode it had or whether it existed: this user's alone afterwards.
TEST(DataFolder, IsPrivateWhetherNewOrAlreadyThere) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // none: the folder is made at start
  };
  const Case cases[] = {
      {"new", std::nullopt},
      {"made by another program", 0755},
      {"open to everyone", 0777},
      {"already private", 0700},
  };
  const mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ombrik::testing::TempDir dir;
    const auto home = dir / "parent" / "data";
    if (c.existing) {
      fs::create_directories(home);
      ASSERT_EQ(::chmod(home.c_str(), *c.existing), 0);
    }
    ASSERT_EQ(::setenv("OMBRIK_HOME", home.c_str(), 1), 0);
    auto prepared = prepare_data_dir();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().text();
    EXPECT_EQ(*prepared, home);
    EXPECT_EQ(mode_of(home), 0700u);
  }
  ::unsetenv("OMBRIK_HOME");
  ::umask(old_mask);
}

// A registry naming no instance moves onto the default instance host as the build gives it:
// relay and web app at that host (with its port), STUN at the same host on port 3478.
TEST(InstanceMigration, TheDefaultHostGivesItsRelayAndTheStunServerOfItsHost) {
  struct Case {
    const char* host;
    const char* stun;
  };
  const Case cases[] = {
      {"instance.example", "stun:instance.example:3478"},
      {"instance.example:8443", "stun:instance.example:3478"},
      {"192.0.2.7:8443", "stun:192.0.2.7:3478"},
      {"[2001:db8::1]:8443", "stun:[2001:db8::1]:3478"},
      {"[2001:db8::1]", "stun:[2001:db8::1]:3478"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ombrik::testing::TempDir dir;
    ASSERT_TRUE(engine::save_registry(dir.path(), engine::default_registry()).has_value());
    AppConfig config;
    config.default_instance_host = c.host;
    config.legacy_instance_address = "https://legacy.example";
    migrate_instance(dir.path(), config);
    auto registry = engine::load_registry(dir.path());
    ASSERT_TRUE(registry.has_value()) << registry.error().text();
    const std::string instance = std::string("https://") + c.host;
    EXPECT_EQ(registry->relays, std::vector<std::string>{instance});
    EXPECT_EQ(registry->webapp, instance);
    EXPECT_EQ(registry->stun, std::vector<std::string>{c.stun});
  }
}

}  // namespace
}  // namespace ombrik::desktop
