// The cost of bounding a read with a deadline: a channel read whose value is already there,
// bare and inside async::timeout, async::timeout_at and async::race against a sleep, against the
// same read beside a plain boost::asio::steady_timer that is armed before it and cancelled after
// it (the timer's cancelled wait is run before the next read).
//
//   bounded_read [reads per round, default 100000] [rounds, default 7] [worker threads,
//   default 2, as the desktop program runs]
//
// Every read runs in one task on a runtime of its own, so what is measured is the work of one
// call and any hand-over between threads it needs. Each figure is the best of the rounds, taken
// in turns, in nanoseconds per read. The last line is "speed ratio timeout_at=X timeout=Y
// race=Z", each the asio timer's time per read divided by ours (above 1 means we are faster).
#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/race.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/time.hpp"

namespace {

namespace async = ombrik::async;
using async::Task;
using namespace ombrik::bench;
using namespace std::chrono_literals;

// Far enough away never to fire while measured.
constexpr auto kLimit = 1h;

// One way of reading: `reads` times a value is queued and read back, in the calling task.
using Reader = std::function<Task<>(async::Sender<int>&, async::Receiver<int>&, int reads)>;

Task<> bare(async::Sender<int>& tx, async::Receiver<int>& rx, int reads) {
  for (int i = 0; i < reads; ++i) {
    (void)tx.try_send(i);
    auto v = co_await rx.recv();
    if (v != i)
      die("bare read lost a value");
  }
}

Task<> with_timeout_at(async::Sender<int>& tx, async::Receiver<int>& rx, int reads) {
  for (int i = 0; i < reads; ++i) {
    (void)tx.try_send(i);
    auto v = co_await async::timeout_at(async::Clock::now() + kLimit, rx.recv());
    if (!v || *v != i)
      die("timeout_at lost a value");
  }
}

Task<> with_timeout(async::Sender<int>& tx, async::Receiver<int>& rx, int reads) {
  for (int i = 0; i < reads; ++i) {
    (void)tx.try_send(i);
    auto v = co_await async::timeout(kLimit, rx.recv());
    if (!v || *v != i)
      die("timeout lost a value");
  }
}

Task<> with_race(async::Sender<int>& tx, async::Receiver<int>& rx, int reads) {
  for (int i = 0; i < reads; ++i) {
    (void)tx.try_send(i);
    auto r = co_await async::race(rx.recv(), async::sleep(kLimit));
    if (!r.first || *r.first != i)
      die("race lost a value");
  }
}

// The peer: a steady_timer armed on the task's own executor, cancelled once the read returned;
// its wait's handler has run before the next read starts.
Task<> with_asio_timer(async::Sender<int>& tx, async::Receiver<int>& rx, int reads) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < reads; ++i) {
    (void)tx.try_send(i);
    boost::asio::steady_timer timer(ex, async::Clock::now() + kLimit);
    bool ended = false;
    timer.async_wait([&](boost::system::error_code) { ended = true; });
    auto v = co_await rx.recv();
    if (v != i)
      die("asio timer read lost a value");
    timer.cancel();
    // The cancelled wait's handler is queued on this task's strand before what yield_now posts.
    while (!ended)
      co_await async::yield_now();
  }
}

// Nanoseconds per read of one round.
double round_ns(async::Runtime& rt, const Reader& reader, int reads) {
  auto [tx, rx] = async::channel<int>(1);
  return rt.block_on(
      [](const Reader& r, async::Sender<int>& t, async::Receiver<int>& x, int n) -> Task<double> {
        const double t0 = now();
        co_await r(t, x, n);
        co_return (now() - t0) * 1e9 / n;
      }(reader, tx, rx, reads));
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::size_t workers = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2;
  if (reads <= 0 || rounds <= 0)
    die("usage: bounded_read [reads per round] [rounds] [worker threads]");

  async::Runtime rt({.worker_threads = workers, .blocking_threads = 1});
  struct Way {
    const char* name;
    Reader reader;
    double best = 1e300;
  };
  std::vector<Way> ways = {
      {"bare read", bare},
      {"asio steady_timer", with_asio_timer},
      {"timeout_at", with_timeout_at},
      {"timeout", with_timeout},
      {"race with sleep", with_race},
  };
  // Warm up allocators and threads.
  for (auto& w : ways)
    (void)round_ns(rt, w.reader, std::max(1, reads / 10));
  for (int r = 0; r < rounds; ++r) {
    for (auto& w : ways)
      w.best = std::min(w.best, round_ns(rt, w.reader, reads));
  }

  std::printf("bounded_read: %d reads per round, best of %d, %zu worker threads, load %s\n", reads,
              rounds, workers == 0 ? std::thread::hardware_concurrency() : workers,
              load_average().c_str());
  for (const auto& w : ways)
    std::printf("  %-18s %10.0f ns per read\n", w.name, w.best);
  const double peer = ways[1].best;
  std::printf("speed ratio timeout_at=%.2f timeout=%.2f race=%.2f\n", peer / ways[2].best,
              peer / ways[3].best, peer / ways[4].best);
  return 0;
}
