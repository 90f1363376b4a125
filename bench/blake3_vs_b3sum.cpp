// Our BLAKE3 against the b3sum tool on the same file in the page cache, side by side: one
// thread each, then every thread each. Then the outboard computation and the verified encoding
// and decoding of the whole file, against plain hashing on one thread; and, for the record, the
// outboard computed on every thread against plain hashing on every thread, both in memory.
//
//   blake3_vs_b3sum [size in MiB, default 1024] [rounds, default 9]
//
// Times are the best of the rounds, taken in turns. Our side maps the file and faults it in
// (that is part of its time, like b3sum's own mapping); b3sum's time is its whole process. The
// last line is "speed ratio single=X multi=Y outboard=Z", each the other side's time divided by
// ours (above 1 means we are faster): b3sum for single and multi, our plain hashing for outboard.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/blake3/kernel.hpp"
#include "verified-tree/decode.hpp"
#include "verified-tree/encode.hpp"

namespace {

namespace vt = verified_tree;
using namespace ombrik::bench;

// The file mapped: for one thread, faulted in by the hashing as it reads (each fault maps the
// neighbouring pages of the page cache too, which costs less than populating the whole mapping
// first: 0.18 s against 0.21 s for mapping and hashing 1 GiB on the machine this was written
// on); for the pool, faulted in by every thread of it before the hashing.
class Mapping {
 public:
  Mapping(const std::string& path, blake3::ThreadPool* pool) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
      die("cannot open " + path);
    struct stat st;
    fstat(fd, &st);
    size_ = static_cast<std::size_t>(st.st_size);
    data_ = static_cast<std::uint8_t*>(mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0));
    close(fd);
    if (data_ == MAP_FAILED)
      die("cannot map " + path);
    if (pool != nullptr) {
      const std::size_t pieces = pool->size() * 4;
      const std::size_t piece = (size_ / pieces + 4095) & ~std::size_t{4095};
      pool->run(pieces, [&](std::size_t i) {
        const std::size_t at = i * piece;
        if (at >= size_)
          return;
        const std::size_t n = std::min(piece, size_ - at);
        if (madvise(data_ + at, n, MADV_POPULATE_READ) != 0) {
          volatile std::uint8_t sink = 0;
          for (std::size_t p = at; p < at + n; p += 4096)
            sink = sink + data_[p];
        }
      });
    }
  }
  ~Mapping() { munmap(data_, size_); }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* data_;
  std::size_t size_;
};

// Runs b3sum with `args` and the file, its output thrown away; returns the wall time.
double run_b3sum(const std::vector<std::string>& args, const std::string& path) {
  std::vector<std::string> all = {"b3sum"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(path);
  const ProgramRun run = run_program(std::move(all));
  if (!run.started)
    die("cannot run b3sum (Debian package b3sum)");
  if (!run.succeeded)
    die("b3sum failed");
  return run.seconds;
}

void keep_best(double& best, double t) {
  best = std::min(best, t);
}

// Keeps results alive so that the hashing is not optimised away.
volatile std::uint8_t result_sink;
void use(const blake3::Hash& h) {
  result_sink = h[0];
}

std::string rate(std::uint64_t bytes, double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f s (%.2f GB/s)", seconds, bytes / seconds / 1e9);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const std::uint64_t size = mib << 20;
  const std::string path =
      (std::filesystem::temp_directory_path() / ("blake3_vs_b3sum." + std::to_string(getpid())))
          .string();
  blake3::ThreadPool& pool = blake3::ThreadPool::shared();
  std::printf("blake3_vs_b3sum: %llu MiB, %zu threads, kernel %s\n",
              static_cast<unsigned long long>(mib), pool.size(),
              blake3::detail::best_kernel().name);
  write_random_file(path, size, 0x9E3779B97F4A7C15ull);

  // Both sides agree before anything is timed.
  const std::string expected = b3sum_hex(path);
  {
    Mapping m(path, nullptr);
    if (blake3::to_hex(blake3::hash(m.bytes())) != expected)
      die("single-thread hash differs");
    if (blake3::to_hex(blake3::hash_parallel(m.bytes(), pool)) != expected) {
      die("multi-thread hash differs");
    }
  }

  double ours_single = 1e9, theirs_single = 1e9, ours_multi = 1e9, theirs_multi = 1e9;
  auto ours_one = [&] {
    const double t0 = now();
    Mapping m(path, nullptr);
    use(blake3::hash(m.bytes()));
    return now() - t0;
  };
  auto ours_all = [&] {
    const double t0 = now();
    Mapping m(path, &pool);
    use(blake3::hash_parallel(m.bytes(), pool));
    return now() - t0;
  };
  // Each side goes first in every other round, so that neither always follows the same run.
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      keep_best(ours_single, ours_one());
      keep_best(theirs_single, run_b3sum({"--num-threads", "1"}, path));
      keep_best(ours_multi, ours_all());
      keep_best(theirs_multi, run_b3sum({}, path));
    } else {
      keep_best(theirs_single, run_b3sum({"--num-threads", "1"}, path));
      keep_best(ours_single, ours_one());
      keep_best(theirs_multi, run_b3sum({}, path));
      keep_best(ours_multi, ours_all());
    }
  }
  std::printf("single   ours %s   b3sum --num-threads 1 %s\n", rate(size, ours_single).c_str(),
              rate(size, theirs_single).c_str());
  std::printf("multi    ours %s   b3sum %s\n", rate(size, ours_multi).c_str(),
              rate(size, theirs_multi).c_str());

  // The tree operations, on the file already in memory, against plain hashing of it there.
  Mapping m(path, &pool);
  const auto data = m.bytes();
  double plain = 1e9, outboard_time = 1e9, encode_time = 1e9, decode_time = 1e9;
  double plain_multi = 1e9, outboard_multi = 1e9;
  vt::MemOutboard outboard;
  std::vector<std::uint8_t> stream;
  stream.reserve(size + size / 256 + 64);
  for (int r = 0; r < rounds; ++r) {
    double t0 = now();
    const blake3::Hash h = blake3::hash(data);
    keep_best(plain, now() - t0);
    if (blake3::to_hex(h) != expected)
      die("hash differs");

    t0 = now();
    outboard = vt::outboard_compute_in_memory(data, 4);
    keep_best(outboard_time, now() - t0);
    if (outboard.root != h)
      die("outboard root differs");

    stream.clear();
    vt::MemReadAt data_reader(data), outboard_reader(outboard.data);
    bool failed = false;
    t0 = now();
    vt::encode_verified(outboard.tree, outboard.root, data_reader, outboard_reader,
                        vt::ChunkRangesRef::all(), [&](const vt::StreamItem& item) {
                          if (std::holds_alternative<vt::StreamError>(item))
                            failed = true;
                          vt::append_stream_item(item, stream);
                        });
    keep_best(encode_time, now() - t0);
    if (failed || stream.size() != 8 + size + outboard.data.size())
      die("encoding failed");

    t0 = now();
    vt::MemSource source(stream);
    auto decoder =
        vt::VerifiedRangeDecoder::read_size(outboard.root, vt::ChunkRanges::all(), source);
    if (!decoder)
      die("decoding failed");
    std::uint64_t leaf_bytes = 0;
    while (auto item = decoder->next(source)) {
      if (!*item)
        die("decoding failed: " + item->error().text());
      if (auto* leaf = std::get_if<vt::VerifiedLeaf>(&**item))
        leaf_bytes += leaf->data.size();
    }
    keep_best(decode_time, now() - t0);
    if (leaf_bytes != size || decoder->verified_size() != size)
      die("decoding incomplete");
  }
  // Apart from the rounds above: on a loaded machine a burst on every thread slows the
  // one-thread run that follows it.
  for (int r = 0; r < rounds; ++r) {
    double t0 = now();
    use(blake3::hash_parallel(data, pool));
    keep_best(plain_multi, now() - t0);
    t0 = now();
    const vt::MemOutboard spread = vt::outboard_compute_in_memory(data, 4, pool);
    keep_best(outboard_multi, now() - t0);
    if (spread.root != outboard.root || spread.data != outboard.data)
      die("outboard on every thread differs");
  }
  std::printf("plain hash (one thread, in memory) %s\n", rate(size, plain).c_str());
  std::printf("outboard %s   verified encode %s   verified decode %s\n",
              rate(size, outboard_time).c_str(), rate(size, encode_time).c_str(),
              rate(size, decode_time).c_str());
  std::printf("on every thread, in memory: plain hash %s   outboard %s (ratio %.2f)\n",
              rate(size, plain_multi).c_str(), rate(size, outboard_multi).c_str(),
              plain_multi / outboard_multi);
  std::printf("load %s\n", load_average().c_str());
  std::filesystem::remove(path);
  std::printf("speed ratio single=%.2f multi=%.2f outboard=%.2f\n", theirs_single / ours_single,
              theirs_multi / ours_multi, plain / outboard_time);
  return 0;
}
