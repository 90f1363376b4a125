// Helpers of the file store's tests: a store folder in a fresh temporary directory, the store
// opened over it from a test runtime, blocking helpers around the client's operations, data
// made from a seed, and files read and written whole.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ovra-blobs/api/store.hpp"
#include "ovra-blobs/store/fs/file_ops.hpp"
#include "ovra-blobs/store/fs/store.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/base/tests/log_capture.hpp"
#include "platform/base/tests/temp_dir.hpp"
#include "verified-tree/encode.hpp"
#include "verified-tree/hash_tree.hpp"

namespace ovra_blobs::testing {

namespace fs = std::filesystem;
using ombrik::async::Task;
using ombrik::testing::LogCapture;
using ombrik::testing::TempDir;

// The runtime the tests drive the client from; the store runs on its own.
inline ombrik::async::Runtime& runtime() {
  static ombrik::async::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  return rt;
}

template <class T>
T run(Task<T> task) {
  return runtime().block_on(std::move(task));
}

// `n` bytes that depend on `seed`.
// Waits (polling every 2 ms) until `done` holds; false after a minute.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::vector<std::uint8_t> make_data(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> out(n);
  std::mt19937_64 gen(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j)
      out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  return out;
}

inline void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The hash of a file as the outside reference, b3sum, gives it.
inline std::string b3sum(const fs::path& path) {
  const std::string command = "b3sum --no-names '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return {};
  char line[128] = {};
  const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
  ::pclose(pipe);
  if (!read)
    return {};
  std::string out(line);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& e : fs::directory_iterator(dir, error))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the file system of `dir` makes copy-on-write clones (FICLONE): one is tried there.
inline bool folder_clones(const fs::path& dir) {
  const fs::path source = dir / ".clone-probe";
  const fs::path target = dir / ".clone-probe-copy";
  {
    std::ofstream out(source, std::ios::binary);
    out << "probe";
  }
  auto cloned = clone_file(source, target);
  std::error_code ignored;
  fs::remove(source, ignored);
  fs::remove(target, ignored);
  return cloned && *cloned;
}

// One store folder and, while open, its store.
class StoreDir {
 public:
  // Batches of the metadata actor close after a few milliseconds: a test waits that long for a
  // commit, not the half second of the defaults.
  explicit StoreDir(fs::path root) : root_(std::move(root)), options_(options_new(root_)) {
    options_.write_batch_time = std::chrono::milliseconds(5);
    options_.read_batch_time = std::chrono::milliseconds(5);
  }
  ~StoreDir() { close(); }

  const fs::path& root() const { return root_; }
  fs::path db() const { return root_ / "blobs.db"; }
  fs::path data_dir() const { return options_.data_dir; }
  fs::path temp_dir() const { return options_.temp_dir; }
  StoreOptions& options() { return options_; }
  Store& store() { return *store_; }
  bool is_open() const { return store_.has_value(); }

  // Opens the store; the error's text on failure.
  std::optional<std::string> open() {
    auto opened = run(load_store(db(), options_));
    if (!opened)
      return opened.error().text();
    closed_ = opened->closed();
    store_.emplace(std::move(*opened));
    return std::nullopt;
  }
  void open_or_fail() {
    auto failed = open();
    ASSERT_FALSE(failed) << *failed;
  }
  // Drops the client and waits until the store has ended completely.
  void close() {
    if (!store_)
      return;
    store_.reset();
    closed_->wait();
    closed_.reset();
  }
  // A clean end: the metadata store removes its run record first.
  void shutdown() {
    if (!store_)
      return;
    auto done = run(store_->shutdown());
    EXPECT_TRUE(done) << done.error().text();
    close();
  }

  fs::path data_file(const Hash& h) const { return data_dir() / (h.to_hex() + ".data"); }
  fs::path outboard_file(const Hash& h) const { return data_dir() / (h.to_hex() + ".outboard4"); }
  fs::path sizes_file(const Hash& h) const { return data_dir() / (h.to_hex() + ".sizes4"); }
  fs::path bitfield_file(const Hash& h) const { return data_dir() / (h.to_hex() + ".bitfield"); }

 private:
  fs::path root_;
  StoreOptions options_;
  std::optional<Store> store_;
  std::shared_ptr<const ClosedSignal> closed_;
};

// ---- Blocking forms of the client's operations.

// Every item of an import; the last is Done or Error.
inline std::vector<ImportItem> import_items(ImportStream stream) {
  auto work = [&]() -> Task<std::vector<ImportItem>> {
    std::vector<ImportItem> out;
    while (auto item = co_await stream.next())
      out.push_back(std::move(*item));
    co_return out;
  };
  return run(work());
}

inline IoResult<TempTag> import_bytes(Store& store, std::span<const std::uint8_t> data,
                                      BlobFormat format = BlobFormat::Raw, Scope scope = 0) {
  auto stream = store.blobs_import_bytes(SharedBytes::copy_of(data), format, scope);
  auto work = [&]() -> Task<IoResult<TempTag>> { co_return co_await stream.finish(); };
  return run(work());
}

inline IoResult<TempTag> import_path(Store& store, const fs::path& path, ImportMode mode) {
  auto stream = store.blobs_import_path(path, mode);
  auto work = [&]() -> Task<IoResult<TempTag>> { co_return co_await stream.finish(); };
  return run(work());
}

// Sends `data` in batches of the given sizes, in turn, then (with `end`) the end marker.
inline Task<> send_batches(ombrik::async::Sender<ImportByteStreamUpdate> updates,
                           std::vector<std::uint8_t> data, std::vector<std::size_t> batch_sizes,
                           bool end, ombrik::async::OneshotSender<bool> done) {
  std::size_t at = 0, turn = 0;
  while (at < data.size()) {
    const std::size_t n = std::min(batch_sizes[turn++ % batch_sizes.size()], data.size() - at);
    ImportByteStreamUpdate update{
        ImportByteStreamUpdate::Bytes{SharedBytes::copy_of(std::span(data).subspan(at, n))}};
    if (auto ok = co_await updates.send(std::move(update)); !ok)
      break;
    at += n;
  }
  if (end) {
    ImportByteStreamUpdate marker{ImportByteStreamUpdate::Done{}};
    (void)co_await updates.send(std::move(marker));
  }
  (void)done.send(true);
}

// A stream import of `data`; the progress is read while the batches go out, as the store
// waits for room on it.
inline IoResult<TempTag> import_stream(Store& store, std::span<const std::uint8_t> data,
                                       std::vector<std::size_t> batch_sizes, bool end = true) {
  auto work = [&]() -> Task<IoResult<TempTag>> {
    auto handle = co_await store.blobs_import_byte_stream();
    if (!handle)
      co_return std::unexpected(handle.error().to_io_error());
    auto [done_tx, done_rx] = ombrik::async::oneshot<bool>();
    runtime().spawn(send_batches(std::move(handle->updates),
                                 std::vector<std::uint8_t>(data.begin(), data.end()),
                                 std::move(batch_sizes), end, std::move(done_tx)));
    auto tag = co_await handle->progress.finish();
    (void)co_await done_rx.recv();
    co_return tag;
  };
  return run(work());
}

// The whole content through a Copy export to `target`; the export's error otherwise.
inline IoResult<std::uint64_t> export_path(Store& store, const Hash& hash, const fs::path& target,
                                           ExportMode mode = ExportMode::Copy) {
  auto stream = store.blobs_export_path(hash, mode, target);
  auto work = [&]() -> Task<IoResult<std::uint64_t>> { co_return co_await stream.finish(); };
  return run(work());
}

// Every raw item of a verified export.
inline std::vector<VerifiedExportItem> export_verified(Store& store, const Hash& hash,
                                                       verified_tree::ChunkRanges ranges) {
  auto stream = store.blobs_export_verified(hash, std::move(ranges));
  auto work = [&]() -> Task<std::vector<VerifiedExportItem>> {
    std::vector<VerifiedExportItem> out;
    while (auto item = co_await stream.next()) {
      if (!*item)
        break;
      out.push_back(std::move(**item));
    }
    co_return out;
  };
  return run(work());
}

// Every raw item of a byte-range export.
inline std::vector<RangeExportItem> export_ranges(Store& store, const Hash& hash,
                                                  ByteRanges ranges) {
  auto stream = store.blobs_export_ranges(hash, std::move(ranges));
  auto work = [&]() -> Task<std::vector<RangeExportItem>> {
    std::vector<RangeExportItem> out;
    while (auto item = co_await stream.next()) {
      if (!*item)
        break;
      out.push_back(std::move(**item));
    }
    co_return out;
  };
  return run(work());
}

// `items` (as a verified export gives them) fed into the import of verified data of `hash`
// with the claimed `size`; the import's answer.
inline RequestResult<void> import_items(Store& to, const Hash& hash, std::uint64_t size,
                                        const std::vector<VerifiedExportItem>& items) {
  auto work = [&]() -> Task<RequestResult<void>> {
    auto handle = co_await to.blobs_import_verified(hash, size);
    if (!handle)
      co_return std::unexpected(handle.error());
    for (const auto& item : items) {
      std::optional<ImportVerifiedItem> out;
      if (const auto* p = std::get_if<VerifiedExportItem::Parent>(&item.value))
        out = ImportVerifiedItem{ImportVerifiedItem::Parent{p->node, p->pair}};
      else if (const auto* l = std::get_if<VerifiedExportItem::Leaf>(&item.value))
        out = ImportVerifiedItem{ImportVerifiedItem::Leaf{l->offset, l->data}};
      if (!out)
        continue;
      if (auto sent = co_await handle->items.send(std::move(*out)); !sent)
        break;
    }
    co_return co_await handle->finish();
  };
  return run(work());
}

// The verified items of `ranges` of a blob in another store, fed into this one's import of
// verified data with the size they carry; the import's answer.
inline RequestResult<void> transfer(Store& from, Store& to, const Hash& hash,
                                    verified_tree::ChunkRanges ranges) {
  const auto items = export_verified(from, hash, std::move(ranges));
  std::uint64_t size = 0;
  for (const auto& item : items)
    if (const auto* s = std::get_if<VerifiedExportItem::Size>(&item.value))
      size = s->size;
  return import_items(to, hash, size, items);
}

inline Bitfield first_bitfield(Store& store, const Hash& hash) {
  auto r = run(store.observe_first_bitfield(hash));
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : Bitfield{};
}

inline void wait_idle(Store& store) {
  auto r = run(store.wait_idle());
  EXPECT_TRUE(r) << r.error().text();
}

// The status the metadata records.
inline BlobStatus status(Store& store, const Hash& hash) {
  auto r = run(store.blobs_status(hash));
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : BlobStatus{};
}

inline verified_tree::ChunkRanges chunks(std::vector<std::uint64_t> boundaries) {
  return *verified_tree::ChunkRanges::from_boundaries(boundaries);
}

// The verified items of `ranges` of `data`, made here from the data itself, as another computer
// would send them.
inline std::vector<ImportVerifiedItem> verified_items(std::span<const std::uint8_t> data,
                                                      const verified_tree::ChunkRanges& ranges) {
  const auto outboard = verified_tree::outboard_compute_in_memory(data, 4);
  verified_tree::MemReadAt data_reader(data);
  verified_tree::MemReadAt outboard_reader(outboard.data);
  std::vector<ImportVerifiedItem> out;
  verified_tree::encode_verified(
      outboard.tree, outboard.root, data_reader, outboard_reader, ranges.view(),
      [&](const verified_tree::StreamItem& item) {
        if (const auto* p = std::get_if<verified_tree::StreamParent>(&item))
          out.push_back(ImportVerifiedItem{ImportVerifiedItem::Parent{p->node, p->pair}});
        else if (const auto* l = std::get_if<verified_tree::StreamLeaf>(&item))
          out.push_back(ImportVerifiedItem{
              ImportVerifiedItem::Leaf{l->offset, SharedBytes::copy_of(l->data)}});
      });
  return out;
}

// Imports `ranges` of `data` as verified data; the store's answer.
inline RequestResult<void> import_ranges(Store& store, std::span<const std::uint8_t> data,
                                         const verified_tree::ChunkRanges& ranges) {
  auto items = verified_items(data, ranges);
  auto work = [&]() -> Task<RequestResult<void>> {
    auto handle = co_await store.blobs_import_verified(Hash::of(data), data.size());
    if (!handle)
      co_return std::unexpected(handle.error());
    for (auto& item : items) {
      if (auto sent = co_await handle->items.send(std::move(item)); !sent)
        break;
    }
    co_return co_await handle->finish();
  };
  return run(work());
}

}  // namespace ovra_blobs::testing
