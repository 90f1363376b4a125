// The family tasks' timing on a fake clock: the refresh trigger for unknown nodes, the status
// loop's passes, and the supervisor's turns, wake-ups and directory intervals.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/family/commands.hpp"
#include "desktop/family/member_connection.hpp"
#include "desktop/family/status_loop.hpp"
#include "desktop/family/supervisor.hpp"
#include "desktop/family/tests/fake_clock.hpp"
#include "desktop/i18n/lang.hpp"
#include "engine/registry_file.hpp"
#include "engine/tests/temp_dir.hpp"
#include "platform/async/race.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/time.hpp"
#include "platform/http/testing/server.hpp"

namespace ombrik::desktop::family {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::testing::TempDir;
using testing::FakeClock;
using testing::FakePort;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// True when `wake` holds a signal (taking it), within a short real wait.
bool woken(async::Runtime& rt, FamilyState& family) {
  auto wait = [](FamilyState& f) -> async::Task<bool> {
    auto r = co_await async::race(f.wake.wait(), async::sleep(50ms));
    co_return r.first.has_value();
  };
  return rt.block_on(wait(family));
}

class Timing : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    fs::create_directories(data_);
    clock_ = std::make_shared<FakeClock>();
  }
  FamilyStatePtr make_state(FamilyConfig config = {}) {
    config.clock = clock_;
    return load_family_state(data_, std::move(config));
  }
  // Advances the clock by `by` and waits until the task sleeping on it has slept again.
  void step(std::chrono::milliseconds by, std::uint64_t sleeps_after = 1) {
    const auto before = clock_->sleeps();
    clock_->advance(by);
    ASSERT_TRUE(eventually([&] { return clock_->sleeps() >= before + sleeps_after; }));
  }

  TempDir dir_;
  fs::path data_;
  std::shared_ptr<FakeClock> clock_;
  // A runtime per test: the HTTP client's TLS library frees its per-thread state when the
  // threads that used it end, which they do with the test.
  async::Runtime rt_{{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(Timing, RefreshTriggerAtMostOncePerGap) {
  auto state = make_state();
  state->refresh_requested = false;
  auto requested = [&] { return state->refresh_requested.exchange(false) && woken(rt_, *state); };

  new_member_refresh_trigger(*state);  // the first call after start
  EXPECT_TRUE(requested());
  clock_->advance(29s);
  new_member_refresh_trigger(*state);
  EXPECT_FALSE(requested());
  EXPECT_EQ(state->last_refresh_trigger.load(), clock_->now_secs());
  // Calls 10 s apart for minutes: the time moves at each, so none requests a refresh.
  for (int i = 0; i < 20; ++i) {
    clock_->advance(10s);
    new_member_refresh_trigger(*state);
    EXPECT_FALSE(requested()) << i;
  }
  clock_->advance(30s);
  new_member_refresh_trigger(*state);
  EXPECT_TRUE(requested());
  // A wake-up given while nobody waits is kept for the next wait.
  clock_->advance(31s);
  refresh_trigger_callback(state)();
  EXPECT_TRUE(state->refresh_requested.load());
  EXPECT_TRUE(woken(rt_, *state));
  EXPECT_FALSE(woken(rt_, *state));  // one signal, one wake-up
}

TEST_F(Timing, StatusLoopPasses) {
  auto state = make_state();
  auto activity = std::make_shared<engine::Activity>();
  FakePort port(activity);
  {
    std::lock_guard lock(state->last_sync_mu);
    state->last_sync["x"] = 1;
  }
  state->refresh_requested = false;
  async::TaskSet<> tasks(rt_.executor());
  tasks.spawn(startup_task(port, state, {std::chrono::milliseconds(1000), 30}));
  ASSERT_TRUE(eventually([&] { return clock_->sleeps() == 1; }));
  EXPECT_EQ(port.launches.load(), 1);
  EXPECT_EQ(port.tooltips(), std::vector<std::string>{"Ombrik Share: 0 active invitations"});
  EXPECT_FALSE(port.awake());

  // A member connects: it is announced, counted, and keeps the computer awake.
  engine::Peer member;
  member.invite = "Bob";
  member.family = true;
  auto guard = std::make_optional(engine::add_peer(activity, member));
  step(1s);
  EXPECT_EQ(port.notes(), std::vector<std::string>{"Bob (family) is browsing your shares"});
  EXPECT_EQ(port.tooltips().back(), "Ombrik Share: 1 guest connected");
  EXPECT_TRUE(port.awake());
  guard.reset();
  step(1s);
  EXPECT_EQ(port.notes().back(), "Bob disconnected, 0 B sent");
  EXPECT_FALSE(port.awake());

  // Two active invitations and no peer.
  auto registry = engine::default_registry();
  registry.shares = {engine::Share{"s1", "Docs", data_, 0, false, {}}};
  registry.invites = {engine::Invite{"i1", "s1", "a", "", true, true, std::nullopt, 0},
                      engine::Invite{"i2", "s1", "b", "", true, true, clock_->now_secs() + 99, 0},
                      engine::Invite{"i3", "s1", "c", "", true, true, 5, 0}};
  ASSERT_TRUE(engine::save_registry(data_, registry).has_value());
  step(1s);
  EXPECT_EQ(port.tooltips().back(), "Ombrik Share: 2 active invitations");
  EXPECT_TRUE(port.awake());

  // Totals are saved when they change, and only then.
  EXPECT_TRUE(port.saves().empty());
  activity->bytes += 100;
  step(1s);
  EXPECT_EQ(port.saves(), std::vector<std::string>{"0 100"});
  step(1s);
  EXPECT_EQ(port.saves().size(), 1u);

  // A 30 s gap is a slow pass; 31 s is a return from sleep: the engine is launched again and
  // the member connections reset.
  step(30s);
  EXPECT_EQ(port.launches.load(), 1);
  EXPECT_FALSE(state->refresh_requested.load());
  step(31s);
  EXPECT_EQ(port.launches.load(), 2);
  EXPECT_TRUE(state->refresh_requested.load());
  EXPECT_TRUE(state->last_sync.empty());
  tasks.abort_all();
  (void)rt_.block_on(tasks.join_all());
}

TEST_F(Timing, SupervisorTurnsWakeUpsAndDirectoryIntervals) {
  std::atomic<int> requests{0};
  http::testing::Server directory([&](const http::testing::ServedRequest&) {
    ++requests;
    return http::testing::Reply{.status = 500, .body = "down for maintenance"};
  });
  FamilyConfig config;
  config.directory.base_url = directory.url("");
  config.options.tick = 120s;
  config.options.chat_retry = 24h;  // the chat loop stays out of the way
  auto state = make_state(config);
  auto activity = std::make_shared<engine::Activity>();
  FakePort port(activity);

  // No stored group: no request ever, and the request flag is consumed.
  async::TaskSet<> tasks(rt_.executor());
  tasks.spawn(family_supervisor(state, port));
  // The chat loop's sleep and the supervisor's wait.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 2; }));
  EXPECT_FALSE(state->refresh_requested.load());
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(port.endpoint_calls.load(), 1);

  // A wake given while a turn runs starts the next turn right after it, not 120 s later.
  ASSERT_TRUE(save_family_file(data_, {Stored{"k", "FAM", {}}}).has_value());
  port.hold = true;
  request_family_refresh(*state);
  ASSERT_TRUE(eventually([&] { return port.endpoint_calls.load() == 2; }));
  EXPECT_EQ(requests.load(), 1);  // asked for, so at once
  state->wake.notify_one();
  port.hold = false;
  ASSERT_TRUE(eventually([&] { return port.endpoint_calls.load() == 3; }));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 2; }));
  EXPECT_EQ(requests.load(), 1);

  // The failed refresh is tried again 300 s after it, not at the next 120 s turn.
  const auto sleeps = clock_->sleeps();
  clock_->advance(120s);
  ASSERT_TRUE(eventually(
      [&] { return clock_->sleeps() >= sleeps + 1 && port.endpoint_calls.load() == 4; }));
  EXPECT_EQ(requests.load(), 1);
  clock_->advance(180s);
  ASSERT_TRUE(eventually([&] { return port.endpoint_calls.load() == 5; }));
  EXPECT_EQ(requests.load(), 2);
  tasks.abort_all();
  (void)rt_.block_on(tasks.join_all());
}

// A connection that only records its close, for the calls that end one.
class ClosedOnly final : public p2p::Connection {
 public:
  const p2p::NodeId& remote_node_id() const override { return node_; }
  std::uint64_t id() const override { return 1; }
  const std::string& alpn() const override { return alpn_; }
  p2p::Task<Result<p2p::BiStream>> open_bi() override { co_return fail("closed"); }
  p2p::Task<Result<p2p::BiStream>> accept_bi() override { co_return fail("closed"); }
  void close(std::uint64_t code, std::string_view reason) override {
    std::lock_guard lock(mu_);
    reason_ = p2p::CloseReason{p2p::CloseReason::Kind::kLocal, code, std::string(reason)};
  }
  std::optional<p2p::CloseReason> close_reason() const override {
    std::lock_guard lock(mu_);
    return reason_;
  }
  p2p::Task<std::optional<p2p::CloseReason>> closed() override { co_return close_reason(); }

 private:
  p2p::NodeId node_;
  std::string alpn_ = "test";
  mutable std::mutex mu_;
  std::optional<p2p::CloseReason> reason_;
};

// After a lost connection the member is tried again 1 s later, then after twice as long for each
// try in a row that finds it unreachable, never more than a tick apart; a try that brought bytes
// starts again at 1 s, and once its downloads are over nothing more is tried.
TEST_F(Timing, TriesAfterALostConnectionBackOffAndEnd) {
  FamilyConfig config;
  config.options.tick = 120s;
  auto state = make_state(config);
  const std::string member = "member";
  auto connection = std::make_shared<ClosedOnly>();
  state->connections[member] = connection;
  // Nothing woken within `before`, then woken at it.
  auto woken_after = [&](std::chrono::milliseconds after) {
    EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
    clock_->advance(after - 1ms);
    EXPECT_FALSE(woken(rt_, *state)) << after.count();
    clock_->advance(1ms);
    EXPECT_TRUE(eventually([&] { return woken(rt_, *state); })) << after.count();
    EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 0; }));
  };

  member_connection_lost(state, member, connection, true, 0, rt_.executor());
  EXPECT_EQ(connection->close_reason()->reason, kLostText);
  EXPECT_FALSE(state->connections.contains(member));
  woken_after(1s);
  for (auto delay : {2s, 4s, 8s, 16s, 32s, 64s, 120s, 120s}) {
    retry_unreachable_member(state, member, rt_.executor());
    woken_after(delay);
  }
  // One wake on its way at a time.
  retry_unreachable_member(state, member, rt_.executor());
  retry_unreachable_member(state, member, rt_.executor());
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  clock_->advance(120s);
  EXPECT_TRUE(eventually([&] { return woken(rt_, *state); }));
  EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 0; }));

  member_connection_lost(state, member, connection, true, 0, rt_.executor());
  woken_after(1s);
  member_connection_lost(state, member, connection, false, 0, rt_.executor());
  woken_after(2s);
  forget_lost_member(*state, member);
  retry_unreachable_member(state, member, rt_.executor());
  EXPECT_EQ(clock_->sleepers(), 0);
  EXPECT_FALSE(woken(rt_, *state));
}

// A member whose program is seen connecting again is tried at once, whether that is seen before
// the loss of the connection in use is counted (the new program's handshake ends the old
// connections, and the status pass can see it first) or after it; a sighting from before the
// connection was taken changes nothing.
TEST_F(Timing, AMemberSeenConnectingAgainIsTriedAtOnce) {
  enum class Seen { kBeforeTheConnectionWasTaken, kBeforeTheLoss, kAfterTheLoss };
  for (auto seen :
       {Seen::kBeforeTheConnectionWasTaken, Seen::kBeforeTheLoss, Seen::kAfterTheLoss}) {
    SCOPED_TRACE(static_cast<int>(seen));
    const bool back = seen != Seen::kBeforeTheConnectionWasTaken;
    FamilyConfig config;
    config.options.tick = 120s;
    config.options.lost_retry = 60s;
    auto state = make_state(config);
    const std::string member = "member";
    const std::vector<std::string> nodes{member};
    auto connection = std::make_shared<ClosedOnly>();
    if (seen == Seen::kBeforeTheConnectionWasTaken)
      members_came_back(*state, nodes);
    const auto arrivals = member_arrivals(*state, member);
    if (seen == Seen::kBeforeTheLoss)
      members_came_back(*state, nodes);
    member_connection_lost(state, member, connection, true, arrivals, rt_.executor());
    if (seen == Seen::kAfterTheLoss) {
      EXPECT_FALSE(woken(rt_, *state));
      members_came_back(*state, nodes);
    }
    EXPECT_EQ(woken(rt_, *state), back);
    // The wake after the delay, when one was sent.
    if (seen != Seen::kBeforeTheLoss) {
      ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
      clock_->advance(60s);
      EXPECT_TRUE(eventually([&] { return woken(rt_, *state); }));
      ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 0; }));
    }
    // Once back, the next try that finds it unreachable waits the first delay again.
    const auto next = back ? 60s : 120s;
    retry_unreachable_member(state, member, rt_.executor());
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
    clock_->advance(next - 1ms);
    EXPECT_FALSE(woken(rt_, *state));
    clock_->advance(1ms);
    EXPECT_TRUE(eventually([&] { return woken(rt_, *state); }));
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 0; }));
  }
}

}  // namespace
}  // namespace ombrik::desktop::family
