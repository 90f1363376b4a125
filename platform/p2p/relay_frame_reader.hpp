// Reading relay frames (relay_frame.hpp) from a byte stream.
#pragma once

#include <optional>

#include "platform/async/stream.hpp"
#include "platform/p2p/relay_frame.hpp"

namespace ombrik::p2p::relay {

// Reads one frame; a stream that ends between frames gives "relay connection closed".
async::Task<Result<Frame>> read_frame(async::ByteReader& reader, std::size_t max_payload);

// A frame whose payload lies in a FrameReader's buffer.
struct FrameView {
  FrameType type;
  std::span<const std::uint8_t> payload;
};

// Reads the frames of one link in large pieces: one read of the link for many frames, and no
// copy of a payload. For the packet traffic after the handshake, which read_frame reads.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_payload);

  // The next whole frame among the bytes read, or nothing when more must be read first. Fails
  // on a header that decode_header refuses. The payload stays valid until the next call of
  // next() or fill().
  Result<std::optional<FrameView>> next();
  // Reads more bytes from `reader`. A stream that ends between frames gives "relay connection
  // closed", one that ends inside a frame "unexpected end of file".
  async::Task<Result<>> fill(async::ByteReader& reader);

 private:
  std::size_t max_payload_;
  // Bytes read and not yet taken by next(): buffer_[start_, end_).
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace ombrik::p2p::relay
