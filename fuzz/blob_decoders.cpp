// The decoders of the blob store's bytes that arrive from outside (range specs and content
// names from peers, bitfield files, the run record read from "blobs.db"), then what is done
// with what they accept: none may stop the process, and whatever decodes encodes back to a
// value that decodes the same. The first byte picks the decoder. (Entry states are decoded by
// the unit tests: their library does not build with the fuzzing compiler.)
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ovra-blobs/api/bitfield.hpp"
#include "ovra-blobs/api/hash.hpp"
#include "ovra-blobs/api/range_spec.hpp"
#include "ovra-blobs/store/fs/meta/run_record.hpp"

namespace {

using namespace ovra_blobs;

void require(bool ok) {
  if (!ok)
    __builtin_trap();
}

void range_spec_seq(std::span<const std::uint8_t> in) {
  std::size_t pos = 0;
  auto decoded = RangeSpecSeq::decode(in, pos);
  if (!decoded)
    return;
  std::vector<std::uint8_t> again;
  decoded->encode(again);
  std::size_t at = 0;
  require(RangeSpecSeq::decode(again, at) == decoded && at == again.size());
  // As the provider reads a request: every spec checked, then the sequence.
  for (const auto& [delta, spec] : decoded->entries()) {
    if (!RangeSpec::validate(spec))
      return;
  }
  auto checked = RangeSpecSeq::validate(std::move(*decoded));
  if (!checked)
    return;
  const RangeSpecSeq wire = *checked;
  ChunkRangesSeq seq = ChunkRangesSeq::from_spec(std::move(*checked));
  // A checked sequence is canonical: its sets give the same wire form back.
  ChunkRangesSeq copy = seq;
  require(std::move(copy).to_spec() == wire);
  auto it = seq.iter_non_empty();
  for (int i = 0; i < 64; ++i) {
    auto item = it.next();
    if (!item)
      break;
    require(!item->second->is_empty());
  }
}

void range_spec(std::span<const std::uint8_t> in) {
  std::size_t pos = 0;
  auto decoded = RangeSpec::decode(in, pos);
  if (!decoded)
    return;
  const ChunkRanges ranges = decoded->to_chunk_ranges();
  if (RangeSpec::validate(*decoded))
    require(RangeSpec::from_chunk_ranges(ranges).to_chunk_ranges() == ranges);
}

void bitfield(std::span<const std::uint8_t> in) {
  auto decoded = decode_bitfield(in);
  if (!decoded)
    return;
  std::vector<std::uint8_t> out;
  encode_u64_list(*decoded, out);
  require(decode_bitfield(out) == decoded);
  Bitfield copy = *decoded;
  (void)bitfield_update(copy, Bitfield::complete(decoded->size));
  require(copy.is_complete() && copy.size == decoded->size);
  (void)bitfield_diff(*decoded, copy);
}

void run_record(std::span<const std::uint8_t> in) {
  auto decoded = decode_run_record(in);
  if (!decoded)
    return;
  require(decode_run_record(encode_run_record(*decoded)) == decoded);
}

void hash_and_format(std::span<const std::uint8_t> in) {
  std::size_t pos = 0;
  auto decoded = HashAndFormat::decode(in, pos);
  if (decoded)
    require(HashAndFormat::from_bytes(decoded->to_bytes()) == decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      range_spec_seq(in);
      break;
    case 1:
      range_spec(in);
      break;
    case 2:
      bitfield(in);
      break;
    case 3:
      run_record(in);
      break;
    default:
      hash_and_format(in);
      break;
  }
  return 0;
}
