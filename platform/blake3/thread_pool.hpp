// A small fixed pool of threads for splitting one large computation into independent pieces.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace blake3 {

class ThreadPool {
 public:
  // A pool in which `threads` threads work on each job: the caller of run() and threads - 1
  // workers started here. 0 counts as 1 (the caller alone).
  explicit ThreadPool(std::size_t threads);
  // Stops and joins the workers; no run() may be in progress.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The number of threads that work on a job, the caller included.
  std::size_t size() const noexcept { return workers_.size() + 1; }

  // Calls task(i) once for each i in [0, count), spread over the workers and the calling thread,
  // and returns when every call has returned. Jobs of concurrent callers run one after another;
  // a task must not call run() on the same pool.
  void run(std::size_t count, const std::function<void(std::size_t)>& task);

  // A pool with one thread per processor, started on first use and kept for the process.
  static ThreadPool& shared();

 private:
  struct Job;

  void work();
  static void drain(Job& job);

  std::vector<std::thread> workers_;
  // Serialises run() so that one job at a time is published to the workers.
  std::mutex run_mutex_;
  // Guards job_, generation_ and stopping_; workers sleep on wake_ until either changes.
  std::mutex mutex_;
  std::condition_variable wake_;
  // Each job lives in its own shared block so that a worker that wakes late never touches the
  // task of a later job: it finds its own job's indices used up.
  std::shared_ptr<Job> job_;
  std::size_t generation_ = 0;
  bool stopping_ = false;
};

}  // namespace blake3
