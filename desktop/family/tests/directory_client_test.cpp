// The directory client against the stand-in and its test controls: the status rules of each
// reply, the member-list refresh with its 403 and 404, a stalled service, and the request's
// language and body.
#include "desktop/family/directory_client.hpp"

#include <gtest/gtest.h>

#include "desktop/i18n/lang.hpp"
#include "desktop/testing/process.hpp"
#include "engine/registry_file.hpp"
#include "engine/tests/temp_dir.hpp"
#include "platform/async/runtime.hpp"
#include "platform/http/client.hpp"
#include "platform/http/testing/server.hpp"

namespace ombrik::desktop::family {
namespace {

namespace fs = std::filesystem;

// A runtime per test: the HTTP client's TLS library frees its per-thread state when the threads
// that used it end, which they do with the test.
class Runner {
 public:
  // Drives the task to its end while the calling thread waits, and hands back its result. Test
  // bodies are plain functions and cannot co_await, so the client's coroutines are reached through
  // this call.
  template <class T>
  T run(async::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

 private:
  async::Runtime rt_{{.worker_threads = 2, .blocking_threads = 2}};
};
using engine::testing::TempDir;
using engine::testing::write_file;

// Each test gets its own service process, database and data folder. Destruction order counts: the
// state and the process object go before `dir_`, which is declared first and whose folder holds
// the database, and the Runner base goes after them all, so the runtime outlives the state built
// on it.
class DirectoryClient : public ::testing::Test, public Runner {
 protected:
  void SetUp() override {
    // Must be written before the process starts, as its path is handed over on the command line.
    write_file(dir_ / "credential", "s3cret\n");
    // The stall of 5 seconds has to be longer than the client's timeout of 1500 ms set below. With
    // a stall shorter than the timeout, the stalled reply would arrive and the unreachable case
    // would not be reached.
    directory_ = std::make_unique<testing::Process>(std::vector<std::string>{
        FAMILY_DIRECTORY, "--state", (dir_ / "directory.db").string(), "--credential-file",
        (dir_ / "credential").string(), "--test-controls", "--stall-secs", "5"});
    // The line does two jobs: it shows that the service is listening, so a first request cannot
    // come too early, and what follows the prefix is the base address that the tests use.
    auto line = directory_->wait_prefix("family directory listening on ");
    ASSERT_TRUE(line.has_value());
    base_ = line->substr(std::string("family directory listening on ").size());
    data_ = dir_ / "data";
    fs::create_directories(data_);
    machine_ = *machine_id(data_);
    FamilyConfig config;
    config.directory = {base_ + "/", "s3cret", std::chrono::milliseconds(1500)};
    config.directory.base_url.pop_back();
    state_ = load_family_state(data_, config);
  }
  // The language table belongs to the whole process and not to the fixture, so it is put back for
  // tests that compare with english().
  void TearDown() override { set_lang_table("en"); }

  // The next answer to `path` is `control` (see the stand-in's --test-controls).
  void force(const std::string& path, json::Value control) {
    control["path"] = path;
    http::Request request{
        .method = "POST", .url = base_ + "/test/next", .body = json::to_text(control)};
    auto reply = http::perform(request);
    // A fatal check inside a helper leaves the helper alone. The test is marked as failed but its
    // body runs on, so later failures may just follow from this one.
    ASSERT_TRUE(reply && reply->status == 204);
  }

  // Goes through the typed call, which must turn the reply into a Directory. The key in the body
  // is the word from the credential file, so without a forced answer the service really creates
  // the group, as the member refresh test needs.
  Result<Directory> create(std::string name) {
    json::Value body{{"key", "s3cret"},
                     {"machine", machine_},
                     {"me", "Anna"},
                     {"name", std::move(name)},
                     {"relays", json::Value::array()}};
    return run(call_directory(state_->directory, "family/create", std::move(body)));
  }
  // The counterpart that expects no value in the reply. It is called only after force() has fixed
  // the next answer, so the key "k" need not belong to a group.
  Result<> leave() {
    json::Value body{{"key", "k"}, {"machine", machine_}};
    return run(call_directory_unit(state_->directory, "family/leave", std::move(body)));
  }

  TempDir dir_;
  std::unique_ptr<testing::Process> directory_;
  std::string base_;
  fs::path data_;
  std::string machine_;
  FamilyStatePtr state_;
};

// Each case forces one answer, makes the call that fits its path and compares the text a user
// would be shown. The two paths stand for the two kinds of reply: create needs an object, leave
// needs nothing or null.
TEST_F(DirectoryClient, StatusRules) {
  struct Case {
    const char* name;
    std::string path;
    json::Value control;
    std::optional<std::string> error;  // none for success; a text ending in "…" is a prefix
  };
  // An empty body is read as the four characters of "null", which is why the first error speaks of
  // null at column 4. The same reading makes it a success for leave. For 403 the body itself is
  // the error text, with its spaces and line end untouched, and an empty one gives an empty text.
  const std::vector<Case> cases = {
      {"2xx with an empty body to create",
       "family/create",
       {{"status", 200}, {"body", ""}},
       "invalid type: null, expected struct Directory at line 1 column 4"},
      {"204 to leave", "family/leave", {{"status", 204}, {"body", ""}}, std::nullopt},
      {"null with white space to leave",
       "family/leave",
       {{"status", 200}, {"body", " null\n"}},
       std::nullopt},
      {"an object to leave",
       "family/leave",
       {{"status", 200}, {"body", "{}"}},
       "invalid type: map, expected unit…"},
      {"a 403 body verbatim",
       "family/create",
       {{"status", 403}, {"body", "  Nope: not you.\n"}},
       "  Nope: not you.\n"},
      {"a 403 without body", "family/leave", {{"status", 403}, {"body", ""}}, ""},
      {"a reply that is not JSON",
       "family/create",
       {{"invalid_json", true}},
       "EOF while parsing a value…"},
      {"a stall past the timeout",
       "family/create",
       {{"stall", true}},
       std::string(english().err_service_unreachable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    force(c.path, c.control);
    // The lambda throws the Directory away and keeps just the error, so that both branches have
    // the type Result<>.
    Result<> outcome = c.path == "family/create" ? [&]() -> Result<> {
      auto d = create("Home");
      return d ? Result<>{} : std::unexpected(d.error());
    }()
        : leave();
    if (!c.error) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().text();
      continue;
    }
    ASSERT_FALSE(outcome.has_value());
    const std::string text = directory_error_text(outcome.error());
    const std::string& wanted = *c.error;
    // The ellipsis takes three bytes in UTF-8, hence the 3: "EOF while parsing a value…" has 28
    // bytes and the first 25 are compared. The rest of such a message is left open.
    if (wanted.ends_with("…"))
      EXPECT_TRUE(text.starts_with(wanted.substr(0, wanted.size() - 3))) << text;
    else
      EXPECT_EQ(text, wanted);
  }
  // The transport's error stays with the unreachable text, for the log.
  force("family/create", {{"stall", true}});
  auto stalled = create("Home");
  ASSERT_FALSE(stalled.has_value());
  // message() gives the outer text, the one for the user, while causes() holds what lay beneath
  // it. Both are checked, since replacing the error outright would pass the first check and lose
  // the detail.
  EXPECT_EQ(stalled.error().message(), english().err_service_unreachable);
  EXPECT_FALSE(stalled.error().causes().empty());
}

// Three forced answers run against the same two groups, and the order matters: the steps that must
// keep both groups come before the one that drops a group.
TEST_F(DirectoryClient, MemberRefreshDropsOnlyOn403) {
  for (const char* name : {"One", "Two"}) {
    auto made = create(name);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    ASSERT_TRUE(apply_directory(*state_, *made, "").has_value());
  }
  ASSERT_EQ(load_family_file(data_).size(), 2u);

  // A 204 is a failure here, unlike for leave, because a member list is expected. The error text
  // is the empty body.
  force("family/members", {{"status", 204}, {"body", ""}});
  auto no_content = run(fetch_family_members(state_));
  ASSERT_FALSE(no_content.has_value());
  EXPECT_EQ(no_content.error().text(), "");

  // A wrong address answers 404: nothing is dropped.
  force("family/members", {{"status", 404}, {"body", "no such page"}});
  auto not_found = run(fetch_family_members(state_));
  ASSERT_TRUE(not_found.has_value()) << not_found.error().text();
  // The value tells whether a group was dropped; false is still a success. The count of two that
  // follows covers the 204 step as well.
  EXPECT_FALSE(*not_found);
  EXPECT_EQ(load_family_file(data_).size(), 2u);

  // The forced answer serves one request, so it meets the first stored group, "One", while "Two"
  // gets the service's real answer and stays.
  force("family/members", {{"status", 403}, {"body", "not a member"}});
  auto dropped = run(fetch_family_members(state_));
  ASSERT_TRUE(dropped.has_value()) << dropped.error().text();
  EXPECT_TRUE(*dropped);
  auto left = load_family_file(data_);
  ASSERT_EQ(left.size(), 1u);
  auto registry = engine::load_registry(data_);
  ASSERT_EQ(registry->families.size(), 1u);
  EXPECT_EQ(registry->families[0].name, "Two");
  // The family file and the registry are written separately, so the test checks that both lost the
  // same group.
  EXPECT_EQ(registry->families[0].code, left[0].code);
}

// Needs no directory process: a small server in the test records what arrives, so the raw request
// can be looked at.
TEST(DirectoryRequest, LanguageAndBody) {
  Runner runner;
  auto run = [&](auto task) { return runner.run(std::move(task)); };
  http::testing::Server server([](const http::testing::ServedRequest&) {
    return http::testing::Reply{.status = 200, .body = "null"};
  });
  DirectorySettings settings{server.url(""), "", std::chrono::seconds(10)};
  for (const char* lang : {"fr", "es", "en"}) {
    // Set before each send, as the header must follow the language in force at that moment. The
    // loop ends on "en", which leaves the process-wide table as the fixture's TearDown would.
    set_lang_table(lang);
    json::Value body{{"machine", "m"}, {"key", "k"}};
    auto sent = run(send_directory_request(settings, "family/leave", std::move(body)));
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].headers["accept-language"], "fr");
  EXPECT_EQ(requests[1].headers["accept-language"], "es");
  EXPECT_EQ(requests[2].headers["accept-language"], "en");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/family/leave");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  // The body was built with machine first, yet key comes first on the wire: the text is written in
  // key order, not in the order of insertion.
  EXPECT_EQ(requests[0].body, R"({"key":"k","machine":"m"})");

  // Plain http off this computer is refused before anything is sent.
  settings.base_url = "http://192.0.2.1";
  // The address comes from a range reserved for documentation, so no real host is meant. The error
  // must differ from the unreachable text, which tells a refusal from a failed connection.
  auto refused = run(send_directory_request(settings, "family/leave", json::Value::object()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message(), english().err_service_unreachable);
}

}  // namespace
}  // namespace ombrik::desktop::family
