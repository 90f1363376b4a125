// Feeds outside bytes to the verified-stream decoder, two ways:
//   mode byte even: the bytes after the request are a whole stream, checked against the hash of
//     a fixed blob; the decoder must refuse what does not verify without crashing;
//   mode byte odd: a real stream for a blob and request picked by the input, damaged by the
//     input's edits; whatever the decoder accepts must be the blob's own bytes, a size it proves
//     must be the true one, and an undamaged stream must decode whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "verified-tree/decode.hpp"
#include "verified-tree/encode.hpp"

namespace vt = verified_tree;

namespace {

void require(bool ok) {
  if (!ok)
    __builtin_trap();
}

std::vector<std::uint8_t> blob_of(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = 0x12345678;
  for (auto& b : out) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

// Up to four strictly increasing boundaries from eight input bytes (small steps, so that
// requests land on interesting chunks).
vt::ChunkRanges request_from(const std::uint8_t* p) {
  std::vector<std::uint64_t> b;
  std::uint64_t at = 0;
  const int count = p[0] % 5;
  for (int i = 0; i < count; ++i) {
    at += (i == 0 ? 0 : 1) + (std::uint64_t{p[1 + 2 * i]} | std::uint64_t{p[2 + 2 * i]} << 8) % 90;
    b.push_back(at);
  }
  return *vt::ChunkRanges::from_boundaries(b);
}

struct Outcome {
  bool failed = false;
  std::size_t left_over = 0;
};

Outcome decode(const vt::Hash& root, const vt::ChunkRanges& ranges,
               std::span<const std::uint8_t> stream, std::span<const std::uint8_t> truth) {
  Outcome out;
  vt::MemSource source(stream);
  auto decoder = vt::VerifiedRangeDecoder::read_size(root, ranges, source);
  if (!decoder)
    return {true, 0};
  while (auto item = decoder->next(source)) {
    if (!*item) {
      out.failed = true;
      break;
    }
    if (auto* leaf = std::get_if<vt::VerifiedLeaf>(&**item)) {
      require(leaf->data.size() <= 16384);
      if (!truth.empty() || leaf->offset == 0) {
        require(leaf->offset <= truth.size() && leaf->data.size() <= truth.size() - leaf->offset);
        require(std::equal(leaf->data.begin(), leaf->data.end(), truth.begin() + leaf->offset));
      }
    }
  }
  if (auto size = decoder->verified_size())
    require(*size == truth.size());
  out.left_over = source.remaining().size();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12)
    return 0;
  const vt::ChunkRanges ranges = request_from(data + 1);
  if (data[0] % 2 == 0) {
    static const std::vector<std::uint8_t> blob = blob_of(40000);
    static const vt::Hash root = blake3::hash(blob);
    decode(root, ranges, std::span(data + 12, size - 12), blob);
    return 0;
  }
  const std::size_t blob_size = (std::size_t{data[9]} | std::size_t{data[10]} << 8 |
                                 static_cast<std::size_t>(data[11] & 1) << 16) %
                                90000;
  const std::vector<std::uint8_t> blob = blob_of(blob_size);
  const vt::MemOutboard outboard = vt::outboard_compute_in_memory(blob, 4);
  auto encoded = vt::encode_to_bytes(blob, outboard, ranges.view());
  require(encoded.has_value());
  std::vector<std::uint8_t> stream = std::move(*encoded);
  const std::vector<std::uint8_t> intact = stream;
  // Edits of three bytes: a position (two bytes) and a value to xor in; a zero value cuts the
  // stream there instead.
  for (std::size_t i = 12; i + 3 <= size && !stream.empty(); i += 3) {
    const std::size_t pos = (std::size_t{data[i]} | std::size_t{data[i + 1]} << 8) % stream.size();
    if (data[i + 2] == 0) {
      stream.resize(pos);
    } else {
      stream[pos] ^= data[i + 2];
    }
  }
  const Outcome outcome = decode(outboard.root, ranges, stream, blob);
  if (stream == intact)
    require(!outcome.failed && outcome.left_over == 0);
  return 0;
}
