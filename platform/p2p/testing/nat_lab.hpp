// Two home networks, each behind a NAT of its own (nftables masquerade), joined by an "internet"
// namespace, all in network namespaces made by this process and removed with it. Needs root.
//
//   homeA 192.168.1.2 -- natA 192.168.1.1 | 10.200.1.2 -- inet 10.200.1.1 (relay, STUN)
//   homeB 192.168.2.2 -- natB 192.168.2.1 | 10.200.2.2 -- inet 10.200.2.1
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/p2p/testing/child_process.hpp"

namespace ombrik::p2p::testing {

// Why a lab cannot be made on this machine (not root, a tool missing); "" when it can.
std::string nat_lab_skip_reason();
// The same for a lab whose NATs rebind (NatLab::rebind), which also needs conntrack.
std::string rebind_skip_reason();

enum class Nat { kEndpointIndependent, kSymmetric };

class NatLab {
 public:
  // Called with the command and its output for each setup or rule command that fails.
  using ErrorSink = std::function<void(const std::string&)>;

  NatLab(Nat a, Nat b, ErrorSink on_error = {});
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  // The full name of namespace `name` ("inet", "natA", "homeA", "natB", "homeB").
  std::string ns(const std::string& name) const { return prefix_ + name; }
  // argv that runs `program` inside namespace `name`.
  std::vector<std::string> in(const std::string& name, std::vector<std::string> program) const;
  // Runs a shell command inside namespace `name`; its output, or nothing when it failed.
  std::optional<std::string> exec(const std::string& name, const std::string& command);
  // Drops every UDP datagram that crosses natA, or stops doing so.
  void cut(bool on);
  // Gives every UDP flow through NAT `n` ("natA" or "natB") a new mapping, as a NAT whose UDP
  // mappings timed out: its masquerade takes UDP ports from 20000-29999 from now on (none of the
  // ports it kept before) and its UDP flows are dropped from its conntrack table. TCP flows
  // keep theirs.
  void rebind(const std::string& n);
  // Bytes natB forwarded over UDP and over TCP.
  std::pair<std::uint64_t, std::uint64_t> counted();

 private:
  std::optional<std::string> run(const std::string& command);
  void link(const std::string& a, const std::string& an, const std::string& b,
            const std::string& bn);
  void addr(const std::string& n, const std::string& dev, const std::string& cidr);
  void route(const std::string& n, const std::string& via);
  void nat(const std::string& n, Nat kind);

  std::string prefix_;
  ErrorSink on_error_;
};

// Reads lines of `p` until one starts with `want`, for at most `limit`; the line, or "". Every
// line read is added to `seen` when given.
std::string wait_line(ChildProcess& p, const std::string& want, std::chrono::milliseconds limit,
                      std::vector<std::string>* seen = nullptr);

}  // namespace ombrik::p2p::testing
