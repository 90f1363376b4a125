// Our file store's import of a large file against doing the same by hand, on one file system
// with the file in the page cache:
//
//   copy:      a path import in Copy mode (hash, outboard and data file of the store's own, no
//              sync, clones switched off) against `cp --reflink=never` of the file followed by
//              `b3sum` of the copy;
//   reference: a path import in TryReference mode (hash and outboard only) against `b3sum` of
//              the file.
//
//   import_vs_copy [size in MiB, default 1024] [rounds, default 9] [folder, default the temp
//   folder]
//
// Times are the best of the rounds, taken in turns, so that both sides see the same load (the
// load averages are printed before and after, and every round's time beside the best); the
// peer's time is its processes' wall time.
// Between rounds the blob is deleted and the deletion committed, untimed. The store's write
// batches close after 1 ms here: an import is done once its record is committed, and with the
// default batch time of 500 ms that wait would be most of the time measured; one import with the
// defaults is printed for the record. Where the kernel lets a process count its own
// instructions, each figure comes with the user-space instructions of our process (every thread)
// or of the peer's processes. Then the rate of 10,000 imports of 4 KiB byte blobs, with the
// default options, for the record. The last line is "speed ratio import=X reference=Y", each
// the peer's time divided by ours (above 1 means we are faster).
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "ovra-blobs/api/store.hpp"
#include "ovra-blobs/store/fs/store.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_set.hpp"
#include "platform/blake3/blake3.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ovra_blobs;
using ombrik::async::Task;
using namespace ombrik::bench;

// User-space instructions of this process and everything it starts afterwards (threads and
// child processes, counted once they end), where the kernel allows it.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr{};
    attr.size = sizeof(attr);
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    attr.inherit = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0)
      close(fd_);
  }
  std::optional<std::uint64_t> read_now() const {
    std::uint64_t v = 0;
    if (fd_ < 0 || ::read(fd_, &v, sizeof v) != sizeof v)
      return std::nullopt;
    return v;
  }

 private:
  int fd_ = -1;
};

// Processor time (user and system) of this process's threads and of its ended children.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total +=
        u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  }
  return total;
}

// One timed piece of work: its wall time, the processor time it used and, when counted, its
// instructions.
struct Sample {
  double seconds = 0;
  double cpu = 0;
  std::optional<std::uint64_t> instructions;
};

template <class F>
Sample measure(const InstructionCounter& counter, F&& work) {
  const auto i0 = counter.read_now();
  const double c0 = cpu_seconds();
  const double t0 = now();
  work();
  Sample s{now() - t0, cpu_seconds() - c0, std::nullopt};
  const auto i1 = counter.read_now();
  if (i0 && i1)
    s.instructions = *i1 - *i0;
  return s;
}

// The best (fastest) sample of the rounds.
struct Best {
  Sample best{1e9, 0, std::nullopt};
  std::vector<double> all;
  void add(const Sample& s) {
    all.push_back(s.seconds);
    if (s.seconds < best.seconds)
      best = s;
  }
  double median() const {
    auto v = all;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};

std::string file_system_name(const fs::path& dir) {
  struct statfs st {};
  if (statfs(dir.c_str(), &st) != 0)
    return "unknown";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x9123683E:
      return "btrfs";
    case 0x58465342:
      return "xfs";
    case 0x01021994:
      return "tmpfs";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(st.f_type));
      return buf;
    }
  }
}

std::string describe(std::uint64_t bytes, const Best& b) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "best %.3f s (%.2f GB/s), median %.3f s, %.3f s of processor",
                b.best.seconds, bytes / b.best.seconds / 1e9, b.median(), b.best.cpu);
  std::string out = buf;
  out += " (rounds:";
  for (double t : b.all) {
    std::snprintf(buf, sizeof buf, " %.3f", t);
    out += buf;
  }
  out += ")";
  if (b.best.instructions) {
    std::snprintf(buf, sizeof buf, ", %.3f G user instructions",
                  static_cast<double>(*b.best.instructions) / 1e9);
    out += buf;
  }
  return out;
}

// The client's side: a runtime of its own and the store it opened.
class Bench {
 public:
  Bench() : rt_({.worker_threads = 2, .blocking_threads = 2}) {}

  template <class T>
  T run(Task<T> task) {
    return rt_.block_on(std::move(task));
  }
  ombrik::async::Runtime& runtime() { return rt_; }

  Store open(const fs::path& root, StoreOptions options) {
    auto opened = run(load_store(root / "blobs.db", std::move(options)));
    if (!opened)
      die("cannot open the store: " + opened.error().text());
    return std::move(*opened);
  }
  static void close(std::optional<Store>& store) {
    auto closed = store->closed();
    store.reset();
    closed->wait();
  }

  // A path import to its end; the blob's hash.
  Hash import(const Store& store, const fs::path& path, ImportMode mode) {
    auto stream = store.blobs_import_path(path, mode);
    auto work = [&]() -> Task<IoResult<TempTag>> { co_return co_await stream.finish(); };
    auto tag = run(work());
    if (!tag)
      die("import failed: " + tag.error().text());
    return tag->hash();
  }
  // Deletes the blob and waits until the deletion is committed and its files are gone.
  void remove(const Store& store, const Hash& hash, const fs::path& data_file) {
    auto deleted = run(store.blobs_delete_forced({hash}));
    auto synced = run(store.sync_db());
    auto idle = run(store.wait_idle());
    if (!deleted || !synced || !idle)
      die("delete failed");
    for (int i = 0; i < 10000 && fs::exists(data_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  ombrik::async::Runtime rt_;
};

Task<bool> import_small(Store store, std::vector<std::uint8_t> data) {
  auto stream = store.blobs_import_bytes(SharedBytes(std::move(data)));
  auto tag = co_await stream.finish();
  co_return tag.has_value();
}

// 10,000 imports of distinct 4 KiB blobs, all in flight at once; the seconds they took.
double small_imports(Bench& bench, const Store& store) {
  constexpr int kCount = 10000, kInFlight = 10000;
  std::vector<std::vector<std::uint8_t>> blobs(kCount, std::vector<std::uint8_t>(4096));
  for (int i = 0; i < kCount; ++i) {
    std::uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
    for (auto& b : blobs[i]) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
  }
  auto work = [&]() -> Task<int> {
    ombrik::async::TaskSet<bool> tasks(bench.runtime().executor());
    int failed = 0, next = 0;
    while (next < kCount || !tasks.empty()) {
      while (next < kCount && tasks.size() < kInFlight)
        tasks.spawn(import_small(store, std::move(blobs[next++])));
      auto done = co_await tasks.join_next();
      if (!done || !*done || !**done)
        ++failed;
    }
    co_return failed;
  };
  const double t0 = now();
  const int failed = bench.run(work());
  const double t = now() - t0;
  if (failed != 0)
    die(std::to_string(failed) + " small imports failed");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  InstructionCounter counter;  // before any thread starts, so that it counts them all
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const std::uint64_t size = mib << 20;
  const fs::path dir = base / ("import_vs_copy." + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path source = dir / "source";
  const fs::path copy = dir / "copy";
  std::printf("import_vs_copy: %llu MiB on %s (%s), %u hardware threads, %s, load %s\n",
              static_cast<unsigned long long>(mib), file_system_name(dir).c_str(),
              dir.string().c_str(), std::thread::hardware_concurrency(),
              counter.read_now() ? "instructions counted" : "instructions not countable here",
              load_average().c_str());
  write_random_file(source.string(), size, 0x2545F4914F6CDD1Dull);
  const std::string expected = b3sum_hex(source.string());  // also warms the cache

  Bench bench;
  StoreOptions options = options_new(dir / "store");
  options.clone_files = false;
  options.sync_files = false;
  options.write_batch_time = std::chrono::milliseconds(1);
  std::optional<Store> store(bench.open(dir / "store", options));
  const fs::path data_dir = options.data_dir;

  // Both sides agree before anything is timed.
  {
    const Hash h = bench.import(*store, source, ImportMode::Copy);
    if (h.to_hex() != expected)
      die("the store's hash differs from b3sum's");
    bench.remove(*store, h, data_dir / (h.to_hex() + ".data"));
  }

  // The fixed cost of one import: a file of 20 KiB, whose work is little besides the requests
  // and the commit of its record (a durable commit of the metadata database).
  Best fixed;
  {
    const fs::path small_file = dir / "small";
    write_random_file(small_file.string(), 20 << 10, 0x2545F4914F6CDD1Dull);
    for (int i = 0; i < 10; ++i) {
      Hash h;
      fixed.add(measure(counter, [&] { h = bench.import(*store, small_file, ImportMode::Copy); }));
      bench.remove(*store, h, data_dir / (h.to_hex() + ".data"));
    }
  }

  // What one durable write costs on this file system: 4 KiB rewritten and fdatasync'd, as a
  // commit of the metadata database ends.
  Best one_sync;
  {
    const fs::path sync_file = dir / "sync";
    const int fd = ::open(sync_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
      die("cannot create " + sync_file.string());
    std::vector<char> page(4096, 1);
    for (int i = 0; i < 10; ++i) {
      one_sync.add(measure(counter, [&] {
        if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()) ||
            ::fdatasync(fd) != 0)
          die("cannot write and sync " + sync_file.string());
      }));
    }
    ::close(fd);
  }

  Best ours_copy, peer_copy, ours_ref, peer_ref;
  double cp_only = 1e9;
  for (int round = 0; round < rounds; ++round) {
    Hash h;
    ours_copy.add(measure(counter, [&] { h = bench.import(*store, source, ImportMode::Copy); }));
    bench.remove(*store, h, data_dir / (h.to_hex() + ".data"));

    double cp_time = 0;
    peer_copy.add(measure(counter, [&] {
      const double t0 = now();
      if (!run_program({"cp", "--reflink=never", source.string(), copy.string()}).succeeded)
        die("cp failed");
      cp_time = now() - t0;
      if (!run_program({"b3sum", copy.string()}).succeeded)
        die("b3sum failed");
    }));
    cp_only = std::min(cp_only, cp_time);
    fs::remove(copy);

    ours_ref.add(
        measure(counter, [&] { h = bench.import(*store, source, ImportMode::TryReference); }));
    bench.remove(*store, h, data_dir / (h.to_hex() + ".data"));

    peer_ref.add(measure(counter, [&] {
      if (!run_program({"b3sum", source.string()}).succeeded)
        die("b3sum failed");
    }));
  }
  Bench::close(store);

  // The same import with the default batch time, once; then the small blobs.
  double default_copy = 0, small = 0;
  {
    StoreOptions defaults = options_new(dir / "defaults");
    defaults.clone_files = false;
    std::optional<Store> s(bench.open(dir / "defaults", defaults));
    const double t0 = now();
    (void)bench.import(*s, source, ImportMode::Copy);
    default_copy = now() - t0;
    small = small_imports(bench, *s);
    Bench::close(s);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  std::printf("copy import (Copy, no clone):  %s\n", describe(size, ours_copy).c_str());
  std::printf("cp --reflink=never + b3sum:    %s (cp alone best %.3f s)\n",
              describe(size, peer_copy).c_str(), cp_only);
  std::printf("reference import (TryReference): %s\n", describe(size, ours_ref).c_str());
  std::printf("b3sum of the file:             %s\n", describe(size, peer_ref).c_str());
  std::printf(
      "one import of a 20 KiB file (requests and the durable commit): best %.1f ms, "
      "median %.1f ms\n",
      fixed.best.seconds * 1e3, fixed.median() * 1e3);
  std::printf("one 4 KiB write and fdatasync on this file system: best %.1f ms, median %.1f ms\n",
              one_sync.best.seconds * 1e3, one_sync.median() * 1e3);
  std::printf("copy import with the default 500 ms write batch: %.3f s\n", default_copy);
  std::printf("small blobs: 10000 x 4 KiB byte imports in %.3f s (%.0f imports/s)\n", small,
              10000 / small);
  std::printf("load at the end: %s\n", load_average().c_str());
  std::printf("speed ratio import=%.2f reference=%.2f\n",
              peer_copy.best.seconds / ours_copy.best.seconds,
              peer_ref.best.seconds / ours_ref.best.seconds);
  return 0;
}
