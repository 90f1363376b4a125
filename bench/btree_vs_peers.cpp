// Side by side: 1 M entries with 16-byte keys and 32-byte values in our B-tree (over the
// in-memory page store), in LMDB (on tmpfs, no syncing) and in SQLite (in memory, a WITHOUT
// ROWID table with a BLOB key, prepared statements, one transaction), with std::map as the
// floor. Measures random and ascending insertion, point lookups in random order and a forward
// scan. The last line gives peer time divided by ours.
//
// Our page buffers, std::map's nodes and SQLite's pages live on the heap, LMDB's in its file
// mapping. Random reads are dominated by address translation: run with
// GLIBC_TUNABLES=glibc.malloc.hugetlb=1 to see the heap-based stores with transparent huge pages
// (LMDB's mapping on tmpfs keeps 4 KiB pages either way).
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kelm/tree_store/btree.hpp"
#include "kelm/tree_store/btree_cursor_range.hpp"
#include "kelm/tree_store/btree_mutator.hpp"
#include "kelm/tree_store/memory_page_store.hpp"

namespace {

using Key = std::array<uint8_t, 16>;
using Value = std::array<uint8_t, 32>;
using KeyType = kelm::FixedBytesKey<16>;
using ValueType = kelm::VariableValue;

constexpr size_t kEntries = 1'000'000;

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "btree_vs_peers: %s\n", what.c_str());
  std::exit(1);
}

struct Data {
  std::vector<Key> random_keys;     // insertion order of the random run
  std::vector<Key> ascending_keys;  // 0, 1, 2, ... big-endian
  std::vector<Key> lookup_order;    // the random keys, shuffled again
  std::vector<Value> values;
};

Data make_data() {
  std::mt19937_64 rng(42);
  Data d;
  d.random_keys.resize(kEntries);
  d.ascending_keys.resize(kEntries);
  d.values.resize(kEntries);
  for (size_t i = 0; i < kEntries; ++i) {
    for (auto& b : d.random_keys[i])
      b = static_cast<uint8_t>(rng());
    for (int j = 0; j < 16; ++j)
      d.ascending_keys[i][j] = uint8_t(j < 8 ? 0 : (i >> (8 * (15 - j))) & 0xFF);
    for (auto& b : d.values[i])
      b = static_cast<uint8_t>(rng());
  }
  d.lookup_order = d.random_keys;
  std::shuffle(d.lookup_order.begin(), d.lookup_order.end(), rng);
  return d;
}

struct Timings {
  double insert_random = 0, insert_ascending = 0, get = 0, scan = 0;
};

volatile uint64_t g_sink;  // keeps reads from being optimised away

// ---- ours ----

class OurTree {
 public:
  OurTree() : store_(std::make_shared<kelm::MemoryPageStore>()) {}

  void insert_all(const std::vector<Key>& keys, const std::vector<Value>& values) {
    kelm::MutationContext ctx{slot_, *store_, freed_, tracker_};
    for (size_t i = 0; i < keys.size(); ++i) {
      auto r = kelm::btree_insert_top<KeyType, ValueType>(ctx, keys[i], values[i]);
      if (!r)
        die("insert: " + r.error().text());
    }
    if (auto c = store_->commit(); !c)
      die("commit: " + c.error().text());
  }

  // As the database's read transactions look keys up: with the snapshot's branch pages shared.
  uint64_t get_all(std::span<const Key> keys) {
    auto tree = kelm::ReadOnlyTree::open(slot_.header, kelm::ReadHint::Clean, nullptr, store_,
                                         std::make_shared<kelm::SnapshotPages>());
    if (!tree)
      die("open: " + tree.error().text());
    uint64_t sum = 0;
    for (const Key& k : keys) {
      auto v = kelm::btree_get<KeyType, ValueType>(*tree, k);
      if (!v || !*v)
        die("get: missing key");
      sum += (*v)->bytes()[0];
    }
    return sum;
  }

  // Through the range cursor: every entry holds its own reference to its leaf.
  uint64_t scan() {
    auto tree = kelm::ReadOnlyTree::open(slot_.header, kelm::ReadHint::Clean, nullptr, store_);
    if (!tree)
      die("open: " + tree.error().text());
    auto range = kelm::TreeRangeCursor<KeyType, ValueType>::create(
        *tree, kelm::KeyBound::unbounded(), kelm::KeyBound::unbounded());
    uint64_t sum = 0, count = 0;
    while (true) {
      auto e = range.next(kelm::RangeSide::Front);
      if (!e)
        die("scan: " + e.error().text());
      if (!*e)
        break;
      sum += (*e)->value()[0];
      ++count;
    }
    if (count != kEntries)
      die("scan: wrong count");
    return sum;
  }

  // Through a tree cursor's entry views, read before the cursor moves on.
  uint64_t scan_views() {
    kelm::TreeCursor<KeyType, ValueType> cursor(store_, slot_.header->root, kelm::ReadHint::Clean);
    if (auto s = cursor.seek(kelm::SeekTarget::start()); !s)
      die("seek: " + s.error().text());
    uint64_t sum = 0, count = 0;
    while (true) {
      auto e = cursor.step_view(kelm::Direction::Forward);
      if (!e)
        die("scan: " + e.error().text());
      if (!*e)
        break;
      sum += (*e)->value[0];
      ++count;
    }
    if (count != kEntries)
      die("scan: wrong count");
    return sum;
  }

 private:
  std::shared_ptr<kelm::MemoryPageStore> store_;
  kelm::TreeSlot slot_;
  kelm::FreedPages freed_;
  kelm::PageTracker tracker_;
};

// ---- LMDB ----

void lmdb_check(int rc, const char* what) {
  if (rc != MDB_SUCCESS)
    die(std::string(what) + ": " + mdb_strerror(rc));
}

class Lmdb {
 public:
  Lmdb() {
    const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    dir_ = std::string(base) + "/btree_vs_peers_lmdb_" + std::to_string(getpid()) + "_" +
           std::to_string(counter_++);
    std::filesystem::create_directories(dir_);
    lmdb_check(mdb_env_create(&env_), "mdb_env_create");
    lmdb_check(mdb_env_set_mapsize(env_, size_t{4} << 30), "mdb_env_set_mapsize");
    lmdb_check(mdb_env_open(env_, dir_.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0644), "mdb_env_open");
  }
  ~Lmdb() {
    mdb_env_close(env_);
    std::filesystem::remove_all(dir_);
  }

  void insert_all(const std::vector<Key>& keys, const std::vector<Value>& values) {
    MDB_txn* txn;
    lmdb_check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "mdb_dbi_open");
    for (size_t i = 0; i < keys.size(); ++i) {
      MDB_val k{16, const_cast<uint8_t*>(keys[i].data())};
      MDB_val v{32, const_cast<uint8_t*>(values[i].data())};
      lmdb_check(mdb_put(txn, dbi_, &k, &v, 0), "mdb_put");
    }
    lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
  }

  uint64_t get_all(std::span<const Key> keys) {
    MDB_txn* txn;
    lmdb_check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    uint64_t sum = 0;
    for (const Key& key : keys) {
      MDB_val k{16, const_cast<uint8_t*>(key.data())}, v;
      lmdb_check(mdb_get(txn, dbi_, &k, &v), "mdb_get");
      sum += static_cast<const uint8_t*>(v.mv_data)[0];
    }
    mdb_txn_abort(txn);
    return sum;
  }

  uint64_t scan() {
    MDB_txn* txn;
    MDB_cursor* cursor;
    lmdb_check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    lmdb_check(mdb_cursor_open(txn, dbi_, &cursor), "mdb_cursor_open");
    uint64_t sum = 0, count = 0;
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      sum += static_cast<const uint8_t*>(v.mv_data)[0];
      ++count;
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    if (count != kEntries)
      die("lmdb scan: wrong count");
    return sum;
  }

 private:
  static inline int counter_ = 0;
  std::string dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// ---- SQLite ----

void sqlite_check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    die(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

class Sqlite {
 public:
  Sqlite() {
    sqlite_check(sqlite3_open(":memory:", &db_), db_, "open");
    exec("PRAGMA journal_mode=OFF");
    exec("PRAGMA synchronous=OFF");
    exec("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
  }
  ~Sqlite() { sqlite3_close(db_); }

  void insert_all(const std::vector<Key>& keys, const std::vector<Value>& values) {
    exec("BEGIN");
    sqlite3_stmt* stmt;
    sqlite_check(sqlite3_prepare_v2(db_, "INSERT INTO t(k, v) VALUES(?, ?)", -1, &stmt, nullptr),
                 db_, "prepare");
    for (size_t i = 0; i < keys.size(); ++i) {
      sqlite3_bind_blob(stmt, 1, keys[i].data(), 16, SQLITE_STATIC);
      sqlite3_bind_blob(stmt, 2, values[i].data(), 32, SQLITE_STATIC);
      sqlite_check(sqlite3_step(stmt), db_, "insert");
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    exec("COMMIT");
  }

  uint64_t get_all(std::span<const Key> keys) {
    sqlite3_stmt* stmt;
    sqlite_check(sqlite3_prepare_v2(db_, "SELECT v FROM t WHERE k = ?", -1, &stmt, nullptr), db_,
                 "prepare");
    uint64_t sum = 0;
    for (const Key& key : keys) {
      sqlite3_bind_blob(stmt, 1, key.data(), 16, SQLITE_STATIC);
      if (sqlite3_step(stmt) != SQLITE_ROW)
        die("sqlite get: missing key");
      sum += static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 0))[0];
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    return sum;
  }

  uint64_t scan() {
    sqlite3_stmt* stmt;
    sqlite_check(sqlite3_prepare_v2(db_, "SELECT v FROM t ORDER BY k", -1, &stmt, nullptr), db_,
                 "prepare");
    uint64_t sum = 0, count = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sum += static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 0))[0];
      ++count;
    }
    sqlite3_finalize(stmt);
    if (count != kEntries)
      die("sqlite scan: wrong count");
    return sum;
  }

 private:
  void exec(const char* sql) {
    sqlite_check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_, sql);
  }
  sqlite3* db_ = nullptr;
};

// ---- std::map ----

class StdMap {
 public:
  void insert_all(const std::vector<Key>& keys, const std::vector<Value>& values) {
    for (size_t i = 0; i < keys.size(); ++i)
      map_.emplace(keys[i], values[i]);
  }
  uint64_t get_all(std::span<const Key> keys) {
    uint64_t sum = 0;
    for (const Key& k : keys)
      sum += static_cast<uint8_t>(map_.find(k)->second[0]);
    return sum;
  }
  uint64_t scan() {
    uint64_t sum = 0;
    for (const auto& [k, v] : map_)
      sum += static_cast<uint8_t>(v[0]);
    return sum;
  }

 private:
  std::map<Key, Value> map_;
};

// Times both insertions of one system and keeps the randomly filled store for the reads.
template <class Store, class... Args>
std::unique_ptr<Store> build(const Data& d, Timings& t, Args... args) {
  {
    Store ascending(args...);
    t.insert_ascending = seconds_of([&] { ascending.insert_all(d.ascending_keys, d.values); });
  }
  auto store = std::make_unique<Store>(args...);
  t.insert_random = seconds_of([&] { store->insert_all(d.random_keys, d.values); });
  return store;
}

void print_row(const char* name, const Timings& t) {
  auto ns = [](double s) { return s * 1e9 / kEntries; };
  std::printf("%-22s %14.1f %14.1f %14.1f %14.1f\n", name, ns(t.insert_random),
              ns(t.insert_ascending), ns(t.get), ns(t.scan));
}

}  // namespace

int main() {
  const Data d = make_data();
  Timings ours, lmdb, sqlite, map;
  auto our_tree = build<OurTree>(d, ours);
  const bool ours_only = std::getenv("BTREE_BENCH_OURS_ONLY") != nullptr;  // for profiling
  std::unique_ptr<Lmdb> lmdb_db;
  std::unique_ptr<Sqlite> sqlite_db;
  std::unique_ptr<StdMap> map_db;
  if (!ours_only) {
    lmdb_db = build<Lmdb>(d, lmdb);
    sqlite_db = build<Sqlite>(d, sqlite);
    map_db = build<StdMap>(d, map);
  }

  // Reads in interleaved rounds, so that a change of machine load hits every system alike; the
  // best round counts. Lookups go in chunks that every system takes in turn (a load change then
  // falls within a second, not across a whole pass of all four), and each chunk's best round
  // counts.
  constexpr size_t kChunks = 20;
  constexpr size_t kChunk = kEntries / kChunks;
  std::array<std::array<double, kChunks>, 4> best_chunk;
  for (auto& b : best_chunk)
    b.fill(1e300);
  auto time_chunk = [&](size_t system, size_t c, auto& db) {
    const std::span<const Key> part(d.lookup_order.data() + c * kChunk, kChunk);
    best_chunk[system][c] =
        std::min(best_chunk[system][c], seconds_of([&] { g_sink = db.get_all(part); }));
  };
  double our_view_scan = 1e300;
  for (auto* t : {&ours, &lmdb, &sqlite, &map})
    t->scan = 1e300;
  for (int round = 0; round < 5; ++round) {
    for (size_t c = 0; c < kChunks; ++c) {
      time_chunk(0, c, *our_tree);
      if (ours_only)
        continue;
      time_chunk(1, c, *lmdb_db);
      time_chunk(2, c, *sqlite_db);
      time_chunk(3, c, *map_db);
    }
    ours.scan = std::min(ours.scan, seconds_of([&] { g_sink = our_tree->scan(); }));
    our_view_scan = std::min(our_view_scan, seconds_of([&] { g_sink = our_tree->scan_views(); }));
    if (ours_only)
      continue;
    lmdb.scan = std::min(lmdb.scan, seconds_of([&] { g_sink = lmdb_db->scan(); }));
    sqlite.scan = std::min(sqlite.scan, seconds_of([&] { g_sink = sqlite_db->scan(); }));
    map.scan = std::min(map.scan, seconds_of([&] { g_sink = map_db->scan(); }));
  }
  Timings* const by_system[] = {&ours, &lmdb, &sqlite, &map};
  for (size_t system = 0; system < 4; ++system) {
    by_system[system]->get = 0;
    for (double t : best_chunk[system])
      by_system[system]->get += t;
  }

  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const bool heap_huge_pages = tunables != nullptr && std::strstr(tunables, "hugetlb=1") != nullptr;
  std::printf("%zu entries, 16-byte keys, 32-byte values; nanoseconds per entry; heap in %s\n",
              kEntries, heap_huge_pages ? "huge pages (glibc.malloc.hugetlb=1)" : "4 KiB pages");
  std::printf("%-22s %14s %14s %14s %14s\n", "", "insert random", "insert ascend", "get", "scan");
  // Our scans: through the range cursor (each entry holds a reference on its leaf) and through
  // a tree cursor's entry views.
  print_row("ours", ours);
  std::printf("%-22s %14s %14s %14s %14.1f\n", "ours, entry views", "", "", "",
              our_view_scan * 1e9 / kEntries);
  if (ours_only)
    return 0;
  print_row("lmdb", lmdb);
  print_row("sqlite", sqlite);
  print_row("std::map", map);
  std::printf("speed ratio lmdb_get=%.2f lmdb_scan=%.2f lmdb_insert=%.2f sqlite_insert=%.2f\n",
              lmdb.get / ours.get, lmdb.scan / ours.scan, lmdb.insert_random / ours.insert_random,
              sqlite.insert_random / ours.insert_random);
  return 0;
}
