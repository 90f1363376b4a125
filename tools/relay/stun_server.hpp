// The relay program's STUN server: answers binding requests on UDP with the address each came
// from, so that a local relay also gives its endpoints their address as seen from outside.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>

#include "platform/base/error.hpp"

namespace ombrik::relay {

class StunServer {
 public:
  virtual ~StunServer() = default;
  // Binds `listen` and answers on a strand of `executor`; fails with "cannot bind {address}"
  // and the system's reason. Anything but a well-formed binding request gets no answer, and one
  // source address gets 20 answers at once and 10 a second after them at most
  // (p2p::SourceLimiter), so that requests sent in a victim's name make no reflector of it.
  static Result<std::shared_ptr<StunServer>> start(boost::asio::any_io_executor executor,
                                                   boost::asio::ip::udp::endpoint listen);

  virtual boost::asio::ip::udp::endpoint local_endpoint() const = 0;
  virtual void stop() = 0;
};

}  // namespace ombrik::relay
