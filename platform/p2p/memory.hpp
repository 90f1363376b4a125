// An in-memory network of endpoints with the interface of the QUIC endpoint, for tests of the
// layers above: connections by node id, ALPN refusal, streams with flow control, reset and stop
// codes, close codes and reasons. Nothing is encrypted and no packet is lost.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "platform/p2p/connection.hpp"

namespace ombrik::p2p {

struct MemoryOptions {
  // Bytes a writer may be ahead of the reader on one stream.
  std::size_t stream_window = 256 * 1024;
  // Streams one side may have open at once on one connection.
  std::uint64_t max_streams_per_connection = 128;
};

class MemoryNetwork {
 public:
  // Every endpoint of the network runs its work on one strand of `executor`.
  static std::shared_ptr<MemoryNetwork> create(boost::asio::any_io_executor executor,
                                               MemoryOptions options = {});
  virtual ~MemoryNetwork() = default;

  // An endpoint named by `key`'s public key; fails with "node id already bound" when an open
  // endpoint of the network has it.
  virtual Result<EndpointPtr> bind(const SecretKey& key) = 0;
};

}  // namespace ombrik::p2p
