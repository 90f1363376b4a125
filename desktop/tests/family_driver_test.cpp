// Family groups between three program instances (the test driver), each with its own data
// folder, reaching each other through the relay on 127.0.0.1 and the family directory stand-in
// over HTTP: joining, listings, queued downloads, resumption after a kill, chat, removal; and the
// family commands' own cases. As root, also on a slowed link in a network namespace: a download
// whose owner's program is killed in the middle and comes back.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "desktop/family/state.hpp"
#include "desktop/tests/driver_fixture.hpp"
#include "engine/registry_ops.hpp"
#include "engine/tests/temp_dir.hpp"
#include "platform/http/client.hpp"

namespace ombrik::desktop::testing {
namespace {

namespace fs = std::filesystem;
using engine::testing::pattern_bytes;

using Computer = FamilyComputer;

class FamilyDrivers : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<Process>(in_network({OMBRIK_RELAY, "--listen", "127.0.0.1:0"}));
    auto relay = relay_->wait_prefix("relay listening on ");
    ASSERT_TRUE(relay.has_value());
    relay_url_ = relay->substr(std::string("relay listening on ").size());
    while (relay_url_.ends_with('/'))
      relay_url_.pop_back();
    engine::testing::write_file(dir_ / "credential", "s3cret\n");
    start_directory();
  }

  void start_directory(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{OMBRIK_FAMILY_DIRECTORY,          "--state",
                                  (dir_ / "directory.db").string(), "--credential-file",
                                  (dir_ / "credential").string(),   "--test-controls"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    directory_.reset();
    directory_ = std::make_unique<Process>(in_network(std::move(argv)));
    auto line = directory_->wait_prefix("family directory listening on ");
    ASSERT_TRUE(line.has_value());
    directory_url_ = line->substr(std::string("family directory listening on ").size());
  }

  // The next answer of the directory to `path` is forced (see its --test-controls).
  void force(const std::string& path, json::Value control) {
    control["path"] = path;
    http::Request request{
        .method = "POST", .url = directory_url_ + "/test/next", .body = json::to_text(control)};
    auto reply = http::perform(request);
    ASSERT_TRUE(reply && reply->status == 204);
  }

  Computer& computer(const std::string& name) {
    auto& c = computers_[name];
    if (c.root.empty()) {
      c.name = name;
      c.root = dir_ / name;
      fs::create_directories(c.data());
      auto registry = engine::default_registry();
      registry.relays = {relay_url_};
      registry.webapp = relay_url_;
      EXPECT_TRUE(engine::save_registry(c.data(), registry).has_value());
    }
    return c;
  }

  // Starts (or starts again) the program of `name`.
  Computer& start(const std::string& name, std::vector<std::string> extra = {}) {
    auto& c = computer(name);
    c.driver.reset();
    auto args = in_network({OMBRIK_DRIVER});
    const auto fast = fast_family_args();
    args.insert(args.end(), fast.begin(), fast.end());
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string program = args.front();
    args.erase(args.begin());
    c.driver =
        std::make_unique<Driver>(DriverOptions{.program = program,
                                               .home = c.data(),
                                               .args = std::move(args),
                                               .env = family_env(c.root, directory_url_, "warn"),
                                               .stderr_file = c.root / "driver.log"});
    EXPECT_TRUE(c.driver->wait_event("ready").has_value()) << read_text(c.root / "driver.log");
    EXPECT_TRUE(eventually([&] { return !c.node().empty(); }));
    return c;
  }

  // Ends the program of `name` as the tray's quit does.
  void stop(const std::string& name) { computers_[name].driver.reset(); }

  // `organizer` creates the group "Home" and invites each of `others`, who join with the pasted
  // link; the group's code.
  std::string form_group(const std::string& organizer, const std::vector<std::string>& others) {
    auto& a = computers_.at(organizer);
    auto created = a.call("family_create", {{"name", "Home"}, {"me", organizer}});
    EXPECT_TRUE(created.ok) << created.error;
    auto groups = a.snapshot()["family"]["groups"];
    EXPECT_EQ(groups.size(), 1u);
    const std::string code = groups.empty() ? "" : groups[0]["code"].get<std::string>();
    for (const auto& name : others) {
      auto invited = a.call("family_invite", {{"family", code}, {"name", name}});
      EXPECT_TRUE(invited.ok) << invited.error;
      auto joined = computers_.at(name).call(
          "family_join", {{"input", "  " + invited.value["link"].get<std::string>() + "\n"}});
      EXPECT_TRUE(joined.ok) << joined.error;
      EXPECT_EQ(joined.value, "Home");
    }
    // Everyone sees everyone.
    for (auto* c : all(organizer, others))
      EXPECT_TRUE(eventually([&] { return members(*c, code).size() == others.size() + 1; }))
          << c->name << ": " << members(*c, code).dump() << "\n"
          << logs();
    return code;
  }

  // Every program's error output, for a failure's message.
  std::string logs() {
    std::string out;
    for (auto& [name, c] : computers_)
      out += "--- " + name + "\n" + read_text(c.root / "driver.log");
    return out;
  }

  std::vector<Computer*> all(const std::string& first, const std::vector<std::string>& others) {
    std::vector<Computer*> out{&computers_.at(first)};
    for (const auto& n : others)
      out.push_back(&computers_.at(n));
    return out;
  }

  // The members of group `code` in `c`'s snapshot.
  json::Value members(Computer& c, const std::string& code) {
    const auto groups = c.snapshot()["family"]["groups"];
    for (const auto& g : groups)
      if (g["code"] == code)
        return g["members"];
    return json::Value::array();
  }
  // The shares `c` holds a listing of for the member `node`.
  json::Value member_shares(Computer& c, const std::string& node) {
    const auto groups = c.snapshot()["family"]["groups"];
    for (const auto& g : groups)
      for (const auto& m : g["members"])
        if (m["node"] == node)
          return m["shares"];
    return json::Value::array();
  }
  std::optional<bool> online(Computer& c, const std::string& node) {
    const auto groups = c.snapshot()["family"]["groups"];
    for (const auto& g : groups)
      for (const auto& m : g["members"])
        if (m["node"] == node && !m["online"].is_null())
          return m["online"].get<bool>();
    return std::nullopt;
  }
  json::Value downloads(Computer& c) { return c.snapshot()["family"]["downloads"]; }

  // `owner` shares its folder "docs" with the group; once each viewer holds its listing and its
  // member list from the directory names the share (a listing of a share the directory does
  // not list yet is dropped again), the share's id.
  std::string share_docs(const std::string& owner, const std::string& code,
                         const std::vector<std::string>& viewers) {
    auto& o = computers_.at(owner);
    auto added =
        o.call("family_add_share", {{"path", (o.root / "docs").string()}, {"family", code}});
    EXPECT_TRUE(added.ok) << added.error;
    std::string id;
    for (const auto& v : viewers)
      EXPECT_TRUE(eventually(
          [&] {
            auto shares = member_shares(computers_.at(v), o.node());
            if (shares.empty())
              return false;
            id = shares[0]["id"].get<std::string>();
            return listed_by_directory(computers_.at(v), o.node(), id);
          },
          std::chrono::seconds(40)))
          << v << " never got " << owner << "'s listing";
    return id;
  }

  // `c`'s registry names the share `id` among those of the member `node`.
  bool listed_by_directory(Computer& c, const std::string& node, const std::string& id) {
    auto registry = engine::load_registry(c.data());
    if (!registry)
      return false;
    const auto* member = engine::find_member(*registry, node);
    return member != nullptr &&
           std::find(member->shares.begin(), member->shares.end(), id) != member->shares.end();
  }

  bool notified(Computer& c, const std::string& body) {
    return c.driver
        ->wait_event(
            [&](const json::Value& e) {
              return e.value("event", "") == "notify" && e.value("body", "") == body;
            },
            std::chrono::seconds(30))
        .has_value();
  }

  // `argv` as it runs in the network namespace netns_ (as it is without one).
  std::vector<std::string> in_network(std::vector<std::string> argv) const {
    if (netns_.empty())
      return argv;
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", netns_});
    return argv;
  }

  engine::testing::TempDir dir_;
  // The network namespace that every program of the test runs in; none: the test's own.
  std::string netns_;
  std::unique_ptr<Process> relay_, directory_;
  std::string relay_url_, directory_url_;
  std::map<std::string, Computer> computers_;
};

std::string read_all(const fs::path& path) {
  return read_text(path);
}

TEST_F(FamilyDrivers, GroupsFormAndListingsReachEveryone) {
  for (const char* n : {"Anna", "Bob", "Cleo"})
    start(n);
  engine::testing::write_file(computer("Anna").root / "docs" / "notes.txt", "hello");
  engine::testing::write_file(computer("Anna").root / "docs" / "sub" / "b.bin", "b");
  const auto code = form_group("Anna", {"Bob", "Cleo"});
  const auto share = share_docs("Anna", code, {"Bob", "Cleo"});
  for (const char* n : {"Anna", "Bob", "Cleo"}) {
    struct stat st {};
    ASSERT_EQ(::stat((computer(n).data() / "family").c_str(), &st), 0) << n;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
  }
  auto& bob = computer("Bob");
  const auto anna = computer("Anna").node();
  auto rows = bob.call("family_list", {{"node", anna}, {"share", share}, {"path", ""}});
  ASSERT_TRUE(rows.ok) << rows.error;
  ASSERT_EQ(rows.value.size(), 2u);
  EXPECT_EQ(rows.value[0]["name"], "sub");
  EXPECT_EQ(rows.value[1]["name"], "notes.txt");
  EXPECT_TRUE(eventually([&] { return online(bob, anna) == true; }));
  // Each sees itself as "me" and the organizer as such.
  for (const auto& m : members(bob, code))
    EXPECT_EQ(m["me"].get<bool>(), m["node"] == bob.node());
}

TEST_F(FamilyDrivers, AQueuedFolderArrivesWhenItsOwnerReturns) {
  start("Anna");
  start("Bob");
  auto& anna = computer("Anna");
  const std::string one = pattern_bytes(300'000, 1), two = pattern_bytes(5'000'001, 2);
  engine::testing::write_file(anna.root / "docs" / "one.bin", one);
  engine::testing::write_file(anna.root / "docs" / "deep" / "two.bin", two);
  const auto code = form_group("Anna", {"Bob"});
  const auto share = share_docs("Anna", code, {"Bob"});
  const auto anna_node = anna.node();
  stop("Anna");

  // Bob starts again while Anna is away: her share is browsed from the cache.
  start("Bob");
  auto& bob = computer("Bob");
  EXPECT_TRUE(eventually([&] { return online(bob, anna_node) == false; }));
  auto rows = bob.call("family_list", {{"node", anna_node}, {"share", share}, {"path", "deep"}});
  ASSERT_TRUE(rows.ok) << rows.error;
  ASSERT_EQ(rows.value.size(), 1u);
  EXPECT_EQ(rows.value[0]["size"], two.size());
  auto queued = bob.call("family_download", {{"node", anna_node}, {"share", share}, {"path", ""}});
  ASSERT_TRUE(queued.ok) << queued.error;
  EXPECT_EQ(queued.value, 2);
  EXPECT_EQ(downloads(bob)[0]["state"], "waiting");

  start("Anna");
  ASSERT_TRUE(eventually(
      [&] {
        auto list = downloads(bob);
        return list.size() == 2 && list[0]["state"] == "done" && list[1]["state"] == "done";
      },
      std::chrono::seconds(60)))
      << downloads(bob).dump();
  const fs::path folder = bob.downloads() / "Anna" / "docs";
  EXPECT_TRUE(read_all(folder / "one.bin") == one);
  EXPECT_TRUE(read_all(folder / "deep" / "two.bin") == two);
  EXPECT_TRUE(notified(bob, "“one.bin” received from Anna"));
  EXPECT_TRUE(notified(bob, "“two.bin” received from Anna"));
}

TEST_F(FamilyDrivers, AKilledDownloadResumesAtItsPartialLength) {
  // Anna's blob store cannot open (a file stands where its folder goes): she refuses GetBlob,
  // and Bob falls back to the direct read into his partial file.
  auto& anna = computer("Anna");
  engine::testing::write_file(anna.data() / "blobs", "not a folder");
  start("Anna");
  start("Bob");
  const std::string big = pattern_bytes(64 * 1024 * 1024, 3);
  engine::testing::write_file(anna.root / "docs" / "big.bin", big);
  engine::testing::write_file(anna.root / "docs" / "small.txt", "before");
  const auto code = form_group("Anna", {"Bob"});
  const auto share = share_docs("Anna", code, {"Bob"});
  auto& bob = computer("Bob");
  auto queued =
      bob.call("family_download", {{"node", anna.node()}, {"share", share}, {"path", ""}});
  ASSERT_TRUE(queued.ok) << queued.error;
  ASSERT_EQ(queued.value, 2);

  // Once bytes arrive, Anna is paused so that the transfer stands still, and Bob is killed.
  ASSERT_TRUE(eventually(
      [&] {
        auto list = downloads(bob);
        return list[0]["done"].get<std::uint64_t>() > 0;
      },
      std::chrono::seconds(60)));
  ::kill(anna.driver->pid(), SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(bob.driver->pid(), SIGKILL);
  bob.driver->wait_exit(std::chrono::seconds(10));
  const fs::path dest = bob.downloads() / "Anna" / "docs" / "big.bin";
  fs::path partial = dest;
  partial += ".ombrik-part";
  ASSERT_TRUE(fs::exists(partial));
  const auto length = fs::file_size(partial);
  EXPECT_GT(length, 0u);
  EXPECT_LT(length, big.size());
  // The small file changes on Anna's computer meanwhile.
  engine::testing::write_file(anna.root / "docs" / "small.txt", "after, longer");
  ::kill(anna.driver->pid(), SIGCONT);

  start("Bob");
  auto first = downloads(bob);
  EXPECT_EQ(first[0]["state"], "waiting");
  std::uint64_t lowest = length;
  ASSERT_TRUE(eventually(
      [&] {
        auto list = downloads(bob);
        // Before its first bytes a running record shows what its last save held.
        const auto done = list[0]["done"].get<std::uint64_t>();
        if (list[0]["state"] == "running" && done > 0)
          lowest = std::min(lowest, done);
        return list[0]["state"] == "done" && list[1]["state"] == "done";
      },
      std::chrono::seconds(90)))
      << downloads(bob).dump();
  EXPECT_GE(lowest, length);  // never started again from the beginning
  EXPECT_TRUE(read_all(dest) == big);
  auto small = downloads(bob)[1];
  EXPECT_TRUE(small["changed"].get<bool>());
  EXPECT_EQ(small["size"], 13);
  EXPECT_EQ(read_all(bob.downloads() / "Anna" / "docs" / "small.txt"), "after, longer");
}

TEST_F(FamilyDrivers, AnotherMembersCopyCompletesADownloadWhileItsOwnerIsAway) {
  for (const char* n : {"Anna", "Bob", "Cleo"})
    start(n);
  auto& anna = computer("Anna");
  const std::string photo = pattern_bytes(3'000'017, 4);
  engine::testing::write_file(anna.root / "docs" / "photo.bin", photo);
  const auto code = form_group("Anna", {"Bob", "Cleo"});
  const auto share = share_docs("Anna", code, {"Bob", "Cleo"});
  const auto anna_node = anna.node();

  // Cleo takes her copy from Anna by its content hash and keeps it for the group.
  auto& cleo = computer("Cleo");
  auto taken =
      cleo.call("family_download", {{"node", anna_node}, {"share", share}, {"path", "photo.bin"}});
  ASSERT_TRUE(taken.ok) << taken.error;
  ASSERT_TRUE(
      eventually([&] { return downloads(cleo)[0]["state"] == "done"; }, std::chrono::seconds(60)))
      << downloads(cleo).dump() << logs();
  EXPECT_TRUE(read_all(cleo.downloads() / "Anna" / "docs" / "photo.bin") == photo);
  stop("Anna");

  // Bob queues the file while Anna is away: Cleo's copy completes it.
  auto& bob = computer("Bob");
  ASSERT_TRUE(eventually([&] { return online(bob, anna_node) == false; }));
  auto queued =
      bob.call("family_download", {{"node", anna_node}, {"share", share}, {"path", "photo.bin"}});
  ASSERT_TRUE(queued.ok) << queued.error;
  ASSERT_TRUE(
      eventually([&] { return downloads(bob)[0]["state"] == "done"; }, std::chrono::seconds(60)))
      << downloads(bob).dump() << logs();
  EXPECT_TRUE(read_all(bob.downloads() / "Anna" / "docs" / "photo.bin") == photo);
  EXPECT_EQ(downloads(bob)[0]["done"], photo.size());
  EXPECT_TRUE(notified(bob, "“photo.bin” received from Anna"));
  struct stat st {};
  ASSERT_EQ(::stat((bob.downloads() / "Anna" / "docs" / "photo.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

// The messages of the named computer, as its messages view lists them.
json::Value messages(Computer& c) {
  auto list = c.call("chat_list", {{"rev", 0}});
  EXPECT_TRUE(list.ok) << list.error;
  return list.value.is_null() ? json::Value::array() : list.value["msgs"];
}

TEST_F(FamilyDrivers, ChatReachesEachMemberOnce) {
  for (const char* n : {"Anna", "Bob", "Cleo"})
    start(n);
  const auto code = form_group("Anna", {"Bob", "Cleo"});
  // A second group with Cleo, which Anna then leaves her out of: its message no longer goes to
  // her and holds nothing back.
  auto& anna = computer("Anna");
  auto created = anna.call("family_create", {{"name", "Other"}, {"me", "Anna"}});
  ASSERT_TRUE(created.ok) << created.error;
  std::string other;
  const auto groups = anna.snapshot()["family"]["groups"];
  for (const auto& g : groups)
    if (g["code"] != code)
      other = g["code"];
  auto invited = anna.call("family_invite", {{"family", other}, {"name", "Cleo"}});
  ASSERT_TRUE(invited.ok) << invited.error;
  auto& cleo = computer("Cleo");
  ASSERT_TRUE(cleo.call("family_join", {{"input", invited.value["link"]}}).ok);
  ASSERT_TRUE(eventually([&] { return members(anna, other).size() == 2; }));
  const auto cleo_node = cleo.node();
  stop("Cleo");
  ASSERT_TRUE(anna.call("chat_send", {{"group", other}, {"text", "to the other group"}}).ok);
  auto removed = anna.call("family_remove", {{"family", other}, {"node", cleo_node}});
  ASSERT_TRUE(removed.ok) << removed.error;
  auto sent = anna.call("chat_send", {{"group", code}, {"text", "  dinner at eight  "}});
  ASSERT_TRUE(sent.ok) << sent.error;

  auto& bob = computer("Bob");
  ASSERT_TRUE(eventually([&] { return messages(bob).size() == 1; }));
  EXPECT_EQ(messages(bob)[0]["text"], "dinner at eight");
  EXPECT_EQ(messages(bob)[0]["from"], anna.node());
  EXPECT_EQ(bob.snapshot()["unread"], 1);
  EXPECT_TRUE(notified(bob, "Anna: dinner at eight"));

  start("Cleo");
  ASSERT_TRUE(eventually([&] { return messages(cleo).size() == 1; }, std::chrono::seconds(40)));
  // Several more delivery passes change nothing.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto got = messages(cleo);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["text"], "dinner at eight");
  EXPECT_EQ(messages(bob).size(), 1u);
  // Anna's group message waits for nobody; the other group's still waits for Cleo.
  for (const auto& m : messages(anna)) {
    if (m["group"] == code) {
      EXPECT_FALSE(m.contains("pending")) << m.dump();
    }
  }
}

TEST_F(FamilyDrivers, ARemovedMemberForgetsTheGroup) {
  for (const char* n : {"Anna", "Bob", "Cleo"})
    start(n);
  engine::testing::write_file(computer("Bob").root / "docs" / "x.txt", "x");
  const auto code = form_group("Anna", {"Bob", "Cleo"});
  const auto share = share_docs("Bob", code, {"Cleo"});
  auto& cleo = computer("Cleo");
  const auto bob_node = computer("Bob").node();
  stop("Bob");
  auto queued = cleo.call("family_download", {{"node", bob_node}, {"share", share}, {"path", ""}});
  ASSERT_TRUE(queued.ok) << queued.error;
  ASSERT_TRUE(fs::exists(cleo.data() / "family-cache"));

  auto removed = computer("Anna").call("family_remove", {{"family", code}, {"node", cleo.node()}});
  ASSERT_TRUE(removed.ok) << removed.error;
  ASSERT_TRUE(eventually([&] { return cleo.snapshot()["family"]["groups"].empty(); }));
  EXPECT_TRUE(notified(cleo, "The family group is stopped or this computer has left it."));
  EXPECT_FALSE(fs::exists(cleo.data() / "family"));
  EXPECT_FALSE(fs::exists(cleo.data() / "family-cache"));
  auto list = downloads(cleo);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "failed");
  EXPECT_EQ(list[0]["error"], "The family group is stopped or this computer has left it.");
  EXPECT_EQ(members(computer("Anna"), code).size(), 2u);
}

TEST_F(FamilyDrivers, OnlyA403DropsAGroup) {
  start("Anna");
  auto& anna = computer("Anna");
  ASSERT_TRUE(anna.call("family_create", {{"name", "Home"}, {"me", "Anna"}}).ok);
  force("family/members", {{"status", 404}, {"body", "no such page"}});
  ASSERT_TRUE(anna.call("family_refresh").ok);
  ASSERT_TRUE(directory_->wait_prefix("forced family/members").has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(anna.snapshot()["family"]["groups"].size(), 1u);
  EXPECT_TRUE(fs::exists(anna.data() / "family"));
  force("family/members", {{"status", 403}, {"body", "not a member"}});
  ASSERT_TRUE(anna.call("family_refresh").ok);
  ASSERT_TRUE(eventually([&] { return anna.snapshot()["family"]["groups"].empty(); }));
  EXPECT_FALSE(fs::exists(anna.data() / "family"));
}

// The family commands' own cases, on one computer.
TEST_F(FamilyDrivers, GroupCommands) {
  start("Anna");
  auto& anna = computer("Anna");
  force("family/create", {{"status", 403}, {"body", "  No groups today.\n"}});
  auto refused = anna.call("family_create", {{"name", "Home"}, {"me", "Anna"}});
  EXPECT_EQ(refused.error, "  No groups today.\n");
  EXPECT_EQ(anna.call("family_join", {{"input", "ABCDEF"}}).error,
            "paste the invitation link, or type the family code and the invitation code");
  EXPECT_EQ(anna.call("family_leave", {{"family", "NOPE-NOPE"}}).error,
            "The family group is stopped or this computer has left it.");

  for (const char* name : {"One", "Two"}) {
    auto created = anna.call("family_create", {{"name", name}, {"me", "Anna"}});
    ASSERT_TRUE(created.ok) << created.error;
  }
  auto groups = anna.snapshot()["family"]["groups"];
  ASSERT_EQ(groups.size(), 2u);
  const std::string one = groups[0]["code"], two = groups[1]["code"];

  // A folder already shared becomes a second share; an unknown group code is no error.
  fs::create_directories(anna.root / "docs");
  ASSERT_TRUE(anna.call("add_share", {{"path", (anna.root / "docs").string()}}).ok);
  auto added =
      anna.call("family_add_share", {{"path", (anna.root / "docs").string()}, {"family", two}});
  ASSERT_TRUE(added.ok) << added.error;
  ASSERT_TRUE(anna.call("family_add_share",
                        {{"path", (anna.root / "docs").string()}, {"family", "NO-SUCH-GROUP"}})
                  .ok);
  auto shares = anna.snapshot()["shares"];
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_EQ(shares[1]["groups"], json::Value::array({two}));
  EXPECT_EQ(shares[2]["groups"], json::Value::array());
  ASSERT_TRUE(
      anna.call("family_set_visible", {{"share", "*"}, {"family", two}, {"visible", false}}).ok);
  EXPECT_EQ(anna.snapshot()["shares"][1]["family"], false);

  // An invitation, then leaving the second group leaves that one only.
  auto invited = anna.call("family_invite", {{"family", one}, {"name", " Bob "}, {"email", "  "}});
  ASSERT_TRUE(invited.ok) << invited.error;
  EXPECT_EQ(invited.value["name"], "Bob");
  EXPECT_TRUE(invited.value["email"].is_null());
  EXPECT_TRUE(invited.value["qr_svg"].get<std::string>().starts_with("<svg"));
  ASSERT_TRUE(
      eventually([&] { return anna.snapshot()["family"]["groups"][0]["invites"].size() == 1; }));
  // The invitation is named as it was sent.
  const auto invite = anna.snapshot()["family"]["groups"][0]["invites"][0];
  EXPECT_EQ(invite["name"], " Bob ");
  auto cancelled = anna.call("family_cancel_invite", {{"family", one}, {"name", invite["name"]}});
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  EXPECT_TRUE(anna.snapshot()["family"]["groups"][0]["invites"].empty());
  ASSERT_TRUE(anna.call("family_leave", {{"family", two}}).ok);
  groups = anna.snapshot()["family"]["groups"];
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["code"], one);
  auto stored = family::load_family_file(anna.data());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].code, one);

  // An invitation whose link cannot become a QR code is withdrawn again.
  start_directory({"--link-base", "https://x.invalid/" + std::string(3000, 'j')});
  start("Anna");
  auto too_long = anna.call("family_invite", {{"family", one}, {"name", "Eve"}});
  EXPECT_FALSE(too_long.ok);
  EXPECT_FALSE(too_long.error.empty());
  ASSERT_TRUE(anna.call("family_refresh").ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(anna.snapshot()["family"]["groups"][0]["invites"].empty());

  // Chat refusals.
  EXPECT_EQ(anna.call("chat_send", {{"group", one}, {"text", " \n "}}).error,
            "empty or too long message");
  EXPECT_EQ(anna.call("chat_send", {{"group", one}, {"text", "alone"}}).error,
            "nobody to send this message to");
}

// A network namespace of this process whose loopback carries at most `rate` (a tc rate, such as
// "12mbit"): what the programs in it send each other moves as over a slow home link. Removed
// with the object. Needs root.
class SlowLoopback {
 public:
  explicit SlowLoopback(const std::string& rate)
      : name_("ombrik-slow-" + std::to_string(::getpid())) {
    ok_ = run("ip netns add " + name_) && run("ip -n " + name_ + " link set lo mtu 1500 up") &&
          run("tc -n " + name_ + " qdisc add dev lo root tbf rate " + rate +
              " burst 16kb latency 200ms");
  }
  ~SlowLoopback() { run("ip netns del " + name_); }
  SlowLoopback(const SlowLoopback&) = delete;
  SlowLoopback& operator=(const SlowLoopback&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }

 private:
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string name_;
  bool ok_ = false;
};

// The same computers, every program in one network namespace whose loopback is slowed down, so
// that a file of tens of MiB takes tens of seconds to arrive.
class FamilyDriversOnASlowLink : public FamilyDrivers {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to make a network namespace";
    for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/tc"})
      if (!fs::exists(tool))
        GTEST_SKIP() << "needs " << tool;
    link_ = std::make_unique<SlowLoopback>("24mbit");
    ASSERT_TRUE(link_->ok()) << "could not make the namespace " << link_->name();
    netns_ = link_->name();
    FamilyDrivers::SetUp();
  }
  void TearDown() override {
    computers_.clear();
    directory_.reset();
    relay_.reset();
    link_.reset();
  }

  // Asks `viewer` for a refresh until it holds the listing of `owner`'s first share and its
  // member list from the directory names it; the share's id.
  std::string listing_of(Computer& viewer, Computer& owner) {
    std::string id;
    const auto node = owner.node();
    EXPECT_TRUE(eventually(
        [&] {
          auto shares = member_shares(viewer, node);
          if (!shares.empty()) {
            id = shares[0]["id"].get<std::string>();
            if (listed_by_directory(viewer, node, id))
              return true;
          }
          EXPECT_TRUE(viewer.call("family_refresh").ok);
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          return false;
        },
        std::chrono::seconds(40)))
        << viewer.name << " never got " << owner.name << "'s listing\n"
        << logs();
    return id;
  }

  // `owner` forms a group with `viewer` and shares its folder "docs" with it; the share's id,
  // once `viewer` holds its listing.
  std::string docs_shared_with(Computer& owner, Computer& viewer) {
    const auto code = form_group(owner.name, {viewer.name});
    auto added = owner.call("family_add_share",
                            {{"path", (owner.root / "docs").string()}, {"family", code}});
    EXPECT_TRUE(added.ok) << added.error;
    return added.ok ? listing_of(viewer, owner) : std::string();
  }

  std::unique_ptr<SlowLoopback> link_;
};

// Anna's program is killed while Bob is idle, holding his connection to it, and starts again on
// the same data folder: Bob's next listing of her share reaches her new program within seconds,
// instead of waiting on the dead connection until it times out (~30 s).
TEST_F(FamilyDriversOnASlowLink, TheNextListingReachesAnOwnersNewProgramWithinSeconds) {
  start("Anna");
  start("Bob", {"--family-tick-ms", "120000"});
  auto& anna = computer("Anna");
  auto& bob = computer("Bob");
  engine::testing::write_file(anna.root / "docs" / "before.txt", "before");
  const auto share = docs_shared_with(anna, bob);
  ASSERT_FALSE(share.empty());
  auto names = [&] {
    std::vector<std::string> out;
    auto rows = bob.call("family_list", {{"node", anna.node()}, {"share", share}, {"path", ""}});
    if (rows.ok)
      for (const auto& row : rows.value)
        out.push_back(row["name"].get<std::string>());
    return out;
  };
  ASSERT_EQ(names(), std::vector<std::string>{"before.txt"});

  ::kill(anna.driver->pid(), SIGKILL);
  anna.driver->wait_exit(std::chrono::seconds(10));
  engine::testing::write_file(anna.root / "docs" / "after.txt", "after");
  start("Anna");
  const auto back = std::chrono::steady_clock::now();
  const bool listed = eventually(
      [&] {
        if (names().size() == 2)
          return true;
        EXPECT_TRUE(bob.call("family_refresh").ok);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return false;
      },
      std::chrono::seconds(45));
  const auto after = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::cout << "the new listing " << after << " s after the owner was back\n";
  ASSERT_TRUE(listed) << logs();
  EXPECT_LT(after, 10.0) << logs();
}

// How Bob receives Anna's file.
struct Receiving {
  const char* name;
  bool by_hash;  // by content hash into his blob store, else as a stream into a partial file
  // Bob's first delay before he tries Anna again after losing her connection; empty: the
  // program's own.
  const char* lost_retry_ms = nullptr;
};

void PrintTo(const Receiving& c, std::ostream* out) {
  *out << c.name;
}

class OwnerKilled : public FamilyDriversOnASlowLink,
                    public ::testing::WithParamInterface<Receiving> {};

// Anna's program is killed while Bob receives her file and comes back a few seconds later on the
// same data folder, under the same node id: Bob's connections to her old program are dead
// without anything saying so. The download must go on from what Bob already holds, soon after
// those connections are found dead, and must never count as failed. Bob runs with the program's
// own period between sync cycles, so that only the download side itself can start the retry;
// with a retry delay of a minute, only Anna's program connecting to his on its return can.
TEST_P(OwnerKilled, ADownloadGoesOnWhenItsOwnersProgramComesBack) {
  if (!GetParam().by_hash)
    // Anna's blob store cannot open (a file stands where its folder goes): she refuses GetBlob,
    // and Bob reads the file as a stream.
    engine::testing::write_file(computer("Anna").data() / "blobs", "not a folder");
  start("Anna");
  std::vector<std::string> bob_options{"--family-tick-ms", "120000"};
  if (GetParam().lost_retry_ms)
    bob_options.insert(bob_options.end(), {"--family-lost-retry-ms", GetParam().lost_retry_ms});
  start("Bob", bob_options);
  auto& anna = computer("Anna");
  auto& bob = computer("Bob");
  const std::string film = pattern_bytes(16 * 1024 * 1024 + 11, 5);
  engine::testing::write_file(anna.root / "docs" / "film.bin", film);
  const auto share = docs_shared_with(anna, bob);
  ASSERT_FALSE(share.empty());

  auto queued =
      bob.call("family_download", {{"node", anna.node()}, {"share", share}, {"path", "film.bin"}});
  ASSERT_TRUE(queued.ok) << queued.error;
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t before = 0;
  ASSERT_TRUE(eventually(
      [&] {
        before = downloads(bob)[0]["done"].get<std::uint64_t>();
        return before >= film.size() / 3;
      },
      std::chrono::seconds(40)))
      << downloads(bob).dump() << logs();
  const auto third = std::chrono::steady_clock::now() - started;
  ASSERT_LT(before, film.size()) << "the link is not slow enough";

  ::kill(anna.driver->pid(), SIGKILL);
  anna.driver->wait_exit(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  start("Anna");
  const auto back = std::chrono::steady_clock::now();

  std::uint64_t lowest = before;
  std::string last_state;
  bool failed = false;
  const bool done = eventually(
      [&] {
        const auto record = downloads(bob)[0];
        last_state = record["state"].get<std::string>();
        failed = failed || last_state == "failed";
        lowest = std::min(lowest, record["done"].get<std::uint64_t>());
        return last_state == "done" || failed;
      },
      std::chrono::seconds(75));
  const auto after = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  RecordProperty("seconds_to_a_third",
                 std::to_string(std::chrono::duration<double>(third).count()));
  RecordProperty("seconds_after_return", std::to_string(after));
  std::cout << "a third in " << std::chrono::duration<double>(third).count() << " s; " << last_state
            << " " << after << " s after the owner was back\n";
  EXPECT_FALSE(failed) << downloads(bob).dump() << "\n" << logs();
  ASSERT_TRUE(done) << "still " << last_state << " " << after
                    << " s after the owner was back: " << downloads(bob).dump() << "\n"
                    << logs();
  EXPECT_GE(lowest, before) << "the download started again from fewer bytes than it held";
  EXPECT_TRUE(read_all(bob.downloads() / "Anna" / "docs" / "film.bin") == film);
  // The two thirds left take ~4 s on this link; the rest is finding Anna back.
  EXPECT_LT(after, 30.0) << logs();
}

INSTANTIATE_TEST_SUITE_P(Receiving, OwnerKilled,
                         ::testing::Values(Receiving{"ByContentHash", true},
                                           Receiving{"AsAStream", false},
                                           Receiving{"TriedAgainOnlyAMinuteLater", true, "60000"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrik::desktop::testing
