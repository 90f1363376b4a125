/*
 * Keeps a bitfield on disk as one buffer, the hash first and the list it covers after it, and
 * gives it back by taking it. The reader empties the file before it judges the bytes, so a value
 * that fails a check is gone too, and a second read finds no bytes.
 */
#include "ovra-blobs/store/fs/meta/bitfield_file.hpp"

#include <algorithm>

#include "ovra-blobs/store/fs/meta/file_io.hpp"
#include "platform/blake3/blake3.hpp"

namespace ovra_blobs {

IoResult<void> write_bitfield_file(const std::filesystem::path& path, const Bitfield& bitfield) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(160);
  // Leaves 32 bytes free for the hash, which can be computed only once the list stands behind
  // them.
  buffer.resize(32);
  encode_u64_list(bitfield, buffer);
  const auto hash = blake3::hash(std::span(buffer).subspan(32));
  std::copy(hash.begin(), hash.end(), buffer.begin());
  auto file = File::create_truncate(path);
  if (!file)
    return std::unexpected(file.error());
  return file->write_all_at(0, buffer);
}

IoResult<Bitfield> read_bitfield_file(const std::filesystem::path& path, bool flush) {
  auto file = File::open_rw(path);
  if (!file)
    return std::unexpected(file.error());
  auto bytes = file->read_all();
  if (!bytes)
    return std::unexpected(bytes.error());
  if (auto emptied = file->set_len(0); !emptied)
    return std::unexpected(emptied.error());
  // Without this sync a crash could bring the old bytes back, and a later reader would accept them
  // as current.
  if (flush) {
    if (auto synced = file->sync_data(); !synced)
      return std::unexpected(synced.error());
  }
  if (bytes->empty())
    return std::unexpected(IoError(IoErrorKind::kInvalidData, "File marked dirty"));
  // Guards the subspan(32) below; a file of exactly 32 bytes passes and yields an empty list.
  if (bytes->size() < 32)
    return std::unexpected(IoError(IoErrorKind::kInvalidData, "File too short"));
  const auto list = std::span<const std::uint8_t>(*bytes).subspan(32);
  const auto hash = blake3::hash(list);
  if (!std::equal(hash.begin(), hash.end(), bytes->begin()))
    return std::unexpected(IoError(IoErrorKind::kInvalidData, "Hash mismatch"));
  auto bitfield = decode_bitfield(list);
  if (!bitfield)
    return std::unexpected(
        IoError(IoErrorKind::kOther, std::string(wire_error_text(bitfield.error()))));
  return std::move(*bitfield);
}

}  // namespace ovra_blobs
