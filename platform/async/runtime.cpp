/*
 * Starts tasks on a pool of worker threads, keeps a registry of them and takes everything down in
 * order. A service installed in the io_context leads from an executor, even a task's strand, back
 * to its runtime. A new task is registered before it starts and removed after its completion
 * handler has run. Shutdown uses that registry to cancel and await the tasks while the workers
 * still run, then joins the workers, and last the blocking pool.
 */
#include "platform/async/runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>
#include <unordered_map>

#include "platform/base/log.hpp"

namespace ombrik::async {

std::string JoinError::text() const {
  if (kind == Kind::kCancelled)
    return "task was cancelled";
  return "task failed: " + what;
}

namespace detail {

// Ties a runtime to its io_context, and counts the tasks that shutdown must wait for.
class RuntimeService : public boost::asio::execution_context::service {
 public:
  using key_type = RuntimeService;
  static inline boost::asio::execution_context::id id;

  explicit RuntimeService(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  // Registers `entry`; false once shutdown began.
  bool add(const std::shared_ptr<TaskEntry>& entry) {
    std::lock_guard lock(mu_);
    // Tested under the same lock as the insertion, so a task is either in the map before
    // close_and_wait() reads it or is refused.
    if (closing_)
      return false;
    entry->id = ++last_id_;
    // Set only on success; end_task() skips an entry whose runtime is null.
    entry->runtime = this;
    tasks_.emplace(entry->id, entry);
    return true;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    tasks_.erase(id);
    if (tasks_.empty())
      idle_.notify_all();
  }

  // Refuses new tasks, cancels the running ones and waits until they have all ended.
  void close_and_wait() {
    // Strong references, so that the entries can be aborted after the lock is released. Ending
    // tasks need that lock in remove().
    std::vector<std::shared_ptr<TaskEntry>> running;
    std::unique_lock lock(mu_);
    closing_ = true;
    for (auto& [id, weak] : tasks_) {
      if (auto e = weak.lock())
        running.push_back(std::move(e));
    }
    lock.unlock();
    for (auto& e : running)
      e->abort();
    running.clear();
    lock.lock();
    // Returns at once when no task is registered; otherwise the remove() that empties the map
    // wakes it.
    idle_.wait(lock, [&] { return tasks_.empty(); });
  }

  // Set by the Runtime constructor before its threads start.
  Runtime* runtime = nullptr;

 private:
  // Asio calls this when the io_context is destroyed. The waiting has to happen earlier, while
  // workers can still run the tasks, so close_and_wait() does it.
  void shutdown() override {}

  std::mutex mu_;
  std::condition_variable idle_;
  bool closing_ = false;
  std::uint64_t last_id_ = 0;
  // Weak: an entry lives as long as its task's completion handler.
  std::unordered_map<std::uint64_t, std::weak_ptr<TaskEntry>> tasks_;
};

namespace {

RuntimeService* service_of(const Executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  // use_service() would create a missing service, so its presence is tested first. The blocking
  // pool's io_context has none and counts as outside a runtime.
  if (!boost::asio::has_service<RuntimeService>(ctx))
    return nullptr;
  return &boost::asio::use_service<RuntimeService>(ctx);
}

// The runtime whose worker thread, or blocking thread, this is.
thread_local const Runtime* current_worker_of = nullptr;
thread_local const Runtime* current_blocking_of = nullptr;

void name_thread(const std::string& name) {
  // Linux refuses names longer than 15 bytes.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

bool on_blocking_thread(const Runtime* rt) {
  return current_blocking_of == rt;
}
void set_current(const Runtime* worker, const Runtime* blocking) {
  current_worker_of = worker;
  current_blocking_of = blocking;
}
void set_thread_name(const std::string& name) {
  name_thread(name);
}

void TaskEntry::abort() {
  // Posted, so the signal is never emitted inside the caller, even on the same strand. The
  // captured reference keeps the entry alive until then.
  boost::asio::post(strand, [self = shared_from_this()] {
    self->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

Executor independent_executor(const Executor& ex) {
  // A strand built over the caller's own strand would still take turns with the caller, so the
  // runtime's plain executor is returned.
  if (auto* s = service_of(ex); s && s->runtime)
    return s->runtime->executor();
  return ex;
}

std::shared_ptr<TaskEntry> new_task(const Executor& base) {
  auto entry = std::make_shared<TaskEntry>(base);
  // Outside a runtime the entry is still returned, but no shutdown knows of it.
  if (auto* s = service_of(base)) {
    if (!s->add(entry))
      return nullptr;
  }
  return entry;
}

void end_task(TaskEntry& entry) {
  // start_task() calls this after the task's `done` callback, so shutdown cannot see the task as
  // ended before that callback has run.
  if (entry.runtime)
    entry.runtime->remove(entry.id);
}

JoinError join_error(std::exception_ptr e) {
  try {
    // Rethrowing lets the handlers sort by type. system_error comes first because it derives from
    // std::exception: operation_aborted gives kCancelled with no text, while other codes give
    // kFailed with theirs.
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == boost::asio::error::operation_aborted) {
      return JoinError{JoinError::Kind::kCancelled, {}};
    }
    return JoinError{JoinError::Kind::kFailed, err.what()};
  } catch (const std::exception& err) {
    return JoinError{JoinError::Kind::kFailed, err.what()};
  } catch (...) {
    return JoinError{JoinError::Kind::kFailed, "unknown exception"};
  }
}

Runtime* runtime_of(const Executor& ex) {
  auto* s = service_of(ex);
  return s ? s->runtime : nullptr;
}

Executor blocking_executor_of(const Executor& ex) {
  Runtime* rt = runtime_of(ex);
  if (!rt)
    fatal("spawn_blocking called outside a runtime");
  return rt->blocking_executor();
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions options) {
  service_ = &boost::asio::make_service<detail::RuntimeService>(io_);
  service_->runtime = this;
  // The guards keep run() from returning while there is nothing to do; without them the threads
  // could exit before the first task.
  work_.emplace(io_.get_executor());
  blocking_work_.emplace(blocking_io_.get_executor());
  std::size_t n = options.worker_threads;
  // hardware_concurrency() may return 0 when the count is unknown; one worker is then started.
  if (n == 0)
    n = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < n; ++i) {
    std::string name =
        options.worker_name ? options.worker_name(i) : fmt::format("ombrik-rt-{}", i);
    workers_.emplace_back([this, name] {
      detail::set_thread_name(name);
      detail::set_current(this, nullptr);
      io_.run();
    });
  }
  // At least one thread, or work posted to the pool would never run.
  std::size_t b = std::max<std::size_t>(1, options.blocking_threads);
  for (std::size_t i = 0; i < b; ++i) {
    std::string name =
        options.blocking_name ? options.blocking_name(i) : fmt::format("ombrik-block-{}", i);
    blocking_workers_.emplace_back([this, name] {
      detail::set_thread_name(name);
      detail::set_current(nullptr, this);
      blocking_io_.run();
    });
  }
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  // Such a thread would end up joining itself. The test stands before call_once, so it applies to
  // repeated calls too.
  if (on_worker_thread() || detail::on_blocking_thread(this)) {
    fatal("a runtime was shut down on one of its own threads");
  }
  // A second caller on another thread blocks here until the first has finished.
  std::call_once(shutdown_once_, [this] {
    // Must come before the workers stop, as cancellations and completions are delivered on them.
    service_->close_and_wait();
    work_.reset();
    // Makes run() return even if handlers are still queued. The blocking pool below only loses its
    // guard, so it drains its queue first.
    io_.stop();
    for (auto& t : workers_)
      t.join();
    // Work already handed to the pool runs to its end: a save that was asked for is not lost.
    blocking_work_.reset();
    for (auto& t : blocking_workers_)
      t.join();
  });
}

void Runtime::shutdown_background(std::unique_ptr<Runtime> runtime) {
  // The new thread belongs to no runtime, so it passes the check in shutdown(). It is detached:
  // the caller gets no sign of when the runtime is gone.
  std::thread([rt = std::move(runtime)]() mutable { rt.reset(); }).detach();
}

bool Runtime::on_worker_thread() const {
  return detail::current_worker_of == this;
}

void Runtime::spawn(Task<> task) {
  async::spawn(executor(), std::move(task));
}

void spawn(const Executor& ex, Task<> task) {
  auto entry = detail::new_task(detail::independent_executor(ex));
  // The runtime is shutting down; the task is destroyed unstarted and nothing is logged.
  if (!entry)
    return;
  detail::start_task(std::move(entry), std::move(task), [](std::exception_ptr e) {
    if (!e)
      return;
    JoinError err = detail::join_error(e);
    // Cancellation is a normal end, as at shutdown, and is not logged.
    if (!err.is_cancelled())
      log::logger("ombrik::async")->error("{}", err.text());
  });
}

}  // namespace ombrik::async
