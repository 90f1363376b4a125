// Two home networks, each behind a NAT of its own (nftables masquerade), joined by an "internet"
// namespace, all in network namespaces made by this process and removed with it. Needs root.
//
//   homeA 192.168.1.2 -- natA 192.168.1.1 | 10.200.1.2 -- inet 10.200.1.1 (relay, STUN)
//   homeB 192.168.2.2 -- natB 192.168.2.1 | 10.200.2.2 -- inet 10.200.2.1
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/p2p/testing/child_process.hpp"

namespace ombrik::p2p::testing {

// Why a lab cannot be made on this machine (not root, a tool missing); "" when it can.
std::string nat_lab_skip_reason();
// Moves the calling thread into the network namespace named `netns` for good (a socket it makes
// stays in that namespace); false when that fails.
bool enter_netns(const std::string& netns);
// The same for a lab whose NATs rebind (NatLab::rebind), which also needs conntrack.
std::string rebind_skip_reason();

// kEndpointIndependent and kSymmetric are home routers whose firewall drops whatever new comes
// from outside to the router itself; kPlainMasquerade maps as kEndpointIndependent on a router
// that drops nothing (a Linux box or a container host as router): a datagram from outside that
// no mapping takes goes to the router itself, which keeps a flow for it holding that port.
enum class Nat { kEndpointIndependent, kSymmetric, kPlainMasquerade };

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
  // Sends new TCP connections to `port` on the outside address of NAT `nat` ("natA" or "natB")
  // on to the same port of the home host behind it, as a home router's port forward does.
  void forward_tcp(const std::string& nat, std::uint16_t port);
  // Drops `percent` of the packets that cross the internet from one NAT to the other, at random
  // and in each direction alike; 0 drops none again. Packets to and from the internet's own
  // address (the relay, STUN) are left alone.
  void lose(double percent);
  // Packets lose() dropped, and all it looked at, since it was last called.
  std::pair<std::uint64_t, std::uint64_t> lost();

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

// Why miniupnpd cannot run in a lab on this machine; "" when it can.
std::string miniupnpd_skip_reason();

// miniupnpd (nftables build) as natA's port-mapping service for homeA, speaking NAT-PMP/PCP or
// UPnP IGD. It runs inside natA with its files (configuration, lease file, pid file) in a
// directory of its own and its rules in an nftables table of its own there, so it touches
// nothing outside the lab. miniupnpd refuses to map on an external address in a private range,
// so natA also gets external_address, an address routed only inside the lab, which miniupnpd
// hands out.
class Miniupnpd {
 public:
  // kNatPmp: NAT-PMP and PCP on port 5351; kUpnp: UPnP IGD alone.
  enum class Protocol { kNatPmp, kUpnp };
  static constexpr const char* kExternalAddress = "100.200.1.2";

  // Starts it and waits (up to 10 s) until it serves; failed() says whether it did not.
  Miniupnpd(NatLab& lab, Protocol protocol);
  ~Miniupnpd();
  Miniupnpd(const Miniupnpd&) = delete;
  Miniupnpd& operator=(const Miniupnpd&) = delete;

  bool failed() const { return failed_; }
  // The rules of its redirect chain, as nft lists them.
  std::string rules();
  // The UDP external ports miniupnpd forwards to homeA, from its redirect chain.
  std::vector<std::uint16_t> forwarded_ports();
  // Its lease file, one mapping a line ("UDP:EXTERNAL_PORT:CLIENT:PORT:EXPIRY:DESCRIPTION").
  std::vector<std::string> leases() const;
  // What it printed so far (it logs to standard error, which goes there).
  std::string log() const;

 private:
  NatLab& lab_;
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> process_;
  bool failed_ = false;
};

// Why LinkDelay cannot run on this machine (vde_switch or wirefilter missing); "" when it can.
std::string link_delay_skip_reason();

// Holds every frame on the link between natA and the internet for `each_way` in each direction,
// for its life: the link goes through a tap into a vde_switch hub and back through wirefilter
// into a tap that takes over the internet's 10.200.1.1 (this kernel has no netem). Make it before
// anything listens on 10.200.1.1, and let it go before the lab.
class LinkDelay {
 public:
  LinkDelay(NatLab& lab, std::chrono::milliseconds each_way);
  ~LinkDelay();
  LinkDelay(const LinkDelay&) = delete;
  LinkDelay& operator=(const LinkDelay&) = delete;

  // Whether both programs run and the taps are in place.
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// The relay (`relay_program`, on 10.200.1.1) and a STUN server (coturn, STUN only, on
// 10.200.1.1:3478) on the lab's internet, for the life of this object.
struct LabInternet {
  LabInternet(const NatLab& lab, const std::string& relay_program);

  ChildProcess relay;
  ChildProcess stun;
  // The relay's URL, from its first line.
  std::string url;
};

// Reads lines of `p` until one starts with `want`, for at most `limit`; the line, or "". Every
// line read is added to `seen` when given.
std::string wait_line(ChildProcess& p, const std::string& want, std::chrono::milliseconds limit,
                      std::vector<std::string>* seen = nullptr);

}  // namespace ombrik::p2p::testing
