// WebRTC with a real browser as the guest. Run by run_in_netns.sh inside a network namespace
// whose veth pair carries 10.99.0.1 (the host process, test_host.cpp) and 10.99.1.1 (this
// program's QUIC endpoint); libnice ignores loopback, hence the pair. This program is the guest:
// it connects to the host's share protocol, sends Hello and each Offer on streams of its share
// connection, and drives headless Chromium through guest.mjs, which makes the peer connections
// and data channels and carries bytes only: requests are encoded and answers decoded here.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/guest.hpp"
#include "engine/host.hpp"
#include "engine/registry_file.hpp"
#include "engine/registry_ops.hpp"
#include "engine/rtc.hpp"
#include "engine/session.hpp"
#include "engine/tests/runtime.hpp"
#include "engine/tests/temp_dir.hpp"
#include "platform/async/task_set.hpp"
#include "platform/base/hex.hpp"
#include "platform/p2p/endpoint.hpp"
#include "proto/frame.hpp"

extern char** environ;

namespace ombrik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using proto::Request;
using proto::Response;
using ::testing::HasSubstr;
using testing::run;
using ::testing::StartsWith;

constexpr const char* kHostAddress = "10.99.0.1";
constexpr const char* kGuestAddress = "10.99.1.1";
// In the host's subnet, where nothing answers: a STUN server that never replies.
constexpr const char* kSilentStun = "stun:10.99.0.77:3478";
constexpr std::size_t kReadFile = 1024 * 1024 + 1;
constexpr std::uint64_t kHugeFile = 512ull * 1024 * 1024;

// A child process with pipes on its standard input and output; its standard error goes to a
// file or stays this process's. Killed on destruction if still running.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env,
        std::optional<fs::path> stderr_file = std::nullopt) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
      std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (stderr_file)
      posix_spawn_file_actions_addopen(&actions, 2, stderr_file->c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    // This process's environment, with `env`'s settings in place of its own.
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string var = *e;
      bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) {
        return var.substr(0, var.find('=')) == v.substr(0, v.find('='));
      });
      if (!replaced)
        vars.push_back(var);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& v : vars)
      envp.push_back(v.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    close_input();
    if (pid_ > 0 && !wait_exit(10s)) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  bool running() const { return pid_ > 0; }

  void write_line(const std::string& line) {
    std::string all = line + "\n";
    std::size_t done = 0;
    while (done < all.size()) {
      ssize_t n = ::write(in_, all.data() + done, all.size() - done);
      if (n <= 0)
        return;
      done += static_cast<std::size_t>(n);
    }
  }

  // The next line of output; nullopt when none comes within `limit` or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0)
        return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void close_input() {
    if (in_ >= 0)
      close(in_);
    in_ = -1;
  }

  // Waits for the process to end; true when it did.
  bool wait_exit(std::chrono::milliseconds limit, int* status = nullptr) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int s = 0;
      pid_t r = waitpid(pid_, &s, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        if (status)
          *status = s;
        return true;
      }
      if (std::chrono::steady_clock::now() > until)
        return false;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string hex_of(const Request& request) {
  return to_hex(proto::encode_request(request));
}

// Everything the tests share: the host process with its data folder, the browser, and this
// guest's endpoint.
class World {
 public:
  World() {
    data_ = dir_.path() / "data";
    share_ = dir_.path() / "Holiday";
    testing::write_file(share_ / "docs" / "a.txt", "alpha");
    testing::write_file(share_ / "docs" / "b.txt", "beta");
    testing::write_file(share_ / "read.bin", testing::pattern_bytes(kReadFile, 7));
    { std::ofstream huge(share_ / "huge.bin"); }
    fs::resize_file(share_ / "huge.bin", kHugeFile);
    EXPECT_TRUE(ensure_data_dir(data_).has_value());
    auto key = load_host_key(data_);
    EXPECT_TRUE(key.has_value());
    node_ = key->public_key();
    EXPECT_TRUE(update_registry(data_, [&](Registry& r) -> Result<> {
                  r.stun.clear();
                  auto shared = registry_add_share(r, share_.string(), "Holiday");
                  if (!shared)
                    return std::unexpected(shared.error());
                  invite_ = *registry_new_invite(r, node_, "Holiday", "Browser", true, {});
                  doomed_ = *registry_new_invite(r, node_, "Holiday", "Doomed", true, {});
                  return {};
                }).has_value());

    host_log_ = dir_.path() / "host.log";
    host_ = std::make_unique<Child>(
        std::vector<std::string>{RTC_TEST_HOST, data_.string(), kHostAddress},
        std::vector<std::string>{"OMBRIK_LOG=info,ombrik_webrtc=debug"}, host_log_);
    auto ready = host_->read_line(60s);
    std::istringstream words(ready.value_or(""));
    std::string word, id;
    unsigned short port = 0;
    words >> word >> id >> port;
    EXPECT_EQ(word, "ready") << "the host did not start: " << host_log();
    if (auto node = p2p::NodeId::parse(id))
      host_addr_.id = *node;
    host_addr_.direct_addresses.push_back({boost::asio::ip::make_address(kHostAddress), port});

    p2p::EndpointOptions options;
    options.bind_address = {boost::asio::ip::make_address(kGuestAddress), 0};
    auto guest =
        p2p::bind_endpoint(testing::runtime().executor(), p2p::SecretKey::generate(), options);
    EXPECT_TRUE(guest.has_value()) << guest.error().text();
    if (guest)
      guest_ = *guest;

    browser_ = std::make_unique<Child>(
        std::vector<std::string>{RTC_NODE, std::string(RTC_GUEST_DIR) + "/guest.mjs"},
        std::vector<std::string>{});
    auto hello = browser_->read_line(120s);
    EXPECT_TRUE(hello && json::parse(*hello).value("ready", false))
        << "the browser did not start: " << hello.value_or("(nothing)");
  }

  ~World() {
    if (browser_) {
      browser_->write_line(R"({"op":"quit"})");
      browser_.reset();
    }
    if (guest_)
      guest_->close();
    if (host_) {
      host_->close_input();
      int status = 0;
      bool ended = host_->wait_exit(30s, &status);
      EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "the host did not end cleanly: " << host_log();
      host_.reset();
    }
  }

  // One request to the browser script, and its answer.
  json call(json request, std::chrono::milliseconds limit = 90s) {
    int id = ++next_id_;
    request["id"] = id;
    browser_->write_line(request.dump());
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto it = answers_.find(id); it != answers_.end()) {
        json answer = std::move(it->second);
        answers_.erase(it);
        EXPECT_FALSE(answer.contains("error")) << request["op"] << ": " << answer["error"];
        return answer;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      auto line = browser_->read_line(std::max(left, 1ms));
      if (!line) {
        ADD_FAILURE() << "no answer from the browser to " << request.dump().substr(0, 200);
        return json::object();
      }
      json answer = json::parse(*line);
      int answered = answer.value("id", 0);
      answers_[answered] = std::move(answer);
    }
  }

  std::string host_log() const {
    std::ifstream in(host_log_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // The log lines written after `from` bytes of the log that hold `text`.
  std::size_t log_count(std::string_view text, std::size_t from = 0) const {
    std::string log = host_log();
    std::size_t n = 0;
    std::istringstream lines(log.substr(std::min(from, log.size())));
    for (std::string line; std::getline(lines, line);)
      n += line.find(text) != std::string::npos;
    return n;
  }
  std::size_t log_size() const { return host_log().size(); }

  json activity() {
    host_->write_line("activity");
    auto line = host_->read_line(30s);
    return line ? json::parse(*line) : json::object();
  }

  // A share connection that has been welcomed.
  p2p::ConnectionPtr connect(const NewInvite& invite) {
    auto connection = run(guest_connect(guest_, host_addr_, std::string(kShareAlpn)));
    EXPECT_TRUE(connection.has_value()) << connection.error().text();
    if (!connection)
      return nullptr;
    auto welcome =
        run(guest_request(*connection, Request(Request::Hello{invite.id, invite.secret})));
    EXPECT_TRUE(welcome.has_value()) << welcome.error().text();
    return *connection;
  }

  // The answer to `sdp` sent as Offer on a stream of `connection`, or the Error's text.
  Result<std::string> offer(const p2p::ConnectionPtr& connection, std::string sdp) {
    auto answer = run(guest_request(connection, Request(Request::Offer{std::move(sdp)})));
    if (!answer)
      return std::unexpected(answer.error());
    auto* sdp_answer = std::get_if<Response::Answer>(&answer->response.body);
    if (sdp_answer == nullptr)
      return fail("not an Answer");
    return sdp_answer->sdp;
  }

  // A new peer connection of the browser, offered on `connection` and connected; its number.
  int connected_pc(const p2p::ConnectionPtr& connection) {
    int pc = ++next_pc_;
    auto offered = call({{"op", "offer"}, {"pc", pc}});
    auto answer = offer(connection, offered.value("sdp", ""));
    EXPECT_TRUE(answer.has_value()) << answer.error().text();
    auto state = call({{"op", "answer"}, {"pc", pc}, {"sdp", answer.value_or("")}});
    EXPECT_EQ(state.value("state", ""), "connected");
    EXPECT_EQ(state.value("sctp", ""), "connected");
    return pc;
  }

  // Sends `request` as the first message of a new channel of `pc`; the channel's number.
  int open(int pc, const Request& request, bool text = false, bool keep = true) {
    return call({{"op", "open"},
                 {"pc", pc},
                 {"body", hex_of(request)},
                 {"text", text},
                 {"keep", keep}})
        .value("channel", 0);
  }

  json wait(int channel, std::optional<std::uint64_t> bytes = {},
            std::chrono::milliseconds limit = 60s) {
    json request = {{"op", "wait"}, {"channel", channel}, {"timeout_ms", limit.count()}};
    if (bytes)
      request["bytes"] = *bytes;
    return call(request, limit + 30s);
  }

  proto::Version version_of(const p2p::ConnectionPtr& connection, const std::string& path) {
    auto stat = run(guest_request(connection, Request(Request::Stat{path})));
    EXPECT_TRUE(stat.has_value()) << stat.error().text();
    return stat ? std::get<Response::Entry>(stat->response.body).entry.version : proto::Version{};
  }

  void set_stun(std::vector<std::string> stun) {
    EXPECT_TRUE(update_registry(data_, [&](Registry& r) -> Result<> {
                  r.stun = stun;
                  return {};
                }).has_value());
    // The host reloads its registry every 200 ms.
    std::this_thread::sleep_for(600ms);
  }

  void revoke(const std::string& name) {
    EXPECT_TRUE(update_registry(data_, [&](Registry& r) -> Result<> {
                  auto revoked = registry_revoke_invite(r, name);
                  if (!revoked)
                    return std::unexpected(revoked.error());
                  return {};
                }).has_value());
  }

  int next_pc() { return ++next_pc_; }

  const NewInvite& invite() const { return invite_; }
  const NewInvite& doomed() const { return doomed_; }

 private:
  testing::TempDir dir_;
  fs::path data_, share_, host_log_;
  std::array<std::uint8_t, 32> node_{};
  NewInvite invite_, doomed_;
  std::unique_ptr<Child> host_;
  p2p::NodeAddr host_addr_;
  p2p::EndpointPtr guest_;
  std::unique_ptr<Child> browser_;
  std::map<int, json> answers_;
  int next_id_ = 0;
  int next_pc_ = 0;
};

class Browser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  World& w() { return *world_; }
  // The host's log explains most failures.
  void TearDown() override {
    if (HasFailure())
      std::cerr << "host log:\n" << w().host_log();
  }

  // The bytes a channel received, joined.
  static std::vector<std::uint8_t> bytes_of(const json& waited) {
    return from_hex(waited.value("bytes", "")).value_or(std::vector<std::uint8_t>{});
  }

  static World* world_;
};

World* Browser::world_ = nullptr;

// The offer is answered, the browser connects, and the host logs the connection's state.
TEST_F(Browser, OfferAnsweredAndConnected) {
  std::size_t from = w().log_size();
  auto connection = w().connect(w().invite());
  ASSERT_TRUE(connection);
  int pc = w().next_pc();
  auto offered = w().call({{"op", "offer"}, {"pc", pc}});
  auto answer = w().offer(connection, offered.value("sdp", ""));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_THAT(*answer, HasSubstr("m=application"));
  EXPECT_THAT(*answer, HasSubstr("typ host"));
  auto state = w().call({{"op", "answer"}, {"pc", pc}, {"sdp", *answer}});
  EXPECT_EQ(state.value("state", ""), "connected");
  EXPECT_TRUE(eventually([&] { return w().log_count("WebRTC : connected", from) > 0; }))
      << w().host_log();
  connection->close(0, "");
}

// A List body on a new channel, binary or text: the messages joined form exactly one Entries
// frame, and then the channel closes.
TEST_F(Browser, ListOnAChannel) {
  auto connection = w().connect(w().invite());
  ASSERT_TRUE(connection);
  int pc = w().connected_pc(connection);
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "binary");
    auto waited = w().wait(w().open(pc, Request(Request::List{"docs"}), text));
    EXPECT_TRUE(waited.value("closed", false));
    auto all = bytes_of(waited);
    auto frame = proto::decode_frame<Response>(all);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    EXPECT_EQ(frame->frame_size, all.size());
    auto* entries = std::get_if<Response::Entries>(&frame->message.body);
    ASSERT_NE(entries, nullptr);
    std::vector<std::string> names;
    for (const auto& e : entries->entries)
      names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
  }
  connection->close(0, "");
}

// A Read of 1 MiB + 1 byte: Data{len} and the file's bytes, in messages of at most 65,536
// bytes, some of exactly that size; the file is recorded as sent under the guest's existing
// activity entry.
TEST_F(Browser, ReadOnAChannel) {
  auto connection = w().connect(w().invite());
  ASSERT_TRUE(connection);
  int pc = w().connected_pc(connection);
  auto before = w().activity();
  auto v = w().version_of(connection, "read.bin");
  auto waited =
      w().wait(w().open(pc, Request(Request::Read{"read.bin", 0, {}, v.size, v.mtime_ns})));
  EXPECT_TRUE(waited.value("closed", false));
  std::size_t largest = 0;
  for (std::size_t size : waited["sizes"].get<std::vector<std::size_t>>()) {
    EXPECT_GE(size, 1u);
    largest = std::max(largest, size);
  }
  EXPECT_EQ(largest, 65536u);
  auto all = bytes_of(waited);
  auto frame = proto::decode_frame<Response>(all);
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  auto* data = std::get_if<Response::Data>(&frame->message.body);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->len, kReadFile);
  EXPECT_TRUE(std::string(all.begin() + static_cast<std::ptrdiff_t>(frame->frame_size),
                          all.end()) == testing::pattern_bytes(kReadFile, 7));

  auto after = w().activity();
  EXPECT_EQ(after["peers"].size(), before["peers"].size());
  EXPECT_EQ(after["files"].get<std::uint64_t>(), before["files"].get<std::uint64_t>() + 1);
  ASSERT_FALSE(after["recent"].empty());
  EXPECT_EQ(after["recent"][0]["invite"], "Browser");
  EXPECT_EQ(after["recent"][0]["path"], "read.bin");
  EXPECT_EQ(after["recent"][0]["size"], kReadFile);
  std::uint64_t sent = 0;
  for (const auto& p : after["peers"])
    if (p["invite"] == "Browser")
      sent += p["sent"].get<std::uint64_t>();
  EXPECT_GE(sent, kReadFile);
  connection->close(0, "");
}

// Offer on a channel is answered with one Error frame; an empty first message gets nothing and
// is logged as an invalid message.
TEST_F(Browser, OfferAndEmptyMessageOnAChannel) {
  auto connection = w().connect(w().invite());
  ASSERT_TRUE(connection);
  int pc = w().connected_pc(connection);
  auto waited = w().wait(w().open(pc, Request(Request::Offer{"v=0"})));
  EXPECT_TRUE(waited.value("closed", false));
  auto all = bytes_of(waited);
  auto frame = proto::decode_frame<Response>(all);
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  EXPECT_EQ(frame->frame_size, all.size());
  auto* error = std::get_if<Response::Error>(&frame->message.body);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, "signaling expected on the ovra connection");

  std::size_t from = w().log_size();
  int channel =
      w().call({{"op", "open"}, {"pc", pc}, {"body", ""}, {"keep", true}}).value("channel", 0);
  EXPECT_TRUE(eventually([&] { return w().log_count("WebRTC : invalid message", from) == 1; }))
      << w().host_log();
  auto nothing = w().wait(channel, {}, 500ms);
  EXPECT_EQ(nothing.value("received", -1), 0);
  EXPECT_FALSE(nothing.value("closed", true));
  w().call({{"op", "close"}, {"channel", channel}});
  connection->close(0, "");
}

// Eight peer connections per share connection: an invalid offer changes nothing, nine offers
// at once give eight answers, the next is refused, and the share connection goes on. A new
// share connection starts again from zero.
TEST_F(Browser, EightPeerConnectionsPerShareConnection) {
  auto connection = w().connect(w().invite());
  ASSERT_TRUE(connection);
  auto invalid = w().offer(connection, "not a session description");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_THAT(invalid.error().text(), StartsWith("WebRTC unavailable: "));

  std::vector<std::string> offers;
  for (int i = 0; i < 10; ++i)
    offers.push_back(w().call({{"op", "offer"}, {"pc", w().next_pc()}}).value("sdp", ""));
  auto results =
      run([](p2p::ConnectionPtr c,
             std::vector<std::string> sdps) -> async::Task<std::vector<Result<GuestResponse>>> {
        async::TaskSet<Result<GuestResponse>> set(co_await boost::asio::this_coro::executor);
        for (int i = 0; i < 9; ++i)
          set.spawn(guest_request(c, Request(Request::Offer{sdps[i]})));
        std::vector<Result<GuestResponse>> out;
        for (auto& joined : co_await set.join_all())
          out.push_back(joined ? std::move(*joined) : fail(joined.error().text()));
        co_return out;
      }(connection, offers));
  int answers = 0;
  for (const auto& r : results) {
    if (r && std::holds_alternative<Response::Answer>(r->response.body)) {
      ++answers;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "WebRTC unavailable: too many WebRTC connections for this guest");
    }
  }
  EXPECT_EQ(answers, 8);
  auto ninth = w().offer(connection, offers[9]);
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error().text(), "WebRTC unavailable: too many WebRTC connections for this guest");
  auto listed = run(guest_request(connection, Request(Request::List{""})));
  EXPECT_TRUE(listed.has_value()) << listed.error().text();

  auto fresh = w().connect(w().invite());
  ASSERT_TRUE(fresh);
  auto again =
      w().offer(fresh, w().call({{"op", "offer"}, {"pc", w().next_pc()}}).value("sdp", ""));
  EXPECT_TRUE(again.has_value()) << again.error().text();
  fresh->close(0, "");
  connection->close(0, "");
}

// A STUN server that never answers: the answer comes once the stack gives up on it, within the
// gathering limit, with the host candidates, and the browser connects with them.
TEST_F(Browser, SilentStunServer) {
  w().set_stun({kSilentStun});
  auto connection = w().connect(w().invite());
  ASSERT_TRUE(connection);
  int pc = w().next_pc();
  auto offered = w().call({{"op", "offer"}, {"pc", pc}});
  auto started = std::chrono::steady_clock::now();
  auto answer = w().offer(connection, offered.value("sdp", ""));
  auto took = std::chrono::steady_clock::now() - started;
  w().set_stun({});
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_LT(took, 5s + 3s);
  EXPECT_THAT(*answer, HasSubstr("typ host"));
  EXPECT_THAT(*answer, ::testing::Not(HasSubstr("typ srflx")));
  auto state = w().call({{"op", "answer"}, {"pc", pc}, {"sdp", *answer}});
  EXPECT_EQ(state.value("state", ""), "connected");
  connection->close(0, "");
}

// The gathering limit ends the wait for a gathering that has not completed: with a STUN server
// that never answers, the stack gives up on it after a while (measured here with a limit far
// beyond that); with a shorter limit the answer comes at the limit, with the host candidates
// gathered by then.
TEST_F(Browser, GatheringLimitEndsTheWait) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "share" / "a.txt", "alpha");
  auto context = std::make_shared<SessionContext>();
  context->stun = {"stuns:not-this-one", kSilentStun};
  context->root = *open_share_root((dir.path() / "share").string());
  context->activity = std::make_shared<Activity>();
  auto connections = std::make_shared<RtcConnections>();
  auto answer_within = [&](std::chrono::milliseconds limit) {
    RtcOptions options;
    options.gathering_wait = limit;
    auto offered = w().call({{"op", "offer"}, {"pc", w().next_pc()}});
    auto started = std::chrono::steady_clock::now();
    auto answer = run(answer_offer(offered.value("sdp", ""), context, connections, options));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_THAT(answer.value_or(""), HasSubstr("10.99.0.1"));
    EXPECT_THAT(answer.value_or(""), HasSubstr("typ host"));
    return took;
  };
  auto patience = answer_within(20s);
  auto limited = answer_within(300ms);
  EXPECT_GE(limited, 300ms);
  EXPECT_LT(limited + 500ms, patience) << "the stack gave up on the STUN server too soon to tell";
  run(close_peer_connections(connections));
}

// Revoking the invitation during a large Read over a channel closes the share connection with
// 403, and the browser sees the channel and the peer connection close.
TEST_F(Browser, RevocationDuringARead) {
  auto connection = w().connect(w().doomed());
  ASSERT_TRUE(connection);
  int pc = w().connected_pc(connection);
  auto v = w().version_of(connection, "huge.bin");
  int channel =
      w().open(pc, Request(Request::Read{"huge.bin", 0, {}, v.size, v.mtime_ns}), false, false);
  auto started = w().wait(channel, 1 << 20);
  ASSERT_FALSE(started.value("closed", true));
  w().revoke("Doomed");
  ASSERT_TRUE(eventually([&] { return connection->is_closed(); }));
  auto reason = *connection->close_reason();
  EXPECT_EQ(reason.code, 403u);
  EXPECT_EQ(reason.reason, "invitation revoked");

  auto ended = w().wait(channel, {}, 30s);
  EXPECT_TRUE(ended.value("closed", false));
  EXPECT_LT(ended.value("received", kHugeFile), kHugeFile);
  auto state = w().call({{"op", "state"}, {"pc", pc}, {"timeout_ms", 30000}});
  EXPECT_FALSE(state.value("timed_out", true)) << state.dump();
}

// The guest closing a channel in the middle of a Read stops the host's reading of the file,
// with no warning in the host's log.
TEST_F(Browser, GuestClosesAChannelDuringARead) {
  auto connection = w().connect(w().invite());
  ASSERT_TRUE(connection);
  int pc = w().connected_pc(connection);
  auto v = w().version_of(connection, "huge.bin");
  std::size_t from = w().log_size();
  int channel =
      w().open(pc, Request(Request::Read{"huge.bin", 0, {}, v.size, v.mtime_ns}), false, false);
  auto started = w().wait(channel, 1 << 20);
  ASSERT_FALSE(started.value("closed", true));
  w().call({{"op", "close"}, {"channel", channel}});

  auto reading = [&] {
    json peers = w().activity()["peers"];
    for (const auto& p : peers)
      if (p["invite"] == "Browser" && !p["reading"].empty())
        return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return !reading(); }, 20s));
  // Settled: no byte of the file is counted any more.
  std::this_thread::sleep_for(200ms);
  auto bytes = w().activity()["bytes"].get<std::uint64_t>();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w().activity()["bytes"].get<std::uint64_t>(), bytes);
  EXPECT_EQ(w().log_count("warning ombrik_engine::rtc", from), 0u) << w().host_log().substr(from);
  connection->close(0, "");
}

}  // namespace
}  // namespace ombrik::engine
