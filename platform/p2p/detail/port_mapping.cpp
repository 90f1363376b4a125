#include "platform/p2p/detail/port_mapping.hpp"

#include <arpa/inet.h>
#include <natpmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/log.hpp"
#include "platform/base/random.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/p2p/detail/upnp.hpp"

namespace ombrik::p2p::detail {
namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Limit = upnp::Limit;
using namespace std::chrono_literals;

namespace {

// How long the router has to answer a PCP or NAT-PMP exchange (two or three sends), the UPnP
// search, and the whole of a UPnP round (the search, the description, the external address and
// the mapping).
constexpr auto kNatPmpWait = 800ms;
constexpr auto kPcpFirstWait = 250ms;
constexpr int kPcpSends = 3;
constexpr std::uint16_t kPcpPort = 5351;
constexpr std::uint8_t kPcpVersion = 2;
constexpr std::uint8_t kPcpMap = 1;
constexpr std::uint8_t kPcpUnsupportedVersion = 1;
constexpr std::size_t kPcpMapSize = 60;
constexpr auto kUpnpSearchWait = 1000ms;
constexpr auto kUpnpRound = 4s;
// UPnP error codes (IGD WANIPConnection:1).
constexpr int kUpnpNoSuchEntry = 714;
constexpr int kUpnpConflict = 718;
constexpr int kUpnpOnlyPermanent = 725;
constexpr const char* kUpnpDescription = "Ombrik Share";

enum class Via { kPcp, kNatPmp, kUpnp };

const char* name_of(Via v) {
  return v == Via::kPcp ? "PCP" : v == Via::kNatPmp ? "NAT-PMP" : "UPnP";
}

// Whether peers anywhere can reach `a`: none of the blocks the special-purpose address registry
// marks as not globally reachable, nor multicast.
bool is_global(const asio::ip::address_v4& a) {
  struct Block {
    std::uint32_t network;
    int bits;
  };
  static constexpr Block kNotGlobal[] = {
      {0x00000000, 8},   // "this network", the unspecified address
      {0x0a000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier-grade NAT)
      {0x7f000000, 8},   // loopback
      {0xa9fe0000, 16},  // link-local
      {0xac100000, 12},  // private
      {0xc0000000, 24},  // IETF protocol assignments
      {0xc0000200, 24},  // documentation
      {0xc0a80000, 16},  // private
      {0xc6120000, 15},  // benchmarking
      {0xc6336400, 24},  // documentation
      {0xcb007100, 24},  // documentation
      {0xe0000000, 4},   // multicast
      {0xf0000000, 4},   // reserved, and the limited broadcast address
  };
  auto v = a.to_uint();
  return std::none_of(std::begin(kNotGlobal), std::end(kNotGlobal), [v](const Block& b) {
    return (v >> (32 - b.bits)) == (b.network >> (32 - b.bits));
  });
}

// Why peers could not use `external`; nullptr when they can.
const char* refusal(const udp::endpoint& external) {
  if (external.port() == 0)
    return "external port 0";
  if (!external.address().is_v4() || !is_global(external.address().to_v4()))
    return "not a global address";
  return nullptr;
}

// Waits until `fd` is readable, `until`, or `limit` (its deadline or its cancel descriptor);
// whether `fd` is readable.
bool readable(int fd, Clock::time_point until, const Limit& limit) {
  until = std::min(until, limit.deadline);
  for (;;) {
    auto now = Clock::now();
    if (now >= until)
      return false;
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{limit.cancel, POLLIN, 0}};
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int n = poll(fds.data(), limit.cancel >= 0 ? 2 : 1, static_cast<int>(ms));
    if (n < 0 && errno != EINTR)
      return false;
    if (n <= 0)
      continue;
    if (limit.cancel >= 0 && fds[1].revents != 0)
      return false;
    return true;
  }
}

bool cancelled(const Limit& limit) {
  if (limit.cancel < 0)
    return false;
  pollfd p{limit.cancel, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

struct Mapping {
  Via via = Via::kNatPmp;
  udp::endpoint external;
  std::chrono::seconds lifetime{0};
  // PCP: the nonce that names the mapping to the router, for renewals and the removal.
  std::array<std::uint8_t, 12> nonce{};
};

// The default gateway (IPv4), as libnatpmp finds it.
std::optional<in_addr_t> default_gateway() {
  natpmp_t n;
  if (initnatpmp(&n, 0, 0) < 0)
    return std::nullopt;
  auto gateway = n.gateway;
  closenatpmp(&n);
  return gateway;
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{get16(p)} << 16 | get16(p + 2);
}
// An IPv4 address in the IPv4-mapped IPv6 form PCP carries.
void put_v4(std::uint8_t* p, in_addr_t network_order) {
  std::memset(p, 0, 10);
  p[10] = p[11] = 0xff;
  std::memcpy(p + 12, &network_order, 4);
}

struct PcpAnswer {
  // The router speaks only an older version (NAT-PMP): worth asking that way.
  bool unsupported_version = false;
  // The mapping as the router granted it (unchecked), when it did.
  std::optional<Mapping> mapping;
};

// A PCP MAP request (RFC 6887) for UDP `port` to the default gateway, sent again after 250 and
// 500 ms while no answer came, within `limit`; `lifetime` 0 removes the mapping named by
// `nonce`. Nothing when no gateway answered.
std::optional<PcpAnswer> pcp_request(std::uint16_t port, std::uint16_t external_port,
                                     std::uint32_t lifetime,
                                     const std::array<std::uint8_t, 12>& nonce,
                                     const Limit& limit) {
  auto gateway = default_gateway();
  if (!gateway)
    return std::nullopt;
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return std::nullopt;
  std::optional<PcpAnswer> out;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPcpPort);
  to.sin_addr.s_addr = *gateway;
  sockaddr_in self{};
  socklen_t self_len = sizeof self;
  // Connected: the kernel takes answers from the gateway only, and names the address the request
  // comes from, which PCP repeats inside it.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&self), &self_len) != 0)
    return std::nullopt;
  std::array<std::uint8_t, kPcpMapSize> request{};
  request[0] = kPcpVersion;
  request[1] = kPcpMap;
  put32(&request[4], lifetime);
  put_v4(&request[8], self.sin_addr.s_addr);
  std::memcpy(&request[24], nonce.data(), nonce.size());
  request[36] = IPPROTO_UDP;
  put16(&request[40], port);
  put16(&request[42], external_port);
  put_v4(&request[44], 0);
  bool refused = false;
  for (int send_count = 0; send_count < kPcpSends && !out && !refused; ++send_count) {
    auto sent_at = Clock::now();
    if (sent_at >= limit.deadline || cancelled(limit) ||
        send(fd.get(), request.data(), request.size(), 0) < 0)
      break;
    auto resend = sent_at + kPcpFirstWait * (1 << send_count);
    while (!out && !refused && readable(fd.get(), resend, limit)) {
      std::array<std::uint8_t, 1100> answer{};
      auto n = recv(fd.get(), answer.data(), answer.size(), 0);
      // Nothing listens on the gateway's port.
      refused = n < 0 && errno == ECONNREFUSED;
      if (n < 4)
        continue;
      if (answer[0] != kPcpVersion) {
        // A NAT-PMP server answers a request of a version it does not know with its own.
        out = PcpAnswer{true, std::nullopt};
        break;
      }
      if (n < static_cast<ssize_t>(kPcpMapSize) || answer[1] != (0x80 | kPcpMap) ||
          std::memcmp(&answer[24], nonce.data(), nonce.size()) != 0 || answer[36] != IPPROTO_UDP ||
          get16(&answer[40]) != port)
        continue;
      out = PcpAnswer{answer[3] == kPcpUnsupportedVersion, std::nullopt};
      if (answer[3] != 0)
        break;
      Mapping m;
      m.via = Via::kPcp;
      m.nonce = nonce;
      m.lifetime = std::chrono::seconds(get32(&answer[4]));
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &answer[44], 16);
      asio::ip::address_v6 external(bytes);
      // An address of another family than the one asked for is no address for this port.
      auto v4 = external.is_v4_mapped() ? asio::ip::make_address_v4(asio::ip::v4_mapped, external)
                                        : asio::ip::address_v4::any();
      m.external = udp::endpoint(v4, get16(&answer[42]));
      out->mapping = m;
    }
    if (Clock::now() >= limit.deadline)
      break;
  }
  return out;
}

// One NAT-PMP request and its answer, within `limit`; the library resends on its own schedule.
bool natpmp_answer(natpmp_t& n, natpmpresp_t& r, const Limit& limit) {
  for (;;) {
    int rc = readnatpmpresponseorretry(&n, &r);
    if (rc != NATPMP_TRYAGAIN)
      return rc >= 0;
    timeval tv{};
    getnatpmprequesttimeout(&n, &tv);
    auto next = Clock::now() + std::chrono::seconds(tv.tv_sec) +
                std::chrono::microseconds(tv.tv_usec) + 1ms;
    // poll, not select: the socket's number may be past what an fd_set holds.
    if (!readable(n.s, next, limit) && (Clock::now() >= limit.deadline || cancelled(limit)))
      return false;
  }
}

// The router's external address, by NAT-PMP.
std::optional<asio::ip::address_v4> natpmp_address(const Limit& limit) {
  natpmp_t n;
  if (initnatpmp(&n, 0, 0) < 0)
    return std::nullopt;
  natpmpresp_t r{};
  std::optional<asio::ip::address_v4> out;
  if (sendpublicaddressrequest(&n) >= 0 && natpmp_answer(n, r, limit) &&
      r.type == NATPMP_RESPTYPE_PUBLICADDRESS)
    out = asio::ip::address_v4(ntohl(r.pnu.publicaddress.addr.s_addr));
  closenatpmp(&n);
  return out;
}

// Asks the default gateway by NAT-PMP for `port`, preferring `external_port`; `lifetime` 0
// removes the mapping. The answer's port and lifetime, unchecked (the address is the caller's).
std::optional<Mapping> natpmp_map(std::uint16_t port, std::uint16_t external_port,
                                  std::uint32_t lifetime, const Limit& limit) {
  natpmp_t n;
  if (initnatpmp(&n, 0, 0) < 0)
    return std::nullopt;
  std::optional<Mapping> out;
  natpmpresp_t r{};
  if (sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, port, external_port, lifetime) >= 0 &&
      natpmp_answer(n, r, limit) && r.type == NATPMP_RESPTYPE_UDPPORTMAPPING &&
      r.pnu.newportmapping.privateport == port) {
    Mapping m;
    m.external = udp::endpoint(asio::ip::address_v4::any(), r.pnu.newportmapping.mappedpublicport);
    m.lifetime = std::chrono::seconds(r.pnu.newportmapping.lifetime);
    out = m;
  }
  closenatpmp(&n);
  return out;
}

}  // namespace

struct PortMapper::State {
  PortMappingOptions options;
  std::shared_ptr<spdlog::logger> logger = log::logger("ombrik_p2p::endpoint");
  std::mutex mutex;
  std::condition_variable wake;
  // Readable once stopped: cuts short the exchange under way.
  UniqueFd stop_fd{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  // Guarded by `mutex`.
  bool stopped = false;
  bool ended = false;
  Clock::time_point stopped_at;
  Changed on_change;
  std::function<void()> on_end;

  // Thread only: the UPnP service that gave the mapping, and what a request under way may have
  // made (removed at the stop when that request was cut short).
  std::optional<upnp::Service> service;
  std::optional<Mapping> pending;

  // Waits until `t` or stop(); whether it was stopped.
  bool wait_until(Clock::time_point t) {
    std::unique_lock lock(mutex);
    return wake.wait_until(lock, t, [this] { return stopped; });
  }
  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }
  void tell(std::optional<udp::endpoint> external) {
    std::lock_guard lock(mutex);
    if (!stopped && on_change)
      on_change(external);
  }
  // After a request that may have made a mapping: unless stop() cut it short, what it made is
  // in its answer.
  void settle() {
    if (!is_stopped())
      pending.reset();
  }
  // An exchange that stop() cuts short, ending within `wait`.
  Limit limit(Clock::duration wait) const { return Limit{Clock::now() + wait, stop_fd.get()}; }

  std::chrono::seconds asked() const {
    return std::clamp(options.lifetime, std::chrono::seconds(1), kLongestLifetime);
  }
  std::uint32_t asked_count() const { return static_cast<std::uint32_t>(asked().count()); }

  // Removes `m` from the router within `limit`; whether the router answered.
  bool remove(const Mapping& m, const Limit& limit) {
    auto port = options.port;
    if (m.via == Via::kPcp) {
      auto answer = pcp_request(port, 0, 0, m.nonce, limit);
      return answer && !answer->unsupported_version;
    }
    if (m.via == Via::kNatPmp)
      return natpmp_map(port, 0, 0, limit).has_value();
    if (!service)
      return false;
    auto reply = upnp::call(*service, "DeletePortMapping",
                            {{"NewRemoteHost", ""},
                             {"NewExternalPort", std::to_string(m.external.port())},
                             {"NewProtocol", "UDP"}},
                            limit);
    return reply && (reply->error == 0 || reply->error == kUpnpNoSuchEntry);
  }

  // `m` as the router granted it, with the lifetime taken; nothing, once the router was asked to
  // remove it, when it is no mapping to advertise.
  std::optional<Mapping> checked(Mapping m) {
    if (m.lifetime <= 0s)
      return std::nullopt;
    if (const char* why = refusal(m.external)) {
      logger->debug("port mapping by {} for UDP port {} not taken: {}:{}, {}", name_of(m.via),
                    options.port, m.external.address().to_string(), m.external.port(), why);
      remove(m, limit(kRemovalWait));
      return std::nullopt;
    }
    m.lifetime = std::clamp(m.lifetime, std::min(kShortestLifetime, asked()), kLongestLifetime);
    return m;
  }

  // PCP: the mapping taken, and whether the router heard (refused, or granted one not taken).
  std::pair<std::optional<Mapping>, bool> ask_pcp(const std::optional<Mapping>& held) {
    auto port = options.port;
    auto nonce = held ? held->nonce : random_array<12>();
    pending = Mapping{Via::kPcp, {}, 0s, nonce};
    auto answer = pcp_request(port, held ? held->external.port() : port, asked_count(), nonce,
                              limit(kNatPmpWait));
    settle();
    if (answer && answer->mapping)
      return {checked(*answer->mapping), true};
    if (!held)
      logger->debug("PCP for UDP port {}: {}", port,
                    !answer                       ? "no answer"
                    : answer->unsupported_version ? "not spoken"
                                                  : "refused");
    // An answer other than "unsupported version" means the router heard and refused.
    return {std::nullopt, answer && !answer->unsupported_version};
  }

  std::optional<Mapping> ask_natpmp(const std::optional<Mapping>& held) {
    auto port = options.port;
    auto within = limit(kNatPmpWait);
    auto address = natpmp_address(within);
    if (!address) {
      if (!held)
        logger->debug("NAT-PMP for UDP port {}: no answer", port);
      return std::nullopt;
    }
    // Asked before any mapping: a router whose own address is of no use maps nothing.
    if (!is_global(*address)) {
      logger->debug("port mapping by NAT-PMP for UDP port {} not taken: {}, not a global address",
                    port, address->to_string());
      return std::nullopt;
    }
    pending = Mapping{Via::kNatPmp, {}, 0s, {}};
    auto m = natpmp_map(port, held ? held->external.port() : port, asked_count(), within);
    settle();
    if (!m) {
      if (!held)
        logger->debug("NAT-PMP for UDP port {}: no mapping", port);
      return std::nullopt;
    }
    m->external = udp::endpoint(*address, m->external.port());
    return checked(*m);
  }

  // UPnP IGD, the whole round within kUpnpRound: the search when no service is known yet, the
  // external address, then the mapping.
  std::optional<Mapping> ask_upnp(const std::optional<Mapping>& held) {
    auto port = options.port;
    auto within = limit(kUpnpRound);
    std::vector<upnp::Service> services;
    if (service) {
      services.push_back(*service);
    } else {
      auto found = upnp::find_services(kUpnpSearchWait, within);
      if (!found) {
        logger->debug("UPnP search for UDP port {}: {}", port, found.error());
        return std::nullopt;
      }
      services = std::move(*found);
    }
    for (const auto& s : services) {
      auto reply = upnp::call(s, "GetExternalIPAddress", {}, within);
      if (!reply || reply->error != 0) {
        logger->debug("UPnP external address for UDP port {}: {}", port,
                      reply ? "error " + std::to_string(reply->error) : reply.error());
        continue;
      }
      boost::system::error_code ec;
      auto address = asio::ip::make_address_v4(reply->value("NewExternalIPAddress"), ec);
      if (ec || !is_global(address)) {
        logger->debug(
            "port mapping by UPnP for UDP port {} not taken: \"{}\", not a global address", port,
            reply->value("NewExternalIPAddress"));
        continue;
      }
      service = s;
      return upnp_add(address, held ? held->external.port() : port, within);
    }
    return std::nullopt;
  }

  std::optional<Mapping> upnp_add(const asio::ip::address_v4& address, std::uint16_t external_port,
                                  const Limit& within) {
    auto internal = std::to_string(options.port);
    bool permanent = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      pending = Mapping{Via::kUpnp, udp::endpoint(address, external_port), 0s, {}};
      auto reply = upnp::call(*service, "AddPortMapping",
                              {{"NewRemoteHost", ""},
                               {"NewExternalPort", std::to_string(external_port)},
                               {"NewProtocol", "UDP"},
                               {"NewInternalPort", internal},
                               {"NewInternalClient", service->lan.to_string()},
                               {"NewEnabled", "1"},
                               {"NewPortMappingDescription", kUpnpDescription},
                               {"NewLeaseDuration", std::to_string(permanent ? 0 : asked_count())}},
                              within);
      settle();
      if (!reply) {
        logger->debug("UPnP mapping of UDP port {}: {}", options.port, reply.error());
        return std::nullopt;
      }
      if (reply->error == kUpnpOnlyPermanent && !permanent) {
        permanent = true;
        continue;
      }
      if (reply->error == kUpnpConflict) {
        // Another host holds that port: a random one of the upper range.
        external_port = static_cast<std::uint16_t>(20000 + random_array<2>()[0] * 150);
        continue;
      }
      if (reply->error != 0) {
        logger->debug("UPnP mapping of UDP port {}: error {}", options.port, reply->error);
        return std::nullopt;
      }
      // A permanent lease is still renewed as often, which shows a router that forgot it.
      return checked(Mapping{Via::kUpnp, udp::endpoint(address, external_port), asked(), {}});
    }
    return std::nullopt;
  }

  // Asks for a mapping or renews `held` (the same way); the mapping now held, if any.
  std::optional<Mapping> ask(const std::optional<Mapping>& held) {
    bool pcp_heard = false;
    if (!held || held->via == Via::kPcp) {
      auto [m, heard] = ask_pcp(held);
      if (m || held)
        return m;
      pcp_heard = heard;
    }
    if (is_stopped())
      return std::nullopt;
    if (!pcp_heard && (!held || held->via == Via::kNatPmp)) {
      auto m = ask_natpmp(held);
      if (m || held)
        return m;
    }
    if (is_stopped())
      return std::nullopt;
    return ask_upnp(held);
  }

  void run() {
    std::optional<Mapping> held;
    while (!is_stopped()) {
      auto m = ask(held);
      if (is_stopped()) {
        // A mapping granted as the stop came is removed below like the one held.
        if (m)
          held = m;
        break;
      }
      pending.reset();
      if (!m && !held)
        logger->debug("no port mapping from the router for UDP port {}", options.port);
      if (m && (!held || held->external != m->external))
        logger->info("port mapping by {}: UDP port {} reachable at {}:{}, for {} s",
                     name_of(m->via), options.port, m->external.address().to_string(),
                     m->external.port(), m->lifetime.count());
      if ((m ? std::optional(m->external) : std::nullopt) !=
          (held ? std::optional(held->external) : std::nullopt))
        tell(m ? std::optional(m->external) : std::nullopt);
      if (!m && held) {
        logger->info("port mapping by {} for UDP port {} lost", name_of(held->via), options.port);
        // A router that answers no renewal may still hold the mapping (a permanent UPnP lease
        // for ever).
        remove(*held, limit(kRemovalWait));
        if (is_stopped())
          break;
        // The router may have restarted: search again next time.
        if (held->via == Via::kUpnp)
          service.reset();
      }
      held = m;
      auto wait = held ? std::chrono::duration_cast<std::chrono::seconds>(held->lifetime / 2)
                       : options.retry;
      if (wait_until(Clock::now() + std::max(wait, std::chrono::seconds(1))))
        break;
    }
    Clock::time_point stopped_at;
    {
      std::lock_guard lock(mutex);
      stopped_at = this->stopped_at;
    }
    // Not cut short by the stop: bounded from it.
    auto target = held ? held : pending;
    if (target && remove(*target, Limit{stopped_at + kRemovalWait, -1}) && held)
      logger->info("port mapping by {} for UDP port {} removed", name_of(held->via), options.port);
    else if (held)
      logger->info("port mapping by {} for UDP port {} not removed: no answer from the router",
                   name_of(held->via), options.port);
    std::lock_guard lock(mutex);
    ended = true;
    if (auto ended_call = std::exchange(on_end, nullptr))
      ended_call();
  }
};

PortMapper::PortMapper(PortMappingOptions options, Changed on_change)
    : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->on_change = std::move(on_change);
  std::thread([state = state_] { state->run(); }).detach();
}

PortMapper::~PortMapper() {
  stop();
}

void PortMapper::stop(std::function<void()> ended) {
  bool already_ended;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopped) {
      state_->stopped = true;
      state_->stopped_at = Clock::now();
    }
    state_->on_change = nullptr;
    already_ended = state_->ended;
    state_->on_end = already_ended ? nullptr : std::move(ended);
  }
  if (state_->stop_fd.valid()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->stop_fd.get(), &one, sizeof one);
  }
  state_->wake.notify_all();
  if (already_ended && ended)
    ended();
}

}  // namespace ombrik::p2p::detail
