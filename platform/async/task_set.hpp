// A set of tasks owned by one task or object: collect their results as they end, wait for all
// of them (drain), or cancel all of them (abort).
//
//   TaskSet<Result<>> tasks(executor);
//   tasks.spawn(import(file));
//   while (auto done = co_await tasks.join_next()) log_failure(*done);
//
// Each task runs on a strand of its own over the set's executor: in parallel on the runtime's
// threads for a runtime executor, never on two threads at once for a strand. A finished task's
// result waits in the set until it is collected. Destroying the set aborts the tasks still
// running; their results are dropped. Methods may be called from any thread.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async/detail/wait_queue.hpp"
#include "platform/async/runtime.hpp"

namespace ombrik::async {

template <class T = void>
class TaskSet {
 public:
  using Outcome = JoinResult<T>;

  // Tasks run in parallel on the runtime owning `ex` (on `ex` itself outside a runtime), even
  // when `ex` is the creating task's strand.
  explicit TaskSet(const Executor& ex) : base_(detail::independent_executor(ex)) {}
  // Tasks run one at a time on `strand`, interleaved at their waiting points.
  explicit TaskSet(const Strand& strand) : base_(strand) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  // Starts `task` in the set. Once the runtime began to shut down, the task does not run and
  // its result is kCancelled.
  void spawn(Task<T> task) {
    auto entry = detail::new_task(base_);
    if (!entry) {
      std::vector<detail::Waiter> wake;
      {
        std::lock_guard lock(state_->mu);
        state_->finished.push_back(std::unexpected(JoinError{JoinError::Kind::kCancelled, {}}));
        state_->joiners.take_all(wake);
      }
      detail::wake_all(wake);
      return;
    }
    auto value = std::make_shared<std::optional<Stored>>();
    {
      std::lock_guard lock(state_->mu);
      state_->running.emplace(entry.get(), entry);
    }
    auto* key = entry.get();
    detail::start_task(
        std::move(entry), run(std::move(task), value),
        [s = state_, value, key](std::exception_ptr e) { finish(s, key, e, std::move(*value)); });
  }

  // Tasks spawned and not yet collected, finished or not.
  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->running.size() + state_->finished.size();
  }
  bool empty() const { return size() == 0; }

  // Waits for a task to end and returns its result, oldest finished first; nullopt when the set
  // holds no task. Cancellation-safe: a cancelled wait throws operation_aborted and takes none.
  Task<std::optional<Outcome>> join_next() {
    auto s = state_;
    for (;;) {
      detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
      std::optional<Outcome> out;
      bool none = false;
      {
        std::lock_guard lock(s->mu);
        if (!s->finished.empty()) {
          out.emplace(std::move(s->finished.front()));
          s->finished.pop_front();
        } else {
          none = s->running.empty();
        }
      }
      if (out || none)
        co_return out;
      co_await detail::park(s, s->joiners, nullptr,
                            [&](auto&) { return !s->finished.empty() || s->running.empty(); });
    }
  }

  // The oldest finished result, if any, without waiting.
  std::optional<Outcome> try_join_next() {
    std::lock_guard lock(state_->mu);
    if (state_->finished.empty())
      return std::nullopt;
    Outcome out = std::move(state_->finished.front());
    state_->finished.pop_front();
    return out;
  }

  // Drains the set: waits until every task has ended and returns all uncollected results in the
  // order the tasks ended. Tasks spawned meanwhile are waited for too.
  Task<std::vector<Outcome>> join_all() {
    std::vector<Outcome> all;
    while (auto r = co_await join_next())
      all.push_back(std::move(*r));
    co_return all;
  }

  // Cancels every running task; each ends at its next waiting point with kCancelled (unless it
  // finishes first). Returns at once: collect with join_next or join_all.
  void abort_all() {
    std::vector<std::shared_ptr<detail::TaskEntry>> running;
    {
      std::lock_guard lock(state_->mu);
      for (auto& [key, e] : state_->running)
        running.push_back(e);
    }
    for (auto& e : running)
      e->abort();
  }

  // Aborts every task, waits for all of them to end and drops the results.
  Task<> shutdown() {
    abort_all();
    (void)co_await join_all();
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

  struct State final : detail::Waitable {
    std::unordered_map<const detail::TaskEntry*, std::shared_ptr<detail::TaskEntry>> running;
    std::deque<Outcome> finished;
    detail::WaitQueue joiners;
  };

  static Task<> run(Task<T> task, std::shared_ptr<std::optional<Stored>> value) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value->emplace(true);
    } else {
      value->emplace(co_await std::move(task));
    }
  }

  static void finish(const std::shared_ptr<State>& s, const detail::TaskEntry* key,
                     std::exception_ptr e, std::optional<Stored> value) {
    std::vector<detail::Waiter> wake;
    {
      std::lock_guard lock(s->mu);
      s->running.erase(key);
      if (e) {
        s->finished.push_back(std::unexpected(detail::join_error(e)));
      } else if constexpr (std::is_void_v<T>) {
        s->finished.push_back(Outcome{});
      } else {
        s->finished.push_back(Outcome(std::move(*value)));
      }
      s->joiners.take_all(wake);
    }
    detail::wake_all(wake);
  }

  // Where new tasks get their strands.
  const Executor base_;
  // Shared with the completion of every task, which may outlive the set.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ombrik::async
