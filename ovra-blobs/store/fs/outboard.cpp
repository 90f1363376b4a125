#include "ovra-blobs/store/fs/outboard.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "ovra-blobs/api/span.hpp"
#include "ovra-blobs/store/fs/context.hpp"
#include "ovra-blobs/store/fs/file_ops.hpp"
#include "platform/base/error.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/blake3/thread_pool.hpp"
#include "verified-tree/hash_tree.hpp"

namespace ovra_blobs {

namespace vt = verified_tree;

namespace {

constexpr std::uint64_t kGroupBytes = 16384;
constexpr std::uint64_t kGroupChunks = 16;
// Groups hashed by one thread in one piece: 256 KiB of data, small enough for a loaded
// machine to share out evenly.
constexpr std::uint64_t kPieceGroups = 16;
// Groups hashed between two steps of the walk when the hashing is spread over data that is still
// arriving: 64 MiB, so that the hashing keeps close behind the copy.
constexpr std::uint64_t kWindowGroups = 4096;
// The same over data that is all there but whose outboard is too large to build in memory: 1 GiB
// (2 MiB of group hashes), so that few waits for the slowest thread of a window break the
// hashing up on a loaded machine.
constexpr std::uint64_t kWholeWindowGroups = 65536;
// Data from which the hashing is spread over the processors.
constexpr std::uint64_t kParallelFrom = 4 << 20;
// Threads that copy and hash a file at once: a Copy import of 1 GiB within one ext4 file system
// (15 hardware threads, loaded) took 0.235-0.271 s on 3 threads, 0.295-0.360 s on 2 and
// 0.265-0.299 s on 4 (with a third more processor time, spent waiting for the file), against
// 0.279-0.341 s for cp alone.
constexpr std::size_t kCopyThreads = 3;
// Outboards up to this size are built in memory and written to their file at once.
constexpr std::uint64_t kOutboardInMemory = 64 << 20;

IoError short_data() {
  return IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer");
}

// Computes the non-root chaining values of the groups [first, first + out.size()); with `copy`,
// the bytes read are first written there at their offset, and what is hashed is what was written.
IoResult<void> hash_groups(const ByteStore& data, std::uint64_t size, std::uint64_t first,
                           std::span<blake3::Hash> out, std::vector<std::uint8_t>& scratch,
                           const File* copy) {
  const std::uint64_t offset = first * kGroupBytes;
  const std::uint64_t length = std::min<std::uint64_t>(out.size() * kGroupBytes, size - offset);
  if (const SharedBytes* mem = data.bytes()) {
    if (mem->size() < offset + length)
      return std::unexpected(short_data());
    const auto bytes = mem->span().subspan(offset, length);
    if (copy != nullptr) {
      if (auto written = copy->write_all_at(offset, bytes); !written)
        return std::unexpected(written.error());
    }
    blake3::subtree_chaining_values(bytes, first * kGroupChunks, kGroupChunks, out);
    return {};
  }
  // A file is read kPieceGroups groups at a time, so that the buffer stays small and in cache.
  for (std::uint64_t done = 0; done < out.size(); done += kPieceGroups) {
    const std::uint64_t at = offset + done * kGroupBytes;
    const std::uint64_t count = std::min<std::uint64_t>(kPieceGroups, out.size() - done);
    scratch.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(count * kGroupBytes, size - at)));
    if (auto read = data.file()->read_exact_at(at, scratch); !read)
      return std::unexpected(read.error());
    if (copy != nullptr) {
      if (auto written = copy->write_all_at(at, scratch); !written)
        return std::unexpected(written.error());
    }
    blake3::subtree_chaining_values(
        scratch, (first + done) * kGroupChunks, kGroupChunks,
        out.subspan(static_cast<std::size_t>(done), static_cast<std::size_t>(count)));
  }
  return {};
}

IoResult<ComputedOutboard> compute(const ByteStore& data, std::uint64_t size,
                                   const StoreOptions& options, const OutboardWatch& watch,
                                   const File* copy) {
  const vt::HashTree tree{size, 4};
  const std::uint64_t groups = tree.groups();
  const std::uint64_t outboard_size = tree.outboard_size();
  const bool to_file = outboard_size > options.inline_outboard_limit;

  std::optional<TempFileGuard> guard;
  std::optional<File> file;
  if (to_file) {
    guard.emplace(temp_file_path(options.paths()));
    log_event(store_log(), spdlog::level::trace, "Creating outboard file in {}", guard->debug());
    auto created = File::create_truncate(guard->path());
    if (!created)
      return std::unexpected(created.error());
    file.emplace(std::move(*created));
  } else {
    log_event(store_log(), spdlog::level::trace, "Creating outboard in memory");
  }
  const bool pairs_in_memory = !to_file || outboard_size <= kOutboardInMemory;
  std::vector<std::uint8_t> pairs(pairs_in_memory ? static_cast<std::size_t>(outboard_size) : 0);
  // The result for `root`: pairs still in memory are written to the outboard file first.
  auto finish = [&](const auto& root) -> IoResult<ComputedOutboard> {
    ComputedOutboard out{Hash(root), {}};
    if (to_file) {
      if (pairs_in_memory) {
        if (auto written = file->write_all_at(0, pairs); !written)
          return std::unexpected(written.error());
      }
      file.reset();
      out.outboard.value = ImportOutboard::TempFile{std::move(*guard)};
    } else {
      out.outboard.value = ImportOutboard::Mem{SharedBytes(std::move(pairs))};
    }
    return out;
  };

  if (const File* f = data.file())
    advise_sequential(*f);

  // A blob of one group: its hash is the plain BLAKE3 hash, and it has no outboard.
  if (groups == 1) {
    if (watch.group) {
      if (auto go_on = watch.group(0); !go_on)
        return std::unexpected(go_on.error());
    }
    if (watch.available) {
      if (auto ready = watch.available(size); !ready)
        return std::unexpected(ready.error());
    }
    auto bytes = data.read_exact(0, size);
    if (!bytes)
      return std::unexpected(bytes.error().kind() == IoErrorKind::kUnexpectedEof ? short_data()
                                                                                 : bytes.error());
    if (copy != nullptr) {
      if (auto written = copy->write_all_at(0, bytes->span()); !written)
        return std::unexpected(written.error());
    }
    ComputedOutboard out{Hash(blake3::hash(bytes->span())), {}};
    if (to_file)
      out.outboard.value = ImportOutboard::TempFile{std::move(*guard)};
    else
      out.outboard.value = ImportOutboard::Mem{SharedBytes()};
    return out;
  }

  blake3::ThreadPool* pool = size >= kParallelFrom ? &blake3::ThreadPool::shared() : nullptr;
  // A copy has a few threads of its own: the file's writes take turns in the kernel, so one
  // thread writes while the others read and hash, and more than that only wait for the file.
  std::optional<blake3::ThreadPool> copy_pool;
  if (copy != nullptr && pool != nullptr) {
    copy_pool.emplace(std::min<std::size_t>(kCopyThreads, pool->size()));
    pool = &*copy_pool;
  }

  // Data that is all there, with its pairs in memory: the tree joins its own parents, each pool
  // thread over the subtrees it hashed, and writes the pairs straight into their buffer.
  if (!watch.available && pairs_in_memory) {
    // Runs are hashed side by side; the watch sees the start of each run, one call at a time
    // and never going back. It sees offset 0 first, before any run starts: a later run that
    // got going sooner would otherwise hide the first.
    std::mutex watched;
    std::optional<std::uint64_t> watched_to;
    if (watch.group) {
      if (auto go_on = watch.group(0); !go_on)
        return std::unexpected(go_on.error());
      watched_to = 0;
    }
    const vt::GroupHashes hashes = [&](std::uint64_t first,
                                       std::span<blake3::Hash> out) -> IoResult<void> {
      if (watch.group) {
        const std::uint64_t offset = first * kGroupBytes;
        const std::scoped_lock lock(watched);
        if (!watched_to || *watched_to < offset) {
          if (auto go_on = watch.group(offset); !go_on)
            return std::unexpected(go_on.error());
          watched_to = offset;
        }
      }
      thread_local std::vector<std::uint8_t> scratch;
      return hash_groups(data, size, first, out, scratch, copy);
    };
    auto root = vt::outboard_join(tree, pairs, pool, hashes);
    if (!root)
      return std::unexpected(root.error());
    return finish(*root);
  }

  const std::uint64_t window_groups =
      pool == nullptr ? kPieceGroups : (watch.available ? kWindowGroups : kWholeWindowGroups);
  std::vector<blake3::Hash> group_hashes;
  std::uint64_t window_first = 0;  // the first group of group_hashes
  std::uint64_t next_group = 0;    // the next group the walk takes

  // Fills group_hashes with the window that starts at `first`.
  auto fill = [&](std::uint64_t first) -> IoResult<void> {
    const std::uint64_t count = std::min(window_groups, groups - first);
    const std::uint64_t end_byte = std::min(size, (first + count) * kGroupBytes);
    if (watch.available) {
      if (auto ready = watch.available(end_byte); !ready)
        return std::unexpected(ready.error());
    }
    group_hashes.resize(static_cast<std::size_t>(count));
    window_first = first;
    const std::uint64_t pieces = (count + kPieceGroups - 1) / kPieceGroups;
    if (pool == nullptr || pieces == 1) {
      thread_local std::vector<std::uint8_t> scratch;
      return hash_groups(data, size, first, group_hashes, scratch, copy);
    }
    std::vector<std::optional<IoError>> errors(static_cast<std::size_t>(pieces));
    pool->run(static_cast<std::size_t>(pieces), [&](std::size_t i) {
      thread_local std::vector<std::uint8_t> scratch;
      const std::uint64_t piece_first = i * kPieceGroups;
      const std::uint64_t piece_count = std::min(kPieceGroups, count - piece_first);
      auto done =
          hash_groups(data, size, first + piece_first,
                      std::span(group_hashes).subspan(piece_first, piece_count), scratch, copy);
      if (!done)
        errors[i] = done.error();
    });
    for (auto& e : errors) {
      if (e)
        return std::unexpected(*e);
    }
    return {};
  };

  boost::container::small_vector<blake3::Hash, 10> stack;
  vt::PostOrderItems walk = vt::post_order_items_new(tree);
  while (auto item = vt::post_order_items_next(walk)) {
    if (const auto* leaf = std::get_if<vt::TreeLeaf>(&*item)) {
      const std::uint64_t g = leaf->start_chunk.value / kGroupChunks;
      if (watch.group) {
        if (auto go_on = watch.group(leaf->start_chunk.to_bytes()); !go_on)
          return std::unexpected(go_on.error());
      }
      if (g != next_group)
        ombrik::fatal("outboard walk: chunk groups out of order");
      if (g >= window_first + group_hashes.size() || g < window_first) {
        if (auto filled = fill(g); !filled)
          return std::unexpected(filled.error());
      }
      stack.push_back(group_hashes[static_cast<std::size_t>(g - window_first)]);
      ++next_group;
      continue;
    }
    const auto& parent = std::get<vt::TreeParent>(*item);
    const blake3::Hash right = stack.back();
    stack.pop_back();
    const blake3::Hash left = stack.back();
    stack.pop_back();
    if (auto index = vt::outboard_pair_offset(tree, parent.node)) {
      std::uint8_t pair[64];
      std::memcpy(pair, left.data(), 32);
      std::memcpy(pair + 32, right.data(), 32);
      const std::uint64_t at = *index * 64;
      if (pairs_in_memory) {
        std::memcpy(pairs.data() + at, pair, 64);
      } else if (auto written = file->write_all_at(at, pair); !written) {
        return std::unexpected(written.error());
      }
    }
    stack.push_back(vt::parent_hash(left, right, parent.is_root));
  }
  if (stack.size() != 1)
    ombrik::fatal("outboard walk: the stack does not end with the root");
  return finish(stack.back());
}

}  // namespace

IoResult<ComputedOutboard> compute_outboard_blocking(const ByteStore& data, std::uint64_t size,
                                                     const StoreOptions& options,
                                                     const OutboardWatch& watch) {
  return compute(data, size, options, watch, nullptr);
}

IoResult<ComputedOutboard> copy_and_compute_outboard_blocking(const File& source, const File& copy,
                                                              std::uint64_t size,
                                                              const StoreOptions& options,
                                                              const OutboardWatch& watch) {
  if (watch.available)
    ombrik::fatal("copy_and_compute_outboard_blocking: the source must be all there");
  return compute(ByteStore::borrow(source), size, options, watch, &copy);
}

}  // namespace ovra_blobs
