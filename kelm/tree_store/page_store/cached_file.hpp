// The database file as the rest of the database sees it: the storage backend behind a gate that
// latches the first I/O error and the closed state, a read cache of clean pages, and a write
// buffer of the pages changed since the last flush, both striped by offset and sharing one byte
// budget (the write buffer taking at most half of it).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "kelm/tree_store/page_store/lru_cache.hpp"
#include "kelm/tree_store/page_store/page_buffer.hpp"
#include "kelm/tree_store/page_store/read_hint.hpp"
#include "kelm/tree_store/page_store/storage_backend.hpp"

namespace kelm {

inline constexpr size_t kCacheStripes = 131;
inline constexpr uint64_t kDefaultCacheBytes = 0x40000000;

namespace cached_file_detail {
// One stripe of the write buffer; an entry without a buffer is a page lent out as writable.
struct WriteStripe {
  std::mutex mutex;
  LruCache<std::optional<PageBuffer>> cache;
};
}  // namespace cached_file_detail

// A page of the write buffer lent out for changing; it is the only holder of its buffer while
// nobody else keeps a copy. Dropping it puts the buffer back into the write buffer.
class WritablePage {
 public:
  WritablePage(WritablePage&& o) noexcept = default;
  WritablePage& operator=(WritablePage&& o) noexcept;
  ~WritablePage();

  // The whole page (page size << order bytes); another holder of the buffer ends the process.
  std::span<uint8_t> memory_mut();
  std::span<const uint8_t> memory() const { return buffer_.bytes(); }
  uint64_t offset() const { return offset_; }
  // The page's number, set by the page manager; the cache itself knows only offsets.
  PageNumber page_number() const { return page_number_; }
  void set_page_number(PageNumber n) { page_number_ = n; }

 private:
  friend class CachedFile;
  WritablePage(std::shared_ptr<cached_file_detail::WriteStripe> stripe, PageBuffer buffer,
               uint64_t offset)
      : stripe_(std::move(stripe)), buffer_(std::move(buffer)), offset_(offset) {}
  void give_back();

  // The stripe the buffer goes back to; it outlives the file if need be. Null once moved from.
  std::shared_ptr<cached_file_detail::WriteStripe> stripe_;
  PageBuffer buffer_;  // taken out of the stripe's entry while lent
  uint64_t offset_;    // the entry's key
  PageNumber page_number_;
};

class CachedFile {
 public:
  // No I/O. `page_size` divides every offset given to write and cancel_write.
  CachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size,
             uint64_t max_cache_bytes = kDefaultCacheBytes);
  // Closes the backend (ignoring its error) unless close ran.
  ~CachedFile();

  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  // Backend calls through the gate: PreviousIo after any I/O error, DatabaseClosed after
  // close; a failure latches.
  StoreResult<uint64_t> len();
  StoreResult<std::vector<uint8_t>> read_direct(uint64_t offset, size_t length);
  StoreResult<> write_direct(uint64_t offset, std::span<const uint8_t> data);
  StoreResult<> sync();
  StoreResult<> sync_directory();
  // Drops cached pages that would cross a smaller end, then sets the length. A page lent out
  // while shrinking ends the process.
  StoreResult<> set_len(uint64_t length);

  // The page of `length` bytes at `offset`, from the caches or the file. Reading a page that is
  // lent out (with MayBeDirty) ends the process.
  StoreResult<PageBuffer> read(uint64_t offset, size_t length, ReadHint hint);
  // Lends the page at `offset` out for changing: its buffered, cached or stored bytes, or zeros
  // with `overwrite` when it is in neither cache. Lending one page twice ends the process.
  StoreResult<WritablePage> write(uint64_t offset, size_t length, bool overwrite = false);

  // Writes the whole write buffer to the file in file order, each run of adjacent pages in one
  // write, moves the pages into the read cache where they fit, and syncs. No page may be lent
  // out.
  StoreResult<> flush();
  // Drops the write buffer unwritten. No page may be lent out.
  void discard_writes();
  // Drops one page from the read cache (also when cached under another length).
  void invalidate(uint64_t offset, size_t length);
  // Drops one page from the write buffer (absent: nothing); a lent-out page ends the process.
  void cancel_write(uint64_t offset);
  void clear_read_cache();
  // Latches the closed state, waits for backend calls in progress, closes the backend and
  // empties both caches (pending writes are lost). No page may be lent out.
  StoreResult<> close();

  // Whether pages of a commit may still sit unwritten in the write buffer; the page manager
  // marks it after such a commit, flush and discard clear it.
  bool has_committed_pages_buffered() const { return committed_pages_buffered_.load(); }
  void mark_committed_pages_buffered() { committed_pages_buffered_.store(true); }

  // PreviousIo after a failure, DatabaseClosed after close, else success.
  StoreResult<> check_io() const;
  // Calls `f(backend)` through the gate, without latching a failure: for the lock calls of the
  // page manager. `f` returns a BackendResult.
  template <class F>
  auto with_backend(F&& f)
      -> StoreResult<typename decltype(f(std::declval<StorageBackend&>()))::value_type>;
  // Latches a failure found outside the gate (a failed unlock at open).
  void set_io_failed() { io_failed_.store(true); }

  uint64_t page_size() const { return page_size_; }
  uint64_t max_cache_bytes() const { return max_cache_bytes_; }
  uint64_t read_cache_bytes() const { return read_cache_bytes_.load(); }
  uint64_t write_buffer_bytes() const { return write_buffer_bytes_.load(); }

 private:
  using WriteStripe = cached_file_detail::WriteStripe;
  // Shared for hits, exclusive for changes.
  struct ReadStripe {
    std::shared_mutex mutex;
    LruCache<PageBuffer> cache;
  };

  static size_t stripe_of(uint64_t offset) { return offset % kCacheStripes; }

  // The gate around one backend byte operation.
  template <class F>
  auto gated(F&& f, bool latch = true) -> StoreResult<typename decltype(f())::value_type>;
  StoreResult<PageBuffer> read_from_file(uint64_t offset, size_t length);
  StoreResult<> write_to_file(uint64_t offset, std::span<const uint8_t> data, bool latch);
  // Writes pages of a locked stripe to the file until `target` bytes are freed; pages lent out
  // are skipped. Returns the bytes freed.
  StoreResult<uint64_t> evict_write_stripe(WriteStripe& stripe, uint64_t target, bool latch);
  // Frees `target` bytes of the read cache, starting at the rotating cursor.
  void evict_read_cache(uint64_t target);
  // Puts a flushed or promoted page into the read cache.
  void insert_read_cache(uint64_t offset, PageBuffer buffer);

  std::unique_ptr<StorageBackend> backend_;
  // Shared by every backend call, exclusive only for close.
  mutable std::shared_mutex io_gate_;
  std::atomic<bool> io_failed_{false};
  std::atomic<bool> closed_{false};
  std::array<ReadStripe, kCacheStripes> read_cache_;
  std::array<std::shared_ptr<WriteStripe>, kCacheStripes> write_buffer_;
  // Set when a page enters the stripe's write buffer, cleared when a flush or a discard empties
  // it: a flush of a commit's few pages skips the other stripes without taking their locks.
  std::array<std::atomic<bool>, kCacheStripes> stripe_written_{};
  const uint64_t page_size_;
  const uint64_t max_cache_bytes_;
  std::atomic<uint64_t> read_cache_bytes_{0};
  std::atomic<uint64_t> write_buffer_bytes_{0};
  // Each rotating eviction starts one stripe further.
  std::atomic<uint64_t> eviction_cursor_{0};
  std::atomic<bool> committed_pages_buffered_{false};
};

template <class F>
auto CachedFile::with_backend(F&& f)
    -> StoreResult<typename decltype(f(std::declval<StorageBackend&>()))::value_type> {
  if (auto state = check_io(); !state) {
    return std::unexpected(state.error());
  }
  std::shared_lock gate(io_gate_);
  if (auto state = check_io(); !state) {
    return std::unexpected(state.error());
  }
  auto result = f(*backend_);
  if (!result) {
    return std::unexpected(storage_error_from_io(result.error()));
  }
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace kelm
