// The runtime: one io_context with its worker threads, and a pool of threads for blocking work.
//
//   Runtime rt({.worker_threads = 4});
//   rt.spawn(serve(listener));                       // a task of its own, not awaited
//   int n = rt.block_on(count_entries(root));        // from a thread outside the runtime
//   // inside a task (the work is named first: see the note on temporaries in stream.hpp):
//   auto work = [root] { return list_folder(root); };
//   auto listing = co_await spawn_blocking(std::move(work));
//
// Every task runs on a strand of its own, so a task never runs on two threads at once and may be
// cancelled from any thread. Shutting down cancels every task started through the runtime (with
// spawn, block_on or a TaskSet), waits for them to end, stops the workers, then lets the blocking
// pool finish the work already handed to it. Start tasks through these, not with
// boost::asio::co_spawn: shutdown neither cancels nor waits for a task it does not know, and
// such a task left waiting on a channel is never freed.
//
// Cancellation follows Asio: a cancelled task's next wait throws
// boost::system::system_error(operation_aborted), which unwinds it; spawn, TaskSet and race
// treat that as the end of a cancelled task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/async/oneshot.hpp"
#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"
#include "platform/base/expected.hpp"

namespace ombrik::async {

using Executor = boost::asio::any_io_executor;
using Strand = boost::asio::strand<Executor>;

// How a task that produced no value ended.
struct JoinError {
  enum class Kind {
    kCancelled,  // aborted, its runtime shut down first, or it let operation_aborted escape
    kFailed,     // it threw
  };
  Kind kind = Kind::kCancelled;
  // What the exception said (kFailed only).
  std::string what;

  bool is_cancelled() const noexcept { return kind == Kind::kCancelled; }
  // "task was cancelled" or "task failed: " and the exception's text.
  std::string text() const;
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

struct RuntimeOptions {
  // Threads running tasks; 0 means one per hardware thread.
  std::size_t worker_threads = 0;
  // Threads running blocking work.
  std::size_t blocking_threads = 16;
  // Names of the worker and the blocking threads by their index (Linux keeps 15 bytes); empty
  // gives "ombrik-rt-{i}" and "ombrik-block-{i}".
  std::function<std::string(std::size_t)> worker_name = {};
  std::function<std::string(std::size_t)> blocking_name = {};
};

class Runtime;

namespace detail {

class RuntimeService;

// One running task: its strand, and the signal that cancels it.
class TaskEntry : public std::enable_shared_from_this<TaskEntry> {
 public:
  explicit TaskEntry(Executor base) : strand(boost::asio::make_strand(std::move(base))) {}

  // Asks the task to stop: terminal cancellation, delivered on its strand. Safe from any thread,
  // any number of times, also after the task ended.
  void abort();

  const Strand strand;
  // Only ever emitted on `strand`, where the task's cancellation state lives.
  boost::asio::cancellation_signal signal;
  // The runtime that waits for this task at shutdown; null outside a runtime.
  RuntimeService* runtime = nullptr;
  std::uint64_t id = 0;
};

// The executor on which a task started from `ex` runs in parallel with the starting task: the
// runtime's own executor when `ex` belongs to a runtime (a task's strand, say), else `ex`.
Executor independent_executor(const Executor& ex);

// A new task entry on a fresh strand over `base`, known to the runtime owning `base`. Null when
// that runtime is shutting down: the task must not start.
std::shared_ptr<TaskEntry> new_task(const Executor& base);

// Tells the runtime that the task of `entry` has ended.
void end_task(TaskEntry& entry);

JoinError join_error(std::exception_ptr e);

// Calls `f()`; an exception becomes its JoinError.
template <class F>
JoinResult<std::invoke_result_t<F&>> run_catching(F& f) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (...) {
    return std::unexpected(join_error(std::current_exception()));
  }
}

// Starts `task` for `entry`; `done(exception_ptr)` runs on the task's strand once it has ended.
template <class Done>
void start_task(std::shared_ptr<TaskEntry> entry, Task<> task, Done done) {
  auto strand = entry->strand;
  auto slot = entry->signal.slot();
  boost::asio::co_spawn(
      strand, std::move(task),
      boost::asio::bind_cancellation_slot(
          slot, [entry = std::move(entry), done = std::move(done)](std::exception_ptr e) mutable {
            done(e);
            end_task(*entry);
          }));
}

// The runtime that `ex` belongs to, or null.
Runtime* runtime_of(const Executor& ex);

// The blocking pool of the runtime owning `ex`; fatal outside a runtime.
Executor blocking_executor_of(const Executor& ex);

// Thread bookkeeping of the runtime's threads.
bool on_blocking_thread(const Runtime* rt);
void set_current(const Runtime* worker, const Runtime* blocking);
void set_thread_name(const std::string& name);

}  // namespace detail

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Runs shutdown(). Must not run on one of this runtime's own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context's executor. Tasks started with it run in parallel.
  Executor executor() { return io_.get_executor(); }

  // Starts `task` on a strand of its own, not awaited. A task that throws is logged at level
  // error. After shutdown began the task is dropped without running.
  void spawn(Task<> task);

  // Runs `task` on the runtime and blocks the calling thread (not one of the runtime's) until it
  // ends; returns its value or rethrows what it threw.
  template <class T>
  T block_on(Task<T> task);

  // Cancels every task started through the runtime and waits for them to end, stops the worker
  // threads, then waits for the blocking pool to finish the work handed to it. Idempotent.
  void shutdown();

  // Destroys `runtime` on a thread of its own, for code running on one of its workers.
  static void shutdown_background(std::unique_ptr<Runtime> runtime);

  // True on one of this runtime's worker threads.
  bool on_worker_thread() const;

  Executor blocking_executor() { return blocking_io_.get_executor(); }

 private:
  // Declared first: destroyed last, after every thread that runs it has been joined.
  boost::asio::io_context io_;
  boost::asio::io_context blocking_io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      blocking_work_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_workers_;
  detail::RuntimeService* service_;
  std::once_flag shutdown_once_;
};

// Starts `task` as a task of its own on the runtime owning `ex` (in parallel with the caller
// even when `ex` is the caller's strand); outside a runtime, on a strand over `ex`. A task that
// throws is logged at level error.
void spawn(const Executor& ex, Task<> task);

// Runs `f()` on the blocking pool of the runtime running the calling task and waits for its
// result without holding a worker thread. The error tells that `f` threw (kFailed) or was never
// run (kCancelled). Cancelling the waiting task throws operation_aborted; `f` still runs, and
// its result is dropped.
template <class F>
auto spawn_blocking(F f) -> Task<JoinResult<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = oneshot<JoinResult<R>>();
  auto ex = co_await boost::asio::this_coro::executor;
  // A posted function that never runs is destroyed with its sender: the receiver sees nullopt.
  auto work = [f = std::move(f), tx = std::move(tx)]() mutable {
    (void)tx.send(detail::run_catching(f));
  };
  boost::asio::post(detail::blocking_executor_of(ex), std::move(work));
  auto r = co_await rx.recv();
  if (!r)
    co_return std::unexpected(JoinError{JoinError::Kind::kCancelled, {}});
  co_return std::move(*r);
}

template <class T>
T Runtime::block_on(Task<T> task) {
  if (on_worker_thread())
    fatal("block_on called on a worker thread of its runtime");
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  auto slot = std::make_shared<Slot>();
  auto entry = detail::new_task(executor());
  if (!entry)
    fatal("block_on called after its runtime began to shut down");
  auto run = [](Task<T> t, std::shared_ptr<Slot> s) -> Task<> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      s->value.emplace(true);
    } else {
      s->value.emplace(co_await std::move(t));
    }
  };
  detail::start_task(std::move(entry), run(std::move(task), slot), [slot](std::exception_ptr e) {
    std::lock_guard lock(slot->mu);
    slot->error = e;
    slot->done = true;
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->done; });
  if (slot->error)
    std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<T>)
    return std::move(*slot->value);
}

}  // namespace ombrik::async
