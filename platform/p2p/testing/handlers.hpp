// The protocols test and benchmark peers serve, and the clients of their streams.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/stream.hpp"
#include "platform/p2p/router.hpp"

namespace ombrik::p2p::testing {

inline constexpr std::string_view kEcho = "test/echo/0";
inline constexpr std::string_view kSink = "test/sink/0";
// The longest stream an EchoHandler takes unless it is given another bound.
inline constexpr std::size_t kEchoLimit = 64 * 1024 * 1024;

// Reads `reader` to its end, then writes the count of bytes read (8 bytes, big-endian) to
// `writer` and finishes it.
Task<Result<>> sink_stream(async::ByteReader& reader, async::ByteWriter& writer);
// Writes `size` bytes to `writer` in pieces of 1 MiB, finishes it, and checks the count that
// sink_stream() answers on `reader`: "receiver counted {} bytes" when it differs.
Task<Result<>> source_stream(async::ByteReader& reader, async::ByteWriter& writer,
                             std::uint64_t size);

// Echoes every stream: reads it to the end, writes the bytes back and finishes. A stream longer
// than `limit` bytes is stopped.
class EchoHandler : public ProtocolHandler {
 public:
  explicit EchoHandler(std::size_t limit = kEchoLimit) : limit_(limit) {}
  Task<void> accept(ConnectionPtr connection) override;

  std::atomic<int> connections{0};
  NodeId last_peer;

 private:
  std::size_t limit_;
};

// A router on `endpoint` that serves kEcho with an EchoHandler, and nothing else.
inline std::shared_ptr<Router> echo_router(EndpointPtr endpoint) {
  return Router::builder(std::move(endpoint))
      .accept(std::string(kEcho), std::make_shared<EchoHandler>())
      .spawn();
}

// Answers every stream with sink_stream().
class SinkHandler : public ProtocolHandler {
 public:
  Task<void> accept(ConnectionPtr connection) override;
};

// Sends `data` on a new stream, finishes it and reads the answer to its end (at most one byte
// more than was sent).
Task<Result<std::vector<std::uint8_t>>> exchange(ConnectionPtr connection,
                                                 std::vector<std::uint8_t> data);

// `size` bytes of a pattern that differs with `seed`.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed);

}  // namespace ombrik::p2p::testing
