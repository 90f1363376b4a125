// A clock that moves only when the test says so, and test doubles of the shell's side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/family/clock.hpp"
#include "desktop/family/desktop_port.hpp"
#include "platform/async/time.hpp"
#include "platform/async/watch.hpp"

namespace ombrik::desktop::family::testing {

// Time is one watched value: sleep() waits for it to change and advance() changes it. A test waits
// until sleepers() or sleeps() shows that a task has gone to sleep, then advances, so no real time
// has to pass.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint64_t start_secs = 1'700'000'000)
      : ms_(std::chrono::milliseconds(start_secs * 1000)) {}

  // The division drops the part of a second: 1'700'000'000'999 ms still reads as 1'700'000'000.
  std::uint64_t now_secs() const override { return ms_.read()->count() / 1000; }

  async::Task<> sleep(std::chrono::milliseconds duration) const override {
    // The deadline is fixed before the counters go up. A test that sees the sleeper counted
    // therefore knows that its next advance() counts towards this sleep in full.
    const auto until = *ms_.read() + duration;
    sleeps_.fetch_add(1);
    sleepers_.fetch_add(1);
    // Lowers the count on every way out, also when a cancelled task's frame is destroyed in the
    // middle of its wait.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { n.fetch_sub(1); }
    } leave{sleepers_};
    for (;;) {
      // The version is taken before the time is read. If advance() comes between the read and the
      // wait, the version is already old and changed() returns at once; taken the other way round,
      // that wake-up could be lost.
      auto seen = ms_.version();
      if (*ms_.read() >= until)
        co_return;
      (void)co_await ms_.changed(seen);
    }
  }

  void advance(std::chrono::milliseconds by) {
    ms_.modify([&](std::chrono::milliseconds& now) { now += by; });
  }
  // Tasks waiting in sleep() now, and calls of sleep() so far.
  int sleepers() const { return sleepers_.load(); }
  std::uint64_t sleeps() const { return sleeps_.load(); }

 private:
  async::Watch<std::chrono::milliseconds> ms_;
  mutable std::atomic<int> sleepers_{0};
  mutable std::atomic<std::uint64_t> sleeps_{0};
};

// The shell as the tasks see it: records what they ask for.
class FakePort final : public DesktopPort {
 public:
  explicit FakePort(engine::ActivityPtr activity) : activity_(std::move(activity)) {}

  p2p::EndpointPtr running;  // what endpoint() gives
  std::atomic<int> launches{0};

  // endpoint() waits while `hold` is set, as a launch in progress makes it wait.
  std::atomic<bool> hold{false};
  std::atomic<int> endpoint_calls{0};

  async::Task<p2p::EndpointPtr> endpoint() override {
    // Counted before the wait on `hold`, so a test can see that a caller has arrived and is being
    // held.
    ++endpoint_calls;
    while (hold.load())
      co_await async::sleep(std::chrono::milliseconds(2));
    co_return running;
  }
  async::Task<> launch_engine() override {
    ++launches;
    co_return;
  }
  void notify(std::string body) override { record(notes_, std::move(body)); }
  void set_tooltip(std::string text) override { record(tooltips_, std::move(text)); }
  void set_keep_awake(bool on) override {
    std::lock_guard lock(mu_);
    awake_ = on;
  }
  // Kept as one text to compare: 3 files and 1024 bytes become "3 1024".
  void save_stats(std::uint64_t files, std::uint64_t bytes) override {
    record(saves_, std::to_string(files) + " " + std::to_string(bytes));
  }
  void save_recent() override {}
  engine::Activity& activity() override { return *activity_; }
  Result<> open_file(const std::filesystem::path& path) override {
    record(opened_, path.string());
    return {};
  }
  Result<std::filesystem::path> downloads_dir() override { return downloads; }

  std::filesystem::path downloads;
  std::vector<std::string> notes() const { return copy(notes_); }
  std::vector<std::string> tooltips() const { return copy(tooltips_); }
  std::vector<std::string> saves() const { return copy(saves_); }
  bool awake() const {
    std::lock_guard lock(mu_);
    return awake_;
  }

 private:
  void record(std::vector<std::string>& list, std::string text) {
    std::lock_guard lock(mu_);
    list.push_back(std::move(text));
  }
  // Returns a copy made under the lock, so a test can look through it while tasks go on adding.
  std::vector<std::string> copy(const std::vector<std::string>& list) const {
    std::lock_guard lock(mu_);
    return list;
  }
  engine::ActivityPtr activity_;
  mutable std::mutex mu_;
  std::vector<std::string> notes_, tooltips_, saves_, opened_;
  bool awake_ = false;
};

}  // namespace ombrik::desktop::family::testing
