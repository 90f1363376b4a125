/*
 * Collects verified items of a partial blob in memory and later turns them into a complete blob or
 * into the files of a partial one. Each write goes to its final offset in a sparse buffer, so a
 * conversion copies written ranges to the same offsets of a file, or takes over the whole buffer
 * when the content stays inline. Both conversions protect the hash's parts before they open a
 * file, and return a result only after every write and requested sync has succeeded.
 */
#include "ovra-blobs/store/fs/partial_mem_storage.hpp"

#include "platform/base/error.hpp"
#include "verified-tree/hash_tree.hpp"

namespace ovra_blobs {

namespace vt = verified_tree;

namespace {

// Writes every written range of `mem` into `file` at its own offset.
IoResult<void> write_ranges(const SparseMemFile& mem, const File& file) {
  const auto& bytes = mem.bytes();
  // Gaps are not written: in a new file they read as zeros, while a file that already existed
  // keeps its old bytes there.
  for (auto [start, end] : mem.ranges()) {
    const auto part = std::span(bytes).subspan(static_cast<std::size_t>(start),
                                               static_cast<std::size_t>(end - start));
    if (auto written = file.write_all_at(start, part); !written)
      return written;
  }
  return {};
}

// A new file of the hash's `part` (read and write, created, never truncated) holding `mem`'s
// written ranges, synced with `sync`.
IoResult<FileRef> file_from(const SparseMemFile& mem, const std::filesystem::path& path,
                            bool sync) {
  auto file = File::open_rw_create(path);
  if (!file)
    return std::unexpected(file.error());
  if (auto written = write_ranges(mem, *file); !written)
    return std::unexpected(written.error());
  if (sync) {
    if (auto synced = file->sync_data(); !synced)
      return std::unexpected(synced.error());
  }
  return share_file(std::move(*file));
}

}  // namespace

IoResult<void> partial_mem_write_batch(PartialMemStorage& storage, std::uint64_t size,
                                       std::span<const ImportVerifiedItem> items) {
  // The 4 stands for groups of 2^4 chunks, 16 KiB, the same tree shape as in the outboard
  // computation.
  const vt::HashTree tree{size, 4};
  for (const ImportVerifiedItem& item : items) {
    if (const auto* leaf = std::get_if<ImportVerifiedItem::Leaf>(&item.value)) {
      // Keeps the record at the furthest leaf whatever the order of arrival: after a leaf at
      // 32768, one at 16384 changes nothing. An equal offset still takes the newer size.
      if (leaf->offset >= storage.size.offset)
        storage.size = SizeRecord{leaf->offset, size};
      if (auto written = storage.data.write_all_at(leaf->offset, leaf->data.span()); !written)
        return written;
      continue;
    }
    const auto& parent = std::get<ImportVerifiedItem::Parent>(item.value);
    const auto index = vt::outboard_pair_offset(tree, parent.node);
    if (!index)
      continue;
    // Index 3 lands at bytes 192 to 255. From index 2^58 on, the product would wrap round to a low
    // offset and overwrite another parent's pair.
    if (*index > UINT64_MAX / 64)
      ombrik::fatal("u64 overflow multiplying to hash pair offset");
    if (auto written = storage.outboard.write_all_at(*index * 64, parent.pair); !written)
      return written;
  }
  return {};
}

IoResult<CompletedFiles> persist_complete(PartialMemStorage storage, const HashFiles& files) {
  const StoreOptions& o = files.options;
  const StorePaths paths = o.paths();
  // The bitfield's size, not the size record's, decides the tree and what is kept inline.
  const std::uint64_t size = storage.bitfield.size;
  const vt::HashTree tree{size, 4};
  const std::uint64_t outboard_size = tree.outboard_size();
  // Files written below must not be removed by a deletion queued earlier for this hash.
  files.protect.protect(files.hash, {FilePart::Data, FilePart::Outboard});
  CompletedFiles out;
  out.storage.size = size;
  DataLocation data_location;
  if (size <= o.inline_data_limit) {
    std::vector<std::uint8_t> bytes = std::move(storage.data).take();
    // The sparse buffer need not be exactly as long as the blob, so it is brought to `size` before
    // it is shared.
    bytes.resize(static_cast<std::size_t>(size));
    SharedBytes shared(std::move(bytes));
    // Copied here and moved on the next line; the other order would give the storage a moved-from
    // value.
    out.storage.data = ByteStore(shared);
    data_location.value = DataLocation::Inline{std::move(shared)};
  } else {
    auto file = file_from(storage.data, data_file_path(paths, files.hash), o.sync_files);
    if (!file)
      return std::unexpected(file.error());
    out.storage.data = ByteStore(std::move(*file));
    data_location.value = DataLocation::Owned{size};
  }
  OutboardLocation outboard_location;
  // Judged apart from the data: with the default limits a 1 MiB blob has 64 groups, so its data
  // goes to a file while its outboard of 63 x 64 = 4032 bytes stays inline.
  if (outboard_size > o.inline_outboard_limit) {
    auto file = file_from(storage.outboard, outboard_file_path(paths, files.hash), o.sync_files);
    if (!file)
      return std::unexpected(file.error());
    out.storage.outboard = ByteStore(std::move(*file));
    outboard_location.value = OutboardLocation::Owned{};
  } else if (tree.groups() >= 2) {
    std::vector<std::uint8_t> bytes = std::move(storage.outboard).take();
    bytes.resize(static_cast<std::size_t>(outboard_size));
    SharedBytes shared(std::move(bytes));
    out.storage.outboard = ByteStore(shared);
    outboard_location.value = OutboardLocation::Inline{std::move(shared)};
  } else {
    // A single group has no pairs; the storage still gets an empty outboard to read from, and the
    // entry records that none is needed.
    out.storage.outboard = ByteStore(SharedBytes());
    outboard_location.value = OutboardLocation::NotNeeded{};
  }
  out.state = EntryState::complete(std::move(data_location), std::move(outboard_location));
  return out;
}

IoResult<PartialFileStorage> persist_partial_to_files(PartialMemStorage storage,
                                                      const HashFiles& files) {
  const StoreOptions& o = files.options;
  const StorePaths paths = o.paths();
  // Must come before the first open, as in persist_complete.
  files.protect.protect(files.hash,
                        {FilePart::Data, FilePart::Outboard, FilePart::Sizes, FilePart::Bitfield});
  auto data = File::open_rw_create(data_file_path(paths, files.hash));
  if (!data)
    return std::unexpected(data.error());
  auto outboard = File::open_rw_create(outboard_file_path(paths, files.hash));
  if (!outboard)
    return std::unexpected(outboard.error());
  auto sizes = File::open_rw_create(sizes_file_path(paths, files.hash));
  if (!sizes)
    return std::unexpected(sizes.error());
  if (auto written = write_ranges(storage.data, *data); !written)
    return std::unexpected(written.error());
  if (auto written = write_ranges(storage.outboard, *outboard); !written)
    return std::unexpected(written.error());
  std::uint8_t slot[8];
  // Little-endian whatever the host: 100000 (0x186A0) becomes A0 86 01 followed by five zeros.
  for (int i = 0; i < 8; ++i)
    slot[i] = static_cast<std::uint8_t>(storage.size.size >> (8 * i));
  // One slot of 8 bytes per 16 KiB group: a record at offset 32768 goes to slot 2, bytes 16 to 23.
  // Other slots are left as they were.
  if (auto written = sizes->write_all_at(8 * (storage.size.offset / 16384), slot); !written)
    return std::unexpected(written.error());
  if (o.sync_files) {
    for (const File* f : {&*data, &*outboard, &*sizes}) {
      if (auto synced = f->sync_data(); !synced)
        return std::unexpected(synced.error());
    }
  }
  return PartialFileStorage{std::move(storage.bitfield), share_file(std::move(*data)),
                            share_file(std::move(*outboard)), share_file(std::move(*sizes))};
}

}  // namespace ovra_blobs
