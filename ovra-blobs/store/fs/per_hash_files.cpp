/*
 * Loads, verifies, completes, opens and cleans up the files that hold one blob, found by its hash.
 * A partial blob comes back with its saved bitfield or, failing that, with the ranges that a walk
 * from the root hash through the outboard's pairs down to the data can confirm. Completing it
 * decides separately for data and outboard whether the bytes stay in their file or move into
 * memory. The removal procedures decide from the same size limits, or from the recorded entry,
 * which files are still needed, so a change to the limit rules has to reach them too.
 */
#include "ovra-blobs/store/fs/per_hash_files.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <bit>

#include "ovra-blobs/api/span.hpp"
#include "ovra-blobs/store/fs/meta/bitfield_file.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/log.hpp"
#include "verified-tree/encode.hpp"
#include "verified-tree/hash_tree.hpp"

namespace ovra_blobs {

namespace vt = verified_tree;

namespace {

spdlog::logger& file_log() {
  static const auto logger = ombrik::log::logger("ovra_blobs::store::fs::verified_file");
  return *logger;
}

// A chunk group is the smallest piece that is verified: 16 chunks of 1024 bytes make 16384. The 4
// given to HashTree is the base-2 logarithm of the 16, so these values have to change together.
constexpr std::uint64_t kGroupBytes = 16384;
constexpr std::uint64_t kGroupChunks = 16;

IoError short_file() {
  return IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer");
}

// The first `length` bytes of `file` into memory, read 4096 bytes at a time.
IoResult<SharedBytes> read_whole(const File& file, std::uint64_t length) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = std::min<std::size_t>(4096, out.size() - done);
    auto got = file.read_at(done, std::span(out).subspan(done, n));
    if (!got)
      return std::unexpected(got.error());
    // A read may return fewer bytes than asked for, which only slows the loop down; zero bytes
    // before `length` is reached means that the file ends early.
    if (*got == 0)
      return std::unexpected(short_file());
    done += *got;
  }
  return SharedBytes(std::move(out));
}

// The outboard bytes of a blob of `size` bytes: (groups - 1) x 64.
std::uint64_t outboard_len(std::uint64_t size) {
  // For 40000 bytes there are 3 groups, hence 2 pairs and 128 bytes; a blob of at most 16384 bytes
  // gives 0.
  return vt::HashTree{size, 4}.outboard_size();
}

// One verification pass: node() descends to the chunk groups, leaf() hashes them, and both report
// into `out`. The two stores are held by reference and must outlive the walk.
struct Walk {
  const ByteStore& data;
  const ByteStore& outboard;
  vt::HashTree tree;
  std::uint64_t chunks;
  ValidRanges out;

  // Adds the group's chunks to the result when its data hashes to `expected`. The hash depends on
  // the group's position and on whether it is the root, so both are passed on to the hash
  // function.
  void leaf(std::uint64_t start, const vt::Hash& expected, bool is_root) {
    const std::uint64_t offset = start * vt::kChunkBytes;
    // The last group may be short, and the inner min keeps the subtraction from wrapping when
    // `offset` lies past the end. With 40000 bytes and start 32, the offset is 32768 and the
    // length 7232.
    const std::uint64_t length = std::min(kGroupBytes, tree.size - std::min(tree.size, offset));
    auto bytes = data.read_exact(offset, length);
    if (!bytes) {
      // Data that ends early is normal for a partial blob and simply counts as absent; other read
      // errors are kept for the caller.
      if (bytes.error().kind() != IoErrorKind::kUnexpectedEof)
        out.errors.push_back(bytes.error());
      return;
    }
    if (vt::chunk_group_hash(vt::ChunkNum{start}, bytes->span(), is_root) != expected)
      return;
    // The length is rounded up to whole chunks: 7232 bytes are 8 chunks, so a group starting at 32
    // adds 32 to 40.
    const std::uint64_t end = start + vt::ChunkNum::chunks(length).value;
    out.ranges |= vt::ChunkRanges::range(vt::ChunkNum{start}, vt::ChunkNum{end});
  }

  // The subtree of `span` chunks (a power of two) from chunk `start`, whose hash must be
  // `expected`.
  void node(std::uint64_t start, std::uint64_t span, const vt::Hash& expected, bool is_root) {
    if (span <= kGroupChunks)
      return leaf(start, expected, is_root);
    // The left half of a node is always full, so the split lies at half the span. For 40 chunks
    // under a span of 64 the first split is at 32; the right half then has its split at 48, past
    // the end, and shrinks to the single group at 32.
    const std::uint64_t mid = start + span / 2;
    if (mid >= chunks)  // no right half: the left child stands in for the node
      return node(start, span / 2, expected, is_root);
    // A parent is numbered by the last chunk of its left half, so the split at chunk 32 belongs to
    // node 31.
    const vt::TreeNode n{mid - 1};
    const auto index = vt::outboard_pair_offset(tree, n);
    if (!index)
      return;
    ByteStoreReadAt reader(outboard);
    // The index counts pairs, and a pair is two 32-byte hashes, hence the factor 64.
    auto pair = vt::outboard_load_pair(reader, *index * 64);
    if (!pair) {
      out.errors.push_back(pair.error());
      return;
    }
    auto [left, right] = vt::split_hash_pair(*pair);
    // The two child hashes may serve as expected values only after they have been shown to hash to
    // this node's own. Without this check a damaged pair could vouch for damaged data below it.
    if (vt::parent_hash(left, right, is_root) != expected)
      return;
    // Only the topmost node is hashed as the root, so the flag is dropped for both children.
    node(start, span / 2, left, false);
    node(mid, span / 2, right, false);
  }
};

}  // namespace

IoResult<std::uint64_t> read_sizes_file_size(const File& sizes) {
  auto length = sizes.len();
  if (!length)
    return std::unexpected(length.error());
  if (*length < 8)
    return std::uint64_t{0};
  std::uint8_t bytes[8];
  // Rounding down to a multiple of 8 skips a slot that was cut short: for 20 bytes the read starts
  // at 16 - 8 = 8 and the last 4 bytes are ignored.
  if (auto read = sizes.read_exact_at((*length & ~std::uint64_t{7}) - 8, bytes); !read)
    return std::unexpected(read.error());
  std::uint64_t size = 0;
  // The slot is little-endian, so the bytes are taken from the highest down: 0x40, 0x9c and six
  // zeros give 0x9c40, which is 40000.
  for (int i = 7; i >= 0; --i)
    size = (size << 8) | bytes[i];
  return size;
}

ValidRanges valid_ranges(const Hash& root, std::uint64_t size, const ByteStore& data,
                         const ByteStore& outboard) {
  Walk walk{data, outboard, vt::HashTree{size, 4}, vt::ChunkNum::chunks(size).value, {}};
  // The walk needs a power of two as its span, and at least one group. 40 chunks start with 64,
  // while 3 chunks start with 16 and go straight to leaf() with the root flag set, without
  // touching the outboard.
  const std::uint64_t span = std::bit_ceil(std::max<std::uint64_t>(walk.chunks, 1));
  walk.node(0, std::max(span, kGroupChunks), root.bytes(), true);
  return std::move(walk.out);
}

IoResult<PartialFileStorage> load_partial_entry(const Hash& hash, const StoreOptions& options) {
  const StorePaths paths = options.paths();
  const auto bitfield_path = bitfield_file_path(paths, hash);
  auto data = File::open_rw_create(data_file_path(paths, hash));
  if (!data)
    return std::unexpected(data.error());
  auto outboard = File::open_rw_create(outboard_file_path(paths, hash));
  if (!outboard)
    return std::unexpected(outboard.error());
  auto sizes = File::open_rw_create(sizes_file_path(paths, hash));
  if (!sizes)
    return std::unexpected(sizes.error());
  FileRef data_ref = share_file(std::move(*data));
  FileRef outboard_ref = share_file(std::move(*outboard));
  FileRef sizes_ref = share_file(std::move(*sizes));
  auto read = read_bitfield_file(bitfield_path, options.sync_files);
  if (read) {
    return PartialFileStorage{std::move(*read), std::move(data_ref), std::move(outboard_ref),
                              std::move(sizes_ref)};
  }
  // Whatever kept the file from being read (an earlier load emptied it, a crash cut it, it is
  // gone or damaged), what is present is what verifies.
  log_event(file_log(), spdlog::level::trace, "failed to read bitfield for {} at {}: {}",
            hash.to_hex(), bitfield_path.string(), read.error().text());
  log_event(file_log(), spdlog::level::trace, "reconstructing bitfield from outboard");
  auto size = read_sizes_file_size(*sizes_ref);
  // With size 0 the walk tests a leaf of no bytes, which matches only the hash of the empty blob,
  // so for other blobs nothing counts as present.
  const std::uint64_t known = size ? *size : 0;
  auto found = valid_ranges(hash, known, ByteStore(data_ref), ByteStore(outboard_ref));
  log_event(file_log(), spdlog::level::info, "reconstructed range is {}",
            vt::chunk_ranges_debug(found.ranges.view()));
  return PartialFileStorage{Bitfield::make(std::move(found.ranges), known), std::move(data_ref),
                            std::move(outboard_ref), std::move(sizes_ref)};
}

IoResult<void> sync_and_write_bitfield(const PartialFileStorage& state,
                                       const std::filesystem::path& bitfield_path, bool sync) {
  if (sync) {
    // The bitfield is written after these syncs so that, after a crash, it does not claim bytes
    // that never reached the disk. The first sync that fails leaves the bitfield unwritten.
    for (const FileRef& f : {state.data, state.outboard, state.sizes}) {
      if (auto synced = f->sync_data(); !synced)
        return synced;
    }
  }
  log_event(file_log(), spdlog::level::trace, "writing bitfield {} to {}", state.bitfield.debug(),
            bitfield_path.string());
  return write_bitfield_file(bitfield_path, state.bitfield);
}

IoResult<CompletedFiles> partial_files_to_complete(const PartialFileStorage& state,
                                                   std::uint64_t size, const HashFiles& files) {
  const StoreOptions& o = files.options;
  CompletedFiles out;
  out.storage.size = size;
  DataLocation data_location;
  // A size equal to the limit still goes inline. remove_leftover_files tests the exact opposite
  // with <=, and the two must stay complementary, or it would delete a file that the new state
  // uses.
  if (size > o.inline_data_limit) {
    if (o.sync_files) {
      if (auto synced = state.data->sync_data(); !synced)
        return std::unexpected(synced.error());
    }
    out.storage.data = ByteStore(state.data);
    data_location.value = DataLocation::Owned{size};
  } else {
    auto bytes = read_whole(*state.data, size);
    if (!bytes)
      return std::unexpected(bytes.error());
    // The storage takes its copy before the next line moves the bytes away into the entry's
    // location; the order cannot be swapped.
    out.storage.data = ByteStore(*bytes);
    data_location.value = DataLocation::Inline{std::move(*bytes)};
  }
  const std::uint64_t outboard_size = outboard_len(size);
  OutboardLocation outboard_location;
  if (outboard_size > o.inline_outboard_limit) {
    if (o.sync_files) {
      if (auto synced = state.outboard->sync_data(); !synced)
        return std::unexpected(synced.error());
    }
    out.storage.outboard = ByteStore(state.outboard);
    outboard_location.value = OutboardLocation::Owned{};
  } else if (outboard_size > 0) {
    auto bytes = read_whole(*state.outboard, outboard_size);
    if (!bytes)
      return std::unexpected(bytes.error());
    log_event(file_log(), spdlog::level::trace, "read outboard from file: {}", bytes->size());
    out.storage.outboard = ByteStore(*bytes);
    outboard_location.value = OutboardLocation::Inline{std::move(*bytes)};
  } else {
    out.storage.outboard = ByteStore(SharedBytes());
    outboard_location.value = OutboardLocation::NotNeeded{};
  }
  out.state = EntryState::complete(std::move(data_location), std::move(outboard_location));
  return out;
}

void remove_leftover_files(const Hash& hash, std::uint64_t size, const StoreOptions& options) {
  const StorePaths paths = options.paths();
  std::vector<FilePart> parts{FilePart::Sizes, FilePart::Bitfield};
  if (size <= options.inline_data_limit)
    parts.push_back(FilePart::Data);
  // An outboard of length 0 passes for every limit, so a file left for a blob of one group is
  // removed too.
  if (outboard_len(size) <= options.inline_outboard_limit)
    parts.push_back(FilePart::Outboard);
  for (const FilePart part : parts) {
    const auto path = part_file_path(paths, hash, part);
    std::error_code error;
    // remove() also returns false for a file that does not exist, but then leaves `error` clear,
    // so only real failures are logged.
    if (!std::filesystem::remove(path, error) && error) {
      log_event(file_log(), spdlog::level::warn, "failed to remove leftover file {}: {}",
                path.string(), error.message());
    }
  }
}

IoResult<File> open_external_data(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty())
    return std::unexpected(IoError(IoErrorKind::kOther, "no external data path"));
  std::optional<IoError> first_other;
  std::optional<IoError> last;
  for (const auto& path : paths) {
    auto file = File::open_read(path);
    if (file)
      return file;
    log_event(file_log(), spdlog::level::debug, "failed to open external data file {}: {}",
              path.string(), file.error().text());
    if (file.error().kind() != IoErrorKind::kNotFound && !first_other)
      first_other = file.error();
    last = file.error();
  }
  // The list is not empty here, so `last` is set. An error such as a denied permission says more
  // than a missing file: for not found, denied, not found, the caller gets the denied one.
  return std::unexpected(first_other ? *first_other : *last);
}

IoResult<CompleteStorage> open_complete_entry(const Hash& hash, const EntryState::Complete& state,
                                              const StoreOptions& options) {
  const StorePaths paths = options.paths();
  CompleteStorage out;
  if (const auto* in = std::get_if<DataLocation::Inline>(&state.data_location.value)) {
    out.data = ByteStore(in->bytes);
    out.size = in->bytes.size();
  } else if (const auto* owned = std::get_if<DataLocation::Owned>(&state.data_location.value)) {
    auto file = File::open_read(data_file_path(paths, hash));
    if (!file)
      return std::unexpected(file.error());
    out.data = ByteStore(share_file(std::move(*file)));
    // The size comes from the recorded entry; the file's own length is not compared with it.
    out.size = owned->size;
  } else {
    const auto& external = std::get<DataLocation::External>(state.data_location.value);
    auto file = open_external_data(external.paths);
    if (!file)
      return std::unexpected(file.error());
    out.data = ByteStore(share_file(std::move(*file)));
    out.size = external.size;
  }
  if (const auto* in = std::get_if<OutboardLocation::Inline>(&state.outboard_location.value)) {
    out.outboard = ByteStore(in->bytes);
  } else if (state.outboard_location.is_owned()) {
    auto file = File::open_read(outboard_file_path(paths, hash));
    if (!file)
      return std::unexpected(file.error());
    out.outboard = ByteStore(share_file(std::move(*file)));
  } else {
    out.outboard = ByteStore(SharedBytes());
  }
  return out;
}

void remove_stray_files(const ReadBlobTables& snapshot, const StorePaths& paths) {
  std::error_code error;
  std::filesystem::directory_iterator it(paths.data_dir, error);
  if (error)
    return;
  // Paths are gathered first and unlinked after the loop, so that the folder does not change under
  // the iterator.
  std::vector<std::filesystem::path> doomed;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error)
      break;
    const std::string name = it->path().filename().string();
    if (name.size() <= 64)
      continue;
    const auto bytes = ombrik::from_hex_array<32>(std::string_view(name).substr(0, 64));
    if (!bytes)
      continue;
    const std::string_view suffix = std::string_view(name).substr(64);
    std::optional<FilePart> part;
    // The name is rebuilt from the parsed hash for each kind and compared whole, so a file that
    // merely begins with 64 hex digits is not taken for one of the store's.
    for (FilePart p : {FilePart::Data, FilePart::Outboard, FilePart::Sizes, FilePart::Bitfield}) {
      if (part_file_path(paths, Hash(*bytes), p).filename() == name)
        part = p;
    }
    if (!part || suffix.empty())
      continue;
    auto entry = entry_state_get(snapshot.blobs, Hash(*bytes));
    if (!entry || (*entry && !**entry))
      continue;  // unreadable: not this pass's to judge
    // Stays false for a hash without an entry, and for the sizes and bitfield files of a complete
    // one, which have no branch below.
    bool used = false;
    if (*entry) {
      const EntryState& state = ***entry;
      if (state.as_partial() != nullptr) {
        used = true;
      } else if (*part == FilePart::Data) {
        used = state.as_complete()->data_location.is_owned();
      } else if (*part == FilePart::Outboard) {
        used = state.as_complete()->outboard_location.is_owned();
      }
    }
    if (!used)
      doomed.push_back(it->path());
  }
  for (const auto& path : doomed) {
    if (::unlink(path.c_str()) == 0)
      log_event(file_log(), spdlog::level::info, "removed stray file {}", path.string());
  }
}

}  // namespace ovra_blobs
