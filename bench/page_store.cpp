// The database page store: page allocation and freeing in one region's buddy allocator, and
// cached page reads on 1 and 8 threads. Side by side, for the record: the system allocator
// handing out and taking back page-sized blocks, and positioned reads of the same pages from a
// file the kernel holds in its page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "kelm/tree_store/page_store/buddy_allocator.hpp"
#include "kelm/tree_store/page_store/cached_file.hpp"
#include "kelm/tree_store/page_store/memory_backend.hpp"

namespace {

using namespace kelm;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPages = 4096;  // 16 MiB of pages
constexpr int kBatch = 256;

// Allocates a batch of blocks of mixed small orders, lowest address first, then frees them.
void BM_BuddyAllocFree(benchmark::State& state) {
  BuddyAllocator allocator(1 << 20, 1 << 20);
  std::mt19937 rng(1);
  std::vector<std::pair<uint32_t, uint8_t>> held;
  held.reserve(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const uint8_t order = static_cast<uint8_t>(rng() % 3);
      held.emplace_back(*allocator.alloc(order), order);
    }
    for (const auto& [index, order] : held) {
      allocator.free(index, order);
    }
    held.clear();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BuddyAllocFree);

void BM_PeerMallocFree(benchmark::State& state) {
  std::mt19937 rng(1);
  std::vector<void*> held;
  held.reserve(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      void* p = std::malloc(kPage << (rng() % 3));
      benchmark::DoNotOptimize(p);
      held.push_back(p);
    }
    for (void* p : held) {
      std::free(p);
    }
    held.clear();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PeerMallocFree);

CachedFile& shared_cache() {
  static CachedFile* file = [] {
    auto* f = new CachedFile(
        std::make_unique<MemoryBackend>(std::vector<uint8_t>(kPages * kPage, 7)), kPage);
    for (uint64_t p = 0; p < kPages; ++p) {
      (void)f->read(p * kPage, kPage, ReadHint::Clean);
    }
    return f;
  }();
  return *file;
}

void BM_CachedRead(benchmark::State& state) {
  CachedFile& file = shared_cache();
  std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 1);
  for (auto _ : state) {
    auto page = file.read((rng() % kPages) * kPage, kPage, ReadHint::Clean);
    benchmark::DoNotOptimize(page->bytes()[100]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedRead)->Threads(1)->Threads(8)->UseRealTime();

int shared_fd() {
  static int fd = [] {
    std::string path =
        (std::filesystem::temp_directory_path() / "bench-page-store-XXXXXX").string();
    const int f = mkstemp(path.data());
    unlink(path.c_str());
    std::vector<uint8_t> data(kPages * kPage, 7);
    if (pwrite(f, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) {
      std::abort();
    }
    return f;
  }();
  return fd;
}

// A positioned read into a fresh page buffer, as an uncached read would do.
void BM_PeerPread(benchmark::State& state) {
  const int fd = shared_fd();
  std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 1);
  for (auto _ : state) {
    PageBuffer buffer = PageBuffer::uninitialized(kPage);
    const auto n = pread(fd, buffer.mutable_bytes().data(), kPage,
                         static_cast<off_t>((rng() % kPages) * kPage));
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerPread)->Threads(1)->Threads(8)->UseRealTime();

// Keeps the time per item of every run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto items = run.counters.find("items_per_second");
      if (items != run.counters.end() && items->second.value > 0) {
        per_item[run.benchmark_name()] = 1.0 / items->second.value;
      }
    }
  }
  std::map<std::string, double> per_item;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& peer, const std::string& ours) {
    const auto p = reporter.per_item.find(peer);
    const auto o = reporter.per_item.find(ours);
    if (p == reporter.per_item.end() || o == reporter.per_item.end()) {
      return std::string("n/a");
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", p->second / o->second);
    return std::string(text);
  };
  std::printf(
      "speed ratio (peer time / ours): page alloc+free vs malloc %s, cached read vs pread 1 "
      "thread %s, 8 threads %s\n",
      ratio("BM_PeerMallocFree", "BM_BuddyAllocFree").c_str(),
      ratio("BM_PeerPread/real_time/threads:1", "BM_CachedRead/real_time/threads:1").c_str(),
      ratio("BM_PeerPread/real_time/threads:8", "BM_CachedRead/real_time/threads:8").c_str());
  benchmark::Shutdown();
  return 0;
}
