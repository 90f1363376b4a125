/*
 * Serves pages from two striped caches over a storage backend whose calls pass a gate that refuses
 * them after a latched failure or close. A read tries the caches, then the file; a write takes the
 * page out of both caches' reach and lends it out, and dropping the lent page returns it to its
 * stripe. Flush writes the buffered pages, hands them to the read cache and syncs. Locks are taken
 * in the order write stripe, then read stripe or gate, and a second write stripe is only ever
 * tried, not waited for. Byte counters are reserved before a page is inserted and corrected
 * afterwards.
 */
#include "kelm/tree_store/page_store/cached_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/base/error.hpp"

namespace kelm {

namespace {

constexpr const char* kUnwrapNone = "called `Option::unwrap()` on a `None` value";
constexpr const char* kInsertFresh =
    "assertion failed: self.cache.insert(key, Some(value)).is_none()";

// The buffer itself when nobody else holds it, else a copy of its bytes: a value read from a
// page keeps what it saw while the page is changed for writing.
PageBuffer unshared(PageBuffer buffer) {
  if (buffer.holders() == 1) {
    return buffer;
  }
  PageBuffer copy = PageBuffer::uninitialized(buffer.size());
  std::memcpy(copy.mutable_bytes().data(), buffer.bytes().data(), buffer.size());
  return copy;
}

void assert_equal(uint64_t left, uint64_t right) {
  if (left != right) {
    ombrik::fatal(
        fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", left, right));
  }
}

}  // namespace

WritablePage& WritablePage::operator=(WritablePage&& o) noexcept {
  if (this != &o) {
    // The page held so far goes back first, while stripe_ and offset_ still name its entry.
    // Without the self-assignment test above, this would empty the page being assigned.
    give_back();
    stripe_ = std::move(o.stripe_);
    buffer_ = std::move(o.buffer_);
    offset_ = o.offset_;
    page_number_ = o.page_number_;
  }
  return *this;
}

WritablePage::~WritablePage() {
  give_back();
}

std::span<uint8_t> WritablePage::memory_mut() {
  // Another holder may be a reader still using these bytes, and writing in place would change what
  // it sees.
  if (buffer_.holders() != 1) {
    ombrik::fatal("a writable page's buffer has another holder");
  }
  return buffer_.mutable_bytes();
}

// Refills the entry that write left without a value; that entry must still exist and still be
// empty. It takes the stripe's mutex, so a thread already holding that mutex must not drop a lent
// page.
void WritablePage::give_back() {
  if (!stripe_) {
    return;
  }
  {
    std::lock_guard lock(stripe_->mutex);
    auto* entry = stripe_->cache.get_mut(offset_);
    if (entry == nullptr) {
      ombrik::fatal(kUnwrapNone);
    }
    if (entry->value.has_value()) {
      ombrik::fatal("assertion failed: self.cache.get_mut(key).unwrap().replace(value).is_none()");
    }
    entry->value = std::move(buffer_);
  }
  // A null stripe_ turns a later call, such as the destructor's after an assignment, into a no-op.
  stripe_.reset();
  buffer_ = PageBuffer();
}

CachedFile::CachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size,
                       uint64_t max_cache_bytes)
    : backend_(std::move(backend)), page_size_(page_size), max_cache_bytes_(max_cache_bytes) {
  for (auto& stripe : write_buffer_) {
    stripe = std::make_shared<WriteStripe>();
  }
}

CachedFile::~CachedFile() {
  if (!closed_.load()) {
    std::unique_lock gate(io_gate_);
    (void)backend_->close();
  }
}

// closed_ matters only once io_failed_ is set. close stores closed_ first, so whoever sees the
// failure flag raised by close also sees the closed state and reports that instead of an earlier
// I/O error.
StoreResult<> CachedFile::check_io() const {
  if (io_failed_.load()) {
    if (closed_.load()) {
      return std::unexpected(StoreError::database_closed());
    }
    return std::unexpected(StoreError::previous_io());
  }
  return {};
}

// Runs one backend call under the shared side of io_gate_. With `latch`, a failure makes later
// gated calls return PreviousIo while this one returns the actual error; without it, only this
// caller learns of the failure.
template <class F>
auto CachedFile::gated(F&& f, bool latch) -> StoreResult<typename decltype(f())::value_type> {
  if (auto state = check_io(); !state) {
    return std::unexpected(state.error());
  }
  std::shared_lock gate(io_gate_);
  // Asked again because close may have run while this thread waited for the gate; without this the
  // backend could be called after it was closed.
  if (auto state = check_io(); !state) {
    return std::unexpected(state.error());
  }
  auto result = f();
  if (!result) {
    if (latch) {
      io_failed_.store(true);
    }
    return std::unexpected(storage_error_from_io(result.error()));
  }
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

StoreResult<uint64_t> CachedFile::len() {
  return gated([&] { return backend_->len(); });
}

// The buffer starts uninitialized and leaves this method only after a successful read.
StoreResult<PageBuffer> CachedFile::read_from_file(uint64_t offset, size_t length) {
  PageBuffer buffer = PageBuffer::uninitialized(length);
  auto done = gated([&] { return backend_->read(offset, buffer.mutable_bytes()); });
  if (!done) {
    return std::unexpected(done.error());
  }
  return buffer;
}

StoreResult<> CachedFile::write_to_file(uint64_t offset, std::span<const uint8_t> data,
                                        bool latch) {
  return gated([&] { return backend_->write(offset, data); }, latch);
}

// Goes past both caches, so a change still waiting in the write buffer is not seen here.
StoreResult<std::vector<uint8_t>> CachedFile::read_direct(uint64_t offset, size_t length) {
  std::vector<uint8_t> out(length);
  auto done = gated([&] { return backend_->read(offset, out); });
  if (!done) {
    return std::unexpected(done.error());
  }
  return out;
}

// Leaves a copy cached at this offset as it is; a caller that needs later reads to see the new
// bytes has to drop that copy.
StoreResult<> CachedFile::write_direct(uint64_t offset, std::span<const uint8_t> data) {
  return write_to_file(offset, data, true);
}

StoreResult<> CachedFile::sync() {
  return gated([&] { return backend_->sync_data(); });
}

StoreResult<> CachedFile::sync_directory() {
  return gated([&] { return backend_->sync_directory(); });
}

StoreResult<> CachedFile::set_len(uint64_t length) {
  auto current = len();
  if (!current) {
    return std::unexpected(current.error());
  }
  if (length < *current) {
    // Subtracts rather than adding offset and length, so nothing can overflow. With a new end of
    // 8192, a page at 4096 of 8192 bytes is dropped and one of 4096 bytes stays.
    const auto crosses_end = [&](uint64_t offset, size_t page_length) {
      return offset >= length || length - offset < page_length;
    };
    for (size_t i = 0; i < kCacheStripes; ++i) {
      WriteStripe& stripe = *write_buffer_[i];
      std::lock_guard lock(stripe.mutex);
      // Offsets are gathered first and removed after the walk, so the cache does not change under
      // for_each.
      std::vector<uint64_t> doomed;
      stripe.cache.for_each([&](uint64_t offset, auto& entry) {
        if (!entry.value) {
          ombrik::fatal("Cannot shrink with writable pages outstanding");
        }
        if (crosses_end(offset, entry.value->size())) {
          doomed.push_back(offset);
        }
      });
      for (uint64_t offset : doomed) {
        auto removed = stripe.cache.remove(offset);
        if (!removed || !*removed) {
          ombrik::fatal("assertion failed: value.is_some()");
        }
        write_buffer_bytes_.fetch_sub((*removed)->size());
      }
      ReadStripe& cached = read_cache_[i];
      std::unique_lock read_lock(cached.mutex);
      doomed.clear();
      cached.cache.for_each([&](uint64_t offset, auto& entry) {
        if (crosses_end(offset, entry.value.size())) {
          doomed.push_back(offset);
        }
      });
      for (uint64_t offset : doomed) {
        if (auto removed = cached.cache.remove(offset)) {
          read_cache_bytes_.fetch_sub(removed->size());
        }
      }
    }
  }
  return gated([&] { return backend_->set_len(length); });
}

// Hits return a second holder of the same bytes, not a copy; a later write of that page sees the
// extra holder and changes a copy of its own.
StoreResult<PageBuffer> CachedFile::read(uint64_t offset, size_t length, ReadHint hint) {
  const size_t s = stripe_of(offset);
  if (hint == ReadHint::MayBeDirty) {
    WriteStripe& stripe = *write_buffer_[s];
    std::lock_guard lock(stripe.mutex);
    if (const auto* entry = stripe.cache.get(offset)) {
      if (!entry->value) {
        ombrik::fatal(kUnwrapNone);
      }
      entry->value->prefetch_head();
      return *entry->value;
    }
  }
  {
    ReadStripe& cached = read_cache_[s];
    std::shared_lock lock(cached.mutex);
    if (const auto* entry = cached.cache.get(offset)) {
      entry->value.prefetch_head();
      return entry->value;
    }
  }
  // A Clean read normally spares itself the write stripe's lock. While a commit may be unflushed,
  // though, the file can hold older bytes than the buffer, so the buffer has to be asked before
  // the file.
  if (hint == ReadHint::Clean && committed_pages_buffered_.load()) {
    std::optional<PageBuffer> buffered;
    {
      WriteStripe& stripe = *write_buffer_[s];
      std::lock_guard lock(stripe.mutex);
      if (const auto* entry = stripe.cache.get(offset)) {
        if (!entry->value) {
          ombrik::fatal(kUnwrapNone);
        }
        buffered = *entry->value;
      }
    }
    if (buffered) {
      // Reserving first and undoing on excess keeps two readers from claiming the same room. With
      // a budget of 1000 and 900 cached, a page of 200 makes 1100: the reservation is undone and
      // the page is returned uncached.
      if (read_cache_bytes_.fetch_add(length) + length > max_cache_bytes_) {
        read_cache_bytes_.fetch_sub(length);
      } else {
        ReadStripe& cached = read_cache_[s];
        std::unique_lock lock(cached.mutex);
        if (auto replaced = cached.cache.insert(offset, *buffered)) {
          read_cache_bytes_.fetch_sub(replaced->size());
        }
      }
      return *buffered;
    }
  }

  // No stripe is locked during this read, so two threads may load the same page; the later insert
  // replaces the earlier one and subtracts its size.
  auto buffer = read_from_file(offset, length);
  if (!buffer) {
    return buffer;
  }

  if (committed_pages_buffered_.load() &&
      read_cache_bytes_.load() + length + write_buffer_bytes_.load() > max_cache_bytes_) {
    // Make room by writing buffered pages out; a failure here is not this read's, and the
    // pages stay buffered.
    const uint64_t first = eviction_cursor_.fetch_add(1);
    uint64_t freed = 0;
    for (size_t i = 0; i < kCacheStripes && freed < length; ++i) {
      WriteStripe& stripe = *write_buffer_[(first + i) % kCacheStripes];
      // A busy stripe is passed over instead of making this read wait for its holder.
      std::unique_lock lock(stripe.mutex, std::try_to_lock);
      if (!lock.owns_lock()) {
        continue;
      }
      auto evicted = evict_write_stripe(stripe, length - freed, false);
      if (!evicted) {
        break;
      }
      freed += *evicted;
    }
  }

  const uint64_t before = read_cache_bytes_.fetch_add(length);
  ReadStripe& cached = read_cache_[s];
  std::unique_lock lock(cached.mutex);
  // Checked under the stripe's lock: close sets closed_ before it empties the stripes, so a page
  // is either inserted before this stripe is emptied or not inserted at all.
  if (closed_.load()) {
    read_cache_bytes_.fetch_sub(length);
    return buffer;
  }
  if (auto replaced = cached.cache.insert(offset, *buffer)) {
    read_cache_bytes_.fetch_sub(replaced->size());
  }
  // Over budget, the page pays for itself with older pages of its own stripe. It may stay over if
  // the stripe runs empty, and the new page may be popped too, but `buffer` still holds its bytes
  // for the caller.
  if (length > 0 && before + write_buffer_bytes_.load() + length > max_cache_bytes_) {
    uint64_t popped = 0;
    while (popped < length) {
      auto old = cached.cache.pop_lowest_priority();
      if (!old) {
        break;
      }
      popped += old->second.size();
    }
    read_cache_bytes_.fetch_sub(popped);
  }
  return buffer;
}

StoreResult<uint64_t> CachedFile::evict_write_stripe(WriteStripe& stripe, uint64_t target,
                                                     bool latch) {
  uint64_t freed = 0;
  // Bounds the loop when entries are lent out: each one popped is put back, so without this count
  // a stripe holding nothing else would be cycled through forever.
  size_t lent_out_skips = stripe.cache.size();
  while (freed < target) {
    auto popped = stripe.cache.pop_lowest_priority();
    if (!popped) {
      break;
    }
    auto& [offset, value] = *popped;
    if (!value) {
      // Lent out: it stays, behind the others.
      stripe.cache.insert(offset, std::nullopt);
      if (lent_out_skips == 0) {
        break;
      }
      --lent_out_skips;
      continue;
    }
    const size_t length = value->size();
    auto written = write_to_file(offset, value->bytes(), latch);
    if (!written) {
      // The page goes back into the stripe, as its change exists nowhere else. The byte count is
      // lowered only after a successful write, so it needs no repair here.
      if (stripe.cache.insert(offset, std::move(value))) {
        ombrik::fatal(kInsertFresh);
      }
      return std::unexpected(written.error());
    }
    write_buffer_bytes_.fetch_sub(length);
    freed += length;
  }
  return freed;
}

// Visits each stripe at most once, so it can return with less than `target` freed.
void CachedFile::evict_read_cache(uint64_t target) {
  const uint64_t first = eviction_cursor_.fetch_add(1);
  uint64_t freed = 0;
  for (size_t i = 0; i < kCacheStripes && freed < target; ++i) {
    ReadStripe& cached = read_cache_[(first + i) % kCacheStripes];
    std::unique_lock lock(cached.mutex);
    while (freed < target) {
      auto old = cached.cache.pop_lowest_priority();
      if (!old) {
        break;
      }
      freed += old->second.size();
      read_cache_bytes_.fetch_sub(old->second.size());
    }
  }
}

StoreResult<WritablePage> CachedFile::write(uint64_t offset, size_t length, bool overwrite) {
  assert_equal(offset % page_size_, 0);
  const size_t s = stripe_of(offset);
  const std::shared_ptr<WriteStripe>& stripe = write_buffer_[s];
  std::lock_guard lock(stripe->mutex);

  // A page already in the write buffer whose bytes nobody else holds is lent out again at once,
  // without taking the read cache's lock: the read cache holds pages of this offset only when
  // it shares these very bytes (a read of a commit not yet flushed), since readers of a
  // committed state never reach a page the writer changes in place.
  if (auto* entry = stripe->cache.get_mut(offset);
      entry != nullptr && entry->value && entry->value->holders() == 1) {
    PageBuffer buffer = std::move(*entry->value);
    // Moving out of an optional leaves it engaged. Without the reset the entry would not count as
    // lent, and give_back would end the process on finding a value there.
    entry->value.reset();
    return WritablePage(stripe, std::move(buffer), offset);
  }

  std::optional<PageBuffer> from_read_cache;
  {
    ReadStripe& cached = read_cache_[s];
    std::unique_lock read_lock(cached.mutex);
    // The page is about to change, so the copy in the read cache must go, or later reads would
    // find the old bytes.
    from_read_cache = cached.cache.remove(offset);
    if (from_read_cache) {
      read_cache_bytes_.fetch_sub(from_read_cache->size());
      if (from_read_cache->size() != length) {
        // Read under another size through a page number from a damaged file: not this page.
        from_read_cache.reset();
      }
    }
  }

  if (auto* entry = stripe->cache.get_mut(offset)) {
    if (!entry->value) {
      ombrik::fatal(kUnwrapNone);
    }
    PageBuffer buffer = std::move(*entry->value);
    entry->value.reset();
    // This handle may share the bytes just taken from the write buffer. Dropping it before
    // unshared avoids a copy when no one else holds them.
    from_read_cache.reset();
    return WritablePage(stripe, unshared(std::move(buffer)), offset);
  }

  // The new page is counted before room is made for it. With a budget of 1000 the limit is 500;
  // 450 buffered plus a page of 100 gives 550, so 50 bytes must be written out. Failing paths
  // below take the reservation back.
  uint64_t total = write_buffer_bytes_.fetch_add(length) + length;
  const uint64_t limit = max_cache_bytes_ >> 1;
  if (total > limit) {
    const uint64_t missing = total - limit;
    auto freed = evict_write_stripe(*stripe, missing, true);
    if (!freed) {
      write_buffer_bytes_.fetch_sub(length);
      return std::unexpected(freed.error());
    }
    uint64_t done = *freed;
    for (size_t i = 1; i < kCacheStripes && done < missing; ++i) {
      WriteStripe& other = *write_buffer_[(s + i) % kCacheStripes];
      // Only tried, since this thread already holds its own stripe: two writers each waiting for
      // the other's stripe would never proceed.
      std::unique_lock other_lock(other.mutex, std::try_to_lock);
      if (!other_lock.owns_lock()) {
        continue;
      }
      auto more = evict_write_stripe(other, missing - done, true);
      if (!more) {
        write_buffer_bytes_.fetch_sub(length);
        return std::unexpected(more.error());
      }
      done += *more;
    }
    // Read again after the evictions. It can still exceed the limit when the remaining pages are
    // lent out or their stripes busy; the write goes on regardless.
    total = write_buffer_bytes_.load();
  }
  // The read cache gives way for whatever the two caches together hold beyond the full budget.
  if (total + read_cache_bytes_.load() > max_cache_bytes_) {
    evict_read_cache(total + read_cache_bytes_.load() - max_cache_bytes_);
  }

  PageBuffer buffer;
  if (from_read_cache) {
    buffer = std::move(*from_read_cache);
    from_read_cache.reset();
    buffer = unshared(std::move(buffer));
  } else if (overwrite) {
    buffer = PageBuffer::zeroed(length);
  } else {
    // The entry is inserted only after this read succeeds, so a failure has just the byte count to
    // undo.
    auto read = read_from_file(offset, length);
    if (!read) {
      write_buffer_bytes_.fetch_sub(length);
      return std::unexpected(read.error());
    }
    buffer = std::move(*read);
  }
  // The entry starts without a value, which marks the page as lent; its bytes stay counted in
  // write_buffer_bytes_ meanwhile.
  if (stripe->cache.insert(offset, std::nullopt)) {
    ombrik::fatal(kInsertFresh);
  }
  // flush passes over stripes without this flag, so a page added without setting it would not be
  // written. The earlier returns can skip this: their entry was already there, and the flag is
  // cleared only together with the entries.
  stripe_written_[s].store(true, std::memory_order_relaxed);
  stripe->cache.get_mut(offset);  // marks it
  return WritablePage(stripe, std::move(buffer), offset);
}

void CachedFile::insert_read_cache(uint64_t offset, PageBuffer buffer) {
  const size_t length = buffer.size();
  ReadStripe& cached = read_cache_[stripe_of(offset)];
  std::unique_lock lock(cached.mutex);
  read_cache_bytes_.fetch_add(length);
  if (auto replaced = cached.cache.insert(offset, std::move(buffer))) {
    read_cache_bytes_.fetch_sub(replaced->size());
  }
}

StoreResult<> CachedFile::flush() {
  // Every buffered page in file order, so that each run of adjacent pages goes out in one write.
  // Only the committing thread adds pages while a flush runs, so a stripe found clean stays so.
  std::vector<std::pair<uint64_t, PageBuffer>> pages;
  for (size_t i = 0; i < kCacheStripes; ++i) {
    if (!stripe_written_[i].load(std::memory_order_relaxed)) {
      continue;
    }
    WriteStripe* const stripe = write_buffer_[i].get();
    std::lock_guard lock(stripe->mutex);
    stripe->cache.for_each([&](uint64_t offset, auto& entry) {
      if (!entry.value) {
        ombrik::fatal(kUnwrapNone);
      }
      // Shares the bytes with the entry, so the pages stay buffered until the writes have
      // succeeded.
      pages.emplace_back(offset, *entry.value);
    });
  }
  std::sort(pages.begin(), pages.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::span<const uint8_t>> run;
  for (size_t first = 0; first < pages.size();) {
    run.clear();
    uint64_t end = pages[first].first;
    size_t next = first;
    // Pages of 4096 bytes at 0, 8192 at 4096 and 4096 at 16384 give two runs: the first ends at
    // 12288, which is not where the third page starts. The page at `first` always matches, so each
    // round advances.
    while (next < pages.size() && pages[next].first == end) {
      run.push_back(pages[next].second.bytes());
      end += pages[next].second.size();
      ++next;
    }
    const uint64_t offset = pages[first].first;
    // On failure the write buffer is still complete, but the latched error refuses further gated
    // calls.
    if (auto written = gated([&] { return backend_->write_vectored(offset, run); }, true);
        !written) {
      return written;
    }
    first = next;
  }
  // Gives up the extra holders, so pages that find no room in the read cache can be released in
  // the loop below.
  pages.clear();
  for (size_t i = 0; i < kCacheStripes; ++i) {
    if (!stripe_written_[i].load(std::memory_order_relaxed)) {
      continue;
    }
    WriteStripe& stripe = *write_buffer_[i];
    std::lock_guard lock(stripe.mutex);
    stripe.cache.for_each([&](uint64_t offset, auto& entry) {
      // Dereferenced without a test because the first pass ended the process on an entry without a
      // value.
      PageBuffer buffer = std::move(*entry.value);
      const size_t length = buffer.size();
      if (read_cache_bytes_.load() + length <= max_cache_bytes_) {
        insert_read_cache(offset, std::move(buffer));
      }
      write_buffer_bytes_.fetch_sub(length);
    });
    stripe.cache.clear();
    stripe_written_[i].store(false, std::memory_order_relaxed);
  }
  // Cleared only now that the pages are in the file: a Clean read that sees false no longer looks
  // in the write buffer. The sync comes last, and its result is the result of the flush.
  committed_pages_buffered_.store(false);
  return sync();
}

void CachedFile::discard_writes() {
  committed_pages_buffered_.store(false);
  for (size_t i = 0; i < kCacheStripes; ++i) {
    const auto& stripe = write_buffer_[i];
    std::lock_guard lock(stripe->mutex);
    stripe_written_[i].store(false, std::memory_order_relaxed);
    // Sizes are subtracted one by one before the clear, which knows nothing of the byte counter.
    stripe->cache.for_each([&](uint64_t, auto& entry) {
      if (!entry.value) {
        ombrik::fatal(kUnwrapNone);
      }
      write_buffer_bytes_.fetch_sub(entry.value->size());
    });
    stripe->cache.clear();
  }
}

void CachedFile::invalidate(uint64_t offset, size_t length) {
  ReadStripe& cached = read_cache_[stripe_of(offset)];
  std::unique_lock lock(cached.mutex);
  if (auto removed = cached.cache.remove(offset)) {
    // A cached page of another size came from a damaged page number; it goes as well.
    (void)length;
    read_cache_bytes_.fetch_sub(removed->size());
  }
}

// Leaves a read cache copy alone, and also stripe_written_, which at worst makes the next flush
// lock an empty stripe.
void CachedFile::cancel_write(uint64_t offset) {
  assert_equal(offset % page_size_, 0);
  WriteStripe& stripe = *write_buffer_[stripe_of(offset)];
  std::lock_guard lock(stripe.mutex);
  if (auto removed = stripe.cache.remove(offset)) {
    if (!*removed) {
      ombrik::fatal("assertion failed: value.is_some()");
    }
    write_buffer_bytes_.fetch_sub((*removed)->size());
  }
}

void CachedFile::clear_read_cache() {
  for (auto& cached : read_cache_) {
    std::unique_lock lock(cached.mutex);
    // Popping page by page keeps the counter exact while other threads add to other stripes;
    // storing zero would lose their bytes.
    while (auto old = cached.cache.pop_lowest_priority()) {
      read_cache_bytes_.fetch_sub(old->second.size());
    }
  }
}

StoreResult<> CachedFile::close() {
  // Both flags are set before the gate is taken, so calls still waiting for it are refused by
  // their second check.
  closed_.store(true);
  io_failed_.store(true);
  BackendResult<> closed;
  {
    // Waits for calls in progress and is released before a stripe is locked: an evicting thread
    // holds its stripe while it waits for the gate, and holding both here could deadlock with it.
    std::unique_lock gate(io_gate_);
    closed = backend_->close();
  }
  for (size_t i = 0; i < kCacheStripes; ++i) {
    {
      WriteStripe& stripe = *write_buffer_[i];
      std::lock_guard lock(stripe.mutex);
      stripe.cache.for_each([&](uint64_t, auto& entry) {
        if (entry.value) {
          write_buffer_bytes_.fetch_sub(entry.value->size());
        }
      });
      stripe.cache.clear();
    }
    ReadStripe& cached = read_cache_[i];
    std::unique_lock lock(cached.mutex);
    while (auto old = cached.cache.pop_lowest_priority()) {
      read_cache_bytes_.fetch_sub(old->second.size());
    }
  }
  // Reported only after both caches are emptied, so a failed close releases the memory too.
  if (!closed) {
    return std::unexpected(storage_error_from_io(closed.error()));
  }
  return {};
}

}  // namespace kelm
