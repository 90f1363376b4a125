// The five tables of "blobs.db": their stored definitions, and the refusals of a file written
// with other table types.
#include "ovra-blobs/store/fs/meta/tables.hpp"

#include <gtest/gtest.h>

#include "ovra-blobs/store/fs/meta/actor.hpp"
#include "ovra-blobs/store/fs/meta/tests/meta_fixture.hpp"

namespace ovra_blobs {
namespace {

using namespace ovra_blobs::testing;

// Stand-ins with other names or widths, to probe what a file records.
template <uint32_t N>
struct NamedFixed : kelm::FixedBytesType<N> {
  // One static name exists per width N, and type_name() reads it at every call. A case must
  // therefore set it before it opens its table, and the two cases of width 33 each set their own.
  static inline std::string name;
  static kelm::TypeName type_name() { return kelm::type_name_user(name); }
};

// GoogleTest builds a new fixture for each test, so each one starts with its own folder and no
// "blobs.db" in it.
class TablesTest : public ::testing::Test {
 protected:
  // The failure check is EXPECT_TRUE because ASSERT_TRUE expands to a plain return, which a
  // function with a result cannot have.
  kelm::Database open() {
    auto db = open_blobs_db(dir_.path() / "blobs.db");
    EXPECT_TRUE(db) << db.error().text();
    return std::move(*db);
  }
  TempDir dir_;
  // open_meta_tables needs a batch, and the second half of this pair begins them. No test here
  // queues a file, so default paths are enough.
  std::pair<DeleteProtect, DeleteSide> set_ = delete_set_new(StorePaths{});
};

TEST_F(TablesTest, AFreshFileGetsTheFiveDefinitions) {
  {
    // This block releases the first database and its transaction, so that the open() below reads
    // the definitions back from the file.
    auto db = open();
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    auto batch = set_.second.begin_batch();
    {
      // The table handles live in a block of their own and are gone before commit(). This call
      // opens four of the five tables; "meta-0" has a separate one.
      auto tables = open_meta_tables(*txn, batch);
      ASSERT_TRUE(tables) << tables.error().text();
      auto meta = open_meta_table(*txn);
      ASSERT_TRUE(meta) << meta.error().text();
    }
    ASSERT_TRUE(txn->commit());
  }
  auto db = open();  // reopening passes every check
  auto read = db.begin_read();
  ASSERT_TRUE(read);
  ASSERT_TRUE(open_read_tables(*read)) << open_read_tables(*read).error().text();

  // The stored definitions, exactly.
  auto pages = db.state()->pages;
  // Reading the table tree directly shows each stored name and width, where a typed open would
  // only tell whether they match.
  auto view = kelm::ReadOnlyTree::open(pages->data_root(), kelm::ReadHint::Clean, nullptr, pages);
  ASSERT_TRUE(view);
  auto definitions = kelm::list_tables(*view);
  ASSERT_TRUE(definitions);
  struct Want {
    const char* table;
    kelm::TypeName key;
    std::optional<size_t> key_width;
    kelm::TypeName value;
    std::optional<size_t> value_width;
  };
  const auto user = [](const char* n) { return kelm::type_name_user(n); };
  // Rows are compared by index, so they must stay in the order of the listing, which is by table
  // name. A width of nullopt means variable size; 33 is a hash of 32 bytes and one byte for the
  // format.
  const Want want[] = {
      {"blobs-0", user("ovra_blobs::Hash"), 32, user("EntryState"), std::nullopt},
      {"inline-data-0", user("ovra_blobs::Hash"), 32, kelm::type_name_bytes(), std::nullopt},
      {"inline-outboard-0", user("ovra_blobs::Hash"), 32, kelm::type_name_bytes(), std::nullopt},
      {"meta-0", kelm::type_name_str(), std::nullopt, kelm::type_name_bytes(), std::nullopt},
      {"tags-0", user("Tag"), std::nullopt, user("ovra_blobs::HashAndFormat"), 33},
  };
  // This has to be fatal: the loop indexes the listing by the length of `want`.
  ASSERT_EQ(definitions->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& [name, d] = (*definitions)[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(name, want[i].table);
    EXPECT_EQ(d.table_type, kelm::TableType::Normal);
    EXPECT_EQ(d.key_type, want[i].key);
    EXPECT_EQ(d.value_type, want[i].value);
    EXPECT_EQ(d.fixed_key_size, want[i].key_width);
    EXPECT_EQ(d.fixed_value_size, want[i].value_width);
    EXPECT_EQ(d.key_alignment, 1u);
    EXPECT_EQ(d.value_alignment, 1u);
  }
}

// A file whose tables were made with other types: the first failure decides, and the tables
// that this call opened are closed again.
TEST_F(TablesTest, ForeignDefinitions) {
  struct Case {
    const char* what;
    // It returns void so that the lambdas can use ASSERT_TRUE; a failure there leaves only the
    // lambda, not the test.
    std::function<void(kelm::WriteTransaction&)> make;
    kelm::TableError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"tags-0 value named without the package",
       [](kelm::WriteTransaction& t) {
         // The width of 33 is the right one, so the name alone causes the mismatch.
         NamedFixed<33>::name = "HashAndFormat";
         ASSERT_TRUE((t.open_table<TagType, NamedFixed<33>>(kTagsTable)));
       },
       kelm::TableError::Kind::TableTypeMismatch,
       "tags-0 has key type Tag and value type HashAndFormat"},
      {"blobs-0 key of width 33",
       [](kelm::WriteTransaction& t) {
         // Here the name is right and the width is not (33 where 32 is expected), which gives the
         // other kind of error.
         NamedFixed<33>::name = "ovra_blobs::Hash";
         ASSERT_TRUE((t.open_table<NamedFixed<33>, EntryStateType>(kBlobsTable)));
       },
       kelm::TableError::Kind::TypeDefinitionChanged,
       "Current definition of ovra_blobs::Hash does not match stored definition (width=Some(33), "
       "alignment=1)"},
      {"blobs-0 value of fixed width",
       [](kelm::WriteTransaction& t) {
         // EntryState is stored with variable size, so a fixed width under the same name is a
         // changed definition.
         NamedFixed<4>::name = "EntryState";
         ASSERT_TRUE((t.open_table<HashType, NamedFixed<4>>(kBlobsTable)));
       },
       kelm::TableError::Kind::TypeDefinitionChanged,
       "Current definition of EntryState does not match stored definition (width=Some(4), "
       "alignment=1)"},
      {"inline-outboard-0 of text keys",
       [](kelm::WriteTransaction& t) {
         ASSERT_TRUE((t.open_table<kelm::StrType, kelm::BytesType>(kInlineOutboardTable)));
       },
       kelm::TableError::Kind::TableTypeMismatch,
       "inline-outboard-0 has key type &str and value type &[u8]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto db = open_blobs_db(dir.path() / "blobs.db");
    ASSERT_TRUE(db);
    {
      // The foreign tables are committed and their transaction is gone before the next one begins
      // on the same database.
      auto txn = db->begin_write();
      c.make(*txn);
      ASSERT_TRUE(txn->commit());
    }
    auto txn = db->begin_write();
    auto batch = set_.second.begin_batch();
    auto tables = open_meta_tables(*txn, batch);
    ASSERT_FALSE(tables);
    EXPECT_EQ(tables.error().kind(), c.kind);
    EXPECT_EQ(tables.error().text(), c.text);
    // Nothing of the failed call stays open: the tables it opened before the failure open
    // again.
    if (c.kind == kelm::TableError::Kind::TableTypeMismatch && c.text.starts_with("inline")) {
      EXPECT_TRUE((txn->open_table<HashType, EntryStateType>(kBlobsTable)));
      EXPECT_TRUE((txn->open_table<TagType, HashAndFormatType>(kTagsTable)));
      EXPECT_TRUE((txn->open_table<HashType, kelm::BytesType>(kInlineDataTable)));
    }
  }
}

TEST_F(TablesTest, OpeningTwiceInOneTransaction) {
  auto db = open();
  auto txn = db.begin_write();
  auto batch = set_.second.begin_batch();
  auto first = open_meta_tables(*txn, batch);
  ASSERT_TRUE(first);
  // `first` still holds its tables, so the second call fails at the first one it opens, "blobs-0".
  auto second = open_meta_tables(*txn, batch);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), kelm::TableError::Kind::TableAlreadyOpen);
  EXPECT_EQ(second.error().table(), "blobs-0");
  // The first four stay open and usable.
  const Hash h = Hash::of("x");
  EXPECT_TRUE(entry_state_insert(first->blobs, h, *encode_entry_state(EntryState::partial(3))));
  EXPECT_TRUE(inline_row_insert(first->inline_data, h, bytes_of("abc")));
  EXPECT_EQ(entry_state_get(first->blobs, h)->value().value(), EntryState::partial(3));
}

TEST_F(TablesTest, ReadTablesAreNeverCreated) {
  auto db = open();
  {
    auto txn = db.begin_write();
    // With only "blobs-0" in the file, the read open gets past it and stops at the next table,
    // "tags-0".
    ASSERT_TRUE((txn->open_table<HashType, EntryStateType>(kBlobsTable)));
    ASSERT_TRUE(txn->commit());
  }
  auto read = db.begin_read();
  auto tables = open_read_tables(*read);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().kind(), kelm::TableError::Kind::TableDoesNotExist);
  EXPECT_EQ(tables.error().table(), "tags-0");
}

TEST_F(TablesTest, KeyOrders) {
  auto db = open();
  auto txn = db.begin_write();
  auto batch = set_.second.begin_batch();
  auto tables = open_meta_tables(*txn, batch);
  ASSERT_TRUE(tables);
  // Inserted out of order, with one key that holds a zero byte, to show that keys compare as bytes
  // and do not end at a zero.
  const std::vector<Tag> tags = {Tag("b"), Tag::from_bytes(std::vector<std::uint8_t>{0x61, 0x62}),
                                 Tag("a"), Tag(""),
                                 Tag::from_bytes(std::vector<std::uint8_t>{0x61, 0x00})};
  for (const Tag& t : tags)
    ASSERT_TRUE(tables->tags.insert(t.bytes(), HashAndFormat::raw(Hash()).to_bytes()));
  std::vector<Tag> order;
  auto range = tables->tags.range(kelm::KeyBound::unbounded(), kelm::KeyBound::unbounded());
  // The loop ends on a storage error; the check inside ends it when the range has no more entries.
  while (auto e = range->next(kelm::RangeSide::Front)) {
    if (!*e)
      break;
    order.push_back(Tag::from_bytes((*e)->key()));
  }
  // A prefix sorts before the longer key: empty, 61, 61 00 (tags[4]), 61 62 (tags[1]), 62.
  EXPECT_EQ(order, (std::vector<Tag>{Tag(""), Tag("a"), tags[4], tags[1], Tag("b")}));
  // A HashSeq value is stored as the hash and 0x01.
  const Hash h = Hash::of("h");
  ASSERT_TRUE(tables->tags.insert(Tag("s").bytes(), HashAndFormat::hash_seq(h).to_bytes()));
  auto stored = tables->tags.get(Tag("s").bytes());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored).bytes().back(), 0x01);
  EXPECT_EQ((**stored).bytes().size(), 33u);
}

TEST_F(TablesTest, MetaDbClosesOnce) {
  LogCapture log("ovra_blobs::store::fs::meta", "debug");
  {
    MetaDb db(open());
    EXPECT_TRUE(db.is_open());
    db.close();
    // The second close must log nothing, or the list of two lines below would not match; the same
    // goes for the destructor at the end of the block.
    db.close();
    EXPECT_FALSE(db.is_open());
  }
  // "clos" matches both the line before closing and the one after it.
  EXPECT_EQ(log.matching("clos"),
            (std::vector<std::string>{"closing database", "database closed"}));
  { MetaDb released(open()); }  // released open: closes the same way
  // Two lines from the explicit close and two from the destructor make four.
  EXPECT_EQ(log.matching("clos").size(), 4u);
  // The file was closed: it opens again.
  EXPECT_TRUE(open_blobs_db(dir_.path() / "blobs.db"));
}

}  // namespace
}  // namespace ovra_blobs
