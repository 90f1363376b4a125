// Helpers of the metadata store's tests: a store folder in a fresh temporary directory, the
// actor started over it on a test runtime, one-call helpers that send a command and wait for
// its reply, rows written straight into "blobs.db", and a capture of log events.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ovra-blobs/store/fs/meta/actor.hpp"
#include "ovra-blobs/store/fs/meta/file_io.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/time.hpp"
#include "platform/base/log.hpp"
#include "platform/base/tests/log_capture.hpp"
#include "platform/base/tests/temp_dir.hpp"

namespace ovra_blobs::testing {

namespace fs = std::filesystem;
using ombrik::async::Task;
using ombrik::testing::LogCapture;
using ombrik::testing::TempDir;

inline ombrik::async::Runtime& runtime() {
  static ombrik::async::Runtime rt({.worker_threads = 2, .blocking_threads = 4});
  return rt;
}

template <class T>
T run(Task<T> task) {
  return runtime().block_on(std::move(task));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

inline void write_file(const fs::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Hooks that tests may set while the actor runs.
struct HookSlots {
  std::mutex mutex;
  std::function<void()> before_batch_commit;
  std::function<void(std::size_t)> after_batch_commit;
  std::vector<std::size_t> commits;  // the command count of every committed write batch

  MetaHooks hooks() {
    MetaHooks h;
    h.before_batch_commit = [this] {
      std::function<void()> f;
      {
        std::lock_guard lock(mutex);
        f = before_batch_commit;
      }
      if (f)
        f();
    };
    h.after_batch_commit = [this](std::size_t n) {
      std::function<void(std::size_t)> f;
      {
        std::lock_guard lock(mutex);
        commits.push_back(n);
        f = after_batch_commit;
      }
      if (f)
        f(n);
    };
    return h;
  }
  std::vector<std::size_t> commit_counts() {
    std::lock_guard lock(mutex);
    return commits;
  }
};

inline Task<> report_end(MetaActor actor, Reply<ActorResult<void>> done) {
  auto ended = co_await run_meta_actor(std::move(actor));
  (void)done.send(std::move(ended));
}

// One store folder and, once started, its running actor.
class MetaStore {
 public:
  explicit MetaStore(fs::path root) : root_(std::move(root)), paths_(StorePaths::under(root_)) {
    fs::create_directories(paths_.data_dir);
    fs::create_directories(paths_.temp_dir);
  }
  ~MetaStore() { stop(); }

  const fs::path& root() const { return root_; }
  fs::path db_path() const { return root_ / "blobs.db"; }
  const StorePaths& paths() const { return paths_; }
  ombrik::async::Sender<MetaCommand>& sender() { return *tx_; }
  const DeleteSide& deletes() const { return *deletes_; }
  const DeleteProtect& protect() const { return *protect_; }

  // run_meta_database and the actor task; the start-up's error, if any.
  std::optional<ActorError> start(
      MetaOptions options = {}, MetaHooks hooks = {},
      BootIdReader boot_id = [] { return std::string("boot-test"); }) {
    auto [tx, rx] = ombrik::async::channel<MetaCommand>(kMetaChannelCapacity);
    auto [protect, deletes] = delete_set_new(paths_);
    auto actor =
        run_meta_database(db_path(), std::move(rx), deletes, options, boot_id, std::move(hooks));
    if (!actor)
      return std::move(actor.error());
    launch(std::move(*actor), std::move(tx), std::move(protect), std::move(deletes));
    return std::nullopt;
  }

  void launch(MetaActor actor, ombrik::async::Sender<MetaCommand> tx, DeleteProtect protect,
              DeleteSide deletes) {
    tx_.emplace(std::move(tx));
    protect_.emplace(std::move(protect));
    deletes_.emplace(std::move(deletes));
    auto [done_tx, done_rx] = ombrik::async::oneshot<ActorResult<void>>();
    ended_.emplace(std::move(done_rx));
    runtime().spawn(report_end(std::move(actor), std::move(done_tx)));
  }

  // Sends a command built around a fresh reply channel and waits for the reply; none when the
  // channel closed without one.
  template <class R, class Make>
  std::optional<R> call(Make make) {
    auto [reply, answer] = ombrik::async::oneshot<R>();
    MetaCommand command = make(std::move(reply));
    auto work = [&]() -> Task<std::optional<R>> {
      auto sent = co_await meta_send_command(*tx_, std::move(command));
      if (!sent)
        co_return std::nullopt;
      co_return co_await answer.recv();
    };
    return run(work());
  }

  // Sends without waiting for the reply, which `answer` receives later.
  template <class R, class Make>
  ombrik::async::OneshotReceiver<R> post(Make make) {
    auto [reply, answer] = ombrik::async::oneshot<R>();
    MetaCommand command = make(std::move(reply));
    auto work = [&]() -> Task<IoResult<void>> {
      co_return co_await meta_send_command(*tx_, std::move(command));
    };
    EXPECT_TRUE(run(work()));
    return std::move(answer);
  }

  template <class R>
  static std::optional<R> wait(ombrik::async::OneshotReceiver<R>& answer) {
    auto work = [&]() -> Task<std::optional<R>> { co_return co_await answer.recv(); };
    return run(work());
  }

  // Sends a read-write command and then SyncDb, which ends its batch, and waits for its reply:
  // replies of a write batch come after its commit.
  template <class R, class Make>
  std::optional<R> commit(Make make) {
    auto answer = post<R>(std::move(make));
    (void)sync();
    return wait(answer);
  }

  // ---- The commands.
  IoResult<void> set(const Hash& hash, EntryState state) {
    auto r = commit<IoResult<void>>([&](auto r) {
      return SetCommand{hash, std::move(state), std::move(r)};
    });
    return r ? *r : IoResult<void>(std::unexpect, IoError(IoErrorKind::kOther, "no reply"));
  }
  IoResult<void> update(const Hash& hash, EntryState state) {
    auto r = commit<IoResult<void>>([&](auto r) {
      return UpdateCommand{hash, std::move(state), std::optional(std::move(r))};
    });
    return r ? *r : IoResult<void>(std::unexpect, IoError(IoErrorKind::kOther, "no reply"));
  }
  std::optional<IoResult<std::optional<EntryState>>> get(const Hash& hash) {
    return call<IoResult<std::optional<EntryState>>>([&](auto r) {
      return GetCommand{hash, std::move(r)};
    });
  }
  std::optional<IoResult<BlobStatus>> status(const Hash& hash) {
    return call<IoResult<BlobStatus>>([&](auto r) {
      return BlobStatusCommand{{hash}, std::move(r)};
    });
  }
  std::optional<IoResult<void>> sync() {
    return call<IoResult<void>>([](auto r) { return SyncDbCommand{{}, std::move(r)}; });
  }
  std::optional<IoResult<void>> remove(std::vector<Hash> hashes, bool force) {
    return commit<IoResult<void>>([&](auto r) {
      return DeleteCommand{{std::move(hashes), force}, std::move(r)};
    });
  }
  IoResult<ReadBlobTables> snapshot() {
    auto work = [&]() -> Task<IoResult<ReadBlobTables>> { co_return co_await meta_snapshot(*tx_); };
    return run(work());
  }
  bool shutdown() {
    return call<std::monostate>([](auto r) {
             return ShutdownCommand{{}, std::move(r)};
           })
        .has_value();
  }

  // Waits for the actor to end (a minute at most); its result.
  ActorResult<void> wait_end() {
    auto work =
        [&]() -> Task<std::expected<std::optional<ActorResult<void>>, ombrik::async::Elapsed>> {
      co_return co_await ombrik::async::timeout(std::chrono::minutes(1), ended_->recv());
    };
    auto r = run(work());
    if (!r) {
      ADD_FAILURE() << "the actor did not end";
      return std::unexpected(ActorError::inconsistent("the actor did not end"));
    }
    ended_.reset();
    if (!*r)
      return std::unexpected(ActorError::inconsistent("the actor task vanished"));
    return std::move(**r);
  }

  // Drops the sender and waits for the actor to end.
  void stop() {
    if (!ended_)
      return;
    tx_.reset();
    (void)wait_end();
  }

 private:
  fs::path root_;
  StorePaths paths_;
  std::optional<ombrik::async::Sender<MetaCommand>> tx_;
  std::optional<DeleteProtect> protect_;
  std::optional<DeleteSide> deletes_;
  std::optional<ombrik::async::OneshotReceiver<ActorResult<void>>> ended_;
};

// Writes raw rows into the database at `path` (no actor running): `blobs` and `tags` values as
// they are, `run` as the run record's bytes when given.
struct RawRows {
  std::vector<std::pair<Hash, std::vector<std::uint8_t>>> blobs = {};
  std::vector<std::pair<Hash, std::vector<std::uint8_t>>> inline_data = {};
  std::vector<std::pair<Tag, std::vector<std::uint8_t>>> tags = {};
  std::optional<std::vector<std::uint8_t>> run = {};
};

inline void write_raw(const fs::path& db_path, const RawRows& rows) {
  auto db = open_blobs_db(db_path);
  ASSERT_TRUE(db) << db.error().text();
  auto txn = db->begin_write();
  ASSERT_TRUE(txn);
  auto [protect, deletes] = delete_set_new(StorePaths{});
  auto batch = deletes.begin_batch();
  {
    auto tables = open_meta_tables(*txn, batch);
    ASSERT_TRUE(tables) << tables.error().text();
    for (const auto& [h, v] : rows.blobs) {
      ASSERT_TRUE(tables->blobs.insert(h.span(), v));
    }
    for (const auto& [h, v] : rows.inline_data) {
      ASSERT_TRUE(tables->inline_data.insert(h.span(), v));
    }
    for (const auto& [t, v] : rows.tags) {
      ASSERT_TRUE(tables->tags.insert(t.bytes(), v));
    }
    auto meta = open_meta_table(*txn);
    ASSERT_TRUE(meta);
    if (rows.run) {
      ASSERT_TRUE(meta->insert(kelm::as_bytes(kRunRecordKey), *rows.run));
    }
  }
  ASSERT_TRUE(txn->commit());
}

// The stored encoding of `state`.
inline std::vector<std::uint8_t> encoded(const EntryState& state) {
  auto e = encode_entry_state(state);
  return {e->begin(), e->end()};
}

inline EntryState complete(DataLocation data, OutboardLocation outboard) {
  return EntryState::complete(std::move(data), std::move(outboard));
}
inline DataLocation data_inline(std::string_view bytes) {
  return {DataLocation::Inline{SharedBytes::copy_of(bytes)}};
}
inline DataLocation data_owned(std::uint64_t size) {
  return {DataLocation::Owned{size}};
}
inline DataLocation data_external(std::vector<fs::path> paths, std::uint64_t size) {
  return {DataLocation::External{std::move(paths), size}};
}
inline OutboardLocation outboard_inline(std::string_view bytes) {
  return {OutboardLocation::Inline{SharedBytes::copy_of(bytes)}};
}
inline OutboardLocation outboard_owned() {
  return {OutboardLocation::Owned{}};
}
inline OutboardLocation outboard_none() {
  return {OutboardLocation::NotNeeded{}};
}

}  // namespace ovra_blobs::testing
