// Opening the file, the header repair done at open, page reads, the committed roots, the
// recovery flag and the allocator-state slot.
#include "kelm/tree_store/page_store/page_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "platform/base/error.hpp"
#include "platform/base/log.hpp"

namespace kelm {

namespace {

// The three ranges that cover the lock space except the backend's reserved bytes.
constexpr LockRange kOpenLockRanges[] = {
    {Bound::included(kLockBase + 0x400), Bound::unbounded()},
    {Bound::excluded(kLockBase + 1), Bound::excluded(kLockBase + 0x380)},
    {Bound::unbounded(), Bound::included(kLockBase + 1)},
};

// 4 GiB; open lowers it where that would make more than 2^20 pages in a region.
constexpr uint64_t kDefaultRegionSize = uint64_t{1} << 32;

std::unexpected<OpenError> open_failure(StoreError error) {
  return std::unexpected(OpenError(std::move(error)));
}

std::unexpected<OpenError> invalid_data(std::string text) {
  return open_failure(StoreError::io(IoError(IoErrorKind::InvalidData, std::move(text))));
}

// Takes the open's file locks; a backend without byte-range locks falls back to one whole-file
// lock, and one without any lock opens unlocked.
std::expected<void, OpenError> lock_file(CachedFile& file) {
  // Has three outcomes the code below tells apart: true when the lock was taken, false when
  // another holder has it, and an error.
  const auto try_lock = [&](const LockRange& range) {
    return file.with_backend([&](StorageBackend& b) { return b.try_lock_exclusive(range); });
  };
  // Counts the ranges locked so far, so the fallback releases exactly those.
  size_t taken = 0;
  for (const LockRange& range : kOpenLockRanges) {
    auto locked = try_lock(range);
    if (locked) {
      if (!*locked) {
        return std::unexpected(OpenError::already_open());
      }
      ++taken;
      continue;
    }
    // Only a backend that lacks range locks leads to the fallback; any other error ends the open.
    if (locked.error().kind() != StoreError::Kind::Unsupported) {
      return open_failure(locked.error());
    }
    // The ranges are released before the whole file is asked for, so the fallback does not meet
    // locks this open already holds.
    for (size_t i = 0; i < taken; ++i) {
      auto unlocked =
          file.with_backend([&](StorageBackend& b) { return b.unlock(kOpenLockRanges[i]); });
      if (!unlocked) {
        // The state of the locks is unknown once an unlock fails, so the file is marked failed
        // before the open gives up.
        file.set_io_failed();
        return open_failure(unlocked.error());
      }
    }
    auto whole = try_lock(LockRange::whole_file());
    if (whole) {
      if (!*whole) {
        return std::unexpected(OpenError::already_open());
      }
      return {};
    }
    // A backend with no locks at all, such as MemoryBackend, opens this way.
    if (whole.error().kind() == StoreError::Kind::Unsupported) {
      return {};
    }
    return open_failure(whole.error());
  }
  return {};
}

// Gives the next multiple of unit: 5000 with unit 4096 becomes 8192, and 4096 stays as it is. The
// unit must not be zero.
uint64_t round_up(uint64_t value, uint64_t unit) {
  return (value + unit - 1) / unit * unit;
}

// The header that creation writes into a new file: both slots empty, the layout of the
// starting size. None when a region holds no page (no file can be created then).
std::optional<FileHeader> new_file_header(uint32_t page_size, uint64_t region_size) {
  const uint64_t region_pages = region_size / page_size;
  if (region_pages == 0) {
    return std::nullopt;
  }
  const uint64_t tracker_bytes = RegionTracker(kMinTrackedRegions).encode().size();
  // Room for the encoded tracker in whole pages, plus ten pages or 64 KiB, whichever is more:
  // 4096-byte pages give 65536 bytes, 16384-byte pages give 163840.
  const uint64_t starting =
      round_up(tracker_bytes, page_size) + std::max<uint64_t>(uint64_t{10} * page_size, 0x10000);
  const FileLayout layout =
      layout_for_usable_bytes(starting, static_cast<uint32_t>(region_pages), 0, page_size);
  FileHeader header;
  header.page_size = page_size;
  header.region_header_pages = 0;
  header.region_max_data_pages = static_cast<uint32_t>(region_pages);
  header_set_layout(header, layout);
  header.two_phase_commit = true;
  return header;
}

// Whether the file is one whose creation was cut off before the magic number was written: as
// long as creation makes it, its first 9 bytes zero and the rest of the header either not yet
// written or as creation writes it. Such a file holds no commit, since none precedes the magic.
StoreResult<bool> is_unfinished_creation(CachedFile& file, uint64_t length,
                                         const FileHeader& fresh) {
  // The length is compared first: it needs no read, and a match also shows that the file is long
  // enough for the header read below.
  if (length != layout_file_length(header_layout(fresh))) {
    return false;
  }
  auto bytes = file.read_direct(0, kDatabaseHeaderSize);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  const auto is_zero = [](uint8_t b) { return b == 0; };
  if (!std::all_of(bytes->begin(), bytes->begin() + kMagicNumber.size(), is_zero)) {
    return false;
  }
  const auto rest = std::span<const uint8_t>(*bytes).subspan(kMagicNumber.size());
  // The same bytes as the first pass of create_file writes, for the same page and region size.
  const auto unmarked = write_database_header(fresh, false);
  // All zeros means creation stopped after setting the length, a match means it stopped between
  // its two header passes. Anything else answers false and the file is not created afresh.
  return std::all_of(rest.begin(), rest.end(), is_zero) ||
         std::equal(rest.begin(), rest.end(), unmarked.begin() + kMagicNumber.size());
}

}  // namespace

// Takes over a header that open has already checked and repaired. The allocator state is not
// filled in here: load_allocator_state, reset_allocator_state or init_fresh_allocator_state does
// that later.
PageManager::PageManager(std::shared_ptr<CachedFile> storage, FileHeader header, uint32_t page_size)
    : writer_lock_(std::make_shared<WriterLock>()),
      region_bytes_((uint64_t{header.region_header_pages} + header.region_max_data_pages) *
                    page_size),
      region_header_bytes_(uint64_t{header.region_header_pages} * page_size),
      page_size_(page_size),
      region_max_data_pages_(header.region_max_data_pages),
      storage_(std::move(storage)) {
  // The region sizes above are computed from header, so it is moved away only now. No lock is
  // needed while nobody else has the object.
  state_.header = std::move(header);
  publish_layout(header_layout(state_.header));
}

PageManager::~PageManager() = default;

// Locks the file, creates it if it is empty or its creation was cut off, checks the magic number,
// then loads and repairs the header. The lock comes before the length and the header are read, so
// that another process honouring it cannot change them between the steps.
std::expected<std::shared_ptr<PageManager>, OpenError> PageManager::open(
    std::unique_ptr<StorageBackend> backend, bool allow_create, uint32_t page_size,
    std::optional<uint64_t> region_size, uint64_t cache_size) {
  // The header must fit in the first page, and offsets rely on a power of two. A bad size is a
  // caller's mistake, so it stops the process instead of returning an error.
  if (!std::has_single_bit(page_size) || page_size < kDatabaseHeaderSize) {
    ombrik::fatal("assertion failed: page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE");
  }
  // Caps a region at 2^20 pages. For 4096-byte pages that is 4 GiB, equal to the default;
  // 16384-byte pages would allow 16 GiB, so the default stands.
  const uint64_t region =
      std::min(region_size.value_or(kDefaultRegionSize), uint64_t{page_size} << 20);
  // Rejects a region size of zero too, as zero has no bit set.
  if (!std::has_single_bit(region)) {
    ombrik::fatal("assertion failed: region_size.is_power_of_two()");
  }
  auto file = std::make_shared<CachedFile>(std::move(backend), page_size, cache_size);
  if (auto locked = lock_file(*file); !locked) {
    return std::unexpected(locked.error());
  }

  auto length = file->len();
  if (!length) {
    return open_failure(length.error());
  }
  // Empty when a region is smaller than a page. That matters only if a file has to be created, so
  // it is not yet an error.
  const std::optional<FileHeader> fresh = new_file_header(page_size, region);
  bool create = false;
  if (*length == 0) {
    if (!allow_create) {
      return invalid_data("Database file is empty and creating a new database was not requested");
    }
    create = true;
  } else if (allow_create && fresh) {
    // Tried only when creating is allowed; otherwise such a file goes on to the magic check and is
    // refused there.
    auto unfinished = is_unfinished_creation(*file, *length, *fresh);
    if (!unfinished) {
      return open_failure(unfinished.error());
    }
    if (*unfinished) {
      ombrik::log::logger("kelm::page_store")
          ->warn(
              "The database file's creation was cut off before it finished; creating the "
              "database afresh");
      create = true;
    }
  }
  if (create) {
    if (!fresh) {
      ombrik::fatal("assertion failed: num_pages > 0");
    }
    if (auto created = create_file(*file, *length, *fresh); !created) {
      return open_failure(created.error());
    }
    // Creation may have lengthened the file, and the check below needs the new length.
    length = file->len();
    if (!length) {
      return open_failure(length.error());
    }
  }
  // Keeps the read of the magic number inside the file.
  if (*length < kMagicNumber.size()) {
    return invalid_data("Not a kelm database: magic number mismatch");
  }
  auto magic = file->read_direct(0, kMagicNumber.size());
  if (!magic) {
    return open_failure(magic.error());
  }
  if (!std::equal(magic->begin(), magic->end(), kMagicNumber.begin())) {
    return invalid_data("Not a kelm database: magic number mismatch");
  }
  auto header = load_and_repair_header(*file, page_size);
  if (!header) {
    return std::unexpected(header.error());
  }
  return std::shared_ptr<PageManager>(
      new PageManager(std::move(file), std::move(*header), page_size));
}

// Reads the header, brings its layout in line with the file's length and writes it back if
// anything called for repair. recovery_required is not cleared here, so the caller can still see
// that the allocator state has to be recovered.
std::expected<FileHeader, OpenError> PageManager::load_and_repair_header(CachedFile& file,
                                                                         uint32_t page_size) {
  auto bytes = file.read_direct(0, kDatabaseHeaderSize);
  if (!bytes) {
    return open_failure(bytes.error());
  }
  auto parsed =
      read_database_header(std::span<const uint8_t, kDatabaseHeaderSize>(*bytes), page_size);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  FileHeader header = std::move(*parsed);
  auto length = file.len();
  if (!length) {
    return open_failure(length.error());
  }
  // The need for repair is judged on the header as it was read, before header_check_layout gets to
  // work on it.
  const FileLayout stored = header_layout(header);
  const bool needs_repair = header.recovery_required || header.multi_process_flag ||
                            stored.num_regions() == 0 || *length != layout_file_length(stored);
  if (auto checked = header_check_layout(header, *length); !checked) {
    return open_failure(checked.error());
  }
  if (needs_repair) {
    if (header.multi_process_flag) {
      // This flush comes before the flag is dropped, so what the file already holds is on storage
      // before a header without the flag is written.
      if (auto flushed = file.flush(); !flushed) {
        return open_failure(flushed.error());
      }
      header.multi_process_flag = false;
    }
    if (auto written = write_header_to(file, header, true); !written) {
      return open_failure(written.error());
    }
    if (auto flushed = file.flush(); !flushed) {
      return open_failure(flushed.error());
    }
  }
  // Page offsets and range checks rest on the layout, so a header that still disagrees with the
  // file's length is refused.
  if (*length != layout_file_length(header_layout(header))) {
    return open_failure(StoreError::corrupted(
        fmt::format("File length {} does not match the repaired layout", *length)));
  }
  return header;
}

// Lengthens the file if needed, then writes the header twice with a flush after each pass. When a
// cut-off creation is taken up again the length is already right, so set_len is skipped; a longer
// file is not shortened.
StoreResult<> PageManager::create_file(CachedFile& file, uint64_t length,
                                       const FileHeader& header) {
  const uint64_t wanted = layout_file_length(header_layout(header));
  if (length < wanted) {
    if (auto grown = file.set_len(wanted); !grown) {
      return grown;
    }
  }
  // The magic goes in last: until it is there, the file is known to hold no commit.
  for (bool with_magic : {false, true}) {
    if (auto written = write_header_to(file, header, with_magic); !written) {
      return written;
    }
    if (auto flushed = file.flush(); !flushed) {
      return flushed;
    }
  }
  // A file system may lose a new file's name, and every commit with it, unless its folder is
  // synced too.
  return file.sync_directory();
}

// Puts the header into the cached file only; the caller must flush before relying on it being
// stored.
StoreResult<> PageManager::write_header_to(CachedFile& file, const FileHeader& header,
                                           bool with_magic) {
  auto page = file.write(0, kDatabaseHeaderSize, true);
  if (!page) {
    return std::unexpected(page.error());
  }
  const auto bytes = write_database_header(header, with_magic);
  std::copy(bytes.begin(), bytes.end(), page->memory_mut().begin());
  return {};
}

FileLayout PageManager::layout() const {
  std::lock_guard lock(state_mutex_);
  return header_layout(state_.header);
}

// Packs both numbers into one atomic value, full regions in the high 32 bits and trailing pages in
// the low, so a reader without the mutex never pairs an old count with a new one. Two full regions
// and 100 trailing pages give 0x0000000200000064.
void PageManager::publish_layout(const FileLayout& layout) {
  const uint64_t trailing = layout.trailing_region ? layout.trailing_region->num_pages : 0;
  published_layout_.store(uint64_t{layout.full_regions} << 32 | trailing);
}

// Callers check the page's order first, because it is used as a shift here. A region past the
// trailing one has 0 pages, so every page in it is refused. With 2 full regions and 100 trailing
// pages, region 2 accepts index 24 of order 2, which ends at 100, and refuses index 25, which ends
// at 104.
StoreResult<> PageManager::check_page_in_file(PageNumber page) const {
  const uint64_t packed = published_layout_.load();
  const uint64_t full = packed >> 32;
  const uint64_t trailing = packed & 0xFFFFFFFF;
  uint64_t pages = 0;
  if (page.region < full) {
    pages = region_max_data_pages_;
  } else if (page.region == full) {
    pages = trailing;
  }
  if ((uint64_t{page.index} + 1) << page.order > pages) {
    return corrupted(fmt::format("Page {} lies outside the file's regions", page));
  }
  return {};
}

// Takes no state mutex: the range check uses the published layout, so readers do not wait for a
// thread that is allocating or growing the file.
StoreResult<ReadOnlyPage> PageManager::get_page(PageNumber page, ReadHint hint) {
  if (auto order = check_page_order(page); !order) {
    return std::unexpected(order.error());
  }
  if (auto inside = check_page_in_file(page); !inside) {
    return std::unexpected(inside.error());
  }
  const uint64_t length = uint64_t{page_size_} << page.order;
  auto buffer = storage_->read(
      page_byte_offset(page, page_size_, region_bytes_, region_header_bytes_), length, hint);
  if (!buffer) {
    return std::unexpected(buffer.error());
  }
  if (buffer->size() != length) {
    // Only a damaged file names two pages of different sizes at one offset.
    return corrupted(fmt::format("Page {} overlaps a page of another size", page));
  }
  return ReadOnlyPage{page, std::move(*buffer)};
}

std::optional<TreeHeader> PageManager::data_root() const {
  std::lock_guard lock(state_mutex_);
  return latest_slot(state_).data_root;
}

std::optional<TreeHeader> PageManager::system_root() const {
  std::lock_guard lock(state_mutex_);
  return latest_slot(state_).system_root;
}

StoreResult<uint64_t> PageManager::last_transaction_id() const {
  std::lock_guard lock(state_mutex_);
  return latest_slot(state_).transaction_id;
}

// Reads the header's primary slot directly, while last_transaction_id goes through latest_slot, so
// the two need not agree.
StoreResult<uint64_t> PageManager::durable_transaction_id() const {
  std::lock_guard lock(state_mutex_);
  return state_.header.primary().transaction_id;
}

// Copies the three values under one lock, so they belong to the same commit; separate calls to the
// getters above could straddle one.
StoreResult<CommitSnapshot> PageManager::latest_snapshot() const {
  std::lock_guard lock(state_mutex_);
  const CommitSlot& slot = latest_slot(state_);
  return CommitSnapshot{slot.transaction_id, slot.data_root, slot.system_root};
}

// Looks at both slots, and counts a corrupted one as not fresh, so a damaged database is not taken
// for an empty one.
bool PageManager::is_fresh() const {
  std::lock_guard lock(state_mutex_);
  return std::all_of(state_.header.slots.begin(), state_.header.slots.end(), [](const auto& s) {
    return !s.data_root && !s.system_root && s.transaction_id == 0 && !s.corrupted;
  });
}

bool PageManager::two_phase_commit_flag() const {
  std::lock_guard lock(state_mutex_);
  return state_.header.two_phase_commit;
}

FileHeader PageManager::header() const {
  std::lock_guard lock(state_mutex_);
  return state_.header;
}

// Sets the flag and flushes it to storage while holding both mutexes. The flag must be clear
// beforehand; a second call in a row is fatal.
StoreResult<> PageManager::persist_recovery_required() {
  // header_mutex_ is taken before state_mutex_, here and in clear_recovery_required; the opposite
  // order in one place could deadlock.
  std::lock_guard header(header_mutex_);
  std::lock_guard lock(state_mutex_);
  if (state_.header.recovery_required) {
    ombrik::fatal("assertion failed: !state.header.recovery_required");
  }
  state_.header.recovery_required = true;
  if (auto written = write_header(state_.header); !written) {
    return written;
  }
  return storage_->flush();
}

// Accepts a flag that is already clear in memory, as load_allocator_state leaves it, and still
// writes the header, since that function does not.
StoreResult<> PageManager::clear_recovery_required() {
  std::lock_guard header(header_mutex_);
  std::lock_guard lock(state_mutex_);
  state_.header.recovery_required = false;
  if (auto written = write_header(state_.header); !written) {
    return written;
  }
  return storage_->flush();
}

// Makes the other commit slot the primary one, unless it is corrupted. The change is in memory
// only until a header is written.
bool PageManager::use_secondary_slot() {
  std::lock_guard lock(state_mutex_);
  if (state_.header.secondary().corrupted) {
    return false;
  }
  // Flips the slot number between 0 and 1.
  state_.header.primary_slot ^= 1;
  return true;
}

namespace {

// Whether the saved state can be cut or grown to `layout` without losing an allocated page.
bool fits_layout(const RegionAllocators& saved, const FileLayout& layout) {
  const auto& allocators = saved.region_allocators;
  const uint32_t old_count = static_cast<uint32_t>(allocators.size());
  const uint32_t new_count = layout.num_regions();
  if (new_count == 0) {
    return false;
  }
  for (uint32_t r = 0; r < old_count; ++r) {
    const uint32_t len = allocators[r].len();
    // A region past the new count keeps no pages, so it has to be entirely free.
    const uint32_t wanted = r < new_count ? layout.region_layout(r).num_pages : 0;
    // The pages cut off must all be free and lie at the region's end: going from 100 pages to 60
    // needs at least 40 trailing free ones. A region that grows or keeps its size passes.
    if (wanted < len && allocators[r].trailing_free_pages() < len - wanted) {
      return false;
    }
    // A region that shrinks must be the new last one.
    if (wanted < len && r + 1 < new_count) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Decodes and checks the whole saved state before touching state_, so malformed input leaves the
// present state as it was. The result is then cut or grown to the current layout, because the file
// may have another length than when the state was saved.
StoreResult<> PageManager::load_allocator_state(const SavedAllocatorState& saved) {
  const auto malformed = [] { return corrupted("Malformed allocator state"); };
  std::vector<BuddyAllocator> allocators;
  for (size_t i = 0; i < saved.regions.size(); ++i) {
    // Regions must come as 0, 1, 2 and so on without gaps or repeats, because an allocator's place
    // in the vector is its region number.
    if (saved.regions[i].first != i) {
      return malformed();
    }
    auto allocator = BuddyAllocator::decode(saved.regions[i].second);
    if (!allocator) {
      return malformed();
    }
    allocators.push_back(std::move(*allocator));
  }
  if (!saved.tracker) {
    return malformed();
  }
  auto tracker = RegionTracker::decode(*saved.tracker);
  // The check for no regions also guards the call to back below.
  if (!tracker || allocators.empty()) {
    return malformed();
  }
  // The layout the state was saved for: full regions, the last one possibly smaller.
  FileLayout saved_layout;
  saved_layout.full_region = RegionLayout{region_max_data_pages_, 0, page_size_};
  {
    std::lock_guard lock(state_mutex_);
    saved_layout.full_region.header_pages = state_.header.region_header_pages;
  }
  const BuddyAllocator& last = allocators.back();
  saved_layout.full_regions = static_cast<uint32_t>(allocators.size()) - 1;
  // With 1024 pages to a full region, three allocators whose last has 300 pages give 2 full
  // regions and a trailing one of 300; if the last has 1024, there are 3 full regions and no
  // trailing one.
  if (last.len() >= region_max_data_pages_) {
    saved_layout.full_regions += 1;
  } else {
    saved_layout.trailing_region =
        RegionLayout{last.len(), saved_layout.full_region.header_pages, page_size_};
  }
  auto state =
      RegionAllocators::from_saved(std::move(*tracker), std::move(allocators), saved_layout);
  if (!state) {
    return malformed();
  }
  std::lock_guard lock(state_mutex_);
  // The layout is read under the same lock that installs the state, so the two cannot drift apart
  // in between.
  const FileLayout current = header_layout(state_.header);
  // Must come before the resize, which would otherwise drop pages still in use.
  if (!fits_layout(*state, current)) {
    return malformed();
  }
  state->resize(current);
  state_.allocator_state.load(std::move(*state));
  // Cleared in memory only; clear_recovery_required writes it to the file.
  state_.header.recovery_required = false;
  return {};
}

StoreResult<bool> PageManager::is_valid_allocator_state(
    std::optional<std::span<const uint8_t>> transaction_id_value) const {
  // Locks state_mutex_ itself, so this method must not already hold it.
  auto last = last_transaction_id();
  if (!last) {
    return std::unexpected(last.error());
  }
  return kelm::is_valid_allocator_state(transaction_id_value, *last);
}

// Replaces the state with one built from the header's layout alone; a rebuild then records the
// pages in use through mark_page_allocated.
void PageManager::reset_allocator_state() {
  std::lock_guard lock(state_mutex_);
  state_.allocator_state.load(RegionAllocators::for_layout(header_layout(state_.header)));
}

void PageManager::init_fresh_allocator_state() {
  reset_allocator_state();
  // Taken only after reset_allocator_state has returned, since that call locks the same mutex.
  std::lock_guard lock(state_mutex_);
  state_.header.recovery_required = false;
}

void PageManager::invalidate_allocator_state() {
  std::lock_guard lock(state_mutex_);
  state_.allocator_state.invalidate();
}

bool PageManager::allocator_state_invalidated() const {
  std::lock_guard lock(state_mutex_);
  return state_.allocator_state.is_invalidated();
}

bool PageManager::allocator_state_loaded() const {
  std::lock_guard lock(state_mutex_);
  return state_.allocator_state.is_loaded();
}

// Runs f with state_mutex_ held: f must not call methods that lock it, and must not keep the
// reference after it returns.
void PageManager::with_allocator_state(
    const std::function<void(const RegionAllocators&)>& f) const {
  std::lock_guard lock(state_mutex_);
  // The cast is needed to call get from a const method; f still receives a const reference.
  f(const_cast<AllocatorStateSlot&>(state_.allocator_state).get());
}

}  // namespace kelm
