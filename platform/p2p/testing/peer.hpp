// What the peer programs of the tests (run as child processes, testing::ChildProcess) share: a
// line writer for their output, the endpoint that serves the echo protocol, and the options of
// one that looks for direct paths in the NAT lab.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/router.hpp"
#include "platform/p2p/testing/handlers.hpp"
#include "platform/p2p/testing/runtime.hpp"

namespace ombrik::p2p::testing {

// Writes `line` and a line end to standard output and flushes it, one whole line at a time when
// threads write at once: the test reads it with ChildProcess::line().
void say(const std::string& line);

// Options of an endpoint on `relay` that learns its candidates from `stun` and looks for direct
// paths, on timings short enough for the NAT lab's tests.
EndpointOptions direct_path_options(const RelayUrl& relay, const std::string& stun);

struct EchoPeer {
  EndpointPtr endpoint;
  std::shared_ptr<Router> router;
};

// Binds an endpoint with a new key and `options` on `runtime`, serves the echo protocol for
// streams of up to `max_echo` bytes and waits until it is online; nullopt, the reason written to
// standard error, when either fails.
std::optional<EchoPeer> start_echo_peer(Runtime& runtime, const EndpointOptions& options,
                                        std::size_t max_echo = kEchoLimit);

// Blocks for good: a peer serves until its test kills it.
[[noreturn]] void serve_until_killed();

}  // namespace ombrik::p2p::testing
