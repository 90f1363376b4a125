// The ".bitfield" file of a partial blob: the bitfield's stored list (encode_u64_list) behind
// the 32-byte BLAKE3 hash of the list's bytes. Reading a bitfield file takes its value: the file
// is emptied, so that a later reader knows the value was taken and not written back.
#pragma once

#include <filesystem>

#include "ovra-blobs/api/bitfield.hpp"
#include "ovra-blobs/store/fs/meta/errors.hpp"

namespace ovra_blobs {

// Creates the file, or empties it, and writes the hash and the list.
IoResult<void> write_bitfield_file(const std::filesystem::path& path, const Bitfield& bitfield);

// Reads the whole file, sets its length to 0 (synced when `flush`), then checks what was read:
// kInvalidData "File marked dirty" for no bytes, "File too short" for fewer than 32, "Hash
// mismatch" when the hash differs; a list that does not decode is kOther with the decode
// failure. A missing file is the open's error (kNotFound), returned unchanged.
IoResult<Bitfield> read_bitfield_file(const std::filesystem::path& path, bool flush);

}  // namespace ovra_blobs
