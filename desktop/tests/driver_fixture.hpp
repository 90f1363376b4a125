// A driven application in a temporary data folder, with the helpers its tests share: a relay on
// loopback, a registry pointing at it, a shared folder with an invitation.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/testing/driver_client.hpp"
#include "desktop/testing/process.hpp"
#include "engine/registry.hpp"
#include "engine/registry_file.hpp"
#include "engine/tests/temp_dir.hpp"

namespace ombrik::desktop::testing {

using engine::testing::TempDir;
using engine::testing::write_file;
using namespace std::chrono_literals;

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The family timings of a driven program, cut short so that a group forms, lists and chats within
// seconds: ticks and chat rounds of 300 ms, directory and listing refreshes every second, 3 s to
// connect to a member.
inline std::vector<std::string> fast_family_args() {
  return {"--no-update-check",
          "--status-period-ms",
          "200",
          "--family-tick-ms",
          "300",
          "--family-chat-ms",
          "300",
          "--family-directory-secs",
          "1",
          "--family-listing-secs",
          "1",
          "--family-connect-ms",
          "3000"};
}

// The environment of a driven family member whose folder is `root`: its own configuration and
// data folders, no system bus, the family directory at `directory_url` with the tests' key.
inline std::vector<std::pair<std::string, std::string>> family_env(
    const std::filesystem::path& root, const std::string& directory_url,
    const std::string& log_level) {
  return {{"HOME", root.string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_DATA_HOME", (root / "xdg-data").string()},
          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
          {"OMBRIK_LOG", log_level},
          {"OMBRIK_DIRECTORY", directory_url},
          {"OMBRIK_DIRECTORY_KEY", "s3cret"}};
}

// One computer of a family test: its folder (home, data folder, Downloads) and its running
// program.
struct FamilyComputer {
  std::string name;
  std::filesystem::path root;
  std::unique_ptr<Driver> driver;

  std::filesystem::path data() const { return root / "data"; }
  std::filesystem::path downloads() const { return root / "Downloads" / "Ombrik Share"; }

  DriverReply call(const std::string& command, json::Value args = json::Value::object()) {
    return driver->call(command, std::move(args), std::chrono::seconds(60));
  }
  json::Value snapshot() {
    auto reply = call("snapshot");
    EXPECT_TRUE(reply.ok) << name << ": " << reply.error;
    return reply.value;
  }
  // This computer's node id, once its engine made its key.
  std::string node() const {
    auto key = engine::load_host_key(data());
    return key ? key->node_id_text() : std::string();
  }
};

class DriverTest : public ::testing::Test {
 protected:
  std::filesystem::path home() const { return dir_ / "home"; }

  // Starts the driver on home(); the options go before `args`.
  Driver& start(std::vector<std::string> args = {"--no-update-check"},
                std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::pair<std::string, std::string>> all{
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        // No system bus unless a test brings its own.
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
        {"OMBRIK_LOG", "warn"}};
    for (auto& e : env) {
      std::erase_if(all, [&](const auto& d) { return d.first == e.first; });
      all.push_back(std::move(e));
    }
    driver_ = std::make_unique<Driver>(DriverOptions{.program = OMBRIK_DRIVER,
                                                     .home = home(),
                                                     .args = std::move(args),
                                                     .env = std::move(all),
                                                     .stderr_file = dir_ / "driver.log"});
    EXPECT_TRUE(driver_->wait_event("ready").has_value()) << read_text(dir_ / "driver.log");
    return *driver_;
  }

  // A relay on 127.0.0.1, and a registry whose instance it is.
  std::string start_relay() {
    relay_ = std::make_unique<Process>(
        std::vector<std::string>{OMBRIK_RELAY, "--listen", "127.0.0.1:0"});
    auto line = relay_->wait_prefix("relay listening on ");
    EXPECT_TRUE(line.has_value());
    auto url = line->substr(std::string("relay listening on ").size());
    while (!url.empty() && url.back() == '/')
      url.pop_back();
    auto registry = engine::default_registry();
    registry.relays = {url};
    registry.webapp = url;
    std::filesystem::create_directories(home());
    EXPECT_TRUE(engine::save_registry(home(), registry).has_value());
    return url;
  }

  // A folder "docs" with one file, shared, and an invitation "Grandma" to it; the link.
  std::string share_and_invite(std::size_t file_size = 3000) {
    write_file(dir_ / "docs" / "report.pdf", std::string(file_size, 'r'));
    auto added = driver_->call("add_share", {{"path", (dir_ / "docs").string()}});
    EXPECT_TRUE(added.ok) << added.error;
    auto invite = driver_->call("create_invite",
                                {{"share", "docs"}, {"name", "Grandma"}, {"download", true}});
    EXPECT_TRUE(invite.ok) << invite.error;
    return invite.ok ? invite.value["link"].get<std::string>() : std::string();
  }

  // A guest on `link` that got in: the host reads a new invitation from "registry.json" within
  // its refresh period, so a refused first try is tried again.
  std::unique_ptr<Process> visit(const std::string& link, std::vector<std::string> options) {
    std::vector<std::string> argv{OMBRIK_TEST_GUEST, link};
    argv.insert(argv.end(), options.begin(), options.end());
    for (int attempt = 0;; ++attempt) {
      auto guest = std::make_unique<Process>(argv);
      auto in = guest->wait_line([](const std::string& l) { return l == "welcome"; }, 2s);
      if (in || attempt == 20)
        return guest;
      guest->wait_exit(10s);
      std::this_thread::sleep_for(200ms);
    }
  }

  std::string events_text() {
    std::string out;
    for (const auto& e : driver_->events())
      out += e.dump() + "\n";
    return out;
  }

  json::Value snapshot() {
    auto reply = driver_->call("snapshot");
    EXPECT_TRUE(reply.ok) << reply.error;
    return reply.value;
  }

  TempDir dir_;
  std::unique_ptr<Process> relay_;
  std::unique_ptr<Driver> driver_;
};

}  // namespace ombrik::desktop::testing
