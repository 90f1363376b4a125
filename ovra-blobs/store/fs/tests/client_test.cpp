// The client's side of the request interface: what it answers itself, what it makes of a store
// that has ended or answers wrongly, and the rules it holds every stream to. A fake store (a
// task that answers the commands of its own channel as a test says) plays the store where the
// real one could not misbehave.
#include <gtest/gtest.h>

#include <sstream>

#include "ovra-blobs/store/fs/tests/store_fixture.hpp"

namespace ovra_blobs::testing {
namespace {

namespace proto = api::proto;
namespace rules = api::proto::rules;
namespace vt = verified_tree;

// Drives the client calls of Store and checks what a caller gets back when the other end of the
// command channel is gone, silent or wrong. A FakeStore or ended_store() builds a Store over a
// plain channel, with NoSide filling the second constructor argument, and run() drives each call
// to its end. The Rules tests feed items straight into the protocol checkers with no store at all,
// and the temp-tag test does the same with TempTagScopes. Only the last test opens a real store in
// a temporary folder.
class NoSide final : public StoreSide {
 public:
  Task<IoResult<void>> dump() override { co_return IoResult<void>(); }
};

// A store whose commands go to `answer`, run for each command on the test runtime.
struct FakeStore {
  using Answer = std::function<Task<>(Command)>;
  // The sender goes into the Store and the receiver into a spawned task, so a test's calls reach
  // `answer` through the same channel type a real store reads.
  explicit FakeStore(Answer answer) {
    auto [tx, rx] = ombrik::async::channel<Command>(16);
    store.emplace(std::move(tx), std::make_shared<NoSide>());
    // The lambda captures nothing and takes both values as parameters. Parameters are moved into
    // the coroutine's frame, while captures would die with the lambda when this constructor
    // returns, with the task still running.
    auto serve = [](ombrik::async::Receiver<Command> rx, Answer answer) -> Task<> {
      // Commands are served one at a time: the next is not received until the answer to the last
      // has finished. The answer owns its command, so when it returns, the command's sender is
      // destroyed and the requester sees its reply or stream end.
      while (auto command = co_await rx.recv())
        co_await answer(std::move(*command));
    };
    runtime().spawn(serve(std::move(rx), std::move(answer)));
  }
  // Optional because the store can be built only in the constructor's body, once the channel
  // exists.
  std::optional<Store> store;
};

// A store that has ended: its end of the channel is gone.
Store ended_store() {
  // The receiver is moved into an inner block and destroyed there, before the Store is returned,
  // so the first command sent already finds the channel closed.
  auto [tx, rx] = ombrik::async::channel<Command>(1);
  { auto dropped = std::move(rx); }
  return Store(std::move(tx), std::make_shared<NoSide>());
}

// Holds `tx` by reference, so the command it belongs to must outlive the call; the answers below
// keep it in their own frame while they await. Sending stops at the first failure, since nobody is
// left to read the rest.
template <class Item>
Task<> send_all(proto::ItemSender<Item>& tx, std::vector<Item> items) {
  for (auto& item : items) {
    if (auto sent = co_await tx.send(std::move(item)); !sent)
      co_return;
  }
}

// Import items written as "s100 c50 d o10 D": size, copy progress, copy done, outboard
// progress, done.
std::vector<ImportItem> import_steps(std::string_view text) {
  std::vector<ImportItem> out;
  std::istringstream in{std::string(text)};
  std::string word;
  while (in >> word) {
    // A one-letter word such as "d" has no number, and std::stoull throws on an empty string, so n
    // stays 0 for it. "s100" gives 100.
    const std::uint64_t n = word.size() > 1 ? std::stoull(word.substr(1)) : 0;
    switch (word[0]) {
      case 's':
        out.push_back({ImportItem::Size{n}});
        break;
      case 'c':
        out.push_back({ImportItem::CopyProgress{n}});
        break;
      case 'd':
        out.push_back({ImportItem::CopyDone{}});
        break;
      case 'o':
        out.push_back({ImportItem::OutboardProgress{n}});
        break;
      // Every other letter, "D" included, becomes Done. Its tag is for arbitrary content.
      default:
        out.push_back({ImportItem::Done{TempTag(HashAndFormat::raw(Hash::of("x")))}});
    }
  }
  return out;
}

// Three distinct failures: the command cannot be sent, the command is taken but its reply is
// dropped, and the store replies with an error of its own. The first two surface as "rpc error",
// the last as "inner error".
TEST(Client, AStoreThatEndedOrDroppedTheReply) {
  Store gone = ended_store();
  auto synced = run(gone.sync_db());
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().text(), "rpc error: Send error: Receiver closed");
  // text() joins the chain of causes on one line, while report() puts each cause on a line of its
  // own.
  EXPECT_EQ(synced.error().report(),
            "rpc error: Send error\nCaused by:\n    Send error\n    Receiver closed");
  auto tags = run(gone.tags_list());
  ASSERT_FALSE(tags);
  EXPECT_EQ(tags.error().kind(), RequestError::Kind::Rpc);
  // An import is a stream, so the failed send has no result to be returned in; it arrives as the
  // single Error item.
  auto imported = import_items(gone.blobs_import_bytes(SharedBytes::copy_of("x")));
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(std::get<ImportItem::Error>(imported[0].value).error.text(),
            "rpc error: Send error: Receiver closed");

  // A store that takes the command and drops its reply.
  FakeStore dropping([](Command) -> Task<> { co_return; });
  auto answered = run(dropping.store->tags_set(Tag("a"), HashAndFormat::raw(Hash::of("a"))));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().text(), "rpc error: Oneshot recv error: Sender closed");
  // And one that answers with its error.
  FakeStore refusing([](Command c) -> Task<> {
    // std::get throws if the command is of another type, so this fake may only be sent a rename.
    auto& m = std::get<proto::RenameTagMsg>(c);
    (void)m.tx.send(
        IoResult<void>(std::unexpect, IoError(IoErrorKind::kNotFound, "tag not found")));
    co_return;
  });
  auto renamed = run(refusing.store->tags_rename(Tag("a"), Tag("b")));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(), "inner error: Error::Io: tag not found");
}

// The store behind these calls has ended, so a command sent to it would fail. Each success
// therefore shows that the client answered for the empty hash without sending anything.
TEST(Client, TheEmptyHashIsAnsweredHere) {
  Store gone = ended_store();
  auto bitfield = run(gone.observe_first_bitfield(Hash::empty()));
  ASSERT_TRUE(bitfield);
  // The empty blob counts as complete: size 0 with every chunk present.
  EXPECT_EQ(*bitfield, (Bitfield{0, vt::ChunkRanges::all()}));
  auto verified = gone.blobs_export_verified(Hash::empty(), vt::ChunkRanges::all());
  auto work = [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await verified.next_checked()) {
      out.push_back(*item ? (*item)->debug() : item->error().text());
    }
    co_return out;
  };
  // The size is the only item, and the stream then ends with neither a Done nor an error shown.
  EXPECT_EQ(run(work()), (std::vector<std::string>{"Size(0)"}));
  auto ranges = export_ranges(gone, Hash::empty(), ByteRanges::all());
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(std::get<RangeExportItem::Size>(ranges[0].value).size, 0u);
}

TEST(Client, StreamsThatEndEarlyOrBreakTheirRules) {
  FakeStore store([](Command c) -> Task<> {
    // The case numbers are positions of the alternatives in Command. Reordering them sends a
    // command to the wrong case, where std::get throws, so the numbers must be changed along with
    // the type.
    switch (c.index()) {
      case 0: {  // a listing that holds the empty hash
        auto& m = std::get<proto::ListMsg>(c);
        auto items = std::vector<BlobListItem>{{BlobListItem::Listed{Hash::of("a")}},
                                               {BlobListItem::Listed{Hash::empty()}}};
        co_await send_all(m.tx, std::move(items));
        co_return;
      }
      // Chunks 0 and 1 are asked for below, yet no leaf is sent between the size and Done.
      case 4: {  // a verified export that says Done before the requested data came
        auto& m = std::get<proto::ExportVerifiedMsg>(c);
        auto items = std::vector<VerifiedExportItem>{{VerifiedExportItem::Size{5000}},
                                                     {VerifiedExportItem::Done{}}};
        co_await send_all(m.tx, std::move(items));
        co_return;
      }
      case 5: {  // a range export that stops after its size
        auto& m = std::get<proto::ExportRangesMsg>(c);
        auto items = std::vector<RangeExportItem>{{RangeExportItem::Size{5000}}};
        co_await send_all(m.tx, std::move(items));
        co_return;
      }
      case 11: {  // an export to a path that never says Done
        auto& m = std::get<proto::ExportPathMsg>(c);
        auto items = std::vector<PathExportItem>{{PathExportItem::Size{10}}};
        co_await send_all(m.tx, std::move(items));
        co_return;
      }
      case 12: {  // a tag listing without its end marker
        auto& m = std::get<proto::ListTagsMsg>(c);
        auto items =
            std::vector<ListItem<TagEntry>>{{ListItem<TagEntry>::Value{{Tag("a"), Hash::of("a")}}}};
        co_await send_all(m.tx, std::move(items));
        co_return;
      }
      // Sends nothing; returning destroys the command and so closes the stream.
      case 17: {  // a temp-tag listing without its end marker
        co_return;
      }
      // The third step falls from 50 to 10.
      case 10: {  // an import whose progress goes backwards
        auto& m = std::get<proto::ImportPathMsg>(c);
        auto items = import_steps("s100 c50 c10");
        co_await send_all(m.tx, std::move(items));
        co_return;
      }
    }
  });
  Store& s = *store.store;
  {
    auto hashes = s.blobs_list_hashes();
    auto work = [&]() -> Task<std::vector<std::string>> {
      std::vector<std::string> out;
      while (auto item = co_await hashes.next())
        out.push_back(*item ? (*item)->to_hex().substr(0, 8) : (item->error().text()));
      co_return out;
    };
    // The client puts the empty hash first by itself, so the store must not list it. Hash "a"
    // passes through, and the store's own empty hash is turned into a violation that ends the
    // stream.
    EXPECT_EQ(run(work()),
              (std::vector<std::string>{Hash::empty().to_hex().substr(0, 8),
                                        Hash::of("a").to_hex().substr(0, 8),
                                        "protocol violation in "
                                        "ovra_blobs::api::proto::rules::ListBlobsRules: the empty "
                                        "hash was listed"}));
  }
  {
    auto verified = s.blobs_export_verified(Hash::of("a"), chunks({0, 2}));
    auto work = [&]() -> Task<std::string> {
      std::string last;
      // Only the last item is kept: good items may come first, but the stream must close with the
      // error.
      while (auto item = co_await verified.next_checked())
        last = *item ? (*item)->debug() : item->error().text();
      co_return last;
    };
    EXPECT_EQ(run(work()),
              "io error: export verified stream ended before all requested data was sent");
  }
  {
    auto ranges = s.blobs_export_ranges(Hash::of("a"), ByteRanges::range(0, 100));
    auto work = [&]() -> Task<std::string> {
      std::string last;
      while (auto item = co_await ranges.next_checked())
        last = *item ? std::string("item") : item->error().text();
      co_return last;
    };
    EXPECT_EQ(run(work()), "export ranges stream ended before all requested data was sent");
  }
  {
    auto exported = s.blobs_export_path(Hash::of("a"), ExportMode::Copy, "/x");
    // finish() reads the stream to its end and gives one result, so a missing Done becomes an
    // error even though the size arrived.
    auto work = [&]() -> Task<IoResult<std::uint64_t>> { co_return co_await exported.finish(); };
    auto r = run(work());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unexpected end of stream");
  }
  {
    // Opening the listing succeeds; the missing end marker shows only in collect(), which then
    // gives the error and not the tag already received.
    auto listing = run(s.tags_list());
    ASSERT_TRUE(listing);
    auto all = run(listing->collect());
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().text(), "tag listing ended before completion");
    // No items and no marker is still an error, so a listing cut short cannot be mistaken for an
    // empty one.
    auto temp = run(s.tags_list_temp());
    ASSERT_TRUE(temp);
    auto temps = run(temp->collect());
    ASSERT_FALSE(temps);
    EXPECT_EQ(temps.error().text(), "temporary-tag listing ended before completion");
  }
  {
    auto items = import_items(s.blobs_import_path("/x"));
    // Size and first progress come through unchanged, and the violation takes the place of the
    // third item.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::get<ImportItem::Error>(items[2].value).error.text(),
              "protocol violation in ovra_blobs::api::proto::rules::AddProgressRules: progress "
              "went backwards");
  }
}

// Copy progress may come before the size, as "c10 s100 d o50" shows, but it is then checked when
// the size arrives: "c200 s100" fails on its second step because 200 is past 100. Progress equal
// to a limit is not covered here; 101 of 100 is refused.
TEST(Rules, ImportProgress) {
  const struct Case {
    const char* steps;
    std::string violation;  // of the last step; empty when every step is accepted
  } cases[] = {
      {"c10 s100 d o50", ""},
      {"d", "copy done before the size"},
      {"c200 s100", "progress past the size"},
      {"o0", "outboard progress before the size"},
      {"s100 o10 c20", "copy progress after the copy"},
      {"s100 s100", "the size was sent twice"},
      {"s100 d d", "copy done after the copy"},
      {"s100 o20 o10", "progress went backwards"},
      {"s100 c101", "progress past the size"},
      {"D", "done before the size"},
  };
  for (const Case& c : cases) {
    // The rules remember earlier steps, so each case needs a fresh object.
    rules::AddProgressRules r;
    std::string got;
    for (const auto& item : import_steps(c.steps)) {
      auto step = r.step(item);
      if (!step) {
        got = step.error().text();
        break;
      }
    }
    const std::string want =
        c.violation.empty()
            ? ""
            : "protocol violation in ovra_blobs::api::proto::rules::AddProgressRules: " +
                  c.violation;
    EXPECT_EQ(got, want) << c.steps;
  }
}

// step() gives true once all requested data has come, false while more is due, or a violation. A
// request reaching past the end is cut at the size: 100 chunks are 102400 bytes, but a leaf of
// 5000 completes a blob of 5000. An empty request is complete at the size alone.
TEST(Rules, ExportsAndListings) {
  using V = VerifiedExportItem;
  // The leaves hold zeros; the cases differ in offset and length. leaf(4000, 2000) would end at
  // 6000, past the size of 5000.
  const auto leaf = [](std::uint64_t offset, std::size_t n) {
    return V{V::Leaf{offset, SharedBytes(std::vector<std::uint8_t>(n))}};
  };
  const struct Case {
    vt::ChunkRanges requested;
    std::vector<V> items;
    std::string result;  // "complete", "open", or the violation
  } cases[] = {
      {vt::ChunkRanges(), {{V::Size{5000}}}, "complete"},
      {vt::ChunkRanges::all(), {{V::Size{5000}}, leaf(0, 4000), leaf(4000, 1000)}, "complete"},
      {chunks({0, 100}), {{V::Size{5000}}, leaf(0, 5000)}, "complete"},
      {chunks({0, 2}), {{V::Size{5000}}, {V::Parent{}}, leaf(0, 1024)}, "open"},
      {chunks({0, 2}), {leaf(0, 1024)}, "data before the size"},
      {chunks({0, 2}), {{V::Size{5000}}, {V::Size{5000}}}, "the size was sent twice"},
      {chunks({0, 8}), {{V::Size{5000}}, leaf(1024, 1024), leaf(0, 1024)}, "data out of order"},
      {chunks({0, 8}), {{V::Size{5000}}, leaf(4000, 2000)}, "data past the size"},
      {chunks({0, 8}), {{V::Size{5000}}, {V::Done{}}}, "open"},
  };
  for (const Case& c : cases) {
    rules::ExportVerifiedRules r(c.requested);
    std::string got = "open";
    for (const auto& item : c.items) {
      auto step = r.step(item);
      if (!step) {
        got = std::string(rules::violation_text(step.error()));
        break;
      }
      // Overwritten on every step, so the verdict after the last item is the one compared. Done
      // does not turn an open export into a complete one.
      got = *step ? "complete" : "open";
    }
    EXPECT_EQ(got, c.result) << vt::chunk_ranges_debug(c.requested.view());
  }
  // The bound is the byte where the last range ends. A lone boundary opens a range without end,
  // which gives the maximum; {3, 5} ends at 5 * 1024 = 5120.
  EXPECT_EQ(rules::chunk_ranges_byte_bound(chunks({3})), UINT64_MAX);
  EXPECT_EQ(rules::chunk_ranges_byte_bound(chunks({3, 5})), 5u * 1024);
  // 2^60 chunks of 1024 bytes would be 2^70, so the bound saturates instead of wrapping.
  EXPECT_EQ(rules::chunk_ranges_byte_bound(chunks({3, std::uint64_t{1} << 60})), UINT64_MAX);

  rules::ExportPathRules path;
  // Even progress of 0 needs the size first.
  EXPECT_EQ(path.step(PathExportItem{PathExportItem::CopyProgress{0}}).error(),
            rules::RulesViolation::ProgressBeforeSize);
  // The range starts past the 5000 bytes, so no data is due and the size completes the export.
  rules::ExportRangesRules beyond(ByteRanges::range(6000, 7000));
  EXPECT_EQ(beyond.step(RangeExportItem{RangeExportItem::Size{5000}}), true);
}

TEST(Requests, DebugTexts) {
  // The data is shown by its length, not its content, and scope 0 prints as Global.
  EXPECT_EQ((ImportBytes{SharedBytes::copy_of("hello"), BlobFormat::Raw, 0}).debug(),
            "ImportBytes { data: 5, format: Raw, scope: Global }");
  EXPECT_EQ(
      (CreateTempTagRequest{3, HashAndFormat::hash_seq(Hash::empty())}).debug(),
      "CreateTempTagRequest { scope: Scope(3), value: (" + Hash::empty().to_hex() + ", HashSeq) }");
  EXPECT_EQ(ListRequest{}.debug(), "ListRequest");
  EXPECT_EQ(WaitIdleRequest{}.debug(), "WaitIdleRequest");
  EXPECT_EQ((ExportPathRequest{Hash::empty(), ExportMode::TryReference, "/a/b"}).debug(),
            "ExportPathRequest { hash: Hash(" + Hash::empty().to_hex() +
                "), mode: TryReference, target: \"/a/b\" }");
  // Boundaries alternate between start and end, so the unpaired 5 leaves the last range open.
  EXPECT_EQ(chunk_ranges_request_debug(chunks({0, 3, 5})),
            "ChunkRanges{ChunkNum(0)..ChunkNum(3), ChunkNum(5)..}");
}

TEST(TempTags, ScopesCountAndForget) {
  TempTagScopes scopes;
  const Hash h = Hash::of("h");
  auto [one, scope] = scopes.new_scope();
  // Numbering starts at 1, since 0 is the global scope.
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(scopes.new_scope().first, 2u);
  {
    TempTag a = scopes.create(one, HashAndFormat::raw(h));
    TempTag b = scopes.create(one, HashAndFormat::raw(h));
    TempTag c = scopes.create(one, HashAndFormat::hash_seq(h));
    // The two formats are counted apart: two raw tags and one hash_seq. list() names each pair
    // once, however many tags hold it.
    EXPECT_EQ(scope->counters(h), (TempCounters{2, 1}));
    EXPECT_EQ(scope->list(),
              (std::vector<HashAndFormat>{HashAndFormat::raw(h), HashAndFormat::hash_seq(h)}));
    EXPECT_TRUE(scopes.holds(h));
  }
  // The three tags were dropped at the end of the block, each taking its own count back.
  EXPECT_EQ(scope->counters(h), (TempCounters{0, 0}));
  EXPECT_FALSE(scopes.holds(h));
  {
    LogCapture log("ovra_blobs::util::temp_tag", "warn");
    // The raw count is already 0 here, so one drop too many is reported as a warning.
    scope->on_drop(HashAndFormat::raw(h));
    EXPECT_EQ(log.matching("Decrementing non-existent temp tag").size(), 1u);
  }
  // A leaked tag stays counted; a tag of a removed scope changes nothing when dropped.
  {
    TempTag kept = scopes.create(0, HashAndFormat::raw(h));
    kept.leak();
  }
  EXPECT_TRUE(scopes.holds(h));
  // Scope 7 was never handed out by new_scope(), yet a tag can be created in it.
  TempTag orphan = scopes.create(7, HashAndFormat::raw(Hash::of("o")));
  scopes.remove_scope(7);
  { auto dropped = std::move(orphan); }
  EXPECT_FALSE(scopes.holds(Hash::of("o")));
  EXPECT_EQ(scope_debug(0), "Global");
}

TEST(Client, AStreamImportWithoutItsEndMarkerStoresNothing) {
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  s.open_or_fail();
  const auto data = make_data(100000, 41);
  auto tag = import_stream(s.store(), data, {7000}, /*end=*/false);
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().kind(), IoErrorKind::kUnexpectedEof);
  // Work may go on after the import has answered, so the folders are read only once the store is
  // idle.
  wait_idle(s.store());
  EXPECT_EQ(status(s.store(), Hash::of(data)), BlobStatus{BlobStatus::NotFound{}});
  EXPECT_TRUE(folder_names(s.temp_dir()).empty());
  EXPECT_TRUE(folder_names(s.data_dir()).empty());
}

}  // namespace
}  // namespace ovra_blobs::testing
