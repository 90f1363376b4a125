// The whole application driven from outside, as the page and the tray use it.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "desktop/app/qr.hpp"
#include "desktop/tests/driver_fixture.hpp"
#include "platform/http/testing/server.hpp"
#include "platform/shell/testing/signing.hpp"

namespace ombrik::desktop::testing {
namespace {

TEST_F(DriverTest, FirstStartMakesThePrivateDataFolder) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat(home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto registry = engine::load_registry(home());
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ(registry->webapp, "https://instance.ombrik.invalid");
  EXPECT_EQ(registry->relays, std::vector<std::string>{"https://instance.ombrik.invalid"});
  EXPECT_EQ(registry->stun, std::vector<std::string>{"stun:instance.ombrik.invalid:3478"});
  // The engine makes its key at the first launch.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home() / "host.key"); }));
  EXPECT_EQ(std::filesystem::file_size(home() / "host.key"), 32u);
  ASSERT_EQ(::stat((home() / "host.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto first = snapshot();
  EXPECT_EQ(first["instance"], "https://instance.ombrik.invalid");
  EXPECT_EQ(first["files"], 0);
  EXPECT_EQ(first["family"]["groups"].size(), 0u);
  EXPECT_EQ(first["version"], "0.1.0");
}

// A data folder made by someone else with the usual 0755 is closed at start, and the state files
// the program writes there are this user's alone.
TEST_F(DriverTest, AnExistingDataFolderIsMadePrivate) {
  std::filesystem::create_directories(home());
  std::filesystem::permissions(home(), std::filesystem::perms(0755));
  const mode_t old_mask = ::umask(022);
  start();
  ::umask(old_mask);
  auto mode_of = [](const std::filesystem::path& p) -> mode_t {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode_of(home()), 0700u);
  // The move onto the default instance wrote the registry.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home() / "registry.json"); }));
  EXPECT_EQ(mode_of(home() / "registry.json"), 0600u);
}

TEST_F(DriverTest, MigrationKeepsAChosenInstance) {
  struct Case {
    std::vector<std::string> relays;
    std::string webapp;
    bool migrated;
  };
  const Case cases[] = {
      {{"https://mine.example"}, "https://mine.example", false},
      {{}, "https://mine.example", true},
      {{"https://mine.example"}, std::string(engine::kDefaultWebapp), true},
      {{"https://mine.example"}, "https://share.ombrik-legacy.invalid", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home());
    std::filesystem::create_directories(home());
    auto registry = engine::default_registry();
    registry.relays = c.relays;
    registry.webapp = c.webapp;
    registry.shares.push_back({"s1", "kept", "/tmp", 1, false, {}});
    ASSERT_TRUE(engine::save_registry(home(), registry).has_value());
    auto before = read_text(home() / "registry.json");
    start();
    auto after = engine::load_registry(home());
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->shares.size(), 1u);
    if (c.migrated)
      EXPECT_EQ(after->relays, std::vector<std::string>{"https://instance.ombrik.invalid"});
    else
      EXPECT_EQ(read_text(home() / "registry.json"), before);
    driver_.reset();
  }
  // An unreadable registry is left alone, and the program still starts.
  write_file(home() / "registry.json", "{not json");
  start();
  EXPECT_EQ(read_text(home() / "registry.json"), "{not json");
  EXPECT_TRUE(driver_->call("snapshot").error.starts_with("invalid registry.json"));
}

TEST_F(DriverTest, DispatcherRefusals) {
  start();
  write_file(dir_ / "docs" / "a.txt", "a");
  const std::string with_nul = (dir_ / "docs").string() + std::string("\0/../elsewhere", 14);
  struct Case {
    std::string command;
    json::Value args;
    std::string error;  // empty: answered
  };
  const Case cases[] = {
      {"Snapshot", json::Value::object(), "Command Snapshot not found"},
      {"snapshot ", json::Value::object(), "Command snapshot  not found"},
      {"add_share",
       {{"path", (dir_ / "docs").string()}, {"name", 3}},
       "invalid args `name` for command `add_share`: invalid type: integer `3`, expected a string"},
      {"add_share", json::Value::object(),
       "invalid args `path` for command `add_share`: missing field `path`"},
      {"create_invite",
       {{"share", "docs"}, {"download", true}, {"hours", -1}},
       "invalid args `hours` for command `create_invite`: invalid value: integer `-1`, expected "
       "u64"},
      {"create_invite",
       {{"share", "docs"}, {"download", true}, {"hours", 1.5}},
       "invalid args `hours` for command `create_invite`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"create_invite",
       {{"share", "docs"}, {"download", true}, {"hours", 18446744073709551615ull}},
       "invalid args `hours` for command `create_invite`: invalid value: integer "
       "`18446744073709551615`, expected a number of hours whose expiry time fits in u64"},
      {"create_invite",
       {{"share", "docs"}, {"hours", 2}},
       "invalid args `download` for command `create_invite`: missing field `download`"},
      {"set_autostart",
       {{"enabled", "yes"}},
       "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", expected "
       "a boolean"},
      {"family_cancel",
       {{"id", "5"}},
       "invalid args `id` for command `family_cancel`: invalid type: string \"5\", expected u64"},
      {"family_cancel", {{"id", 5}}, ""},
      {"chat_send", {{"group", "g"}, {"text", "hi"}}, "nobody to send this message to"},
      // Extra keys are ignored; a missing or null optional name is no name.
      {"add_share", {{"path", (dir_ / "docs").string()}, {"colour", "blue"}}, ""},
      {"add_share", {{"path", (dir_ / "docs").string()}, {"name", nullptr}}, ""},
      {"remove_share", {{"id", "nothing"}}, "share not found: nothing"},
      {"revoke", {{"id", "5"}}, "invitation not found: 5"},
      {"add_share",
       {{"path", (dir_ / "missing").string()}},
       "folder not found: " + (dir_ / "missing").string() + ": No such file or directory"},
      // The system would resolve only what comes before a NUL: another folder than the one asked
      // for.
      {"add_share", {{"path", with_nul}}, "folder not found: " + with_nul + ": Invalid argument"},
      {"family_add_share",
       {{"path", with_nul}, {"family", "g"}},
       "folder not found: " + with_nul + ": Invalid argument"},
  };
  for (const auto& c : cases) {
    auto reply = driver_->call(c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok) << c.command << ": " << reply.error;
      EXPECT_TRUE(reply.value.is_null());
    } else {
      EXPECT_FALSE(reply.ok) << c.command;
      EXPECT_EQ(reply.error, c.error) << c.command;
    }
  }
  // Both accepted add_share calls made a share named after the folder.
  auto shares = snapshot()["shares"];
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0]["name"], "docs");
  EXPECT_EQ(shares[1]["name"], "docs");
}

TEST_F(DriverTest, InvitationLinkQrAndRevocation) {
  start();
  write_file(dir_ / "docs" / "a.txt", "a");
  ASSERT_TRUE(
      driver_->call("add_share", {{"path", (dir_ / "docs").string()}, {"name", "Holiday"}}).ok);
  auto made =
      driver_->call("create_invite",
                    {{"share", "Holiday"}, {"name", "Grandma"}, {"download", true}, {"hours", 24}});
  ASSERT_TRUE(made.ok) << made.error;
  auto link = made.value["link"].get<std::string>();
  EXPECT_EQ(made.value["name"], "Grandma");
  EXPECT_TRUE(link.starts_with("https://instance.ombrik.invalid/#")) << link;
  EXPECT_GT(link.size(), std::string("https://instance.ombrik.invalid/#").size() + 50);
  auto whatsapp = made.value["whatsapp"].get<std::string>();
  EXPECT_TRUE(whatsapp.starts_with("https://wa.me/?text=https%3A%2F%2F"));
  EXPECT_NE(whatsapp.find("%2F%23"), std::string::npos);
  // The drawing is the link's own code.
  auto svg = made.value["qr_svg"].get<std::string>();
  auto expected = render_qr_svg(link);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(svg, expected->svg);

  auto rows = snapshot()["shares"][0]["invites"];
  ASSERT_EQ(rows.size(), 1u);
  auto left = rows[0]["expires_in"].get<std::uint64_t>();
  EXPECT_LE(left, 86400u);
  EXPECT_GE(left, 86390u);
  EXPECT_EQ(rows[0]["download"], true);

  // Without hours, or with 0, no expiry; a blank name gives the invitation its id.
  auto plain = driver_->call(
      "create_invite", {{"share", "Holiday"}, {"name", "  "}, {"download", false}, {"hours", 0}});
  ASSERT_TRUE(plain.ok) << plain.error;
  rows = snapshot()["shares"][0]["invites"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[1]["expires_in"].is_null());
  EXPECT_EQ(rows[1]["name"], rows[1]["id"]);
  EXPECT_EQ(plain.value["name"], rows[1]["id"]);

  ASSERT_TRUE(driver_->call("revoke", {{"id", "Grandma"}}).ok);
  rows = snapshot()["shares"][0]["invites"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0]["name"], "Grandma");
  ASSERT_TRUE(driver_->call("remove_share", {{"id", "Holiday"}}).ok);
  EXPECT_EQ(snapshot()["shares"].size(), 0u);
  EXPECT_TRUE(engine::load_registry(home())->invites.empty());
}

TEST_F(DriverTest, SetInstanceNormalisesAndChecks) {
  start();
  struct Case {
    std::string address;
    std::string answer;  // the stored instance, or the error
    bool ok;
    std::string stun;
  };
  const std::string bad = "invalid address, for example: share.example.org";
  const Case cases[] = {
      {"[2001:db8::1]:8443", "https://[2001:db8::1]:8443", true, "stun:[2001:db8::1]:3478"},
      {"https://[::1]/", "https://[::1]", true, "stun:[::1]:3478"},
      {"  https://https://h:8443/ ", "https://h:8443", true, "stun:h:3478"},
      {"http://h2.example", "https://h2.example", true, "stun:h2.example:3478"},
      {"h3.example//", "https://h3.example", true, "stun:h3.example:3478"},
      {"HTTPS://h", bad, false, ""},
      {"a b", bad, false, ""},
      {"", bad, false, ""},
      {"   ", bad, false, ""},
      {"/", bad, false, ""},
      {"h/path", bad, false, ""},
  };
  for (const auto& c : cases) {
    auto before = read_text(home() / "registry.json");
    auto reply = driver_->call("set_instance", {{"address", c.address}});
    ASSERT_EQ(reply.ok, c.ok) << c.address << ": " << reply.error;
    if (c.ok) {
      EXPECT_EQ(reply.value, c.answer);
      auto registry = engine::load_registry(home());
      EXPECT_EQ(registry->relays, std::vector<std::string>{c.answer});
      EXPECT_EQ(registry->webapp, c.answer);
      EXPECT_EQ(registry->stun, std::vector<std::string>{c.stun});
      EXPECT_EQ(snapshot()["instance"], c.answer);
    } else {
      EXPECT_EQ(reply.error, c.answer) << c.address;
      EXPECT_EQ(read_text(home() / "registry.json"), before);
    }
  }
  auto port = driver_->call("set_instance", {{"address", "h:x"}});
  EXPECT_TRUE(port.error.starts_with("invalid relay URL: https://h:x")) << port.error;
  EXPECT_EQ(engine::load_registry(home())->relays, std::vector<std::string>{"https://h3.example"});

  ASSERT_TRUE(driver_->call("set_lang", {{"lang", "fr"}}).ok);
  EXPECT_EQ(driver_->call("set_instance", {{"address", "HTTPS://h"}}).error,
            "adresse invalide, par exemple : share.example.org");
  // The tray menu follows the language at once.
  EXPECT_TRUE(driver_
                  ->wait_event([](const json::Value& e) {
                    return e.value("event", "") == "tray_menu" &&
                           e["items"][1][1] == "Quitter (arrête les partages)";
                  })
                  .has_value());
  // A restart after a relaunch still ends online.
  auto host = snapshot()["host"];
  EXPECT_EQ(host["state"], "online") << host.dump();
  EXPECT_EQ(host["detail"].get<std::string>().size(), 10u);
}

TEST_F(DriverTest, GuestDownloadRewritesTotalsAndNotifies) {
  start_relay();
  start({"--no-update-check", "--status-period-ms", "200"});
  auto link = share_and_invite(5000);
  auto guest = visit(link, {"--download", "report.pdf", "--hold-ms", "600"});
  ASSERT_TRUE(guest->wait_prefix("downloaded 5000").has_value());
  EXPECT_TRUE(driver_->wait_event("notify", "body", "Grandma opened “docs”").has_value());
  EXPECT_EQ(guest->wait_exit(30s), 0);
  EXPECT_TRUE(
      driver_->wait_event("notify", "body", "Grandma disconnected, 4.9 KB sent").has_value())
      << events_text();
  // Within a pass or two of the status loop.
  EXPECT_TRUE(eventually([&] { return read_text(home() / "stats") == "1 5000"; }))
      << read_text(home() / "stats");
  auto recent = json::parse_value(read_text(home() / "recent.json"));
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0]["path"], "report.pdf");
  EXPECT_EQ((*recent)[0]["invite"], "Grandma");
  auto now = snapshot();
  EXPECT_EQ(now["files"], 1);
  EXPECT_EQ(now["bytes"], 5000);
  EXPECT_EQ(now["recent"].size(), 1u);
  EXPECT_TRUE(
      driver_->wait_event("tooltip", "text", "Ombrik Share: 1 guest connected").has_value());

  // The totals carry over to the next start.
  driver_.reset();
  start();
  EXPECT_EQ(snapshot()["bytes"], 5000);
  EXPECT_EQ(snapshot()["recent"][0]["path"], "report.pdf");
}

TEST_F(DriverTest, TrayQuitEndsWithZero) {
  start();
  EXPECT_TRUE(driver_->tray("open").ok);
  EXPECT_TRUE(driver_->wait_event("show").has_value());
  EXPECT_TRUE(driver_->tray("elsewhere").ok);
  driver_->tray("quit");
  EXPECT_EQ(driver_->wait_exit(20s), 0);
  EXPECT_TRUE(driver_->wait_event("exit").has_value());
}

TEST_F(DriverTest, BlobStoreOpensAtStartAndEndsCleanlyOnQuit) {
  // The store's own report of the previous run is an info or warn line of its metadata target.
  const std::vector<std::pair<std::string, std::string>> env{
      {"OMBRIK_LOG", "warn,ovra_blobs::store::fs::meta=info"}};
  const std::string unclean = "was not shut down cleanly";
  start({"--no-update-check"}, env);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home() / "blobs" / "blobs.json"); }));
  EXPECT_TRUE(std::filesystem::exists(home() / "blobs" / "blobs.db"));
  EXPECT_EQ(read_text(home() / "blobs" / "blobs.json"), "[]");
  driver_->tray("quit");
  ASSERT_EQ(driver_->wait_exit(20s), 0);
  driver_.reset();

  start({"--no-update-check"}, env);
  ASSERT_TRUE(eventually([&] { return snapshot()["host"]["state"] == "online"; }));
  EXPECT_EQ(read_text(dir_ / "driver.log").find(unclean), std::string::npos)
      << read_text(dir_ / "driver.log");
  // A run that is killed leaves its record, which the next start reports.
  ::kill(driver_->pid(), SIGKILL);
  driver_->wait_exit(20s);
  driver_.reset();
  start({"--no-update-check"}, env);
  ASSERT_TRUE(eventually([&] { return snapshot()["host"]["state"] == "online"; }));
  EXPECT_NE(read_text(dir_ / "driver.log").find(unclean), std::string::npos);
}

TEST_F(DriverTest, WithoutABlobStoreTheEngineStillRuns) {
  std::filesystem::create_directories(home());
  write_file(home() / "blobs", "not a folder");
  start();
  ASSERT_TRUE(eventually([&] { return snapshot()["host"]["state"] == "online"; }));
  EXPECT_NE(read_text(dir_ / "driver.log").find("téléchargement multi-source indisponible : "),
            std::string::npos)
      << read_text(dir_ / "driver.log");
}

TEST_F(DriverTest, AutostartCommand) {
  start({"--no-update-check", "--program", "/opt/ombrik/ombrik-share"});
  EXPECT_EQ(snapshot()["autostart"], false);
  ASSERT_TRUE(driver_->call("set_autostart", {{"enabled", true}}).ok);
  EXPECT_EQ(snapshot()["autostart"], true);
  auto entry = read_text(dir_ / "config" / "autostart" / "net.ombrik.Share.desktop");
  EXPECT_NE(entry.find("Exec=\"/opt/ombrik/ombrik-share\""), std::string::npos);
  ASSERT_TRUE(driver_->call("set_autostart", {{"enabled", false}}).ok);
  EXPECT_EQ(snapshot()["autostart"], false);
}

// A bus of our own with a stand-in of logind's Inhibit on it.
TEST_F(DriverTest, KeepAwakeHoldsWhileAnInvitationIsActive) {
  Process bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  auto address = bus.wait_prefix("unix:");
  ASSERT_TRUE(address.has_value());
  std::vector<std::pair<std::string, std::string>> env{{"DBUS_SYSTEM_BUS_ADDRESS", *address}};
  Process logind({OMBRIK_FAKE_LOGIND}, env);
  ASSERT_TRUE(logind.wait_prefix("ready").has_value());
  start({"--no-update-check", "--status-period-ms", "100"}, env);
  auto holds = [&] {
    int n = 0;
    for (const auto& l : logind.lines())
      n += l.starts_with("inhibit ") ? 1 : 0;
    return n;
  };
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(holds(), 0);
  share_and_invite();
  // Idle only: a sleep hold in block mode would also refuse the suspend the user asks for.
  EXPECT_TRUE(logind.wait_prefix("inhibit idle block").has_value());
  std::this_thread::sleep_for(800ms);  // several passes of the status loop
  EXPECT_EQ(holds(), 1);
  ASSERT_TRUE(driver_->call("revoke", {{"id", "Grandma"}}).ok);
  EXPECT_TRUE(logind.wait_prefix("released").has_value());
  // Off then on takes a new hold.
  ASSERT_TRUE(driver_->call("create_invite", {{"share", "docs"}, {"download", true}}).ok);
  EXPECT_TRUE(logind.wait_count("inhibit ", 2));
}

class UpdateTest : public DriverTest {
 protected:
  void SetUp() override {
    package_ = "#!/bin/sh\necho 0.2.0\n";
    program_ = dir_ / "bin" / "ombrik-share";
    write_file(program_, "the running program");
    // As a program is installed; an update keeps its mode.
    std::filesystem::permissions(program_, std::filesystem::perms(0755));
    server_ =
        std::make_unique<http::testing::Server>([this](const http::testing::ServedRequest& r) {
          if (r.target == "/package")
            return http::testing::Reply{200, "OK", {}, package_};
          std::lock_guard lock(mu_);
          if (feed_.empty())
            return http::testing::Reply{204, "No Content", {}, ""};
          return http::testing::Reply{200, "OK", {{"Content-Type", "application/json"}}, feed_};
        });
  }
  void offer(const std::string& signature, const std::string& version = "0.2.0") {
    json::Value feed{{"version", version},
                     {"notes", "better"},
                     {"pub_date", "2026-01-01T00:00:00Z"},
                     {"url", server_->url("/package")},
                     {"signature", signature}};
    std::lock_guard lock(mu_);
    feed_ = json::to_text(feed);
  }
  std::vector<std::string> args() {
    return {"--update-feed",      server_->url("/updates/latest.json"),
            "--update-key",       signer_.public_key(),
            "--program",          program_.string(),
            "--update-period-ms", "300",
            "--guest-poll-ms",    "200",
            "--status-period-ms", "200"};
  }

  std::size_t downloads() {
    auto served = server_->requests();
    return static_cast<std::size_t>(std::count_if(
        served.begin(), served.end(), [](const auto& r) { return r.target == "/package"; }));
  }
  std::size_t events_named(const std::string& name) {
    auto all = driver_->events();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(),
                      [&](const json::Value& e) { return e.value("event", "") == name; }));
  }
  // How many lines of the driver's error output hold `text`.
  std::size_t log_lines_with(const std::string& text) {
    std::istringstream log(read_text(dir_ / "driver.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);)
      n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // The program a user runs, and the package of the same version: a script that runs the
  // driver, which --exec-on-restart starts again after an installation, as the desktop program
  // starts the executable it replaced.
  void run_the_driver_from_the_program() {
    package_ = fmt::format("#!/bin/sh\nexec '{}' \"$@\"\n", OMBRIK_DRIVER);
    write_file(program_, package_);
  }

  std::mutex mu_;
  std::string feed_;
  std::string package_;
  std::filesystem::path program_;
  shell::testing::Signer signer_;
  std::unique_ptr<http::testing::Server> server_;
};

TEST_F(UpdateTest, UpdateNowAnswersTheFeed) {
  start(args());
  auto none = driver_->call("update_now");
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_TRUE(none.value.is_null());
  EXPECT_TRUE(snapshot()["update"].is_null());

  offer(signer_.sign("other bytes"));
  auto bad = driver_->call("update_now");
  EXPECT_EQ(bad.error, "the update's signature does not match");
  EXPECT_EQ(read_text(program_), "the running program");
  // The automatic check publishes the version, but a first sight installs nothing.
  ASSERT_TRUE(eventually([&] { return snapshot()["update"] == "0.2.0"; }));

  offer(signer_.sign(package_));
  auto done = driver_->call("update_now", json::Value::object(), 5s);
  EXPECT_EQ(done.error, "no answer");  // the program restarts instead
  EXPECT_TRUE(driver_->wait_event("restart").has_value());
  EXPECT_EQ(read_text(program_), package_);
  EXPECT_EQ(driver_->wait_exit(20s), 0);
}

TEST_F(UpdateTest, InstallsAReleaseSeenADayAgoOnceTheGuestLeaves) {
  start_relay();
  write_file(home() / "update-seen", "0.2.0 1000");
  start(args());
  auto link = share_and_invite();
  auto guest = visit(link, {"--hold-ms", "2500"});
  ASSERT_TRUE(driver_->wait_event("notify", "body", "Grandma opened “docs”").has_value());
  offer(signer_.sign(package_));
  ASSERT_TRUE(
      driver_
          ->wait_event("notify", "body",
                       "Update 0.2.0 installed, restarting as soon as no guest is connected")
          .has_value());
  EXPECT_EQ(read_text(program_), package_);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  // No restart while the guest is there.
  ASSERT_TRUE(guest->wait_prefix("leaving").has_value());
  for (const auto& e : driver_->events())
    EXPECT_NE(e.value("event", ""), "restart");
  EXPECT_TRUE(driver_->wait_event("restart").has_value());
  EXPECT_EQ(guest->wait_exit(30s), 0);
  EXPECT_EQ(driver_->wait_exit(20s), 0);
}

// The replaced program keeps who may run it: its mode, its owner and its group.
TEST_F(UpdateTest, AnUpdateKeepsTheProgramsModeAndOwner) {
  const bool root = ::geteuid() == 0;
  const mode_t modes[] = {0750, 0700, 0775, 0755};
  offer(signer_.sign(package_));
  for (auto mode : modes) {
    // A fresh data folder: each start runs as the version the last one installed.
    std::filesystem::remove_all(home());
    write_file(program_, "the running program");
    ASSERT_EQ(::chmod(program_.c_str(), mode), 0);
    if (root) {
      ASSERT_EQ(::chown(program_.c_str(), 4321, 4322), 0);
    }
    start(args());
    // No answer: the program restarts instead.
    EXPECT_EQ(driver_->call("update_now", json::Value::object(), 1s).error, "no answer");
    EXPECT_TRUE(driver_->wait_event("restart").has_value());
    EXPECT_EQ(driver_->wait_exit(20s), 0);
    EXPECT_EQ(read_text(program_), package_);
    struct stat st {};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    if (root) {
      EXPECT_EQ(st.st_uid, 4321u) << std::oct << mode;
      EXPECT_EQ(st.st_gid, 4322u) << std::oct << mode;
    }
    driver_.reset();
  }
}

// A publisher who forgot to raise the build's version: the feed offers 0.2.0 with a package that
// is the running 0.1.0. The program installs it once, restarts, finds itself still 0.1.0, says
// so once, and installs nothing more until the feed offers another version.
TEST_F(UpdateTest, APackageOfTheRunningVersionIsInstalledOnceThenRefused) {
  run_the_driver_from_the_program();
  write_file(home() / "update-seen", "0.2.0 1000");
  offer(signer_.sign(package_));
  auto options = args();
  options.push_back("--exec-on-restart");
  start(options);
  ASSERT_TRUE(driver_->wait_event("restart", {}, {}, 120s).has_value());
  ASSERT_TRUE(eventually([&] { return events_named("ready") == 2; }, 60s));
  // The new start checks at once, then every 300 ms.
  std::this_thread::sleep_for(3s);
  const std::string refused =
      "update 0.2.0 was installed but the program runs as version 0.1.0: it is not installed "
      "again until the feed offers another version";
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(events_named("restart"), 1u) << events_text();
  EXPECT_EQ(events_named("ready"), 2u);
  EXPECT_EQ(log_lines_with("mise à jour : " + refused), 1u) << read_text(dir_ / "driver.log");
  // The banner still names the release; its button says why it does nothing.
  EXPECT_EQ(snapshot()["update"], "0.2.0");
  auto pressed = driver_->call("update_now");
  EXPECT_EQ(pressed.error, refused);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(log_lines_with(refused), 1u);

  // Another version is installed again (by the button: the automatic one waits a day for it).
  offer(signer_.sign(package_), "0.2.1");
  EXPECT_EQ(driver_->call("update_now", json::Value::object(), 1s).error, "no answer");
  ASSERT_TRUE(eventually([&] { return events_named("ready") == 3; }, 120s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(downloads(), 2u);
  EXPECT_EQ(events_named("restart"), 2u);
  EXPECT_EQ(log_lines_with("update 0.2.1 was installed but the program runs as version 0.1.0"), 1u);
  EXPECT_EQ(read_text(program_), package_);
}

// Names in `folder` that begin with `prefix`.
std::vector<std::string> names_in(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(prefix))
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An installation killed while it copies the package leaves its copy beside the executable and
// its download folder; the next start removes both, and nothing else.
TEST_F(UpdateTest, AKilledInstallLeavesNothingAfterTheNextStart) {
  const auto tmp = dir_ / "tmp";
  std::filesystem::create_directories(tmp);
  std::vector<std::pair<std::string, std::string>> env{{"TMPDIR", tmp.string()}};
  // Big enough for the copy and its sync to take a while.
  package_ = engine::testing::pattern_bytes(64u << 20);
  offer(signer_.sign(package_));
  write_file(home() / "update-seen", "0.2.0 1000");
  // What is not the update's own stays: names that only look alike.
  const std::vector<std::string> bin_kept{".ombrik-share.update-notours",
                                          ".other.update-0123456789ab",
                                          "ombrik-share.update-0123456789ab"};
  for (const auto& name : bin_kept)
    write_file(program_.parent_path() / name, "kept");
  write_file(tmp / "ombrik-update-Kept12" / "notes", "kept");
  write_file(tmp / "ombrik-update-toolong" / "package", "kept");

  bool left = false;
  for (int attempt = 0; attempt < 5 && !left; ++attempt) {
    write_file(program_, "the running program");
    int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, program_.parent_path().c_str(), IN_CREATE), 0);
    start(args(), env);
    // Killed as soon as the copy beside the executable appears.
    bool seen = false;
    alignas(inotify_event) char buffer[4096];
    while (!seen) {
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0)
        break;
      auto got = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        auto* e = reinterpret_cast<inotify_event*>(buffer + at);
        if (e->len > 0 && std::string(e->name).starts_with(".ombrik-share.update-"))
          seen = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    ::kill(driver_->pid(), SIGKILL);
    driver_->wait_exit(10s);
    ::close(watch);
    ASSERT_TRUE(seen) << read_text(dir_ / "driver.log");
    driver_.reset();
    // Too late when the program was already replaced.
    left = read_text(program_) == "the running program";
  }
  ASSERT_TRUE(left);
  auto copies = names_in(program_.parent_path(), ".ombrik-share.update-");
  ASSERT_EQ(copies.size(), 2u);  // the copy and the lookalike
  ASSERT_FALSE(names_in(tmp, "ombrik-update-").size() < 3);

  start({"--no-update-check", "--program", program_.string()}, env);
  EXPECT_TRUE(eventually([&] {
    return names_in(program_.parent_path(), ".ombrik-share.update-").size() == 1 &&
           names_in(tmp, "ombrik-update-").size() == 2;
  })) << ::testing::PrintToString(names_in(program_.parent_path(), "."))
      << " " << ::testing::PrintToString(names_in(tmp, ""));
  for (const auto& name : bin_kept)
    EXPECT_EQ(read_text(program_.parent_path() / name), "kept") << name;
  EXPECT_EQ(read_text(tmp / "ombrik-update-Kept12" / "notes"), "kept");
  EXPECT_EQ(read_text(tmp / "ombrik-update-toolong" / "package"), "kept");
  EXPECT_EQ(read_text(program_), "the running program");
}

}  // namespace
}  // namespace ombrik::desktop::testing
