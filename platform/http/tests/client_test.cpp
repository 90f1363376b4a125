/*
 * Tests the HTTP client against real loopback connections, with a Server in the test process
 * playing the remote side. Each handler fixes the reply; the tests then compare the client's
 * result, the error text or the file on disk, and in one case the request the server recorded.
 * Limits are tried on both sides of their edge or with a stalled reply, and the download tests
 * work in a directory of their own that is removed afterwards.
 */
#include "platform/http/client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/async/runtime.hpp"
#include "platform/http/testing/server.hpp"

namespace ombrik::http {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::ServedRequest;
using testing::Server;

TEST(CheckUrl, SchemeRules) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://example.com/updates/latest.json", nullptr},
      {"http://127.0.0.1:8080/x", nullptr},
      {"http://127.8.9.10/x", nullptr},
      {"http://localhost:1/", nullptr},
      {"http://[::1]:9/", nullptr},
      {"http://example.com/", "plain http is only allowed to this computer: http://example.com/"},
      {"http://10.0.0.1/", "plain http is only allowed to this computer: http://10.0.0.1/"},
      {"http://128.0.0.1/", "plain http is only allowed to this computer: http://128.0.0.1/"},
      {"file:///etc/passwd", "unsupported URL scheme: file:///etc/passwd"},
      {"ftp://127.0.0.1/", "unsupported URL scheme: ftp://127.0.0.1/"},
  };
  for (const auto& c : cases) {
    auto checked = check_url(c.url);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    if (c.error == nullptr)
      EXPECT_TRUE(checked.has_value()) << c.url << ": " << checked.error().text();
    else
      EXPECT_EQ(checked.error().text(), c.error) << c.url;
  }
  EXPECT_TRUE(check_url("not a url").error().text().starts_with("invalid URL: not a url: "));
}

TEST(Perform, AnswersEveryStatusWithItsReasonAndBody) {
  struct Case {
    int status;
    const char* reason;
    const char* body;
  };
  const Case cases[] = {{200, "OK", "{\"version\":\"1\"}"},
                        {204, "No Content", ""},
                        {403, "Forbidden", "member unknown"},
                        {500, "Internal Server Error", ""}};
  for (const auto& c : cases) {
    // Capturing `c` by reference is sound because the server is destroyed, and its thread joined,
    // at the end of each round.
    Server server([&](const ServedRequest&) { return Reply{c.status, c.reason, {}, c.body}; });
    auto response = perform({.url = server.url("/x")});
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->reason, c.reason);
    EXPECT_EQ(response->body, c.body);
  }
}

TEST(Perform, SendsMethodHeadersAndBody) {
  Server server([](const ServedRequest&) { return Reply{}; });
  Request request{.method = "POST",
                  .url = server.url("/family/join"),
                  .headers = {{"Content-Type", "application/json"}, {"Accept-Language", "fr"}},
                  .body = "{\"family\":\"K7QM9\"}",
                  .user_agent = "ombrik-test/1"};
  ASSERT_TRUE(perform(request).has_value());
  // Not const, since the map's operator[] is used below; a header that was never sent reads as an
  // empty string and fails its comparison.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/family/join");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers["accept-language"], "fr");
  EXPECT_EQ(seen[0].headers["user-agent"], "ombrik-test/1");
  EXPECT_EQ(seen[0].body, "{\"family\":\"K7QM9\"}");
}

TEST(Perform, RefusesWithoutConnecting) {
  // Nothing listens there; the refusal comes before any connection is tried.
  auto response = perform({.url = "http://192.0.2.1/x"});
  EXPECT_EQ(response.error().text(),
            "plain http is only allowed to this computer: http://192.0.2.1/x");
}

// Covers the size limit and both time limits, each of which has to end the exchange with an error.
TEST(Perform, BoundsTheBodyAndTheWait) {
  Server big([](const ServedRequest&) { return Reply{200, "OK", {}, std::string(5000, 'x')}; });
  // The body is 5000 bytes: a limit of 4096 refuses it, while a limit of exactly 5000 lets it
  // through, so `max_body` is inclusive.
  EXPECT_EQ(perform({.url = big.url("/"), .max_body = 4096}).error().text(), "response too large");
  EXPECT_TRUE(perform({.url = big.url("/"), .max_body = 5000}).has_value());

  Server stalled(
      [](const ServedRequest&) { return Reply{200, "OK", {}, std::string(100, 'x'), 5000ms, 10}; });
  auto started = std::chrono::steady_clock::now();
  // The server sends 10 of 100 bytes and then waits 5 seconds, so a limit of one second without
  // data must end the exchange.
  auto response = perform({.url = stalled.url("/"), .stall_timeout = 1000ms});
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().text().starts_with("error sending request for url (" +
                                                  stalled.url("/") + "): "))
      << response.error().text();
  // Stays below the server's 5 second wait, so a client that merely sat out the stall would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms);

  // Here only the limit on the whole exchange is set. The server's one thread may still be waiting
  // out the first reply, which leaves this connection in the listen queue; either way no full
  // answer comes within 500 ms.
  auto whole = perform({.url = stalled.url("/"), .timeout = 500ms});
  ASSERT_FALSE(whole.has_value());
}

TEST(Perform, UnreachableHostIsATransportError) {
  std::uint16_t port;
  {
    // Borrows a port that was just free; when the block ends the listener is closed, so the
    // connection attempt below finds nobody there.
    Server closed([](const ServedRequest&) { return Reply{}; });
    port = closed.port();
  }
  auto response = perform({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().text().starts_with("error sending request for url ("));
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep the directories of parallel test runs apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("ombrik-http-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(DownloadTest, WritesASuccessBodyToAPrivateFile) {
  // Binary data larger than one read: `i * 7` cut to a byte runs through all 256 values, zero
  // included (i = 37 gives 259, stored as 3), so text handling or a lost block would show.
  std::string package(300'000, '\0');
  for (std::size_t i = 0; i < package.size(); ++i)
    package[i] = static_cast<char>(i * 7);
  Server server([&](const ServedRequest&) { return Reply{200, "OK", {}, package}; });
  auto target = dir_ / "package";
  auto response = download({.url = server.url("/p")}, target);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->body.empty());
  std::ifstream in(target, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, package);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The destination is never overwritten.
  EXPECT_FALSE(download({.url = server.url("/p")}, target).has_value());
}

// Two ways to end without a file: a status outside 2xx, which is still a successful call with its
// body in memory, and a 2xx body over the limit, which is an error.
TEST_F(DownloadTest, LeavesNoFileForAFailure) {
  Server missing([](const ServedRequest&) { return Reply{404, "Not Found", {}, "no such"}; });
  auto target = dir_ / "package";
  auto response = download({.url = missing.url("/p")}, target);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "no such");
  EXPECT_FALSE(std::filesystem::exists(target));

  // 9000 bytes against a limit of 8192, so the body fails although the status is 200.
  Server big([](const ServedRequest&) { return Reply{200, "OK", {}, std::string(9000, 'x')}; });
  EXPECT_EQ(download({.url = big.url("/p"), .max_body = 8192}, target).error().text(),
            "response too large");
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace ombrik::http

namespace ombrik::http {
namespace {

// One worker and one blocking thread are enough: the blocking request has a thread of its own
// while the task waits for it.
TEST(Send, RunsOnTheBlockingPool) {
  Server server([](const ServedRequest&) { return Reply{200, "OK", {}, "fine"}; });
  async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto response = runtime.block_on(send({.url = server.url("/")}));
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->body, "fine");
}

}  // namespace
}  // namespace ombrik::http
