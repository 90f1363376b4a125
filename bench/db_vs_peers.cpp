// Side by side on one file system: our database, SQLite (WAL, synchronous=FULL, a WITHOUT ROWID
// table with a BLOB key, prepared statements) and LMDB (default flags), all through their C or
// C++ interfaces, with 16-byte keys and 100-byte values:
//   (a) 10,000 durable commits of one insert each, in 10 rounds that take turns between the
//       three so that a changing load on the machine weighs on each alike;
//   (b) one transaction of 1 M inserts in random key order, then its commit (ours and LMDB
//       twice more each, taking turns, the best of three counting);
//   (c) 1 M point reads in random order, in read transactions of 1,000 reads, on 1 and 8
//       threads.
// Files go to $OMBRIK_BENCH_DIR, else a fresh folder under the current one. The last line
// gives peer time divided by ours. Before it, each store's write calls and bytes per durable
// commit (from /proc/self/io) show where (a)'s time goes, and for ours also the 4 KiB blocks
// each sync carries, in how many separate runs, and the time fdatasync and the write calls take.
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelm/db/database.hpp"
#include "kelm/tree_store/page_store/file_backend.hpp"

namespace {

using Key = std::array<uint8_t, 16>;
using Value = std::array<uint8_t, 100>;
using KeyType = kelm::FixedBytesType<16>;
struct BenchKey : KeyType {
  static kelm::TypeName type_name() { return kelm::type_name_user("bench::Key"); }
};

constexpr size_t kCommits = 10'000;
constexpr size_t kBulk = 1'000'000;
// Further runs of (b) for ours and LMDB after the first.
constexpr int kBulkRepeats = 2;
constexpr size_t kReads = 1'000'000;
constexpr size_t kReadsPerTransaction = 1'000;
constexpr const char* kTable = "bench";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "db_vs_peers: %s\n", what.c_str());
  std::exit(1);
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Data {
  std::vector<Key> commit_keys;
  std::vector<Key> bulk_keys;
  std::vector<Key> read_order;
  Value value{};
};

Data make_data() {
  std::mt19937_64 rng(7);
  Data d;
  const auto random_key = [&] {
    Key k;
    for (auto& b : k) {
      b = static_cast<uint8_t>(rng());
    }
    return k;
  };
  for (size_t i = 0; i < kCommits; ++i) {
    d.commit_keys.push_back(random_key());
  }
  for (size_t i = 0; i < kBulk; ++i) {
    d.bulk_keys.push_back(random_key());
  }
  d.read_order = d.bulk_keys;
  std::shuffle(d.read_order.begin(), d.read_order.end(), rng);
  d.read_order.resize(kReads);
  for (auto& b : d.value) {
    b = static_cast<uint8_t>(rng());
  }
  return d;
}

struct Timings {
  double commits = 0;
  double bulk = 0;
  double read1 = 0;
  double read8 = 0;
  // What the bulk transaction wrote, from the process counters, and (ours only) its syncs.
  uint64_t bulk_write_calls = 0;
  uint64_t bulk_write_bytes = 0;
  int64_t bulk_syncs = -1;
};

// Runs `reads(first, count)` over the read keys on `threads` threads.
double parallel_reads(size_t threads, const std::function<void(size_t, size_t)>& reads) {
  return seconds_of([&] {
    std::vector<std::thread> workers;
    const size_t share = kReads / threads;
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] { reads(t * share, share); });
    }
    for (auto& w : workers) {
      w.join();
    }
  });
}

// ---- Ours.

// A backend that counts fdatasync calls, the time they take, and the write calls (a vectored
// write is one); at each sync it also counts the 4 KiB blocks written since the last one and the
// runs of adjacent blocks they form, which is what the device sees.
class CountingBackend : public kelm::FileBackend {
 public:
  using FileBackend::FileBackend;
  kelm::IoResult<> sync_data() override {
    syncs.fetch_add(1);
    count_blocks();
    const auto start = std::chrono::steady_clock::now();
    auto synced = FileBackend::sync_data();
    sync_nanos.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count()));
    return synced;
  }
  kelm::IoResult<> write(uint64_t offset, std::span<const uint8_t> data) override {
    count_write(offset, data.size());
    const auto start = std::chrono::steady_clock::now();
    auto written = FileBackend::write(offset, data);
    add_write_time(start);
    return written;
  }
  kelm::IoResult<> write_vectored(uint64_t offset,
                                  std::span<const std::span<const uint8_t>> parts) override {
    uint64_t length = 0;
    for (const auto& part : parts) {
      length += part.size();
    }
    count_write(offset, length);
    const auto start = std::chrono::steady_clock::now();
    auto written = FileBackend::write_vectored(offset, parts);
    add_write_time(start);
    return written;
  }
  static inline std::atomic<uint64_t> syncs{0};
  static inline std::atomic<uint64_t> sync_nanos{0};
  static inline std::atomic<uint64_t> write_nanos{0};
  static inline std::atomic<uint64_t> writes{0};
  static inline std::atomic<uint64_t> written{0};
  static inline std::atomic<uint64_t> blocks{0};
  static inline std::atomic<uint64_t> runs{0};

 private:
  static constexpr uint64_t kBlock = 4096;
  static void add_write_time(std::chrono::steady_clock::time_point start) {
    write_nanos.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count()));
  }
  void count_write(uint64_t offset, uint64_t length) {
    writes.fetch_add(1);
    written.fetch_add(length);
    if (length > 0) {
      std::lock_guard lock(mutex_);
      for (uint64_t b = offset / kBlock; b <= (offset + length - 1) / kBlock; ++b) {
        pending_.push_back(b);
      }
    }
  }
  void count_blocks() {
    std::lock_guard lock(mutex_);
    std::sort(pending_.begin(), pending_.end());
    pending_.erase(std::unique(pending_.begin(), pending_.end()), pending_.end());
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (i == 0 || pending_[i] != pending_[i - 1] + 1) {
        runs.fetch_add(1);
      }
    }
    blocks.fetch_add(pending_.size());
    pending_.clear();
  }
  std::mutex mutex_;               // guards pending_: writes may come from evicting readers
  std::vector<uint64_t> pending_;  // blocks written since the last sync
};

// Write system calls and bytes of this process so far, from /proc/self/io (zero where the file
// is missing).
struct ProcessWrites {
  uint64_t calls = 0;
  uint64_t bytes = 0;

  static ProcessWrites now() {
    ProcessWrites w;
    std::ifstream io("/proc/self/io");
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value) {
      if (name == "syscw:") {
        w.calls = value;
      } else if (name == "wchar:") {
        w.bytes = value;
      }
    }
    return w;
  }
  ProcessWrites& operator+=(std::pair<ProcessWrites, ProcessWrites> span) {
    calls += span.second.calls - span.first.calls;
    bytes += span.second.bytes - span.first.bytes;
    return *this;
  }
};

void record_bulk_writes(Timings& t, const ProcessWrites& before) {
  ProcessWrites spent;
  spent += {before, ProcessWrites::now()};
  t.bulk_write_calls = spent.calls;
  t.bulk_write_bytes = spent.bytes;
}

kelm::Database open_ours(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    die("cannot create " + path.string());
  }
  auto db = kelm::Database::open_or_create(
      std::make_unique<CountingBackend>(fd, std::filesystem::absolute(path).parent_path()), true);
  if (!db) {
    die("open: " + db.error().text());
  }
  return std::move(*db);
}

template <class F>
void write_ours(kelm::Database& db, F&& fill) {
  auto txn = db.begin_write();
  if (!txn) {
    die("begin: " + txn.error().text());
  }
  {
    auto table = txn->open_table<BenchKey, kelm::BytesType>(kTable);
    if (!table) {
      die("table: " + table.error().text());
    }
    fill(*table);
  }
  if (auto committed = txn->commit(); !committed) {
    die("commit: " + committed.error().text());
  }
}

// (b) for ours: the bulk transaction and its commit.
void bulk_ours(const Data& d, kelm::Database& db) {
  write_ours(db, [&](auto& table) {
    for (const Key& k : d.bulk_keys) {
      if (!table.insert(k, d.value)) {
        die("insert");
      }
    }
  });
}

// (b) once more into a fresh file, for the rounds that take turns with LMDB.
double bulk_ours_again(const Data& d, const std::filesystem::path& path) {
  double took = 0;
  {
    auto db = open_ours(path);
    took = seconds_of([&] { bulk_ours(d, db); });
  }
  std::filesystem::remove(path);
  return took;
}

Timings run_ours(const Data& d, const std::filesystem::path& dir) {
  Timings t;
  auto db = open_ours(dir / "bulk.db");
  const ProcessWrites before = ProcessWrites::now();
  const uint64_t syncs_before = CountingBackend::syncs.load();
  t.bulk = seconds_of([&] {
    bulk_ours(d, db);
    record_bulk_writes(t, before);
    t.bulk_syncs = static_cast<int64_t>(CountingBackend::syncs.load() - syncs_before);
  });
  const auto reads = [&](size_t first, size_t count) {
    for (size_t done = 0; done < count; done += kReadsPerTransaction) {
      auto txn = db.begin_read();
      if (!txn) {
        die("begin_read: " + txn.error().text());
      }
      auto table = txn->open_table<BenchKey, kelm::BytesType>(kTable);
      if (!table) {
        die("read table: " + table.error().text());
      }
      for (size_t i = done; i < std::min(count, done + kReadsPerTransaction); ++i) {
        auto value = table->get(d.read_order[first + i]);
        if (!value || !*value || (*value)->length() != d.value.size()) {
          die("missing key");
        }
      }
    }
  };
  t.read1 = parallel_reads(1, reads);
  t.read8 = parallel_reads(8, reads);
  return t;
}

// ---- SQLite.

void sqlite_check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    die(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db));
  }
}

sqlite3* open_sqlite(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite_check(
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
      db, "open");
  // The reader threads open their connections at once, and the first to open a write-ahead-log
  // database sets up its shared index while the others wait for it: without a busy timeout
  // they failed at once with "database is locked".
  sqlite_check(sqlite3_busy_timeout(db, 60'000), db, "busy timeout");
  sqlite_check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr,
                            nullptr, nullptr),
               db, "pragma");
  sqlite_check(sqlite3_exec(db,
                            "CREATE TABLE IF NOT EXISTS t (k BLOB PRIMARY KEY, v BLOB) "
                            "WITHOUT ROWID",
                            nullptr, nullptr, nullptr),
               db, "create");
  return db;
}

Timings run_sqlite(const Data& d, const std::filesystem::path& dir) {
  Timings t;
  const auto insert_all = [&](sqlite3* db, const std::vector<Key>& keys) {
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite_check(
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES (?, ?)", -1, &insert, nullptr), db,
        "prepare");
    sqlite_check(sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr), db, "prepare");
    sqlite_check(sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), db, "prepare");
    const auto step = [&](sqlite3_stmt* s) {
      sqlite_check(sqlite3_step(s), db, "step");
      sqlite3_reset(s);
    };
    step(begin);
    for (const Key& k : keys) {
      sqlite3_bind_blob(insert, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      sqlite3_bind_blob(insert, 2, d.value.data(), static_cast<int>(d.value.size()), SQLITE_STATIC);
      step(insert);
    }
    step(commit);
    sqlite3_finalize(insert);
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
  };
  sqlite3* db = open_sqlite(dir / "bulk.sqlite");
  const ProcessWrites before = ProcessWrites::now();
  t.bulk = seconds_of([&] { insert_all(db, d.bulk_keys); });
  record_bulk_writes(t, before);
  sqlite3_close(db);
  const auto reads = [&](size_t first, size_t count) {
    sqlite3* conn = open_sqlite(dir / "bulk.sqlite");
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite_check(sqlite3_prepare_v2(conn, "SELECT v FROM t WHERE k = ?", -1, &select, nullptr),
                 conn, "prepare");
    sqlite_check(sqlite3_prepare_v2(conn, "BEGIN", -1, &begin, nullptr), conn, "prepare");
    sqlite_check(sqlite3_prepare_v2(conn, "COMMIT", -1, &commit, nullptr), conn, "prepare");
    for (size_t done = 0; done < count; done += kReadsPerTransaction) {
      sqlite_check(sqlite3_step(begin), conn, "begin");
      sqlite3_reset(begin);
      for (size_t i = done; i < std::min(count, done + kReadsPerTransaction); ++i) {
        const Key& k = d.read_order[first + i];
        sqlite3_bind_blob(select, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        if (sqlite3_step(select) != SQLITE_ROW || sqlite3_column_bytes(select, 0) != 100) {
          die("sqlite: missing key");
        }
        sqlite3_reset(select);
      }
      sqlite_check(sqlite3_step(commit), conn, "commit");
      sqlite3_reset(commit);
    }
    sqlite3_finalize(select);
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    sqlite3_close(conn);
  };
  t.read1 = parallel_reads(1, reads);
  t.read8 = parallel_reads(8, reads);
  return t;
}

// ---- LMDB.

void lmdb_check(int rc, const char* what) {
  if (rc != 0) {
    die(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
  }
}

MDB_env* open_lmdb(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  MDB_env* env = nullptr;
  lmdb_check(mdb_env_create(&env), "create");
  lmdb_check(mdb_env_set_mapsize(env, size_t{4} << 30), "mapsize");
  lmdb_check(mdb_env_set_maxreaders(env, 64), "maxreaders");
  lmdb_check(mdb_env_open(env, dir.c_str(), 0, 0644), "open");
  return env;
}

// (b) for LMDB: the bulk transaction and its commit.
void bulk_lmdb(const Data& d, MDB_env* env) {
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
  lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
  for (const Key& k : d.bulk_keys) {
    MDB_val key{k.size(), const_cast<uint8_t*>(k.data())};
    MDB_val value{d.value.size(), const_cast<uint8_t*>(d.value.data())};
    lmdb_check(mdb_put(txn, dbi, &key, &value, 0), "put");
  }
  lmdb_check(mdb_txn_commit(txn), "commit");
}

// (b) once more into a fresh environment, for the rounds that take turns with ours.
double bulk_lmdb_again(const Data& d, const std::filesystem::path& dir) {
  MDB_env* env = open_lmdb(dir);
  const double took = seconds_of([&] { bulk_lmdb(d, env); });
  mdb_env_close(env);
  std::filesystem::remove_all(dir);
  return took;
}

Timings run_lmdb(const Data& d, const std::filesystem::path& dir) {
  Timings t;
  MDB_env* env = open_lmdb(dir / "bulk.lmdb");
  const ProcessWrites before = ProcessWrites::now();
  t.bulk = seconds_of([&] { bulk_lmdb(d, env); });
  record_bulk_writes(t, before);
  const auto reads = [&](size_t first, size_t count) {
    for (size_t done = 0; done < count; done += kReadsPerTransaction) {
      MDB_txn* txn = nullptr;
      MDB_dbi dbi;
      lmdb_check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "begin");
      lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
      for (size_t i = done; i < std::min(count, done + kReadsPerTransaction); ++i) {
        const Key& k = d.read_order[first + i];
        MDB_val key{k.size(), const_cast<uint8_t*>(k.data())};
        MDB_val value;
        if (mdb_get(txn, dbi, &key, &value) != 0 || value.mv_size != 100) {
          die("lmdb: missing key");
        }
      }
      mdb_txn_abort(txn);
    }
  };
  t.read1 = parallel_reads(1, reads);
  t.read8 = parallel_reads(8, reads);
  mdb_env_close(env);
  return t;
}

// (a): the three stores open side by side, taking turns for 1,000 commits each.
void run_commits(const Data& d, const std::filesystem::path& dir, Timings& ours, Timings& sqlite,
                 Timings& lmdb, double& syncs_per_commit) {
  kelm::Database db = open_ours(dir / "commits.db");
  sqlite3* sq = open_sqlite(dir / "commits.sqlite");
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite_check(
      sqlite3_prepare_v2(sq, "INSERT OR REPLACE INTO t VALUES (?, ?)", -1, &insert, nullptr), sq,
      "prepare");
  sqlite_check(sqlite3_prepare_v2(sq, "BEGIN", -1, &begin, nullptr), sq, "prepare");
  sqlite_check(sqlite3_prepare_v2(sq, "COMMIT", -1, &commit, nullptr), sq, "prepare");
  const auto step = [&](sqlite3_stmt* s) {
    sqlite_check(sqlite3_step(s), sq, "step");
    sqlite3_reset(s);
  };
  MDB_env* env = open_lmdb(dir / "commits.lmdb");
  const uint64_t syncs_before = CountingBackend::syncs.load();
  const uint64_t sync_nanos_before = CountingBackend::sync_nanos.load();
  const uint64_t write_nanos_before = CountingBackend::write_nanos.load();
  const uint64_t writes_before = CountingBackend::writes.load();
  const uint64_t written_before = CountingBackend::written.load();
  const uint64_t blocks_before = CountingBackend::blocks.load();
  const uint64_t runs_before = CountingBackend::runs.load();
  ProcessWrites ours_io, sqlite_io, lmdb_io;
  // Times one store's share of a round and adds its write calls to `io`.
  const auto measure = [](ProcessWrites& io, const std::function<void()>& work) {
    const ProcessWrites before = ProcessWrites::now();
    const double took = seconds_of(work);
    io += {before, ProcessWrites::now()};
    return took;
  };
  constexpr size_t kRounds = 10;
  const size_t per_round = kCommits / kRounds;
  for (size_t round = 0; round < kRounds; ++round) {
    const size_t first = round * per_round;
    ours.commits += measure(ours_io, [&] {
      for (size_t i = first; i < first + per_round; ++i) {
        write_ours(db, [&](auto& table) {
          if (!table.insert(d.commit_keys[i], d.value)) {
            die("insert");
          }
        });
      }
    });
    sqlite.commits += measure(sqlite_io, [&] {
      for (size_t i = first; i < first + per_round; ++i) {
        const Key& k = d.commit_keys[i];
        step(begin);
        sqlite3_bind_blob(insert, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 2, d.value.data(), static_cast<int>(d.value.size()),
                          SQLITE_STATIC);
        step(insert);
        step(commit);
      }
    });
    lmdb.commits += measure(lmdb_io, [&] {
      for (size_t i = first; i < first + per_round; ++i) {
        const Key& k = d.commit_keys[i];
        MDB_txn* txn = nullptr;
        MDB_dbi dbi;
        lmdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
        lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
        MDB_val key{k.size(), const_cast<uint8_t*>(k.data())};
        MDB_val value{d.value.size(), const_cast<uint8_t*>(d.value.data())};
        lmdb_check(mdb_put(txn, dbi, &key, &value, 0), "put");
        lmdb_check(mdb_txn_commit(txn), "commit");
      }
    });
  }
  syncs_per_commit = static_cast<double>(CountingBackend::syncs.load() - syncs_before) / kCommits;
  const auto per_commit = [](uint64_t total) { return static_cast<double>(total) / kCommits; };
  std::printf(
      "ours:   per durable commit %.1f writes, %.0f bytes, %.1f blocks of 4 KiB in %.1f runs, "
      "%.3f ms in fdatasync\n",
      per_commit(CountingBackend::writes.load() - writes_before),
      per_commit(CountingBackend::written.load() - written_before),
      per_commit(CountingBackend::blocks.load() - blocks_before),
      per_commit(CountingBackend::runs.load() - runs_before),
      per_commit(CountingBackend::sync_nanos.load() - sync_nanos_before) / 1e6);
  const double sync_ms = per_commit(CountingBackend::sync_nanos.load() - sync_nanos_before) / 1e6;
  const double commit_ms = ours.commits * 1e3 / kCommits;
  const double write_ms =
      per_commit(CountingBackend::write_nanos.load() - write_nanos_before) / 1e6;
  std::printf(
      "ours:   %.3f ms per durable commit, %.2f times the fdatasync it waits for; %.3f ms of it "
      "in write calls, %.3f ms in neither\n",
      commit_ms, commit_ms / sync_ms, write_ms, commit_ms - sync_ms - write_ms);
  for (const auto& [name, io] :
       {std::pair{"ours", ours_io}, std::pair{"sqlite", sqlite_io}, std::pair{"lmdb", lmdb_io}}) {
    std::printf("%-7s per durable commit %.1f write calls, %.0f bytes (process counters)\n",
                (std::string(name) + ":").c_str(), per_commit(io.calls), per_commit(io.bytes));
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  sqlite3_close(sq);
  mdb_env_close(env);
}

// The figures behind the bulk and read rows: time per entry, what the bulk transaction wrote,
// and time per read on one thread and (wall clock) on eight.
void print_explained(const char* name, const Timings& t) {
  std::printf("%-7s bulk %.0f ns per entry, %.1f MB in %llu write calls", name,
              t.bulk * 1e9 / kBulk, static_cast<double>(t.bulk_write_bytes) / 1e6,
              static_cast<unsigned long long>(t.bulk_write_calls));
  if (t.bulk_syncs >= 0) {
    std::printf(", %lld fdatasync", static_cast<long long>(t.bulk_syncs));
  }
  std::printf("; reads %.0f ns each on 1 thread, %.0f ns each on 8 threads together\n",
              t.read1 * 1e9 / kReads, t.read8 * 1e9 / kReads);
}

void print(const char* name, const Timings& t) {
  std::printf("%-7s commits %8.3f s  bulk %7.3f s  reads(1) %6.3f s  reads(8) %6.3f s\n", name,
              t.commits, t.bulk, t.read1, t.read8);
}

}  // namespace

int main() {
  std::filesystem::path dir;
  if (const char* env = std::getenv("OMBRIK_BENCH_DIR")) {
    dir = env;
  } else {
    // Named after the process, so two runs from one folder never share their files.
    dir = std::filesystem::current_path() / ("db_vs_peers." + std::to_string(::getpid()) + ".data");
  }
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::printf("files in %s\n", dir.c_str());
  const Data d = make_data();

  double syncs_per_commit = 0;
  Timings ours = run_ours(d, dir);
  Timings sqlite = run_sqlite(d, dir);
  Timings lmdb = run_lmdb(d, dir);
  run_commits(d, dir, ours, sqlite, lmdb, syncs_per_commit);
  // (b) again for ours and LMDB, taking turns, so that a change of load between their first
  // runs (with SQLite's between them) does not decide their ratio: each keeps its best run.
  for (int round = 0; round < kBulkRepeats; ++round) {
    ours.bulk = std::min(ours.bulk, bulk_ours_again(d, dir / "bulk_again.db"));
    lmdb.bulk = std::min(lmdb.bulk, bulk_lmdb_again(d, dir / "bulk_again.lmdb"));
  }
  print_explained("ours", ours);
  print_explained("sqlite", sqlite);
  print_explained("lmdb", lmdb);
  print("ours", ours);
  print("sqlite", sqlite);
  print("lmdb", lmdb);
  std::printf("ours: fdatasync calls per durable commit: %.2f\n", syncs_per_commit);
  std::filesystem::remove_all(dir);

  std::printf("read ratios: sqlite_read1=%.2f sqlite_read8=%.2f lmdb_read1=%.2f lmdb_read8=%.2f\n",
              sqlite.read1 / ours.read1, sqlite.read8 / ours.read8, lmdb.read1 / ours.read1,
              lmdb.read8 / ours.read8);
  std::printf(
      "speed ratio sqlite_commit=%.2f lmdb_commit=%.2f sqlite_bulk=%.2f lmdb_bulk=%.2f "
      "lmdb_read=%.2f\n",
      sqlite.commits / ours.commits, lmdb.commits / ours.commits, sqlite.bulk / ours.bulk,
      lmdb.bulk / ours.bulk, (lmdb.read1 + lmdb.read8) / (ours.read1 + ours.read8));
  return 0;
}
