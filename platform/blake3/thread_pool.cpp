/*
 * Spreads the indices of one job over the workers and the calling thread. run() publishes a Job
 * under mutex_, raises the generation to wake the workers and then joins in through drain(), where
 * each thread claims indices until none is left. It waits for the last call to finish, because the
 * job only points at the caller's task.
 */
#include "platform/blake3/thread_pool.hpp"

#include <atomic>

namespace blake3 {

struct ThreadPool::Job {
  const std::function<void(std::size_t)>* task = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> remaining{0};
  std::mutex done_mutex;
  std::condition_variable done;
};

ThreadPool::ThreadPool(std::size_t threads) {
  for (std::size_t i = 1; i < threads; ++i)
    workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_)
    worker.join();
}

ThreadPool& ThreadPool::shared() {
  // hardware_concurrency() may return 0 when the count is unknown.
  static ThreadPool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

void ThreadPool::drain(Job& job) {
  for (;;) {
    std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count)
      return;
    (*job.task)(i);
    // Finishing is counted apart from claiming, as other calls may still run when the last index
    // is taken. Taking done_mutex keeps the signal from falling between run()'s check and its
    // sleep.
    if (job.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(job.done_mutex);
      job.done.notify_all();
    }
  }
}

void ThreadPool::work() {
  std::size_t seen = 0;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_)
        return;
      seen = generation_;
      job = job_;
    }
    drain(*job);
  }
}

void ThreadPool::run(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0)
    return;
  if (workers_.empty() || count == 1) {
    for (std::size_t i = 0; i < count; ++i)
      task(i);
    return;
  }
  std::lock_guard run_lock(run_mutex_);
  auto job = std::make_shared<Job>();
  job->task = &task;
  job->count = count;
  job->remaining.store(count, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    job_ = job;
    ++generation_;
  }
  wake_.notify_all();
  drain(*job);
  std::unique_lock lock(job->done_mutex);
  job->done.wait(lock, [&] { return job->remaining.load(std::memory_order_acquire) == 0; });
}

}  // namespace blake3
