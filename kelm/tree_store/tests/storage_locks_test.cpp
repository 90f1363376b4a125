// The guarded lock calls and the multi-process lock probe: a failed or closed storage answers
// without touching the backend, the binary search over a recording backend, and two processes
// sharing one file, where the probe finds the lowest held transaction id and never makes the
// other process's whole-file try-lock fail.
#include "kelm/tree_store/storage_locks.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "kelm/tree_store/page_store/file_backend.hpp"

namespace kelm {
namespace {

// A backend that holds nothing in its file and answers lock probes from a set of held bytes,
// recording every probe.
class RecordingBackend final : public StorageBackend {
 public:
  std::string debug_description() const override { return "RecordingBackend"; }
  IoResult<uint64_t> len() override { return 0; }
  IoResult<> read(uint64_t, std::span<uint8_t>) override { return {}; }
  IoResult<> set_len(uint64_t) override { return {}; }
  IoResult<> sync_data() override { return {}; }
  IoResult<> write(uint64_t, std::span<const uint8_t>) override { return {}; }

  BackendResult<bool> is_range_locked(const LockRange& range) override {
    auto span = lock_span(range);
    if (!span)
      return std::unexpected(BackendError::io(span.error()));
    probes.push_back(*span);
    auto it = held.lower_bound(span->offset);
    return it != held.end() && *it < span->end();
  }
  BackendResult<bool> try_lock_exclusive(const LockRange&) override {
    ++locks;
    return true;
  }
  BackendResult<> lock_exclusive(const LockRange&) override {
    ++locks;
    return {};
  }

  std::set<uint64_t> held;  // held lock bytes
  std::vector<LockSpan> probes;
  int locks = 0;
};

struct Recording {
  RecordingBackend* backend;
  std::unique_ptr<CachedFile> file;
};

Recording recording(std::set<uint64_t> held_ids) {
  auto backend = std::make_unique<RecordingBackend>();
  for (uint64_t id : held_ids)
    backend->held.insert(kTransactionLockBase + id);
  RecordingBackend* raw = backend.get();
  return {raw, std::make_unique<CachedFile>(std::move(backend), 4096)};
}

TEST(LockProbe, BinarySearchOverRunsOfLockBytes) {
  struct Case {
    const char* name;
    uint64_t lo, hi;
    std::set<uint64_t> held;
    std::optional<uint64_t> lowest;
    std::optional<size_t> probes;  // exact count, when the case fixes it
  };
  const Case cases[] = {
      {"lo above hi touches nothing", 5, 4, {4, 5}, std::nullopt, 0},
      {"held at lo: one probe", 10, 1000, {10, 11}, 10, 1},
      {"lo equals hi and free: one probe", 7, 7, {6, 8}, std::nullopt, 1},
      {"nothing held inside: two probes", 10, 1000, {9, 1001}, std::nullopt, 2},
      {"the lowest of several", 0, 1000, {999, 412, 413, 57}, 57, std::nullopt},
      {"held at hi", 0, 1 << 20, {1 << 20}, 1 << 20, std::nullopt},
      {"one past lo", 100, 200, {101}, 101, std::nullopt},
      {"the top of the id range",
       0,
       0x3ffffffffffffbff,
       {0x3ffffffffffffbff},
       0x3ffffffffffffbff,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording r = recording(c.held);
    auto lowest = lock_probe_lowest_held(*r.file, c.lo, c.hi);
    ASSERT_TRUE(lowest.has_value()) << lowest.error().text();
    EXPECT_EQ(*lowest, c.lowest);
    if (c.probes) {
      EXPECT_EQ(r.backend->probes.size(), *c.probes);
    } else {
      const uint64_t width = c.hi - c.lo;
      size_t bound = 2;
      while (width > (uint64_t{1} << (bound - 2)))
        ++bound;
      EXPECT_LE(r.backend->probes.size(), bound) << "at most 2 + ceil(log2(hi - lo)) probes";
    }
    for (const LockSpan& span : r.backend->probes) {
      EXPECT_GE(span.offset, kTransactionLockBase + c.lo);
      EXPECT_LE(span.end(), kTransactionLockBase + c.hi + 1);
    }
  }
}

TEST(GuardedLockCalls, AFailedOrClosedStorageLeavesTheBackendAlone) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "failed");
    Recording r = recording({3});
    if (closed) {
      ASSERT_TRUE(r.file->close());
    } else {
      r.file->set_io_failed();
    }
    const std::string text = closed ? "Database has been closed"
                                    : "Previous I/O error occurred. Please close and re-open the "
                                      "database.";
    const LockRange range{Bound::included(5), Bound::included(5)};
    EXPECT_EQ(storage_lock(*r.file, range).error().text(), text);
    EXPECT_EQ(storage_try_lock_exclusive(*r.file, range).error().text(), text);
    EXPECT_EQ(storage_probe(*r.file, range).error().text(), text);
    EXPECT_EQ(lock_probe_lowest_held(*r.file, 0, 10).error().text(), text);
    EXPECT_EQ(r.backend->locks, 0);
    EXPECT_TRUE(r.backend->probes.empty());
  }
}

TEST(GuardedLockCalls, CallsReachTheBackend) {
  Recording r = recording({5});
  const LockRange one{Bound::included(kTransactionLockBase + 5),
                      Bound::included(kTransactionLockBase + 5)};
  EXPECT_TRUE(storage_lock(*r.file, one));
  auto taken = storage_try_lock_exclusive(*r.file, one);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(*taken);
  EXPECT_EQ(r.backend->locks, 2);
  auto held = storage_probe(*r.file, kTransactionLockBase + 5, kTransactionLockBase + 6);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(*held);
  auto free = storage_probe(*r.file, kTransactionLockBase + 6, kTransactionLockBase + 9);
  ASSERT_TRUE(free.has_value());
  EXPECT_FALSE(*free);
  // The range [5, 5) is empty.
  auto empty = storage_probe(*r.file, LockRange{Bound::included(5), Bound::excluded(5)});
  ASSERT_FALSE(empty.has_value());
}

// Pipes between the test and the process it starts: one byte a message.
struct Channel {
  int to_child[2];
  int to_parent[2];
};

void send(int fd, char c) {
  ASSERT_EQ(::write(fd, &c, 1), 1);
}
char receive(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : '\0';
}

// The other process: holds shared locks on the bytes of transaction ids 7, 300 and 301 until
// told, then releases them and tries the whole file exclusively again and again until told to
// stop, while the test probes, reporting how many tries were refused.
[[noreturn]] void other_process(const std::filesystem::path& path, Channel ch) {
  auto backend = FileBackend::open(path);
  if (!backend)
    _exit(2);
  const uint64_t ids[] = {7, 300, 301};
  auto byte = [](uint64_t id) {
    return LockRange{Bound::included(kTransactionLockBase + id),
                     Bound::included(kTransactionLockBase + id)};
  };
  for (uint64_t id : ids) {
    auto taken = (*backend)->try_lock_shared(byte(id));
    if (!taken || !*taken)
      _exit(3);
  }
  char ready = 'r';
  if (::write(ch.to_parent[1], &ready, 1) != 1 || receive(ch.to_child[0]) != 'g')
    _exit(4);
  for (uint64_t id : ids) {
    if (!(*backend)->unlock(byte(id)))
      _exit(5);
  }
  // Try until told to stop; report the refusals (at most 255) and whether any try was made.
  unsigned char refused = 0;
  bool tried = false;
  pollfd stop{ch.to_child[0], POLLIN, 0};
  while (::poll(&stop, 1, 0) == 0) {
    auto taken = (*backend)->try_lock_exclusive(LockRange::whole_file());
    if (!taken)
      _exit(7);
    if (!tried) {
      char trying = 'p';  // the tries have begun
      if (::write(ch.to_parent[1], &trying, 1) != 1)
        _exit(6);
      tried = true;
    }
    if (!*taken) {
      refused = uint8_t(std::min(255, refused + 1));
      continue;
    }
    if (!(*backend)->unlock(LockRange::whole_file()))
      _exit(8);
  }
  const unsigned char report[2] = {refused, uint8_t(tried)};
  if (::write(ch.to_parent[1], report, 2) != 2)
    _exit(9);
  _exit(0);
}

TEST(LockProbe, TwoProcesses) {
  const auto path =
      std::filesystem::temp_directory_path() / fmt::format("kelm-lock-probe-{}.db", ::getpid());
  std::filesystem::remove(path);
  auto backend = FileBackend::open(path);
  ASSERT_TRUE(backend.has_value());
  CachedFile file(std::move(*backend), 4096);

  Channel ch;
  ASSERT_EQ(::pipe(ch.to_child), 0);
  ASSERT_EQ(::pipe(ch.to_parent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    other_process(path, ch);
  ::close(ch.to_child[0]);
  ::close(ch.to_parent[1]);

  ASSERT_EQ(receive(ch.to_parent[0]), 'r');
  struct Case {
    uint64_t lo, hi;
    std::optional<uint64_t> lowest;
  };
  for (const Case& c : {Case{0, 1000, 7}, Case{7, 7, 7}, Case{8, 1 << 30, 300}, Case{301, 301, 301},
                        Case{302, 1 << 20, std::nullopt}, Case{0, 6, std::nullopt}}) {
    SCOPED_TRACE(fmt::format("[{}, {}]", c.lo, c.hi));
    auto lowest = lock_probe_lowest_held(file, c.lo, c.hi);
    ASSERT_TRUE(lowest.has_value()) << lowest.error().text();
    EXPECT_EQ(*lowest, c.lowest);
  }
  send(ch.to_child[1], 'g');
  ASSERT_EQ(receive(ch.to_parent[0]), 'p');

  // Probe without pause while the other process tries the whole file.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  for (int i = 0; i < 400 || std::chrono::steady_clock::now() < until; ++i) {
    auto lowest = lock_probe_lowest_held(file, 0, 1 << 20);
    ASSERT_TRUE(lowest.has_value()) << lowest.error().text();
  }
  send(ch.to_child[1], 's');
  const char refused = receive(ch.to_parent[0]);
  const char tried = receive(ch.to_parent[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(refused, 0) << "whole-file try-locks refused while the probes ran";
  EXPECT_EQ(tried, 1);
  ::close(ch.to_child[1]);
  ::close(ch.to_parent[0]);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kelm
