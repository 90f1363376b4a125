#include "platform/p2p/detail/port_mapping.hpp"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <sys/select.h>

#include <condition_variable>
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

// How long the router has to answer a NAT-PMP exchange (two sends), the UPnP search, and a
// removal.
constexpr auto kNatPmpWait = 800ms;
constexpr int kUpnpSearchMs = 1000;
constexpr auto kRemoveWait = 500ms;
// UPnP error codes (IGD WANIPConnection:1).
constexpr int kUpnpConflict = 718;
constexpr int kUpnpOnlyPermanent = 725;
constexpr const char* kUpnpDescription = "Ombrik Share";

enum class Via { kNatPmp, kUpnp };

const char* name_of(Via v) {
  return v == Via::kNatPmp ? "NAT-PMP" : "UPnP";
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
    auto next = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    if (next > left)
      next = std::chrono::duration_cast<std::chrono::microseconds>(left);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(next).count();
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(n.s, &fds);
    select(n.s + 1, &fds, nullptr, nullptr, &tv);
  }
}

struct Mapping {
  Via via = Via::kNatPmp;
  udp::endpoint external;
  std::chrono::seconds lifetime{0};
};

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
    if (!held || held->via == Via::kNatPmp) {
      auto m = natpmp_request(port, held ? held->external.port() : port, lifetime, kNatPmpWait);
      if (m || held)
        return m;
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
    if (held->via == Via::kNatPmp)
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
