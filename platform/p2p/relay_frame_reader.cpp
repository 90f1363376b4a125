/*
 * Takes relay frames off a byte stream in two ways. read_frame reads exactly one frame into its
 * own payload and leaves later bytes in the stream, so a FrameReader can take over after it.
 * FrameReader reads ahead into one buffer: the caller takes frames with next() until it gives
 * nothing, then awaits fill() and starts again.
 */
#include "platform/p2p/relay_frame_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ombrik::p2p::relay {

async::Task<Result<Frame>> read_frame(async::ByteReader& reader, std::size_t max_payload) {
  std::array<std::uint8_t, kHeaderSize> header;
  std::size_t got = 0;
  // read_some may deliver fewer bytes than asked for, so the header is gathered over as many reads
  // as it takes.
  while (got < header.size()) {
    auto n = co_await reader.read_some(std::span(header).subspan(got));
    if (!n)
      co_return std::unexpected(n.error());
    if (*n == 0)
      co_return fail(got == 0 ? "relay connection closed" : std::string(async::kUnexpectedEof));
    got += *n;
  }
  auto decoded = decode_header(header, max_payload);
  if (!decoded)
    co_return std::unexpected(decoded.error());
  // The payload is allocated only after decode_header has held the announced length to
  // max_payload.
  Frame frame{decoded->first, std::vector<std::uint8_t>(decoded->second)};
  if (!frame.payload.empty()) {
    auto rv = co_await async::read_exact(reader, frame.payload);
    if (!rv)
      co_return std::unexpected(rv.error());
  }
  co_return frame;
}

FrameReader::FrameReader(std::size_t max_payload, std::size_t buffer_size)
    : max_payload_(max_payload),
      buffer_(std::max<std::size_t>(buffer_size, 2 * (kHeaderSize + max_payload))) {}

Result<std::optional<FrameView>> FrameReader::next() {
  auto available = end_ - start_;
  if (available < kHeaderSize)
    return std::nullopt;
  auto header = std::span(buffer_).subspan(start_).first<kHeaderSize>();
  auto decoded = decode_header(header, max_payload_);
  if (!decoded)
    return std::unexpected(decoded.error());
  // Nothing is consumed for a partial frame: start_ stays, and the next call decodes the same
  // header again.
  if (available - kHeaderSize < decoded->second)
    return std::nullopt;
  auto bytes = std::span(buffer_).subspan(start_, kHeaderSize + decoded->second);
  FrameView frame{decoded->first, bytes.subspan(kHeaderSize), bytes};
  start_ += kHeaderSize + decoded->second;
  // With everything taken, the next fill starts at the front with nothing to move. The bytes
  // themselves stay, so the returned view still holds.
  if (start_ == end_)
    start_ = end_ = 0;
  return frame;
}

async::Task<Result<>> FrameReader::fill(async::ByteReader& reader) {
  // The buffer holds two frames of the largest size, so that once the bytes of a partial frame
  // move to the front the rest of it always fits.
  if (buffer_.size() - end_ < kHeaderSize + max_payload_) {
    // The old and new place may overlap, hence memmove. Views from next() point at wrong bytes
    // from here on. With frames of at most 100 bytes and a buffer of 200, a drained reader holds
    // at most 99 bytes, which leaves 101 free.
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = co_await reader.read_some(std::span(buffer_).subspan(end_));
  if (!n)
    co_return std::unexpected(n.error());
  if (*n == 0)
    co_return fail(start_ == end_ ? "relay connection closed" : std::string(async::kUnexpectedEof));
  end_ += *n;
  co_return Result<>{};
}

}  // namespace ombrik::p2p::relay
