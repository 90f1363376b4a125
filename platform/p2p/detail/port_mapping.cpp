#include "platform/p2p/detail/port_mapping.hpp"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/log.hpp"
#include "platform/base/random.hpp"

namespace ombrik::p2p::detail {
namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How long the router has to answer a PCP or NAT-PMP exchange (two or three sends), the UPnP
// search, and a removal.
constexpr auto kNatPmpWait = 800ms;
constexpr auto kPcpFirstWait = 250ms;
constexpr int kPcpSends = 3;
constexpr std::uint16_t kPcpPort = 5351;
constexpr std::uint8_t kPcpVersion = 2;
constexpr std::uint8_t kPcpMap = 1;
constexpr std::uint8_t kPcpUnsupportedVersion = 1;
constexpr std::size_t kPcpMapSize = 60;
constexpr int kUpnpSearchMs = 1000;
constexpr auto kRemoveWait = 500ms;
// UPnP error codes (IGD WANIPConnection:1).
constexpr int kUpnpConflict = 718;
constexpr int kUpnpOnlyPermanent = 725;
constexpr const char* kUpnpDescription = "Ombrik Share";

enum class Via { kPcp, kNatPmp, kUpnp };

const char* name_of(Via v) {
  return v == Via::kPcp ? "PCP" : v == Via::kNatPmp ? "NAT-PMP" : "UPnP";
}

// One NAT-PMP request and its answer, within `limit`; the library resends on its own schedule.
bool natpmp_answer(natpmp_t& n, natpmpresp_t& r, Clock::duration limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    int rc = readnatpmpresponseorretry(&n, &r);
    if (rc != NATPMP_TRYAGAIN)
      return rc >= 0;
    auto left = until - Clock::now();
    if (left <= 0s)
      return false;
    timeval tv{};
    getnatpmprequesttimeout(&n, &tv);
    auto next = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    auto most = std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms;
    // poll, not select: the socket's number may be past what an fd_set holds.
    pollfd p{n.s, POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::clamp(next, 0ms, most).count()));
  }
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
  std::optional<Mapping> mapping;
};

// A PCP MAP request (RFC 6887) for UDP `port` to the default gateway, sent again after 250 and
// 500 ms while no answer came, within `limit`; `lifetime` 0 removes the mapping named by
// `nonce`. Nothing when no gateway answered.
std::optional<PcpAnswer> pcp_request(std::uint16_t port, std::uint16_t external_port,
                                     std::uint32_t lifetime,
                                     const std::array<std::uint8_t, 12>& nonce,
                                     Clock::duration limit) {
  auto gateway = default_gateway();
  if (!gateway)
    return std::nullopt;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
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
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) == 0) {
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
    auto until = Clock::now() + limit;
    bool refused = false;
    for (int send_count = 0; send_count < kPcpSends && !out && !refused; ++send_count) {
      auto sent_at = Clock::now();
      if (sent_at >= until || send(fd, request.data(), request.size(), 0) < 0)
        break;
      auto resend = std::min<Clock::time_point>(sent_at + kPcpFirstWait * (1 << send_count), until);
      for (auto now = sent_at; !out && !refused && now < resend; now = Clock::now()) {
        pollfd p{fd, POLLIN, 0};
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(resend - now).count();
        if (poll(&p, 1, static_cast<int>(ms)) <= 0)
          continue;
        std::array<std::uint8_t, 1100> answer{};
        auto n = recv(fd, answer.data(), answer.size(), 0);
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
            std::memcmp(&answer[24], nonce.data(), nonce.size()) != 0 ||
            answer[36] != IPPROTO_UDP || get16(&answer[40]) != port)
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
        if (external.is_v4_mapped())
          m.external = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, external),
                                     get16(&answer[42]));
        if (lifetime == 0 || !m.external.address().to_v4().is_unspecified())
          out->mapping = m;
      }
    }
  }
  close(fd);
  return out;
}

// Asks the default gateway by NAT-PMP for `port`, preferring `external_port`; `lifetime` 0
// removes the mapping.
std::optional<Mapping> natpmp_request(std::uint16_t port, std::uint16_t external_port,
                                      std::uint32_t lifetime, Clock::duration limit) {
  natpmp_t n;
  if (initnatpmp(&n, 0, 0) < 0)
    return std::nullopt;
  std::optional<Mapping> out;
  natpmpresp_t r{};
  auto until = Clock::now() + limit;
  asio::ip::address_v4 address;
  bool ok = true;
  if (lifetime != 0) {
    ok = sendpublicaddressrequest(&n) >= 0 && natpmp_answer(n, r, limit) &&
         r.type == NATPMP_RESPTYPE_PUBLICADDRESS;
    if (ok)
      address = asio::ip::address_v4(ntohl(r.pnu.publicaddress.addr.s_addr));
  }
  if (ok &&
      sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, port, external_port, lifetime) >= 0 &&
      natpmp_answer(n, r, std::max<Clock::duration>(until - Clock::now(), 0s)) &&
      r.type == NATPMP_RESPTYPE_UDPPORTMAPPING && r.pnu.newportmapping.privateport == port) {
    Mapping m;
    m.external = udp::endpoint(address, r.pnu.newportmapping.mappedpublicport);
    m.lifetime = std::chrono::seconds(r.pnu.newportmapping.lifetime);
    out = m;
  }
  closenatpmp(&n);
  return out;
}

// The router found by the UPnP search, kept for renewals and the removal.
struct Igd {
  Igd() = default;
  Igd(const Igd&) = delete;
  Igd& operator=(const Igd&) = delete;
  ~Igd() {
    if (found)
      FreeUPNPUrls(&urls);
  }
  bool found = false;
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
};

bool upnp_search(Igd& igd) {
  int error = 0;
  UPNPDev* devices = upnpDiscover(kUpnpSearchMs, nullptr, nullptr, 0, 0, 2, &error);
  if (!devices)
    return false;
  int rc = UPNP_GetValidIGD(devices, &igd.urls, &igd.data, igd.lan, sizeof igd.lan);
  freeUPNPDevlist(devices);
  // 1: an IGD that says it is connected; the others leave URLs to free but no use.
  if (rc != 0)
    igd.found = true;
  return rc == 1;
}

std::optional<Mapping> upnp_add(Igd& igd, std::uint16_t port, std::uint16_t external_port,
                                std::chrono::seconds lifetime) {
  char external_ip[40] = {};
  if (UPNP_GetExternalIPAddress(igd.urls.controlURL, igd.data.first.servicetype, external_ip) !=
      UPNPCOMMAND_SUCCESS)
    return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(external_ip, ec);
  if (ec || address.is_unspecified())
    return std::nullopt;
  auto internal = std::to_string(port);
  bool permanent = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto external = std::to_string(external_port);
    auto lease = std::to_string(permanent ? 0 : lifetime.count());
    int rc = UPNP_AddPortMapping(igd.urls.controlURL, igd.data.first.servicetype, external.c_str(),
                                 internal.c_str(), igd.lan, kUpnpDescription, "UDP", nullptr,
                                 lease.c_str());
    if (rc == kUpnpOnlyPermanent && !permanent) {
      permanent = true;
      continue;
    }
    if (rc == kUpnpConflict) {
      // Another host holds that port: a random one of the upper range.
      external_port = static_cast<std::uint16_t>(20000 + random_array<2>()[0] * 150);
      continue;
    }
    if (rc != UPNPCOMMAND_SUCCESS)
      return std::nullopt;
    Mapping m;
    m.via = Via::kUpnp;
    m.external = udp::endpoint(address, external_port);
    // A permanent lease is still renewed as often, which shows a router that forgot it.
    m.lifetime = lifetime;
    return m;
  }
  return std::nullopt;
}

void upnp_remove(Igd& igd, const Mapping& m) {
  auto external = std::to_string(m.external.port());
  UPNP_DeletePortMapping(igd.urls.controlURL, igd.data.first.servicetype, external.c_str(), "UDP",
                         nullptr);
}

}  // namespace

struct PortMapper::State {
  PortMappingOptions options;
  std::shared_ptr<spdlog::logger> logger = log::logger("ombrik_p2p::endpoint");
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  Changed on_change;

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

  // Asks for a mapping or renews `held`; the mapping now held, if any.
  std::optional<Mapping> ask(const std::optional<Mapping>& held, Igd& igd) {
    auto port = options.port;
    auto lifetime = static_cast<std::uint32_t>(options.lifetime.count());
    bool pcp_refused = false;
    if (!held || held->via == Via::kPcp) {
      auto nonce = held ? held->nonce : random_array<12>();
      auto answer =
          pcp_request(port, held ? held->external.port() : port, lifetime, nonce, kNatPmpWait);
      if (answer && answer->mapping)
        return answer->mapping;
      if (held)
        return std::nullopt;
      // An answer other than "unsupported version" means the router heard and refused.
      pcp_refused = answer && !answer->unsupported_version;
      logger->debug("PCP for UDP port {}: {}", port,
                    !answer                       ? "no answer"
                    : answer->unsupported_version ? "not spoken"
                                                  : "refused");
    }
    if (is_stopped())
      return std::nullopt;
    if (!pcp_refused && (!held || held->via == Via::kNatPmp)) {
      auto m = natpmp_request(port, held ? held->external.port() : port, lifetime, kNatPmpWait);
      if (m || held)
        return m;
      logger->debug("NAT-PMP for UDP port {}: no mapping", port);
    }
    if (is_stopped())
      return std::nullopt;
    if (!igd.found && !upnp_search(igd))
      return std::nullopt;
    return upnp_add(igd, port, held ? held->external.port() : port, options.lifetime);
  }

  void run() {
    std::optional<Mapping> held;
    Igd igd;
    while (!is_stopped()) {
      auto m = ask(held, igd);
      if (m && m->lifetime <= 0s)
        m.reset();
      if (!m && !held)
        logger->debug("no port mapping from the router for UDP port {}", options.port);
      if (m && (!held || held->external != m->external))
        logger->info("port mapping by {}: UDP port {} reachable at {}:{}, for {} s",
                     name_of(m->via), options.port, m->external.address().to_string(),
                     m->external.port(), m->lifetime.count());
      if (!m && held)
        logger->info("port mapping by {} for UDP port {} lost", name_of(held->via), options.port);
      if ((m ? std::optional(m->external) : std::nullopt) !=
          (held ? std::optional(held->external) : std::nullopt))
        tell(m ? std::optional(m->external) : std::nullopt);
      if (!m && held && held->via == Via::kUpnp) {
        // The router may have restarted: search again next time.
        if (igd.found)
          FreeUPNPUrls(&igd.urls);
        igd.found = false;
      }
      held = m;
      auto wait = held ? std::chrono::duration_cast<std::chrono::seconds>(held->lifetime / 2)
                       : options.retry;
      if (wait_until(Clock::now() + std::max(wait, std::chrono::seconds(1))))
        break;
    }
    if (!held)
      return;
    if (held->via == Via::kPcp)
      pcp_request(options.port, 0, 0, held->nonce, kRemoveWait);
    else if (held->via == Via::kNatPmp)
      natpmp_request(options.port, 0, 0, kRemoveWait);
    else
      upnp_remove(igd, *held);
    logger->info("port mapping by {} for UDP port {} removed", name_of(held->via), options.port);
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

void PortMapper::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->on_change = nullptr;
  }
  state_->wake.notify_all();
}

}  // namespace ombrik::p2p::detail
