// What each command does to the tables and the delete set, and what it answers.
#include <gtest/gtest.h>

#include "ovra-blobs/store/fs/meta/tests/meta_fixture.hpp"

namespace ovra_blobs {
namespace {

using namespace ovra_blobs::testing;
using Parts = std::vector<FilePart>;
// The expected queues below list parts in the order O, D, S, B, and they are compared as vectors,
// so the order counts as well as the content.
constexpr auto O = FilePart::Outboard;
constexpr auto D = FilePart::Data;
constexpr auto S = FilePart::Sizes;
constexpr auto B = FilePart::Bitfield;

// Both time limits are 2 ms, so a batch closes soon after it opens and a test that waits for a
// commit does not wait long.
MetaOptions short_batches() {
  MetaOptions options;
  options.limits.write_time = std::chrono::milliseconds(2);
  options.limits.read_time = std::chrono::milliseconds(2);
  return options;
}

// Runs a started store in its own directory and keeps a copy of what each batch was about to
// delete, so that a test can check the queue, the entry and the inline rows after one command.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The delete set is emptied once its files are gone, so the queue has to be copied here,
    // before the commit. Each batch overwrites the copy.
    slots_.before_batch_commit = [this] { queued_ = store_.deletes().queued(); };
    ASSERT_FALSE(store_.start(short_batches(), slots_.hooks()));
  }
  // The parts queued for `hash` by the last batch before its commit.
  Parts queued_for(const Hash& hash) {
    Parts out;
    // Filtering keeps the queue's order and any duplicates, so a part queued twice for one hash
    // would make the comparison fail.
    for (const auto& [h, part] : queued_)
      if (h == hash)
        out.push_back(part);
    return out;
  }
  // The committed inline rows of `hash`: data, outboard.
  std::pair<std::optional<std::string>, std::optional<std::string>> inline_rows(const Hash& hash) {
    auto tables = store_.snapshot();
    // An ASSERT macro returns without a value, which does not compile in a function that returns a
    // pair, so this has to be an EXPECT.
    EXPECT_TRUE(tables);
    // The first `*` opens the read's result and the test on it asks whether the row exists. A
    // missing row thus becomes nullopt, while a row with no bytes becomes an empty string.
    auto text = [](auto row) -> std::optional<std::string> {
      if (!*row)
        return std::nullopt;
      return std::string((*row)->begin(), (*row)->end());
    };
    return {text(inline_row_get(tables->inline_data, hash)),
            text(inline_row_get(tables->inline_outboard, hash))};
  }

  // Members are built in this order and destroyed in reverse: the store takes its path from the
  // directory, so the directory has to come first and outlive it.
  TempDir dir_;
  MetaStore store_{dir_.path()};
  HookSlots slots_;
  std::vector<std::pair<Hash, FilePart>> queued_;
};

// Each case commits an optional earlier state, sends one Set or Update, and checks the queue, the
// entry and the inline rows. Set replaces the state. Over a partial entry it queues the files that
// the new state does not use: owned data and outboard leave only S and B to go, while inline data
// with no outboard sends all four. Over a complete entry it queues nothing, but inline rows that
// the new state lacks are dropped.
TEST_F(CommandsTest, SetAndUpdate) {
  using Rows = std::pair<std::optional<std::string>, std::optional<std::string>>;
  struct Case {
    const char* what;
    std::optional<EntryState> before;  // set and committed first
    bool update;                       // Update, else Set
    EntryState command;
    EntryState after;  // as Get answers it
    Parts queued;
    Rows rows;
  };
  const auto none = std::nullopt;
  // Update merges where Set replaces. External paths unite: {/b, /a} with {/a, /c} gives {/a, /b,
  // /c}. A partial state does not downgrade a complete one, owned data wins over inline bytes sent
  // later, and a stored inline outboard survives a command that carries none. Going from partial
  // to external queues D, since the data now lives elsewhere; O is queued too unless the command
  // says the outboard is owned.
  const Case cases[] = {
      {"set inline data and outboard on nothing",
       none,
       false,
       complete(data_inline("abc"), outboard_inline("0123")),
       complete(data_inline("abc"), outboard_inline("0123")),
       {},
       {"abc", "0123"}},
      {"set owned over partial",
       EntryState::partial(5),
       false,
       complete(data_owned(20000), outboard_owned()),
       complete(data_owned(20000), outboard_owned()),
       {S, B},
       {none, none}},
      {"set inline over partial",
       EntryState::partial(5),
       false,
       complete(data_inline("hello"), outboard_none()),
       complete(data_inline("hello"), outboard_none()),
       {O, D, S, B},
       {"hello", none}},
      {"set over complete: no file queued, rows the new state drops go",
       complete(data_inline("abc"), outboard_inline("0123")),
       false,
       complete(data_owned(20000), outboard_owned()),
       complete(data_owned(20000), outboard_owned()),
       {},
       {none, none}},
      {"set partial over complete inline",
       complete(data_inline("abc"), outboard_none()),
       false,
       EntryState::partial(3),
       EntryState::partial(3),
       {},
       {none, none}},
      {"update partial over complete: unchanged",
       complete(data_owned(20000), outboard_owned()),
       true,
       EntryState::partial(20000),
       complete(data_owned(20000), outboard_owned()),
       {},
       {none, none}},
      {"update on nothing",
       none,
       true,
       EntryState::partial(9),
       EntryState::partial(9),
       {},
       {none, none}},
      {"update partial sizes",
       EntryState::partial(std::nullopt),
       true,
       EntryState::partial(7),
       EntryState::partial(7),
       {},
       {none, none}},
      {"update external paths unite",
       complete(data_external({"/b", "/a"}, 4), outboard_none()),
       true,
       complete(data_external({"/a", "/c"}, 4), outboard_none()),
       complete(data_external({"/a", "/b", "/c"}, 4), outboard_none()),
       {},
       {none, none}},
      {"update partial to external: its data file goes too",
       EntryState::partial(4),
       true,
       complete(data_external({"/a"}, 4), outboard_none()),
       complete(data_external({"/a"}, 4), outboard_none()),
       {O, D, S, B},
       {none, none}},
      {"update partial to external with owned outboard",
       EntryState::partial(20000),
       true,
       complete(data_external({"/a"}, 20000), outboard_owned()),
       complete(data_external({"/a"}, 20000), outboard_owned()),
       {D, S, B},
       {none, none}},
      {"update keeps owned data: the carried bytes are not stored",
       complete(data_owned(5), outboard_none()),
       true,
       complete(data_inline("hello"), outboard_none()),
       complete(data_owned(5), outboard_none()),
       {},
       {none, none}},
      {"update owned over inline drops the inline row",
       complete(data_inline("hello"), outboard_none()),
       true,
       complete(data_owned(5), outboard_none()),
       complete(data_owned(5), outboard_none()),
       {},
       {none, none}},
      {"update inline over external keeps the outboard row",
       complete(data_external({"/x"}, 3), outboard_inline("pair")),
       true,
       complete(data_inline("abc"), outboard_none()),
       complete(data_inline("abc"), outboard_inline("pair")),
       {},
       {"abc", "pair"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter gives each case a hash of its own, so entries left by earlier cases cannot
    // affect it.
    const Hash h = Hash::of(fmt::format("set-update {}", n++));
    if (c.before) {
      ASSERT_TRUE(store_.set(h, *c.before));
      // Ends the batch that holds the earlier state, so that the queue copied next belongs to the
      // command under test.
      ASSERT_TRUE(store_.sync());
    }
    auto answer = c.update ? store_.update(h, c.command) : store_.set(h, c.command);
    ASSERT_TRUE(answer) << answer.error().text();
    // Has to be read before another write batch commits, because that batch's hook would replace
    // the copy.
    EXPECT_EQ(queued_for(h), c.queued);
    EXPECT_EQ(store_.get(h)->value(), c.after);
    EXPECT_EQ(inline_rows(h), c.rows);
  }
}

TEST_F(CommandsTest, StatesThatCannotBeStoredAreRefused) {
  const Hash h = Hash::of("bad path");
  // The path ends in byte 0xE9, which in UTF-8 opens a three-byte sequence that does not follow
  // here, so the path is not valid UTF-8. The refusal is an answer to this command and leaves no
  // entry behind.
  auto refused = store_.set(h, complete(data_external({"/tmp/caf\xE9"}, 3), outboard_none()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::kInvalidInput);
  EXPECT_EQ(store_.get(h)->value(), std::nullopt);
  ASSERT_TRUE(store_.set(h, complete(data_external({"/ok"}, 3), outboard_none())));
  // Merged with a stored path, the new one is still refused, and nothing changes.
  auto merged = store_.update(h, complete(data_external({"/\xFF"}, 3), outboard_none()));
  ASSERT_FALSE(merged);
  EXPECT_EQ(store_.get(h)->value(), complete(data_external({"/ok"}, 3), outboard_none()));
  // The actor goes on.
  EXPECT_TRUE(store_.sync());
}

TEST_F(CommandsTest, GetAndStatus) {
  const Hash missing = Hash::of("missing"), partial = Hash::of("partial"),
             unsized = Hash::of("unsized"), owned = Hash::of("owned"),
             external = Hash::of("external"), in = Hash::of("inline");
  ASSERT_TRUE(store_.set(partial, EntryState::partial(1234)));
  ASSERT_TRUE(store_.set(unsized, EntryState::partial(std::nullopt)));
  ASSERT_TRUE(store_.set(owned, complete(data_owned(20000), outboard_owned())));
  ASSERT_TRUE(store_.set(external, complete(data_external({"/e"}, 77), outboard_none())));
  ASSERT_TRUE(store_.set(in, complete(data_inline("xyz"), outboard_none())));
  struct Case {
    Hash hash;
    BlobStatus status;
  };
  // The size in a Complete status depends on where the data is: 20000 and 77 are the sizes given
  // with the owned and external locations, while 3 is the length of the inline bytes "xyz". A
  // partial entry without a known size still counts as Partial, not as NotFound.
  const Case cases[] = {
      {missing, {BlobStatus::NotFound{}}},
      {partial, {BlobStatus::Partial{1234}}},
      {unsized, {BlobStatus::Partial{std::nullopt}}},
      {owned, {BlobStatus::Complete{20000}}},
      {external, {BlobStatus::Complete{77}}},
      {in, {BlobStatus::Complete{3}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(store_.status(c.hash)->value(), c.status) << c.status.debug();
  // An unknown hash is a successful answer that holds no state, not an error.
  EXPECT_EQ(store_.get(missing)->value(), std::nullopt);
  auto got = store_.get(in)->value();
  ASSERT_TRUE(got);
  // std::get throws if the data came back in another location, so this line also checks that it is
  // still inline.
  const auto& data = std::get<DataLocation::Inline>(got->as_complete()->data_location.value);
  EXPECT_EQ(std::string(data.bytes.span().begin(), data.bytes.span().end()), "xyz");
}

// Rows this store cannot have written are answered as errors; the actor goes on.
TEST(CommandsOnDamagedRows, AreAnsweredAndTheActorGoesOn) {
  TempDir dir;
  const Hash garbled = Hash::of("garbled"), no_data = Hash::of("no data"),
             no_outboard = Hash::of("no outboard");
  MetaStore store(dir.path());
  // These rows have to be in the database before the store starts, which is why this test does not
  // use the fixture. The second and third entries claim an inline row, for data and for outboard,
  // that is not written, and the tag's value is one that cannot be read back as a hash and format.
  write_raw(store.db_path(),
            {.blobs = {{garbled, {0x07}},
                       {no_data, encoded(complete(data_inline(""), outboard_owned()))},
                       {no_outboard, encoded(complete(data_owned(9), outboard_inline("")))}},
             .tags = {{Tag("bad"), std::vector<std::uint8_t>(33, 7)}}});
  ASSERT_FALSE(store.start(short_batches()));
  struct Case {
    Hash hash;
    const char* get;     // part of Get's error
    const char* status;  // part of BlobStatus's error; null: answered
  };
  // Status needs only the size of the data. For no_data that means reading the absent inline row,
  // so it fails; for no_outboard the owned location already gives 9, so the absent outboard row
  // goes unnoticed and only Get reports it.
  const Case cases[] = {
      {garbled, "does not decode (undefined variant)", "does not decode (undefined variant)"},
      {no_data, "should have inline data but does not", " not found"},
      {no_outboard, "should have inline outboard but does not", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.get);
    auto get = store.get(c.hash);
    // There are two layers of result: the outer one says that the actor replied, the inner one is
    // the command's own outcome. A damaged row may fail only the inner one.
    ASSERT_TRUE(get && !*get);
    EXPECT_EQ(get->error().kind(), IoErrorKind::kInvalidData);
    EXPECT_EQ(get->error().text(),
              "inconsistent database state: " +
                  (c.hash == garbled ? fmt::format("the entry of {} {}", c.hash, c.get)
                                     : fmt::format("{} {}", c.hash, c.get)));
    auto status = store.status(c.hash);
    ASSERT_TRUE(status);
    if (c.status) {
      ASSERT_FALSE(*status);
      EXPECT_NE(status->error().text().find(c.status), std::string::npos) << status->error().text();
      // The phrase appears once.
      EXPECT_EQ(status->error().text().rfind("inconsistent database state: "), 0u);
    } else {
      EXPECT_EQ(status->value(), (BlobStatus{BlobStatus::Complete{9}}));
    }
  }
  // Renaming fails on a value that does not decode instead of carrying the bytes over to the new
  // name.
  auto renamed = store.commit<IoResult<void>>([](auto r) {
    return RenameTagCommand{{Tag("bad"), Tag("good")}, std::move(r)};
  });
  ASSERT_TRUE(renamed && !*renamed);
  EXPECT_EQ(renamed->error().kind(), IoErrorKind::kInvalidData);

  // Set over a row that does not decode stores the new state; Delete of one removes it.
  ASSERT_TRUE(store.set(garbled, EntryState::partial(3)));
  EXPECT_EQ(store.get(garbled)->value(), EntryState::partial(3));
  write_file(data_file_path(store.paths(), no_data), "d");
  store.stop();
  // The Set above replaced the damaged row, so it is written again, with the store stopped, to
  // give Delete one to work on.
  write_raw(store.db_path(), {.blobs = {{garbled, {0x07}}}});
  for (FilePart part : {O, D, S, B})
    write_file(part_file_path(store.paths(), garbled, part), "x");
  ASSERT_FALSE(store.start(short_batches()));
  // An entry that does not decode cannot tell which files it has, so files are laid down for all
  // four parts and all four are expected to go.
  ASSERT_TRUE(store.remove({garbled}, true));
  // Files are deleted only after the commit, so the checks below have to wait for it.
  ASSERT_TRUE(store.sync());
  for (FilePart part : {O, D, S, B})
    EXPECT_FALSE(fs::exists(part_file_path(store.paths(), garbled, part))) << file_part_name(part);
  EXPECT_EQ(store.get(garbled)->value(), std::nullopt);
}

TEST_F(CommandsTest, Delete) {
  struct Case {
    const char* what;
    EntryState state;
    Parts queued;
  };
  // Only files that the store itself holds are queued. A partial entry has all four parts,
  // external data stays where it is, inline data and outboard have rows but no files, and owned
  // data without an outboard leaves just D.
  const Case cases[] = {
      {"partial", EntryState::partial(5), {O, D, S, B}},
      {"external data, owned outboard",
       complete(data_external({"/e"}, 20000), outboard_owned()),
       {O}},
      {"inline data and outboard", complete(data_inline("abc"), outboard_inline("pair")), {}},
      {"owned data, no outboard", complete(data_owned(9), outboard_none()), {D}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Hash h = Hash::of(fmt::format("delete {}", n++));
    ASSERT_TRUE(store_.set(h, c.state));
    // Set protected it: without force it is skipped.
    ASSERT_TRUE(store_.remove({h}, false));
    EXPECT_TRUE(queued_for(h).empty());
    EXPECT_EQ(store_.get(h)->value(), c.state);
    ASSERT_TRUE(store_.remove({h, h}, true));  // named twice, removed once
    // The hash was named twice, yet each part must appear once: for the owned data case the queue
    // is {D}, not {D, D}.
    EXPECT_EQ(queued_for(h), c.queued);
    EXPECT_EQ(store_.get(h)->value(), std::nullopt);
    EXPECT_EQ(inline_rows(h),
              (std::pair<std::optional<std::string>, std::optional<std::string>>()));
  }
  // After ClearProtected a delete no longer skips; nothing and an empty list are fine.
  const Hash h = Hash::of("cleared");
  ASSERT_TRUE(store_.set(h, EntryState::partial(1)));
  // Setting the entry protected its hash, so without this command the unforced delete below would
  // skip it, as it did in the cases above.
  auto cleared = store_.call<IoResult<void>>([](auto r) {
    return ClearProtectedCommand{{}, std::move(r)};
  });
  ASSERT_TRUE(cleared && *cleared);
  ASSERT_TRUE(store_.remove({h, Hash::of("never stored")}, false));
  EXPECT_EQ(store_.get(h)->value(), std::nullopt);
  EXPECT_TRUE(store_.remove({}, false));
}

TEST_F(CommandsTest, Tags) {
  const auto content = HashAndFormat::hash_seq(Hash::of("content"));
  auto set_tag = [&](std::string name) {
    // The leading `*` opens the outer result, the actor's reply, so the helper returns the
    // command's own result and callers can inspect its error.
    return *store_.commit<IoResult<void>>([&](auto r) {
      return SetTagCommand{{Tag(name), content}, std::move(r)};
    });
  };
  auto rename = [&](std::string from, std::string to) {
    return *store_.commit<IoResult<void>>([&](auto r) {
      return RenameTagCommand{{Tag(from), Tag(to)}, std::move(r)};
    });
  };
  // Deletes from `from` up to but not including `to` and answers how many tags went; nullopt
  // leaves that end open.
  auto delete_tags = [&](std::optional<Tag> from, std::optional<Tag> to) {
    return *store_.commit<IoResult<std::uint64_t>>([&](auto r) {
      return DeleteTagsCommand{{from, to}, std::move(r)};
    });
  };
  auto tags = [&] {
    auto tables = store_.snapshot();
    std::vector<std::string> out;
    auto range = tables->tags.range(kelm::KeyBound::unbounded(), kelm::KeyBound::unbounded());
    // `next` gives nothing at the end of the range and otherwise a result that may be an error. An
    // error stops the listing, so it would show up as missing tags in the comparison.
    while (auto e = range.next(kelm::RangeSide::Front)) {
      if (!*e)
        break;
      out.push_back(Tag::from_bytes((*e)->key()).display() + "=" +
                    HashAndFormat::from_bytes((*e)->value())->display());
    }
    return out;
  };
  const std::string v = content.display();
  for (const char* name : {"a", "b", "c", "d"})
    ASSERT_TRUE(set_tag(name));
  // Source and target are the same key here, so a rename that removed the source last would lose
  // the tag.
  ASSERT_TRUE(rename("a", "a"));  // keeps its value
  ASSERT_TRUE(rename("b", "c"));  // replaces c
  auto missing = rename("zz", "y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::kNotFound);
  EXPECT_EQ(missing.error().text(), "tag not found");
  EXPECT_EQ(tags(), (std::vector<std::string>{"\"a\"=" + v, "\"c\"=" + v, "\"d\"=" + v}));

  // The end is exclusive, so c to c is empty and removes 0. From c to its successor covers exactly
  // c and removes 1, and the open range then takes the remaining a and d, which makes 2.
  EXPECT_EQ(delete_tags(Tag("c"), Tag("c")).value(), 0u);
  EXPECT_EQ(delete_tags(Tag("c"), Tag("c").successor()).value(), 1u);
  EXPECT_EQ(delete_tags(std::nullopt, std::nullopt).value(), 2u);
  EXPECT_TRUE(tags().empty());

  // Automatic names: "auto-" and the UTC time; one taken gets a suffix.
  auto create = [&] {
    return store_
        .commit<IoResult<Tag>>([&](auto r) {
          return CreateTagCommand{{content}, std::move(r)};
        })
        ->value();
  };
  const Tag first = create();
  // The name comes from the real clock, so only its shape can be checked: the prefix, a length of
  // 29 characters and a final Z, which together rule out a suffix. The exact text is checked with
  // a fixed time in the next test.
  EXPECT_TRUE(first.str().starts_with("auto-20")) << first.str();
  EXPECT_EQ(first.str().size(), std::string("auto-2026-03-05T07:04:09.050Z").size());
  EXPECT_EQ(first.str().back(), 'Z');
  EXPECT_EQ(tags().size(), 1u);
}

TEST(AutoTagName, SkipsTakenNames) {
  TempDir dir;
  auto db = open_blobs_db(dir.path() / "blobs.db");
  auto txn = db->begin_write();
  // Opening the tables takes a delete batch, but this test queues no files, so default paths will
  // do.
  auto [protect, deletes] = delete_set_new(StorePaths{});
  auto batch = deletes.begin_batch();
  auto tables = open_meta_tables(*txn, batch);
  ASSERT_TRUE(tables);
  using namespace std::chrono;
  // The fraction is 50700 µs, or 50.7 ms. The expected name ends in .050Z, so the time is cut to
  // whole milliseconds, not rounded up to .051.
  const auto now = sys_days{2026y / 3 / 5} + 7h + 4min + 9s + 50700us;
  EXPECT_EQ(auto_tag_name(now, tables->tags)->str(), "auto-2026-03-05T07:04:09.050Z");
  const auto value = HashAndFormat::raw(Hash()).to_bytes();
  // The insert is not committed, but the name is looked up through the same open table, so it
  // already counts as taken. The next free names are then -1 and, once that is taken too, -2.
  ASSERT_TRUE(tables->tags.insert(Tag("auto-2026-03-05T07:04:09.050Z").bytes(), value));
  EXPECT_EQ(auto_tag_name(now, tables->tags)->str(), "auto-2026-03-05T07:04:09.050Z-1");
  ASSERT_TRUE(tables->tags.insert(Tag("auto-2026-03-05T07:04:09.050Z-1").bytes(), value));
  EXPECT_EQ(auto_tag_name(now, tables->tags)->str(), "auto-2026-03-05T07:04:09.050Z-2");
}

TEST_F(CommandsTest, DumpWritesEveryRow) {
  const Hash a = Hash::of("a"), b = Hash::of("b");
  ASSERT_TRUE(store_.set(a, complete(data_inline("four"), outboard_inline("pair!"))));
  // The backslash and the quote check escaping. The paths are also out of alphabetical order, and
  // the dump is expected to print them as given, /x before /q.
  ASSERT_TRUE(store_.set(b, complete(data_external({"/x\\y", "/q\"r"}, 5), outboard_none())));
  ASSERT_TRUE(store_.commit<IoResult<void>>([&](auto r) {
    return SetTagCommand{{Tag("name"), HashAndFormat::raw(a)}, std::move(r)};
  }));
  ASSERT_TRUE(store_.commit<IoResult<void>>([&](auto r) {
    // A tag whose bytes are not valid UTF-8 is printed as bare hex, ff00, where a readable one is
    // printed in quotes.
    return SetTagCommand{
        {Tag::from_bytes(std::vector<std::uint8_t>{0xFF, 0x00}), HashAndFormat::hash_seq(b)},
        std::move(r)};
  }));
  ::testing::internal::CaptureStdout();
  auto dumped = store_.call<IoResult<void>>([](auto r) { return DumpCommand{std::move(r)}; });
  // Taken before the assertion, so that the capture of stdout ends even if the assertion leaves
  // the test early.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(dumped && *dumped);
  // Rows come in key order: hashes by their bytes.
  const auto [first, second] = a < b ? std::pair(a, b) : std::pair(b, a);
  auto blob_line = [&](const Hash& h) {
    return h == a ? fmt::format(
                        "blobs: {} -> Complete {{ data_location: Inline(()), "
                        "outboard_location: Inline(()) }}\n",
                        a)
                  : fmt::format(
                        "blobs: {} -> Complete {{ data_location: External([\"/x\\\\y\", "
                        "\"/q\\\"r\"], 5), outboard_location: NotNeeded }}\n",
                        b);
  };
  // The tables come out in a fixed order: blobs, tags, inline data, inline outboard. Inline rows
  // show their length and not their bytes, so "four" gives 4 and "pair!" gives 5; b has external
  // data and no outboard, so it adds no inline line. The tag "name" precedes ff00 because its
  // first byte, 0x6E, is lower than 0xFF.
  const std::string want =
      blob_line(first) + blob_line(second) + fmt::format("tags: \"name\" -> ({}, Raw)\n", a) +
      fmt::format("tags: ff00 -> ({}, HashSeq)\n", b) + fmt::format("inline_data: {} -> 4\n", a) +
      fmt::format("inline_outboard: {} -> 5\n", a);
  EXPECT_EQ(out, want);
}

// With no rows there are no headings or blank lines either, and the command still answers success.
TEST(Dump, AnEmptyStoreWritesNothing) {
  TempDir dir;
  MetaStore store(dir.path());
  ASSERT_FALSE(store.start(short_batches()));
  ::testing::internal::CaptureStdout();
  auto dumped = store.call<IoResult<void>>([](auto r) { return DumpCommand{std::move(r)}; });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(dumped && *dumped);
}

}  // namespace
}  // namespace ovra_blobs
