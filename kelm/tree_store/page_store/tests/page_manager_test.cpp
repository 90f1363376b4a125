// The page manager over in-memory and real files: open and its refusals, header repair at open,
// page reads, the latest slot, allocation and growth, freeing and marking, the commit-tracking
// record, commits and their syncs, shrinking, saving and loading the allocator state, close.
#include "kelm/tree_store/page_store/page_manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <map>

#include "kelm/tree_store/page_store/file_backend.hpp"
#include "kelm/tree_store/page_store/le.hpp"
#include "kelm/tree_store/page_store/memory_backend.hpp"
#include "kelm/tree_store/page_store/tests/test_util.hpp"
#include "platform/base/log.hpp"

namespace kelm {
namespace {

using Op = MemoryBackend::Op;
constexpr uint32_t kPage = 4096;

// A page manager over an in-memory file; `backend()` stays valid while the manager lives.
class PageManagerTest : public ::testing::Test {
 protected:
  std::expected<std::shared_ptr<PageManager>, OpenError> open_bytes(
      std::vector<uint8_t> contents, bool allow_create = true, uint32_t page_size = kPage,
      std::optional<uint64_t> region_size = std::nullopt) {
    // The raw pointer is taken before ownership moves into the manager, so tests can look at the
    // file behind it. Each call points `backend_` at the newest file; with two managers alive it
    // shows the later one.
    auto backend = std::make_unique<MemoryBackend>(std::move(contents));
    backend_ = backend.get();
    return PageManager::open(std::move(backend), allow_create, page_size, region_size,
                             kDefaultCacheBytes);
  }
  std::shared_ptr<PageManager> open_new(std::optional<uint64_t> region_size = std::nullopt) {
    auto pm = open_bytes({}, true, kPage, region_size);
    EXPECT_TRUE(pm) << pm.error().text();
    return std::move(*pm);
  }
  // A new file with its allocator state ready and one write transaction's page set.
  std::shared_ptr<PageManager> open_writable(std::optional<uint64_t> region_size = std::nullopt) {
    // The order counts: the page set is built once the allocator state is ready, and the manager
    // is given its address last. It gets a plain pointer, so the fixture's `pages_` has to hold
    // the set while the transaction is in use.
    auto pm = open_new(region_size);
    pm->init_fresh_allocator_state();
    pages_ = std::make_unique<UncommittedPages>(pm, AllocationPreference::FirstFit);
    pm->set_active_transaction(pages_.get());
    return pm;
  }
  // A file of `regions` full regions of 16 pages.
  std::shared_ptr<PageManager> open_regions(uint32_t regions) {
    auto created = open_new(uint64_t{16} * kPage);
    // Copied before the manager is dropped, since `backend_` is valid only while it lives. The
    // copy is then lengthened to one header page plus 16 pages a region, 49 pages for three
    // regions, and the open extends the stored layout to match, as it does for a file longer than
    // its layout.
    std::vector<uint8_t> file = backend_->contents();
    created.reset();
    file.resize(kPage + uint64_t{regions} * 16 * kPage);
    auto pm = open_bytes(file, true, kPage, uint64_t{16} * kPage);
    EXPECT_TRUE(pm);
    EXPECT_EQ((*pm)->layout().num_regions(), regions);
    return std::move(*pm);
  }
  // The file's first 320 bytes, as the header reads them.
  FileHeader stored_header() {
    // Decodes the bytes in the file, not the manager's own header, so a test can tell what was
    // written from what is only in memory.
    auto bytes = backend_->contents();
    auto h = read_database_header(
        std::span<const uint8_t, kDatabaseHeaderSize>(bytes.data(), kDatabaseHeaderSize), kPage);
    EXPECT_TRUE(h);
    return *h;
  }

  MemoryBackend* backend_ = nullptr;
  std::unique_ptr<UncommittedPages> pages_;
};

// A made-up root at page `index` of region 0, with the index in the checksum too. No page is
// written for it: the tests store roots and compare them as plain values.
TreeHeader tree_at(uint32_t index, uint64_t length = 1) {
  return TreeHeader{PageNumber{0, index, 0}, Checksum{index, 7}, length};
}

TEST_F(PageManagerTest, OpenRefusesWhatIsNotADatabase) {
  struct Case {
    std::vector<uint8_t> contents;
    bool allow_create;
    const char* text;
  };
  // Only the first byte is set, so the magic is neither right nor blank, and the file is long
  // enough to hold a whole header.
  std::vector<uint8_t> wrong_magic(kPage * 4, 0);
  wrong_magic[0] = 'k';
  const Case cases[] = {
      {{},
       false,
       "I/O error: Database file is empty and creating a new database was not requested"},
      {{'k'}, true, "I/O error: Not a kelm database: magic number mismatch"},
      {{'k', 'e', 'l', 'm', 0x1A, 0x0A, 0xA9, 0x0D},
       true,
       "I/O error: Not a kelm database: magic number mismatch"},
      {wrong_magic, true, "I/O error: Not a kelm database: magic number mismatch"},
  };
  for (const Case& c : cases) {
    auto pm = open_bytes(c.contents, c.allow_create);
    // ASSERT rather than EXPECT, as `error()` may be read only when the result holds no value.
    ASSERT_FALSE(pm) << c.text;
    EXPECT_EQ(pm.error().kind(), OpenError::Kind::Storage);
    EXPECT_EQ(pm.error().text(), c.text);
  }
}

// A file whose creation was cut off before the magic number went in holds no commit: with
// creating allowed it is created afresh, without it refused as before. Anything else that lacks
// the magic is refused either way.
TEST_F(PageManagerTest, UnfinishedCreationIsCreatedAfresh) {
  // The finished file is the yardstick: the header cases are built from it, and a file created
  // afresh must end up equal to it byte for byte.
  auto created = open_new();
  const std::vector<uint8_t> fresh = backend_->contents();
  const FileHeader fresh_header = stored_header();
  created.reset();
  // Replaces just the header and keeps the length and the other bytes, so a case differs from a
  // finished creation in nothing else.
  const auto with_header = [&](const std::array<uint8_t, kDatabaseHeaderSize>& header) {
    std::vector<uint8_t> file = fresh;
    std::copy(header.begin(), header.end(), file.begin());
    return file;
  };
  // A new file has transaction id 0 in its primary slot. With id 3 there the file holds a commit,
  // so it must be refused even though the magic is absent: creating it afresh would destroy data.
  FileHeader committed = fresh_header;
  committed.primary().transaction_id = 3;
  // The second argument says whether the magic goes in. One changed byte in a written magic makes
  // it wrong, not missing.
  std::array<uint8_t, kDatabaseHeaderSize> wrong_magic = write_database_header(fresh_header, true);
  wrong_magic[3] = 'n';
  std::vector<uint8_t> longer = with_header(write_database_header(fresh_header, false));
  // One page more than creation gives a file, so this can't be a creation that was cut off.
  longer.resize(longer.size() + kPage);

  struct Case {
    const char* name;
    std::vector<uint8_t> contents;
    bool created_afresh;  // when creating is allowed
  };
  const Case cases[] = {
      {"magic not yet written", with_header(write_database_header(fresh_header, false)), true},
      {"header not yet written", with_header({}), true},
      {"wrong magic", with_header(wrong_magic), false},
      {"no magic over a commit", with_header(write_database_header(committed, false)), false},
      {"no magic, longer than a new file", longer, false},
      {"eight zero bytes", testing::zeros(8), false},
  };
  const auto logger = ombrik::log::logger("kelm::page_store");
  // Keeps the last 8 messages. The logger's level and sinks are put back after the loop, as the
  // logger outlives this test.
  const auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  logger->sinks().push_back(log);
  const auto level = logger->level();
  logger->set_level(spdlog::level::warn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool allow_create : {false, true}) {
      auto backend = std::make_unique<MemoryBackend>(c.contents);
      MemoryBackend* file = backend.get();
      bool written = false;
      // Notes a write or a change of length and lets the operation go ahead. The hook refers to
      // `written`, which is declared before `pm`, so the manager and its backend are gone before
      // the flag is.
      file->set_fault_hook([&](Op op, uint64_t, uint64_t) {
        written |= op == Op::Write || op == Op::SetLen;
        return std::nullopt;
      });
      auto pm = PageManager::open(std::move(backend), allow_create, kPage, {}, kDefaultCacheBytes);
      // Both conditions are needed for a new database: creating allowed and a file that is an
      // unfinished creation. In the other runs the bytes must stay untouched, since they may
      // belong to something else.
      if (!allow_create || !c.created_afresh) {
        ASSERT_FALSE(pm);
        EXPECT_EQ(pm.error().text(), "I/O error: Not a kelm database: magic number mismatch");
        EXPECT_FALSE(written) << "a refused open changed the file";
        continue;
      }
      ASSERT_TRUE(pm) << pm.error().text();
      EXPECT_TRUE((*pm)->is_fresh());
      EXPECT_EQ(file->contents(), fresh);
    }
  }
  logger->set_level(level);
  logger->sinks().pop_back();
  const auto lines = log->last_raw();
  // Six cases opened two ways make 12 opens, and two of them create afresh. A warning from a
  // refused open would raise the count.
  ASSERT_EQ(lines.size(), 2u) << "one line per file created afresh";
  for (const auto& line : lines) {
    EXPECT_EQ(std::string_view(line.payload.data(), line.payload.size()),
              "The database file's creation was cut off before it finished; creating the "
              "database afresh");
  }
}

// A created file's folder is synced once its header is durable, before the open returns and so
// before any commit; opening a finished file leaves the folder alone. A failed folder sync fails
// the open.
TEST_F(PageManagerTest, NewFileIsDurableInItsFolder) {
  // One call on the backend, compared by kind and offset. For SetLen the offset is the new length.
  struct Call {
    Op op;
    uint64_t offset;
    bool operator==(const Call&) const = default;
  };
  // What one open did: its writes and syncs in order, then the file's bytes if it succeeded or the
  // error text if it failed.
  struct Run {
    std::vector<Call> calls;
    std::vector<uint8_t> contents;
    std::optional<std::string> error;
  };
  const auto run = [](std::vector<uint8_t> contents, bool fail_folder_sync = false) {
    auto backend = std::make_unique<MemoryBackend>(std::move(contents));
    MemoryBackend* file = backend.get();
    Run r;
    file->set_fault_hook([&](Op op, uint64_t offset, uint64_t) -> std::optional<IoError> {
      // Reads, length queries and closing are left out, so the lists compared below hold just the
      // steps whose order decides what survives a crash.
      if (op != Op::Len && op != Op::Read && op != Op::Close) {
        r.calls.push_back({op, offset});
      }
      // The call is recorded first, then failed, so the failure comes after the header has been
      // written and synced.
      if (fail_folder_sync && op == Op::SyncDirectory) {
        return IoError::from_errno(EIO);
      }
      return std::nullopt;
    });
    auto pm = PageManager::open(std::move(backend), true, kPage, {}, kDefaultCacheBytes);
    if (pm) {
      // Taken while the manager is alive, as `file` points at the backend it owns.
      r.contents = file->contents();
    } else {
      r.error = pm.error().text();
    }
    return r;
  };

  const Run created = run({});
  ASSERT_FALSE(created.error) << *created.error;
  // The header is written twice with a sync between: the magic goes in with the second write, so a
  // magic found on disk means that the rest of the header was durable before it. The folder sync
  // comes last, once the file it names is complete.
  const std::vector<Call> creation = {{Op::SetLen, created.contents.size()},
                                      {Op::Write, 0},
                                      {Op::SyncData, 0},
                                      {Op::Write, 0},
                                      {Op::SyncData, 0},
                                      {Op::SyncDirectory, 0}};
  EXPECT_EQ(created.calls, creation);

  // Opening a finished file writes and syncs nothing at all.
  EXPECT_EQ(run(created.contents).calls, std::vector<Call>{});

  // Blanking the magic turns the finished file into one cut off before the second header write.
  // Its length is already right, so the same steps are expected without SetLen, hence `begin() +
  // 1`.
  std::vector<uint8_t> unfinished = created.contents;
  std::fill_n(unfinished.begin(), kMagicNumber.size(), 0);
  const Run afresh = run(unfinished);
  ASSERT_FALSE(afresh.error) << *afresh.error;
  EXPECT_EQ(afresh.calls, std::vector<Call>(creation.begin() + 1, creation.end()));

  // Everything in the file succeeded here, yet the open must report the error: without the folder
  // sync the file itself could be missing after a crash.
  const Run failed = run({}, true);
  EXPECT_EQ(failed.error, "I/O error: " + IoError::from_errno(EIO).text());
}

TEST_F(PageManagerTest, NewFileHeaderAndLayout) {
  auto pm = open_new();
  const uint64_t length = backend_->contents().size();
  EXPECT_GE(length, 0x10000u);
  const FileHeader h = stored_header();
  EXPECT_TRUE(h.two_phase_commit);
  EXPECT_FALSE(h.recovery_required);
  // With no region size given, a region takes the largest size, 2^20 pages, which is 4 GiB at 4096
  // bytes a page.
  EXPECT_EQ(h.region_max_data_pages, 1u << 20);
  EXPECT_EQ(h.region_header_pages, 0u);
  // The stored layout must describe exactly the file's length, because a later open compares the
  // two and refuses a file that is shorter.
  EXPECT_EQ(layout_file_length(header_layout(h)), length);
  EXPECT_TRUE(pm->is_fresh());
  EXPECT_FALSE(pm->data_root());
  EXPECT_EQ(pm->last_transaction_id().value(), 0u);
}

TEST(PageManagerDeathTest, PageAndRegionSizeChecks) {
  const auto open = [](uint32_t page_size, std::optional<uint64_t> region) {
    return PageManager::open(std::make_unique<MemoryBackend>(), true, page_size, region,
                             kDefaultCacheBytes);
  };
  // 256 is a power of two but too small, 1000 is large enough but no power of two; the same check
  // stops both, and 512 passes. The patterns are regular expressions, so their dots match any
  // character.
  EXPECT_DEATH(open(256, {}), "page_size.is_power_of_two");
  EXPECT_DEATH(open(1000, {}), "page_size.is_power_of_two");
  // 3 MiB is a whole number of pages, 768, but not a power of two.
  EXPECT_DEATH(open(4096, uint64_t{3} << 20), "region_size.is_power_of_two");
  EXPECT_TRUE(open(512, {}));
  // A region larger than page size x 2^20 is cut to that size.
  auto pm = open(512, uint64_t{1} << 40);
  // 2^40 bytes at 512 a page would be 2^31 pages; the region gets 2^20.
  ASSERT_TRUE(pm);
  EXPECT_EQ((*pm)->header().region_max_data_pages, 1u << 20);
}

// Uses a real file because the lock is the file system's. Both opens happen in one process, so the
// lock has to hold between two descriptors of the same process too.
TEST_F(PageManagerTest, SecondOpenOfALockedFileIsRefused) {
  testing::TempDir dir;
  const auto path = dir.path() / "blobs.db";
  const auto open = [&]() {
    auto backend = FileBackend::open(path);
    EXPECT_TRUE(backend);
    return PageManager::open(std::move(*backend), true, kPage, {}, kDefaultCacheBytes);
  };
  auto first = open();
  ASSERT_TRUE(first) << first.error().text();
  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), OpenError::Kind::DatabaseAlreadyOpen);
  EXPECT_EQ(second.error().text(), "Database already open. Cannot acquire lock.");
  // Closing takes the writer lock as its argument. Once the manager is closed and dropped, the
  // file must be free to open again.
  ASSERT_TRUE((*first)->close((*first)->writer_lock()));
  first->reset();
  EXPECT_TRUE(open());
}

// A file system with whole-file locks only.
class WholeFileLocksOnly : public FileBackend {
 public:
  using FileBackend::FileBackend;

 protected:
  // Fails each range lock with ENOLCK, as a file system without them would, so the open has to
  // fall back to locking the whole file.
  IoResult<bool> os_try_lock(const LockRange&, bool) override {
    return std::unexpected(IoError::from_errno(ENOLCK));
  }
};

TEST_F(PageManagerTest, WithoutRangeLocksTheWholeFileIsLocked) {
  testing::TempDir dir;
  const auto path = dir.path() / "blobs.db";
  const auto open = [&]() {
    auto backend = std::make_unique<WholeFileLocksOnly>(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    return PageManager::open(std::move(backend), true, kPage, {}, kDefaultCacheBytes);
  };
  auto first = open();
  ASSERT_TRUE(first) << first.error().text();
  // The fallback must refuse a second open with the same kind of error as the range locks do.
  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), OpenError::Kind::DatabaseAlreadyOpen);
  // A backend with no locks at all opens unlocked.
  EXPECT_TRUE(open_bytes({}));
}

TEST_F(PageManagerTest, FileLongerThanItsLayoutIsRepairedShorterIsRefused) {
  auto created = open_new();
  std::vector<uint8_t> file = backend_->contents();
  created.reset();
  const uint64_t length = file.size();

  std::vector<uint8_t> longer = file;
  // Three pages past the stored layout. The open widens the layout to cover them and writes the
  // header back, so both the manager's layout and the stored one are checked.
  longer.resize(length + 3 * kPage);
  auto pm = open_bytes(longer);
  ASSERT_TRUE(pm) << pm.error().text();
  EXPECT_EQ(layout_file_length((*pm)->layout()), length + 3 * kPage);
  EXPECT_EQ(layout_file_length(header_layout(stored_header())), length + 3 * kPage);

  std::vector<uint8_t> shorter = file;
  // One page short: the layout would promise a page that isn't there, so the open fails instead of
  // cutting the layout down.
  shorter.resize(length - kPage);
  auto refused = open_bytes(shorter);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("DB corrupted: File truncated below stored layout: file_len={}, "
                        "layout_len={}",
                        length - kPage, length));
}

TEST_F(PageManagerTest, PageReadsCheckOrderAndRegion) {
  auto pm = open_writable();
  struct Case {
    PageNumber page;
    std::string text;  // empty: read
  };
  // A new file has a single, partly filled region, so this count is the first index past its end.
  const uint32_t pages = pm->layout().trailing_region->num_pages;
  // Each page is region, index, order. The last case has an order that is allowed, but a block of
  // 2^20 pages reaches far past this small region, so the end of the block is checked and not just
  // its start.
  const Case cases[] = {
      {{0, 0, 21}, "DB corrupted: Page r0.0/21 has order greater than the maximum of 20"},
      {{0, 0, 0}, ""},
      {{0, pages - 1, 0}, ""},
      {{0, pages, 0},
       fmt::format("DB corrupted: Page r0.{}/0 lies outside the file's regions", pages)},
      {{1, 0, 0}, "DB corrupted: Page r1.0/0 lies outside the file's regions"},
      {{0, 0, 20}, "DB corrupted: Page r0.0/20 lies outside the file's regions"},
  };
  for (const Case& c : cases) {
    auto page = pm->get_page(c.page, ReadHint::Clean);
    if (c.text.empty()) {
      ASSERT_TRUE(page) << page.error().text();
      EXPECT_EQ(page->memory().size(), kPage);
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().text(), c.text);
    }
    // Writable access must reach the same verdict. Nothing was allocated here, so both paths check
    // the page's place in the file and not whether it is in use.
    auto writable = pages_->get_page_mut(c.page);
    EXPECT_EQ(bool(writable), c.text.empty());
  }
  // A failed read did not latch the storage.
  EXPECT_TRUE(pm->cached_file().check_io());
}

TEST_F(PageManagerTest, NonDurableCommitIsTheLatestInMemoryOnly) {
  auto pm = open_writable();
  ASSERT_TRUE(pm->commit(tree_at(1), tree_at(2), 1, false, ShrinkPolicy::None));
  // The bytes after durable commit 1. Commit 2 must leave them as they are, so the file on disk
  // still holds commit 1.
  const auto file = backend_->contents();
  ASSERT_TRUE(pm->non_durable_commit(tree_at(3), tree_at(4), 2, {PageNumber{0, 9, 0}}));
  EXPECT_EQ(backend_->contents(), file);
  EXPECT_TRUE(pm->has_non_durable_commit());
  EXPECT_EQ(pm->data_root(), tree_at(3));
  EXPECT_EQ(pm->system_root(), tree_at(4));
  // Readers see commit 2 as the latest, while the durable id stays at 1 until a commit reaches the
  // file.
  EXPECT_EQ(pm->last_transaction_id().value(), 2u);
  EXPECT_EQ(pm->latest_snapshot()->transaction_id, 2u);
  EXPECT_EQ(pm->durable_transaction_id().value(), 1u);
  EXPECT_TRUE(pm->tracked_pages_contains(PageNumber{0, 9, 0}));

  // The durable commit takes the pages of commit 2 with it, so the unpersisted set empties and the
  // file's primary slot goes from id 1 straight to 3.
  ASSERT_TRUE(pm->commit(tree_at(5), tree_at(6), 3, false, ShrinkPolicy::None));
  EXPECT_FALSE(pm->has_non_durable_commit());
  EXPECT_TRUE(pm->commit_tracking().unpersisted.empty());
  EXPECT_EQ(pm->data_root(), tree_at(5));
  EXPECT_EQ(stored_header().primary().data_root, tree_at(5));
  EXPECT_EQ(stored_header().primary().transaction_id, 3u);
}

TEST_F(PageManagerTest, CommitSyncsOnceOrTwice) {
  auto pm = open_writable();
  for (bool two_phase : {false, true}) {
    // Counted as a difference, since creating the file has already synced.
    const uint64_t before = backend_->calls(Op::SyncData);
    const uint64_t id = pm->last_transaction_id().value() + 1;
    ASSERT_TRUE(pm->commit(tree_at(1), std::nullopt, id, two_phase, ShrinkPolicy::None));
    // One phase makes the commit durable with a single sync, two phases take two. The header
    // records which was used; a new file starts with two-phase set, so the first round also shows
    // the flag being cleared.
    EXPECT_EQ(backend_->calls(Op::SyncData) - before, two_phase ? 2u : 1u);
    EXPECT_EQ(stored_header().two_phase_commit, two_phase);
  }
}

TEST(PageManagerDeathTest, CommitIdMustBeNewer) {
  auto pm =
      PageManager::open(std::make_unique<MemoryBackend>(), true, kPage, {}, kDefaultCacheBytes);
  ASSERT_TRUE(pm);
  (*pm)->init_fresh_allocator_state();
  ASSERT_TRUE((*pm)->commit(tree_at(1), std::nullopt, 5, false, ShrinkPolicy::None));
  // The same id again: equal is not newer, so the commit ends the process instead of returning an
  // error.
  EXPECT_DEATH((void)(*pm)->commit(tree_at(1), std::nullopt, 5, false, ShrinkPolicy::None),
               "commit transaction id not newer than the primary slot's");
}

TEST_F(PageManagerTest, CloseClearsRecoveryRequiredUnlessUnclean) {
  for (bool unclean : {false, true}) {
    auto pm = open_writable();
    // The flag reaches the file at once, not at the next commit, so a crash from here on leaves it
    // set.
    ASSERT_TRUE(pm->persist_recovery_required());
    EXPECT_TRUE(stored_header().recovery_required);
    // An unclean close must leave the flag in the file, so that the next open knows recovery is
    // needed; a clean one clears it.
    pm->set_unclean(unclean);
    pages_.reset();
    ASSERT_TRUE(pm->close(pm->writer_lock()));
    EXPECT_EQ(stored_header().recovery_required, unclean);
    auto later = pm->last_transaction_id();  // in memory, still answers
    EXPECT_TRUE(later);
    EXPECT_EQ(pm->cached_file().check_io().error().text(), "Database has been closed");
  }
}

TEST(RequestOrderTest, PagesRoundUpToAPowerOfTwo) {
  // Bytes are rounded up to whole pages, then pages to a power of two: 5 pages become 8, order 3,
  // while 8 pages and one byte are 9 pages and become 16, order 4. Zero bytes still take one page.
  const std::pair<uint64_t, uint8_t> cases[] = {
      {0, 0},         {1, 0},         {kPage, 0},         {kPage + 1, 1},
      {5 * kPage, 3}, {8 * kPage, 3}, {8 * kPage + 1, 4},
  };
  for (auto [bytes, order] : cases) {
    EXPECT_EQ(request_order(bytes, kPage), order) << bytes;
  }
}

TEST(GrowthTest, TargetBytes) {
  // `full` whole regions of `n` pages, then a last one of `trailing` pages if given. Regions have
  // no header pages here, so the expected bytes are plain page counts times 4096.
  const auto layout = [](uint32_t full, std::optional<uint32_t> trailing, uint32_t n) {
    FileLayout l;
    l.full_region = RegionLayout{n, 0, kPage};
    l.full_regions = full;
    if (trailing) {
      l.trailing_region = RegionLayout{*trailing, 0, kPage};
    }
    return l;
  };
  struct Case {
    FileLayout layout;
    uint8_t order;
    uint64_t bytes;
  };
  // 100 pages are 409600 bytes and double to 819200; order 7 is 524288 bytes, and twice that is
  // more than doubling adds. With 1000 of 1024 pages in the trailing region, 24 are left: order 4
  // needs 2 x 16 = 32, so a fourth region is added, while order 3 needs 2 x 8 = 16 and three
  // regions do.
  const Case cases[] = {
      // One small region doubles, or grows by twice the request.
      {layout(0, 100, 1u << 20), 0, 819200},
      {layout(0, 100, 1u << 20), 7, 409600 + 1048576},
      // Whole regions: the trailing one completed, plus one more when the request would not fit
      // twice into what is left of it.
      {layout(2, 1000, 1024), 4, uint64_t{4} * 1024 * kPage},
      {layout(2, 1000, 1024), 3, uint64_t{3} * 1024 * kPage},
      {layout(2, std::nullopt, 1024), 3, uint64_t{3} * 1024 * kPage},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(growth_target_bytes(c.layout, c.order), c.bytes);
  }
}

TEST_F(PageManagerTest, AllocationGrowsTheFileWhenNoRegionHasRoom) {
  auto pm = open_writable();
  PageTracker tracker;
  const uint64_t length = backend_->contents().size();
  const uint32_t pages = pm->layout().trailing_region->num_pages;
  std::vector<PageNumber> taken;
  // A one-byte request takes a whole page, so asking once more than the region has pages must make
  // the file grow.
  for (uint32_t i = 0; i < pages + 1; ++i) {
    auto page = pages_->allocate(1, tracker);
    ASSERT_TRUE(page) << page.error().text();
    taken.push_back(page->page_number());
    EXPECT_TRUE(pages_->is_uncommitted(page->page_number()));
  }
  EXPECT_EQ(backend_->contents().size(), layout_file_length(pm->layout()));
  EXPECT_GT(backend_->contents().size(), length);
  // A page handed out twice would make the set smaller than the list. `take_all` must then give
  // back exactly the pages allocated.
  PageSet distinct(taken.begin(), taken.end());
  EXPECT_EQ(distinct.size(), taken.size());
  EXPECT_EQ(pages_->take_all(), distinct);
}

TEST_F(PageManagerTest, OversizedRequestIsRefusedBeforeTheFileGrows) {
  // Regions of 64 pages: blocks up to order 6.
  auto pm = open_writable(uint64_t{64} * kPage);
  PageTracker tracker;
  const uint64_t length = backend_->contents().size();
  // 65 pages round up to 128, order 7, above the limit of 6. Growing could never help, so the
  // refusal comes first; the error carries the length asked for, not the rounded one.
  auto big = pages_->allocate(uint64_t{65} * kPage, tracker);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), StoreError::Kind::ValueTooLarge);
  EXPECT_EQ(big.error().length(), uint64_t{65} * kPage);
  EXPECT_EQ(backend_->contents().size(), length);
  EXPECT_TRUE(pages_->allocate(uint64_t{64} * kPage, tracker));
}

TEST_F(PageManagerTest, RegionWithoutABlockIsSkippedAndMarkedFull) {
  auto pm = open_regions(2);
  pm->reset_allocator_state();
  UncommittedPages pages(pm, AllocationPreference::FirstFit);
  PageTracker tracker;
  // 14 of region 0's 16 pages: only an order-1 block is left there, but its order-2 bit is
  // still clear.
  for (int i = 0; i < 14; ++i) {
    auto page = pages.allocate(kPage, tracker);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->page_number().region, 0u);
  }
  // Region 0 still looks open for order 2, but its allocator has no such block. The request moves
  // on to region 1, and the failed attempt corrects the tracker.
  auto order2 = pages.allocate(4 * kPage, tracker);
  ASSERT_TRUE(order2);
  EXPECT_EQ(order2->page_number(), (PageNumber{1, 0, 2}));
  pm->with_allocator_state([](const RegionAllocators& state) {
    // A region without a free block of order 2 has none of a higher order either, so the bits from
    // 2 up are set together. Order 1 stays clear, as pages 14 and 15 are still free.
    for (size_t k = 2; k <= 20; ++k) {
      EXPECT_TRUE(state.region_tracker.order_trackers()[k].get(0)) << k;
    }
    EXPECT_FALSE(state.region_tracker.order_trackers()[1].get(0));
  });
}

TEST_F(PageManagerTest, FreeingUncommittedAndCommittedPages) {
  auto pm = open_writable();
  PageTracker tracker;
  const PageNumber page = pages_->allocate(kPage, tracker)->page_number();
  const PageNumber next = pages_->allocate(kPage, tracker)->page_number();
  ASSERT_NE(page, next);
  FreedPages freed;
  // A page from the running transaction has no commit pointing at it, so it goes back to the
  // allocator at once and is not put in `freed`.
  pages_->free_if_uncommitted(page, tracker, freed);
  EXPECT_TRUE(freed.pages.empty());
  EXPECT_FALSE(pages_->is_uncommitted(page));
  pm->with_allocator_state([&](const RegionAllocators& state) {
    EXPECT_TRUE(state.region_allocators[0].is_free(page.index, 0));
  });

  // Taking the set empties it, so the pages left in it no longer count as uncommitted. Freeing
  // them now just lists them in `freed`: the allocator keeps them in use, since a commit may still
  // refer to them.
  const PageSet committed = pages_->take_all();
  for (PageNumber p : committed) {
    pages_->free_if_uncommitted(p, tracker, freed);
  }
  EXPECT_EQ(PageSet(freed.pages.begin(), freed.pages.end()), committed);
  pm->with_allocator_state([&](const RegionAllocators& state) {
    for (PageNumber p : committed) {
      EXPECT_FALSE(state.region_allocators[0].is_free(p.index, 0));
    }
  });
}

TEST_F(PageManagerTest, FreeingWhatIsNotAnAllocatedPageIsRefused) {
  auto pm = open_writable();
  PageTracker tracker;
  const PageNumber page = pages_->allocate(kPage, tracker)->page_number();
  ASSERT_TRUE(pm->free_now(page, nullptr));
  // A page freed twice, an index past the region's end, a region that doesn't exist and an order
  // above 20. Such numbers can come from a damaged tree, so each is answered with an error.
  const PageNumber cases[] = {page, PageNumber{0, 1u << 19, 0}, PageNumber{7, 0, 0},
                              PageNumber{0, 0, 21}};
  for (PageNumber p : cases) {
    auto again = pm->free_now(p, nullptr);
    ASSERT_FALSE(again) << fmt::format("{}", p);
    EXPECT_EQ(again.error().kind(), StoreError::Kind::Corrupted);
  }
}

TEST_F(PageManagerTest, MarkingPagesWhileTheStateIsRebuilt) {
  auto pm = open_regions(3);
  pm->reset_allocator_state();
  struct Case {
    PageNumber page;
    std::string text;  // empty: marked
  };
  // The cases share one state and build on each other, so their order counts. An index counts
  // blocks of its order: r0.0/2 is pages 0 to 3 and meets page 3 marked before it, r1.2/2 is pages
  // 8 to 11, and r2.4/2 would be pages 16 to 19 of a 16-page region.
  const Case cases[] = {
      {{0, 3, 0}, ""},
      {{0, 3, 0}, "DB corrupted: Page r0.3/0 overlaps a page that is already allocated"},
      {{0, 0, 2}, "DB corrupted: Page r0.0/2 overlaps a page that is already allocated"},
      {{1, 2, 2}, ""},
      {{5, 0, 0}, "DB corrupted: Page r5.0/0 is in region 5, but the database has 3 region(s)"},
      {{2, 4, 2},
       "DB corrupted: Page r2.4/2 extends past the end of its region, which has 16 pages"},
      {{0, 0, 21}, "DB corrupted: Page r0.0/21 has order greater than the maximum of 20"},
  };
  for (const Case& c : cases) {
    auto marked = pm->mark_page_allocated(c.page);
    if (c.text.empty()) {
      EXPECT_TRUE(marked) << marked.error().text();
    } else {
      ASSERT_FALSE(marked);
      EXPECT_EQ(marked.error().text(), c.text);
    }
  }
}

TEST_F(PageManagerTest, CommitTrackingRecord) {
  auto pm = open_new();
  const PageNumber p{0, 1, 0}, q{0, 2, 0}, r{0, 3, 0};
  // All three pages are unpersisted; transaction 7 has freed p and q, and p is also among the
  // unpersisted frees. So p is in every set that a claim has to clean up, q in some and r in one.
  pm->unpersisted_add({p, q, r});
  pm->nondurable_frees_record(7, {p, q});
  pm->unpersisted_frees_extend({p});

  // Claiming p takes it out of all the sets together. If one of them kept it, the page could be
  // freed a second time later.
  EXPECT_TRUE(pm->claim_unpersisted(p));
  CommitTracking t = pm->commit_tracking();
  EXPECT_EQ(t.nondurable_frees_by_txn.at(7), PageSet{q});
  EXPECT_FALSE(t.unpersisted_frees.contains(p));
  EXPECT_FALSE(t.nondurable_page_owners.contains(p));

  // Not unpersisted: nothing changes.
  EXPECT_FALSE(pm->claim_unpersisted(p));
  EXPECT_EQ(pm->commit_tracking().nondurable_frees_by_txn.at(7), PageSet{q});

  // q was the last page under transaction 7, so the whole entry goes instead of staying as an
  // empty set.
  EXPECT_TRUE(pm->claim_unpersisted(q));
  EXPECT_FALSE(pm->commit_tracking().nondurable_frees_by_txn.contains(7));
  // Unpersisted without an owner: only the unpersisted sets change.
  EXPECT_TRUE(pm->claim_unpersisted(r));
  EXPECT_TRUE(pm->commit_tracking().unpersisted.empty());

  // Lists for transactions 3, 4 and 6, the last with no pages; the final count shows that an empty
  // list leaves no entry behind.
  pm->nondurable_free_lists_append(3, {p, q});
  pm->nondurable_free_lists_append(4, {q, r});
  pm->nondurable_free_lists_append(6, {});
  EXPECT_TRUE(pm->nondurable_free_lists_retain(5, 5, [](PageNumber) { return true; }).empty());
  // Keeps just r: list 3 loses both pages and disappears, list 4 loses q. Both ids are returned.
  EXPECT_EQ(pm->nondurable_free_lists_retain(3, 5, [&](PageNumber x) { return x == r; }),
            (std::vector<uint64_t>{3, 4}));
  auto lists = pm->nondurable_free_lists_take();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists.at(4), std::vector<PageNumber>{r});
}

TEST(ShrinkTest, StepByPolicy) {
  // A layout of `regions` regions of 16 pages whose last region has `free` free pages at its
  // end.
  const auto build = [](uint32_t regions, uint32_t last_pages, uint32_t free_tail) {
    FileLayout layout;
    layout.full_region = RegionLayout{16, 0, kPage};
    layout.full_regions = last_pages == 16 ? regions : regions - 1;
    if (last_pages != 16) {
      layout.trailing_region = RegionLayout{last_pages, 0, kPage};
    }
    RegionAllocators state = RegionAllocators::for_layout(layout);
    BuddyAllocator& last = state.region_allocators.back();
    // Takes the pages from the start one by one, so that the free ones form a run at the region's
    // end, the only place a file can be cut.
    for (uint32_t i = 0; i < last_pages - free_tail; ++i) {
      EXPECT_TRUE(last.record_alloc_inner(i, 0));
    }
    return std::pair{layout, state};
  };
  struct Case {
    uint32_t regions, last_pages, free_tail;
    ShrinkPolicy policy;
    std::optional<uint32_t> released;  // pages cut off, none: no shrink
  };
  // Normal gives back half of a sole region's free tail, 5 of 10, and nothing when 7 of 16 are
  // free. Maximal cuts the whole tail but leaves one page, 15 of 16. A last region that is wholly
  // free goes entirely when others come before it, under either policy.
  const Case cases[] = {
      {1, 16, 10, ShrinkPolicy::Normal, 5},   {1, 16, 7, ShrinkPolicy::Normal, {}},
      {1, 16, 10, ShrinkPolicy::Maximal, 10}, {1, 16, 16, ShrinkPolicy::Maximal, 15},
      {1, 16, 0, ShrinkPolicy::Maximal, {}},  {2, 16, 16, ShrinkPolicy::Normal, 16},
      {3, 10, 10, ShrinkPolicy::Normal, 10},  {3, 10, 10, ShrinkPolicy::Maximal, 10},
      {2, 16, 10, ShrinkPolicy::None, {}},
  };
  for (const Case& c : cases) {
    auto [layout, state] = build(c.regions, c.last_pages, c.free_tail);
    const uint64_t before = layout_file_length(layout);
    auto shrunk = shrink_layout_step(layout, state, c.policy);
    ASSERT_EQ(shrunk.has_value(), c.released.has_value())
        << c.regions << " " << c.free_tail << " " << int(c.policy);
    if (shrunk) {
      // Measured on the file's length, so a trailing region that disappears is counted in the same
      // way as one that gets shorter.
      EXPECT_EQ(before - layout_file_length(*shrunk), uint64_t{*c.released} * kPage);
    }
  }
}

TEST_F(PageManagerTest, MaximalShrinkAtCommitCutsTheFile) {
  auto pm = open_writable();
  PageTracker tracker;
  std::vector<PageNumber> taken;
  const uint32_t pages = pm->layout().trailing_region->num_pages;
  // Twice the pages of the new file, so the file must have grown before the rollback frees them
  // all.
  for (uint32_t i = 0; i < 2 * pages; ++i) {
    taken.push_back(pages_->allocate(1, tracker)->page_number());
  }
  const uint64_t grown = backend_->contents().size();
  pages_->rollback();
  ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, 1, true, ShrinkPolicy::Maximal));
  EXPECT_EQ(backend_->contents().size(), uint64_t{kPage} * 2);  // header page and one page
  EXPECT_LT(backend_->contents().size(), grown);
  // The stored layout must shrink along with the file; otherwise the next open would refuse the
  // file as truncated.
  EXPECT_EQ(layout_file_length(header_layout(stored_header())), uint64_t{kPage} * 2);
}

// The "allocator_state" table as a plain map.
class MapTable : public AllocatorStateTable {
 public:
  // Adds the row or replaces it, whatever the size of the old value.
  StoreResult<> insert(std::span<const uint8_t> key, std::span<const uint8_t> value) override {
    rows[std::string(key.begin(), key.end())] = {value.begin(), value.end()};
    return {};
  }
  StoreResult<bool> overwrite(std::span<const uint8_t> key,
                              std::span<const uint8_t> value) override {
    auto it = rows.find(std::string(key.begin(), key.end()));
    // Works only in a row that exists and is at least as long as the new value; false tells the
    // caller that the state doesn't fit in place. A shorter value also shortens the row, so a
    // longer one may be turned down afterwards.
    if (it == rows.end() || it->second.size() < value.size()) {
      return false;
    }
    it->second.assign(value.begin(), value.end());
    return true;
  }
  SavedAllocatorState saved() const {
    SavedAllocatorState out;
    for (const auto& [key, value] : rows) {
      const auto bytes = std::as_bytes(std::span(key));
      const std::span<const uint8_t> k(reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size());
      // The key's first byte gives the kind of row: 3 is a region, with its number as a
      // little-endian u32 after it, and 4 is the region tracker. Other rows, such as the
      // transaction id under 5, are passed over.
      if (k[0] == 3) {
        out.regions.emplace_back(le::u32(k, 1), value);
      } else if (k[0] == 4) {
        out.tracker = value;
      }
    }
    return out;
  }
  // Keyed by the key bytes as a string.
  std::map<std::string, std::vector<uint8_t>> rows;
};

TEST_F(PageManagerTest, AllocatorStateSavedAndLoadedBack) {
  auto pm = open_writable(uint64_t{64} * kPage);
  PageTracker tracker;
  // Requests of 1, 2 and 3 pages in turn take blocks of 1, 2 and 4. That makes 33 x 7 + 1 = 232
  // pages, so the saved state covers at least four regions of 64 with blocks of several orders.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(pages_->allocate(static_cast<uint64_t>(i % 3 + 1) * kPage, tracker));
  }
  MapTable table;
  auto regions = pm->save_allocator_state(table, 9);
  ASSERT_TRUE(regions);
  EXPECT_EQ(*regions, pm->layout().num_regions());
  // The transaction id 9 as eight little-endian bytes. The key's length is given because it
  // contains zero bytes, at which a plain string literal would end.
  EXPECT_EQ(table.rows.at(std::string("\x05\0\0\0\0", 5)),
            (std::vector<uint8_t>{9, 0, 0, 0, 0, 0, 0, 0}));
  // Saving in place works while the number of regions is the one the rows were made for. One
  // region more has no row to go into, so the answer is false.
  ASSERT_TRUE(pm->try_save_allocator_state_in_place(table, *regions).value());
  EXPECT_FALSE(pm->try_save_allocator_state_in_place(table, *regions + 1).value());

  RegionAllocators saved_state = RegionAllocators::for_layout(pm->layout());
  pm->with_allocator_state([&](const RegionAllocators& s) { saved_state = s; });
  // Clears the live state first, so that the comparison below can only succeed if loading brought
  // everything back.
  pm->reset_allocator_state();
  ASSERT_TRUE(pm->load_allocator_state(table.saved()));
  pm->with_allocator_state([&](const RegionAllocators& s) {
    EXPECT_TRUE(s.region_tracker == saved_state.region_tracker);
    EXPECT_TRUE(s.region_allocators == saved_state.region_allocators);
  });
  EXPECT_FALSE(pm->header().recovery_required);

  // Damaged saves are refused with one text.
  std::vector<SavedAllocatorState> damaged(4, table.saved());
  // No tracker, one region missing, a region's value cut to 5 bytes and the tracker cut to 3. A
  // load that accepted any of these could hand out pages that are in use.
  damaged[0].tracker.reset();
  damaged[1].regions.erase(damaged[1].regions.begin());
  damaged[2].regions[0].second.resize(5);
  damaged[3].tracker->resize(3);
  for (const auto& d : damaged) {
    auto loaded = pm->load_allocator_state(d);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "DB corrupted: Malformed allocator state");
  }
}

TEST_F(PageManagerTest, SavedStateOfALongerFileFitsTheShrunkFile) {
  auto pm = open_writable(uint64_t{64} * kPage);
  PageTracker tracker;
  // 200 pages need at least four regions of 64, so the rows saved below cover more regions than
  // are left after the cut.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(pages_->allocate(kPage, tracker));
  }
  // Keep only the first page; the state is saved before the commit cuts the file.
  PageSet all = pages_->take_all();
  for (PageNumber p : all) {
    // Page 0 stays allocated, so the file can be cut down to the first region but no further than
    // that page.
    if (p != PageNumber{0, 0, 0}) {
      ASSERT_TRUE(pm->free_now(p, nullptr));
    }
  }
  MapTable table;
  auto regions = pm->save_allocator_state(table, 1);
  ASSERT_TRUE(regions);
  ASSERT_TRUE(pm->try_save_allocator_state_in_place(table, *regions).value());
  ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, 1, true, ShrinkPolicy::Maximal));
  EXPECT_LT(pm->layout().num_regions(), *regions);
  // Rows for regions that have since been cut off are accepted and dropped, unlike the missing
  // region in the test above, which is refused.
  ASSERT_TRUE(pm->load_allocator_state(table.saved()));
  pm->with_allocator_state([](const RegionAllocators& s) {
    // The page kept must still be in use after the load, or the next allocation could overwrite
    // it.
    EXPECT_FALSE(s.region_allocators[0].is_free(0, 0));
    EXPECT_EQ(s.region_allocators.size(), 1u);
  });
}

}  // namespace
}  // namespace kelm
