// Reading and writing a download queue of 20,000 records: the strict record reader and the value
// reader against the library parser underneath them, and the writer against its dump.
// Last line: "speed ratio {peer / ours}" for reading the document as a value tree.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace {

using namespace ombrik::json;

// Builds one JSON text in memory and times several ways of reading, skipping and writing it.
// make_document writes the records, document() keeps the text, and every benchmark starts from
// that same string, so their times can be compared. read_item turns one object into an Item by way
// of the field table and a switch on the field's index. Once the registered benchmarks have run,
// main times the two value parsers again by hand and prints their ratio.
struct Item {
  std::uint64_t id = 0;
  std::string node, member, share, path;
  std::uint64_t size = 0, mtime_ns = 0;
  std::string dest;
  std::size_t state = 0;
  std::uint64_t done = 0;
  std::string error;
  bool changed = false;
};

constexpr std::string_view kStates[] = {"waiting", "running", "done", "failed"};
// A field's position here is the index that read_item switches on: "size" is sixth, so it arrives
// as case 5. Moving or inserting an entry means renumbering the cases.
constexpr Field kItemFields[] = {{"id"},    {"node"},        {"member"},       {"share"},
                                 {"path"},  {"size"},        {"mtime_ns"},     {"dest"},
                                 {"state"}, {"done", false}, {"error", false}, {"changed", false}};

Result<Item> read_item(Reader& r) {
  Item it;
  auto ok = r.object("struct Item", kItemFields, [&](std::size_t f) -> Result<void> {
    switch (f) {
      case 0:
        return assign(it.id, r.u64());
      case 1:
        return assign(it.node, r.string());
      case 2:
        return assign(it.member, r.string());
      case 3:
        return assign(it.share, r.string());
      case 4:
        return assign(it.path, r.string());
      case 5:
        return assign(it.size, r.u64());
      case 6:
        return assign(it.mtime_ns, r.u64());
      case 7:
        return assign(it.dest, r.string());
      case 8:
        return assign(it.state, r.variant(kStates));
      case 9:
        return assign(it.done, r.u64());
      case 10:
        return assign(it.error, r.string());
      default:
        return assign(it.changed, r.boolean());
    }
  });
  // An error from any field ends here, and the partly filled item is dropped.
  if (!ok)
    return std::unexpected(ok.error());
  return it;
}

std::string make_document() {
  Writer w;
  w.begin_array();
  for (std::uint64_t i = 0; i < 20000; ++i) {
    w.begin_object();
    w.key("id").u64(i + 1);
    // Runs through 'a' to 'f': i = 7 gives 64 times 'b'. At that length the text outgrows the
    // usual small-string buffer, so reading it into an Item allocates.
    w.key("node").string(std::string(64, static_cast<char>('a' + i % 6)));
    w.key("member").string("Zoé");
    w.key("share").string("3yQk9");
    // Padding to five digits keeps all paths equally long, since i stops at 19999: i = 42 gives
    // IMG_00042.jpg.
    w.key("path").string(fmt::format("Photos/2024/été/IMG_{:05}.jpg", i));
    w.key("size").u64(i * 7919 + 1234567);
    // Beyond 2^53, so a reader that went through double would lose the low digits.
    w.key("mtime_ns").u64(1700000000000000000ull + i);
    w.key("dest").string(fmt::format("/home/zoe/Downloads/Ombrik Share/IMG_{:05}.jpg", i));
    w.key("state").string(kStates[i % 4]);
    w.key("done").u64(i % 3 == 0 ? 0 : i * 100);
    // One record in ten carries quotes, which the writer must escape and the readers must undo;
    // the others have an empty string.
    w.key("error").string(i % 10 == 0 ? "connexion perdue \"x\"" : "");
    w.key("changed").boolean(i % 2 == 0);
    w.end_object();
  }
  w.end_array();
  return std::move(w).take();
}

const std::string& document() {
  static const std::string text = make_document();
  return text;
}

void BM_ReadRecords(benchmark::State& state) {
  for (auto _ : state) {
    // A new vector each pass, so its growth and the freeing of the items are part of the time.
    std::vector<Item> items;
    auto r = read_document(document(),
                           [&](Reader& reader) { return read_array(reader, items, read_item); });
    if (!r)
      state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

void BM_ReadValue(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(parse_value(document()));
}
BENCHMARK(BM_ReadValue)->Unit(benchmark::kMillisecond);

// Skipping the document whole: what a record reader does with keys it does not know.
void BM_SkipDocument(benchmark::State& state) {
  for (auto _ : state) {
    Reader reader(document());
    auto r = reader.skip();
    if (!r)
      state.SkipWithError(r.error().text().c_str());
  }
}
BENCHMARK(BM_SkipDocument)->Unit(benchmark::kMillisecond);

void BM_PeerParse(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(nlohmann::json::parse(document()));
}
BENCHMARK(BM_PeerParse)->Unit(benchmark::kMillisecond);

void BM_WriteValue(benchmark::State& state) {
  // Parsed before the loop, so only the writing is timed.
  const Value value = nlohmann::json::parse(document());
  for (auto _ : state)
    benchmark::DoNotOptimize(to_text(value));
}
BENCHMARK(BM_WriteValue)->Unit(benchmark::kMillisecond);

void BM_PeerDump(benchmark::State& state) {
  const Value value = nlohmann::json::parse(document());
  for (auto _ : state)
    benchmark::DoNotOptimize(value.dump());
}
BENCHMARK(BM_PeerDump)->Unit(benchmark::kMillisecond);

// Best of several runs, side by side.
template <class F>
double best_seconds(F&& f) {
  // Larger than any real run, so the first round replaces it.
  double best = 1e9;
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If no benchmark has built the document yet, the first round does, and taking the minimum
  // discards that cost.
  const double ours = best_seconds([] { benchmark::DoNotOptimize(parse_value(document())); });
  const double peer =
      best_seconds([] { benchmark::DoNotOptimize(nlohmann::json::parse(document())); });
  // Above 1 means parse_value is faster: 0.25 s against 0.10 s prints 2.50.
  std::printf("speed ratio %.2f\n", peer / ours);
  return 0;
}
