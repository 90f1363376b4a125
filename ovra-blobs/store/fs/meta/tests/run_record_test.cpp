#include "ovra-blobs/store/fs/meta/run_record.hpp"

#include <gtest/gtest.h>

namespace ovra_blobs {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RunRecord, Bytes) {
  struct Case {
    Bytes bytes;
    std::optional<RunRecord> record;
  };
  const Case cases[] = {
      {{0x00, 0x01, 0x04, 0x31, 0x32, 0x33, 0x34, 0x00}, RunRecord{"1234", false}},
      {{0x00, 0x00, 0x01}, RunRecord{std::nullopt, true}},
      {{0x01, 0x00, 0x00}, std::nullopt},                          // variant 1
      {{0x00, 0x00, 0x00, 0xFF}, RunRecord{std::nullopt, false}},  // a trailing byte
      {{0x80, 0x00, 0x00, 0x01}, RunRecord{std::nullopt, true}},   // a long form of 0
      {{}, std::nullopt},
      {{0x00}, std::nullopt},
      {{0x00, 0x02, 0x00}, std::nullopt},              // a bad presence byte
      {{0x00, 0x00, 0x02}, std::nullopt},              // a bad synced byte
      {{0x00, 0x01, 0x05, 0x31, 0x00}, std::nullopt},  // longer than the rest
      {{0x00, 0x01, 0x01, 0xFF, 0x00}, std::nullopt},  // not UTF-8
      {{0x00, 0x01, 0x01, 0x31}, std::nullopt},        // ends before synced
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(decode_run_record(c.bytes), c.record);
  }
  EXPECT_EQ(encode_run_record({"1234", false}), cases[0].bytes);
  EXPECT_EQ(encode_run_record({std::nullopt, true}), cases[1].bytes);
}

TEST(RunRecord, Classification) {
  const auto rec = [](std::optional<std::string> boot, bool synced) {
    return std::optional(encode_run_record({std::move(boot), synced}));
  };
  struct Case {
    std::optional<Bytes> stored;
    std::optional<std::string> current;
    RunState state;
  };
  const Case cases[] = {
      {std::nullopt, "a", RunState::Clean},
      {rec("a", false), "a", RunState::SameBoot},  // even unsynced
      {rec("a", true), "a", RunState::SameBoot},
      {rec("a", false), "b", RunState::CheckEntries},
      {rec("a", true), "b", RunState::PreviousRunSynced},
      {rec(std::nullopt, false), "a", RunState::CheckEntries},  // unknown then: no proof
      {rec(std::nullopt, true), "a", RunState::PreviousRunSynced},
      {rec("a", false), std::nullopt, RunState::CheckEntries},  // unknown now
      {rec("a", true), std::nullopt, RunState::PreviousRunSynced},
      {Bytes{0x01, 0x00, 0x00}, "a", RunState::CheckEntries},  // does not decode
      {Bytes{}, "a", RunState::CheckEntries},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_run(c.stored, c.current), c.state);
}

TEST(RunRecord, BootIdOfThisMachine) {
  // Linux gives every boot a fresh identity, the same for every read within the boot.
  const auto first = read_boot_id();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 36u) << *first;
  EXPECT_EQ(read_boot_id(), first);
}

}  // namespace
}  // namespace ovra_blobs
