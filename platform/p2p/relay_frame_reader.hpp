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
  // The whole frame, header first, in that buffer: a relay that forwards it may rewrite it in
  // place (the same length) and write it on from there.
  std::span<std::uint8_t> bytes;
};

// Reads the frames of one link in large pieces: one read of the link for many frames, and no
// copy of a payload. For the packet traffic after the handshake, which read_frame reads.
class FrameReader {
 public:
  // Reads into a buffer of at least `buffer_size` bytes and of two frames of the largest size.
  // A frame cut by the end of one read moves to the front of the buffer before the next, so the
  // larger the buffer, the fewer bytes move.
  explicit FrameReader(std::size_t max_payload, std::size_t buffer_size = kDefaultBuffer);

  // The next whole frame among the bytes read, or nothing when more must be read first. Fails
  // on a header that decode_header refuses. The frame stays where it is, valid, until the next
  // call of fill().
  Result<std::optional<FrameView>> next();
  // Reads more bytes from `reader`. A stream that ends between frames gives "relay connection
  // closed", one that ends inside a frame "unexpected end of file".
  async::Task<Result<>> fill(async::ByteReader& reader);

  static constexpr std::size_t kDefaultBuffer = 256 * 1024;

 private:
  std::size_t max_payload_;
  // Bytes read and not yet taken by next(): buffer_[start_, end_).
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace ombrik::p2p::relay
