// The collector against a real store with a short interval: what survives a run, what goes, and
// runs that fail or are called off. The protect callback holds each run between its mark and its
// sweep until the test lets it go, so the test knows which run did what.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ovra-blobs/store/fs/meta/tables.hpp"
#include "ovra-blobs/store/fs/tests/store_fixture.hpp"
#include "platform/async/time.hpp"

namespace ovra_blobs::testing {
namespace {

using namespace std::chrono_literals;

// The runs that reached the protect callback, each held there until released. At the entry of
// run `import_in_run` the callback imports a blob of its own and drops its tag.
struct RunGate {
  std::atomic<int> entered{0};
  std::atomic<int> released{0};
  int import_in_run = -1;
  std::vector<std::uint8_t> late_blob;
  std::atomic<bool> late_imported{false};
  std::optional<WeakStore> store;

  ProtectCallback callback() {
    return [this](std::unordered_set<Hash>&) -> Task<ProtectVerdict> {
      const int run = entered.load() + 1;
      if (run == import_in_run && store) {
        if (auto s = store->upgrade()) {
          auto stream = s->blobs_import_bytes(SharedBytes::copy_of(late_blob));
          auto tag = co_await stream.finish();
          late_imported = tag.has_value();
        }
      }
      entered = run;
      while (released.load() < run)
        co_await ombrik::async::sleep(1ms);
      co_return ProtectVerdict::Continue;
    };
  }
  // Lets run `run` sweep and waits until the next run reached its callback, so run `run` is
  // over.
  bool finish_run(int run) {
    released = run;
    return eventually([&] { return entered.load() > run; });
  }
};

bool present(Store& store, const Hash& hash) {
  return std::holds_alternative<BlobStatus::Complete>(status(store, hash).value);
}

// A tag row whose value does not decode, written straight into the database file.
void write_broken_tag(const fs::path& db_path, std::string_view name) {
  fs::create_directories(db_path.parent_path());
  auto db = open_blobs_db(db_path);
  ASSERT_TRUE(db);
  auto txn = db->begin_write();
  ASSERT_TRUE(txn);
  auto [protect, deletes] = delete_set_new(StorePaths{});
  auto batch = deletes.begin_batch();
  {
    auto tables = open_meta_tables(*txn, batch);
    ASSERT_TRUE(tables);
    std::array<std::uint8_t, 33> value{};
    value[32] = 0x7F;  // no such format
    ASSERT_TRUE(tables->tags.insert(Tag(std::string(name)).bytes(), value));
  }
  ASSERT_TRUE(txn->commit());
}

TEST(Collector, KeepsWhatIsProtectedAndDeletesTheRest) {
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  // Until the broken tag goes, every run fails at its mark.
  write_broken_tag(s.db(), "broken");
  if (HasFatalFailure())
    return;
  LogCapture log("ovra_blobs::store::gc", "warn");
  RunGate gate;
  gate.import_in_run = 2;
  gate.late_blob = make_data(20000, 66);
  s.options().collector = CollectorOptions{20ms, gate.callback()};
  s.open_or_fail();
  gate.store = s.store().downgrade();

  const auto a = make_data(20000, 61), b = make_data(20000, 62), c = make_data(20000, 63);
  const auto d1 = make_data(5000, 64), d2 = make_data(30000, 65);
  const Hash ha = Hash::of(a), hb = Hash::of(b), hc = Hash::of(c);
  const Hash hd1 = Hash::of(d1), hd2 = Hash::of(d2), he = Hash::of(gate.late_blob);
  std::vector<std::uint8_t> seq;
  for (const Hash& h : {hd1, hd2})
    seq.insert(seq.end(), h.bytes().begin(), h.bytes().end());
  const Hash hd = Hash::of(seq);
  {
    auto ta = import_bytes(s.store(), a);
    ASSERT_TRUE(ta);
    ASSERT_TRUE(run(s.store().tags_set(Tag("a"), HashAndFormat::raw(ha))));
    auto tc = import_bytes(s.store(), c);
    ASSERT_TRUE(tc);
    auto t1 = import_bytes(s.store(), d1);
    auto t2 = import_bytes(s.store(), d2);
    auto td = import_bytes(s.store(), seq, BlobFormat::HashSeq);
    ASSERT_TRUE(t1 && t2 && td);
    ASSERT_TRUE(run(s.store().tags_set(Tag("d"), HashAndFormat::hash_seq(hd))));
  }
  auto tb = import_bytes(s.store(), b);
  ASSERT_TRUE(tb);

  ASSERT_TRUE(eventually([&] { return log.matching("error during gc run: ").size() >= 2; }));
  EXPECT_EQ(gate.entered.load(), 0);
  ASSERT_TRUE(run(s.store().tags_delete(Tag("broken"))));

  // Run 1 marked before the imports were protected or not: let it go.
  ASSERT_TRUE(eventually([&] { return gate.entered.load() >= 1; }));
  ASSERT_TRUE(gate.finish_run(1));
  // Run 2 imported E between its mark and its sweep.
  ASSERT_TRUE(gate.late_imported.load());
  ASSERT_TRUE(gate.finish_run(2));
  for (const Hash& h : {ha, hb, hd, hd1, hd2, he})
    EXPECT_TRUE(present(s.store(), h)) << h.to_hex();
  EXPECT_FALSE(present(s.store(), hc));
  wait_idle(s.store());
  EXPECT_FALSE(fs::exists(s.data_file(hc)));

  // B's handle drops after run 3 marked: run 3 deletes E, which nothing protects any more, and
  // the next run B.
  { auto dropped = std::move(*tb); }
  ASSERT_TRUE(gate.finish_run(3));
  EXPECT_FALSE(present(s.store(), he));
  EXPECT_TRUE(present(s.store(), hb));
  ASSERT_TRUE(gate.finish_run(4));
  for (const Hash& h : {ha, hd, hd1, hd2})
    EXPECT_TRUE(present(s.store(), h)) << h.to_hex();
  EXPECT_FALSE(present(s.store(), hb));
  gate.released = 1000;
  s.close();
  // Every run that failed was followed by another one.
  EXPECT_GE(log.matching("error during gc run: ").size(), 2u);
}

TEST(Collector, AHashSequenceThatCannotBeReadCancelsTheSweep) {
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  LogCapture log("ovra_blobs::store::gc", "warn");
  s.options().collector = CollectorOptions{20ms, {}};
  s.open_or_fail();
  const auto c = make_data(3000, 67);
  const Hash hc = Hash::of(c);
  // A sequence whose blob the store does not hold: its children are unknown.
  ASSERT_TRUE(run(s.store().tags_set(Tag("seq"), HashAndFormat::hash_seq(Hash::of("absent")))));
  ASSERT_TRUE(import_bytes(s.store(), c));
  ASSERT_TRUE(eventually([&] { return log.matching("gc: sweep cancelled").size() >= 3; }));
  EXPECT_TRUE(present(s.store(), hc));
  EXPECT_FALSE(log.matching("error while traversing hashseq: ").empty());
  ASSERT_TRUE(run(s.store().tags_delete(Tag("seq"))));
  EXPECT_TRUE(eventually([&] { return !present(s.store(), hc); }));
}

}  // namespace
}  // namespace ovra_blobs::testing
