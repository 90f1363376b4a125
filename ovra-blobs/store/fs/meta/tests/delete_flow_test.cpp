// Files made useless by a committed change go after the commit, in a fixed order; a protect
// before the commit keeps them; a batch that does not commit deletes nothing.
#include <gtest/gtest.h>

#include "ovra-blobs/store/fs/meta/tests/meta_fixture.hpp"

namespace ovra_blobs {
namespace {

using namespace ovra_blobs::testing;

constexpr FilePart kAll[] = {FilePart::Outboard, FilePart::Data, FilePart::Sizes,
                             FilePart::Bitfield};

class DeleteFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MetaOptions options;
    options.limits.write_time = std::chrono::seconds(60);
    ASSERT_FALSE(store_.start(options, slots_.hooks()));
  }
  // A partial entry of `hash`, committed, with its four files.
  void partial_with_files(const Hash& hash) {
    ASSERT_TRUE(store_.set(hash, EntryState::partial(100)));
    ASSERT_TRUE(store_.sync());
    for (FilePart part : kAll)
      write_file(part_file_path(store_.paths(), hash, part), file_part_name(part));
  }
  std::vector<bool> present(const Hash& hash) {
    std::vector<bool> out;
    for (FilePart part : kAll)
      out.push_back(fs::exists(part_file_path(store_.paths(), hash, part)));
    return out;
  }
  void remove_and_commit(const Hash& hash) {
    auto removed = store_.post<IoResult<void>>([&](auto r) {
      return DeleteCommand{{{hash}, true}, std::move(r)};
    });
    ASSERT_TRUE(store_.sync());
    ASSERT_TRUE(MetaStore::wait(removed));
  }

  TempDir dir_;
  MetaStore store_{dir_.path()};
  HookSlots slots_;
};

TEST_F(DeleteFlowTest, FilesGoAfterTheCommitInPartOrder) {
  LogCapture log("ovra_blobs::store::fs::delete_set", "debug");
  const Hash h = Hash::of("doomed");
  partial_with_files(h);
  std::vector<bool> before_commit, after_commit;
  slots_.before_batch_commit = [&] { before_commit = present(h); };
  slots_.after_batch_commit = [&](std::size_t) { after_commit = present(h); };
  remove_and_commit(h);
  EXPECT_EQ(before_commit, std::vector<bool>(4, true));
  EXPECT_EQ(after_commit, std::vector<bool>(4, true));  // committed, not yet deleted
  EXPECT_EQ(present(h), std::vector<bool>(4, false));   // gone before the reply
  const std::string hex = h.to_hex();
  EXPECT_EQ(log.matching(hex), (std::vector<std::string>{
                                   "deleting Outboard for " + hex, "deleting Data for " + hex,
                                   "deleting Sizes for " + hex, "deleting Bitfield for " + hex}));
  // Queued files that are already gone: no warning, and the set is still emptied.
  const Hash again = Hash::of("no files");
  ASSERT_TRUE(store_.set(again, EntryState::partial(1)));
  remove_and_commit(again);
  EXPECT_TRUE(log.matching("failed to delete").empty());
  EXPECT_TRUE(store_.deletes().queued().empty());
}

TEST_F(DeleteFlowTest, AnEarlierProtectKeepsTheFiles) {
  const Hash h = Hash::of("re-imported");
  partial_with_files(h);
  // An import finishes before the batch that deleted the entry commits.
  slots_.before_batch_commit = [&] {
    store_.protect().protect(h, {FilePart::Data, FilePart::Outboard});
  };
  remove_and_commit(h);
  EXPECT_EQ(present(h), (std::vector<bool>{true, true, false, false}));
  // A protect for a pair that is not queued changes nothing.
  slots_.before_batch_commit = [&] { store_.protect().protect(h, {FilePart::Sizes}); };
  ASSERT_TRUE(store_.set(Hash::of("other"), EntryState::partial(1)));
  ASSERT_TRUE(store_.sync());
  EXPECT_EQ(present(h), (std::vector<bool>{true, true, false, false}));
}

// A hash that the file store holds keeps its entry and its files through a deletion, forced or
// not, that is served while the hold lasts, even one sent before the hold; a hold taken after the
// deletion was served but before its commit keeps the files. Released, the next deletion takes
// both.
TEST_F(DeleteFlowTest, AHeldHashKeepsItsEntryAndFiles) {
  const Hash h = Hash::of("in use");
  partial_with_files(h);
  auto hold = store_.protect().hold(h);
  auto second = store_.protect().hold(h);
  remove_and_commit(h);
  EXPECT_EQ(present(h), std::vector<bool>(4, true));
  auto entry = store_.get(h);
  ASSERT_TRUE(entry && *entry);
  EXPECT_TRUE(entry->value().has_value());
  hold.reset();  // the other hold still counts
  remove_and_commit(h);
  EXPECT_EQ(present(h), std::vector<bool>(4, true));
  second.reset();
  remove_and_commit(h);
  EXPECT_EQ(present(h), std::vector<bool>(4, false));

  const Hash late = Hash::of("held late");
  partial_with_files(late);
  slots_.before_batch_commit = [&] { hold = store_.protect().hold(late); };
  remove_and_commit(late);
  EXPECT_EQ(present(late), std::vector<bool>(4, true));
  EXPECT_TRUE(store_.deletes().queued().empty());
}

TEST_F(DeleteFlowTest, AFailedBatchDeletesNothing) {
  const Hash h = Hash::of("kept"), sized = Hash::of("sized");
  partial_with_files(h);
  ASSERT_TRUE(store_.set(sized, EntryState::partial(200)));
  auto removed = store_.post<IoResult<void>>([&](auto r) {
    return DeleteCommand{{{h}, true}, std::move(r)};
  });
  auto failing = store_.post<IoResult<void>>([&](auto r) {
    return UpdateCommand{sized, EntryState::partial(100), std::optional(std::move(r))};
  });
  EXPECT_FALSE(MetaStore::wait(removed).has_value());
  EXPECT_FALSE(MetaStore::wait(failing).has_value());
  EXPECT_FALSE(store_.wait_end());
  EXPECT_EQ(present(h), std::vector<bool>(4, true));
  EXPECT_TRUE(store_.deletes().queued().empty());
  EXPECT_EQ(slots_.commit_counts().size(), 2u);  // the two Sets' batches
}

}  // namespace
}  // namespace ovra_blobs
