// The one in-memory owner of an open database file: the cached file over its storage backend,
// the in-memory copy of the 320-byte header with its two commit slots, the allocator state, the
// record of what non-durable commits leave behind, and the locks that order all of this. The
// B-tree layers read pages through it; the transaction layer opens it, asks it for the committed
// roots, repairs through it and commits through it. A file is always opened for one process
// alone: its whole lock space but the backend's own bytes is locked at open.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "kelm/tree_store/page_store/allocator_state.hpp"
#include "kelm/tree_store/page_store/cached_file.hpp"
#include "kelm/tree_store/page_store/flat_page_set.hpp"
#include "kelm/tree_store/page_store/header.hpp"
#include "kelm/tree_store/page_store/page_store.hpp"
#include "kelm/tree_store/page_store/page_tracker.hpp"
#include "kelm/tree_store/page_store/region_tracker.hpp"
#include "kelm/tree_store/page_store/storage_backend.hpp"

namespace kelm {

class UncommittedPages;

// How a write transaction's pages are placed: the buddy allocator's first fit, or the lowest
// free address (the database's own transactions at open and close, so that the file can
// shrink behind them).
enum class AllocationPreference : uint8_t { FirstFit, Lowest };

// How far a durable commit cuts free pages off the end of the file.
enum class ShrinkPolicy : uint8_t { Normal = 0, Maximal = 1, None = 2 };

// The first byte of the lock space above the backend's reserved bytes; the page manager locks
// everything but those reserved bytes at open.
inline constexpr uint64_t kLockBase = uint64_t{1} << 62;

// The latest commit as one consistent view.
struct CommitSnapshot {
  uint64_t transaction_id = 0;
  std::optional<TreeHeader> data_root;
  std::optional<TreeHeader> system_root;
};

// The saved allocator state as read back from the "allocator_state" table: each region's entry
// (region number and value, in key order) and the region tracker's value.
struct SavedAllocatorState {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> regions;
  std::optional<std::vector<uint8_t>> tracker;
};

// The "allocator_state" table of the committing transaction, as saving the allocator state uses
// it. Implemented by the table layer over its B-tree.
class AllocatorStateTable {
 public:
  virtual ~AllocatorStateTable() = default;
  // Inserts or replaces `key` with `value`; may allocate and free pages.
  virtual StoreResult<> insert(std::span<const uint8_t> key, std::span<const uint8_t> value) = 0;
  // Replaces the stored value of `key` with `value` when the stored one is at least as long,
  // without allocating or freeing a page; false (nothing written) otherwise.
  virtual StoreResult<bool> overwrite(std::span<const uint8_t> key,
                                      std::span<const uint8_t> value) = 0;
};

// The writer's standing token, made at open and held until close. In this system it holds no
// file lock; a write transaction keeps one reference while it lives.
struct WriterLock {};

// What non-durable commits leave behind until the next durable commit. Guarded by the page
// manager's commit-tracking lock; a durable commit leaves every member empty.
struct CommitTracking {
  // Pages allocated by non-durable commits since the last durable commit.
  PageSet unpersisted;
  // Page to the transaction whose set in nondurable_frees_by_txn holds it.
  std::unordered_map<PageNumber, uint64_t> nondurable_page_owners;
  // Unpersisted pages that later transactions freed; adopted by the next durable commit.
  PageSet unpersisted_frees;
  std::map<uint64_t, PageSet> nondurable_frees_by_txn;
  // Pages freed by non-durable commits, per transaction id, not yet written to a freed table.
  std::map<uint64_t, std::vector<PageNumber>> nondurable_free_lists;

  // Takes the page out of `unpersisted` and of the per-transaction records; false (and no
  // change) when it was not unpersisted.
  bool claim_unpersisted(PageNumber page);
  void record_nondurable_frees(uint64_t transaction_id, const PageSet& pages);
};

class PageManager : public PageStore, public std::enable_shared_from_this<PageManager> {
 public:
  // Opens or creates the file. `page_size` must be a power of two of at least 320 bytes, a
  // given `region_size` a power of two (else the process ends); a region larger than page size
  // x 2^20 is cut to that. DatabaseAlreadyOpen when another open holds the file's locks;
  // UpgradeRequired for format versions 1 and 2; Storage for a damaged file or an I/O error.
  // With `allow_create`, a file whose creation was cut off before its magic number was written
  // (it holds no commit) is created afresh. The allocator state is not loaded yet.
  static std::expected<std::shared_ptr<PageManager>, OpenError> open(
      std::unique_ptr<StorageBackend> backend, bool allow_create, uint32_t page_size,
      std::optional<uint64_t> region_size, uint64_t cache_size);

  ~PageManager() override;
  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;

  // ---- Reading pages and the committed state.

  uint32_t page_size() const override { return page_size_; }
  FileLayout layout() const override;
  // Corrupted for an order above 20 or a page outside the file's regions.
  StoreResult<ReadOnlyPage> get_page(PageNumber page, ReadHint hint) override;
  CachedFile& cached_file() override { return *storage_; }

  // Of the latest slot: the secondary one while a non-durable commit is pending.
  std::optional<TreeHeader> data_root() const;
  std::optional<TreeHeader> system_root() const;
  StoreResult<uint64_t> last_transaction_id() const;
  // Of the primary (durable) slot.
  StoreResult<uint64_t> durable_transaction_id() const;
  StoreResult<CommitSnapshot> latest_snapshot() const;
  // Created and never committed: no root in either slot, both ids 0, no damaged slot.
  bool is_fresh() const;
  // Whether the last durable commit used two-phase commit.
  bool two_phase_commit_flag() const;
  // The header as held in memory (a copy).
  FileHeader header() const;

  // Sets the recovery-required flag (it must be clear), writes the header and flushes.
  StoreResult<> persist_recovery_required();
  // Clears the flag, writes the header and flushes.
  StoreResult<> clear_recovery_required();
  // Makes the secondary slot primary when it is intact; whether it did.
  bool use_secondary_slot();

  // ---- The allocator state.

  // Loads a saved state that belongs to the latest commit (the caller checked that with
  // is_valid_allocator_state), then fits it to the current layout and clears
  // recovery-required in memory. Corrupted "Malformed allocator state" when it does not
  // decode or does not fit the file.
  StoreResult<> load_allocator_state(const SavedAllocatorState& saved);
  // Whether the saved "TransactionId" value (none when absent) names the latest commit.
  StoreResult<bool> is_valid_allocator_state(
      std::optional<std::span<const uint8_t>> transaction_id_value) const;
  // A fresh state for the current layout, every page free.
  void reset_allocator_state();
  // reset_allocator_state, then clears recovery-required in memory.
  void init_fresh_allocator_state();
  void invalidate_allocator_state();
  bool allocator_state_invalidated() const;
  bool allocator_state_loaded() const;
  // Calls `f(state)` under the state lock; the state must be loaded.
  void with_allocator_state(const std::function<void(const RegionAllocators&)>& f) const;

  // ---- Locks.

  // The writer's standing token.
  std::shared_ptr<WriterLock> writer_lock() const { return writer_lock_; }
  // Orders every read-modify-write of the on-disk header (taken before the state lock).
  std::unique_lock<std::mutex> header_lock() { return std::unique_lock(header_mutex_); }
  // A file opened for one process needs no reader locks: these change nothing.
  void lock_reader(uint64_t) {}
  void unlock_reader(uint64_t) {}
  std::optional<uint64_t> oldest_reader_across_processes(std::optional<uint64_t> oldest) const {
    return oldest;
  }

  // Set while the transaction layer rolls a write transaction back or drops it while failing;
  // while set, closing leaves recovery-required in the file.
  void set_unclean(bool unclean) { unclean_.store(unclean); }
  bool unclean() const { return unclean_.load(); }

  // ---- Allocation and freeing. The write-side calls of PageStore need the running write
  // transaction's UncommittedPages: the page manager forwards them to the one registered with
  // set_active_transaction (the process ends when there is none).

  StoreResult<WritablePage> get_page_mut(PageNumber page) override;
  bool is_uncommitted(PageNumber page) const override;
  void prefetch_uncommitted(PageNumber page) const override;
  StoreResult<WritablePage> allocate(size_t bytes, PageTracker& tracker) override;
  void free(PageNumber page, PageTracker& tracker) override;
  void free_page(PageNumber page, PageTracker& tracker) override;
  void free_if_uncommitted(PageNumber page, PageTracker& tracker, FreedPages& freed) override;
  bool try_free_uncommitted(PageNumber page, PageTracker& tracker) override;
  StoreResult<> mark_allocated(PageNumber page) override;
  // The running write transaction's pages, or null between transactions.
  void set_active_transaction(UncommittedPages* pages) { active_.store(pages); }

  // A block of `order` from the allocator state: the region tracker names candidates, each
  // region's buddy allocator is asked (lowest address or first fit). None when no region has
  // room. The state must be loaded.
  std::optional<PageNumber> allocate_from_state(uint8_t order, bool lowest);
  // Gives a page back to its region at once and drops its cached bytes; `tracker` (may be null)
  // is told. A page that is not an allocated block of the file (only a damaged file names one)
  // is left alone: Corrupted.
  StoreResult<> free_now(PageNumber page, PageTracker* tracker);
  // Cuts the file back to `layout` when that is shorter (a rolled-back growth).
  StoreResult<> shrink_to_layout(const FileLayout& layout);
  // Marks a page allocated while the state is rebuilt; Corrupted when its order is above 20,
  // it lies outside the regions or overlaps an allocated page.
  StoreResult<> mark_page_allocated(PageNumber page);

  // ---- The commit-tracking record.

  // Claims each page (each must be unpersisted) and adds it to `into`.
  void adopt_unpersisted_pages(const PageSet& pages, UncommittedPages& into);
  void commit_tracking_clear();
  void unpersisted_add(const PageSet& pages);
  PageSet unpersisted_pages() const;
  std::map<uint64_t, PageSet> nondurable_frees_by_txn_take();
  std::map<uint64_t, std::vector<PageNumber>> nondurable_free_lists_take();
  std::vector<PageNumber> nondurable_free_lists_pages() const;

  // Pages that durable commits freed, per transaction id, held here instead of in a freed-page
  // row while a later commit may still release them at once. They are unreachable from every
  // commit since their own and from anything that outlives a crash (no list is held while a
  // persistent savepoint lives), so a crash loses nothing but the list: the rebuild at the next
  // open finds the pages free. A durable commit leaves the list alone.
  void held_free_lists_add(uint64_t transaction_id, std::vector<PageNumber> pages);
  std::map<uint64_t, std::vector<PageNumber>> held_free_lists_take();

  // For the tests, which fill and inspect the record directly; the transaction layer records
  // through the commits.
  void nondurable_frees_record(uint64_t transaction_id, const PageSet& pages);
  void unpersisted_frees_extend(const PageSet& pages);
  bool claim_unpersisted(PageNumber page);
  bool tracked_pages_contains(PageNumber page) const;
  void nondurable_free_lists_append(uint64_t transaction_id, std::vector<PageNumber> pages);
  // Trims the free lists of the transactions in [first, end) to the pages `keep` accepts
  // (run without the lock); the ids visited, ascending.
  std::vector<uint64_t> nondurable_free_lists_retain(uint64_t first, uint64_t end,
                                                     const std::function<bool(PageNumber)>& keep);
  // A copy of the record.
  CommitTracking commit_tracking() const;

  // ---- Commits and close.

  // Writes the roots and id into the secondary slot and makes it primary: with `two_phase`
  // the slot is synced before the switch, so two syncs; else one. `shrink` may first cut free
  // pages off the end of the file. An id not newer than the primary slot's ends the process.
  StoreResult<> commit(std::optional<TreeHeader> data_root, std::optional<TreeHeader> system_root,
                       uint64_t transaction_id, bool two_phase, ShrinkPolicy shrink,
                       std::unique_lock<std::mutex>* held_header_lock = nullptr);
  // Makes the roots the latest commit in memory only; `pages` (allocated by the transaction)
  // become unpersisted. A crash loses it.
  StoreResult<> non_durable_commit(std::optional<TreeHeader> data_root,
                                   std::optional<TreeHeader> system_root, uint64_t transaction_id,
                                   PageSet pages);
  bool has_non_durable_commit() const;

  // The first step of saving the allocator state: one zero-filled entry per region and one for
  // the tracker, each of the state's encoded length, and the transaction-id entry. Returns the
  // region count measured.
  StoreResult<uint32_t> save_allocator_state(AllocatorStateTable& table, uint64_t transaction_id);
  // The second step: the encodings written over the reserved entries without allocating;
  // false when the region count changed or an encoding outgrew its entry.
  StoreResult<bool> try_save_allocator_state_in_place(AllocatorStateTable& table,
                                                      uint32_t region_count);

  // With the writer's token and a sound storage (and no failure unwinding), clears
  // recovery-required in the file when the allocator state is loaded and the manager is not
  // unclean; then closes the storage. The first error.
  StoreResult<> close(std::shared_ptr<WriterLock> writer_lock);

 private:
  struct State {
    FileHeader header;
    AllocatorStateSlot allocator_state;
    // The secondary slot holds a non-durable commit, the latest one.
    bool non_durable_commit_pending = false;
  };

  PageManager(std::shared_ptr<CachedFile> storage, FileHeader header, uint32_t page_size);

  static std::expected<FileHeader, OpenError> load_and_repair_header(CachedFile& file,
                                                                     uint32_t page_size);
  // Writes a new file's header into a file of `length` bytes, growing it to the header's layout:
  // first without the magic number, then with it, each flushed; then syncs the file's folder.
  static StoreResult<> create_file(CachedFile& file, uint64_t length, const FileHeader& header);
  static StoreResult<> write_header_to(CachedFile& file, const FileHeader& header, bool with_magic);
  StoreResult<> write_header(const FileHeader& header) {
    return write_header_to(*storage_, header, true);
  }
  const CommitSlot& latest_slot(const State& s) const {
    return s.non_durable_commit_pending ? s.header.secondary() : s.header.primary();
  }
  // The active transaction's pages; the process ends when none is registered.
  UncommittedPages& active() const;
  // Publishes the layout for the lock-free page checks of get_page.
  void publish_layout(const FileLayout& layout);
  // Corrupted when the page is not inside the published layout.
  StoreResult<> check_page_in_file(PageNumber page) const;
  // The largest order the allocators can serve.
  uint8_t max_order() const;
  // Whether the page is a whole allocated block of the loaded state. Needs the state lock.
  static bool is_allocated_block(const RegionAllocators& state, PageNumber page);
  // The region search of allocate_from_state. Needs the state lock.
  std::optional<PageNumber> search_locked(State& s, uint8_t order, bool lowest);
  // Grows the file for a request of `order`. Needs the state lock.
  StoreResult<> grow(State& s, uint8_t order);
  // The layout a durable commit shrinks to, applied to the state; none when nothing is cut.
  std::optional<FileLayout> shrink_step(State& s, ShrinkPolicy policy);

  friend class UncommittedPages;

  // Guards `state_`.
  mutable std::mutex state_mutex_;
  State state_;
  // Taken alone, never with the state lock.
  mutable std::mutex tracking_mutex_;
  CommitTracking tracking_;
  std::map<uint64_t, std::vector<PageNumber>> held_free_lists_;  // under tracking_mutex_
  std::shared_ptr<WriterLock> writer_lock_;
  // Fixed from open to close, read without locks by page reads.
  const uint64_t region_bytes_;
  const uint64_t region_header_bytes_;
  const uint32_t page_size_;
  const uint32_t region_max_data_pages_;
  std::shared_ptr<CachedFile> storage_;
  // Orders read-modify-writes of the on-disk header; taken before the state lock.
  std::mutex header_mutex_;
  std::atomic<bool> unclean_{false};
  // Full-region count (high half) and trailing pages (low half) of the current layout.
  std::atomic<uint64_t> published_layout_{0};
  std::atomic<UncommittedPages*> active_{nullptr};
};

// The pages a write transaction allocated and has not committed, in 64 shards by page index,
// with the transaction's allocation preference: the transaction's page-allocator handle, through
// which its B-trees allocate, edit and free pages.
class UncommittedPages final : public PageStore {
 public:
  UncommittedPages(std::shared_ptr<PageManager> manager, AllocationPreference preference);
  // Deregisters itself from the manager when it is the active transaction's.
  ~UncommittedPages() override;

  uint32_t page_size() const override { return manager_->page_size(); }
  FileLayout layout() const override { return manager_->layout(); }
  StoreResult<ReadOnlyPage> get_page(PageNumber page, ReadHint hint) override {
    return manager_->get_page(page, hint);
  }
  CachedFile& cached_file() override { return manager_->cached_file(); }

  // Corrupted for an order above 20 or a page outside the file.
  StoreResult<WritablePage> get_page_mut(PageNumber page) override;
  bool is_uncommitted(PageNumber page) const override;
  void prefetch_uncommitted(PageNumber page) const override;
  // Refused with ValueTooLarge, before the file grows, when no region can ever hold the size.
  StoreResult<WritablePage> allocate(size_t bytes, PageTracker& tracker) override;
  void free(PageNumber page, PageTracker& tracker) override;
  void free_page(PageNumber page, PageTracker& tracker) override;
  void free_if_uncommitted(PageNumber page, PageTracker& tracker, FreedPages& freed) override;
  bool try_free_uncommitted(PageNumber page, PageTracker& tracker) override;
  StoreResult<> mark_allocated(PageNumber page) override {
    return manager_->mark_page_allocated(page);
  }

  // A page already present ends the process.
  void insert(PageNumber page);
  // Whether it was there.
  bool remove(PageNumber page);
  // Empties the set and returns its pages.
  PageSet take_all();
  // Frees every page of the set at once (recording nothing in any tracker) and empties it.
  void rollback();

  AllocationPreference preference() const { return preference_; }
  const std::shared_ptr<PageManager>& manager() const { return manager_; }

 private:
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    FlatPageSet pages;
    // The size of `pages`, readable without the lock, so that take_all passes empty shards by.
    std::atomic<size_t> count{0};
  };
  Shard& shard(PageNumber page) const { return shards_[page.index & 63]; }

  std::shared_ptr<PageManager> manager_;
  AllocationPreference preference_;
  mutable std::array<Shard, 64> shards_;
};

// The order of a request of `bytes`: ceil(log2(ceil(bytes / page_size))); 0 bytes give 0.
uint8_t request_order(uint64_t bytes, uint32_t page_size);

// The encoded length of each region's buddy allocator, in region order (above 4 GiB ends the
// process).
std::vector<uint32_t> region_allocator_encoded_lengths(const RegionAllocators& state);

// The usable bytes a file must grow to so that a block of `order` fits: a file of one small
// region doubles, a larger one grows by whole regions.
uint64_t growth_target_bytes(const FileLayout& layout, uint8_t order);

// The layout after one shrink step of `policy` over the last region of `state`, or none.
std::optional<FileLayout> shrink_layout_step(const FileLayout& layout,
                                             const RegionAllocators& state, ShrinkPolicy policy);

}  // namespace kelm
