// Address discovery: the endpoint's interface addresses and, by STUN binding requests on its
// own UDP socket, the addresses its packets come from past the NATs on the way.
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/base/fd_io.hpp"
#include "platform/base/log.hpp"
#include "platform/p2p/detail/endpoint_core.hpp"

namespace ombrik::p2p::detail {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t kMaxStunServers = 4;
constexpr std::size_t kMaxLocalCandidates = 8;
constexpr int kStunTries = 3;

bool link_local(const asio::ip::address& a) {
  if (a.is_v4())
    return (a.to_v4().to_uint() & 0xFFFF0000) == 0xA9FE0000;  // 169.254/16
  return a.to_v6().is_link_local();
}

std::string describe(const std::vector<Candidate>& list) {
  std::string out;
  for (const auto& c : list) {
    if (!out.empty())
      out += ", ";
    const char* kind = c.kind == Candidate::Kind::kLocal       ? "local"
                       : c.kind == Candidate::Kind::kReflexive ? "reflexive"
                                                               : "mapped";
    out += fmt::format("{} {}:{}", kind, c.address.address().to_string(), c.address.port());
  }
  return out.empty() ? "none" : out;
}

}  // namespace

// Returns a copy made under the mutex, so the caller can walk it while update_candidates()
// replaces the list.
std::vector<Candidate> EndpointCore::candidates() const {
  std::lock_guard lock(candidates_mutex_);
  return candidates_;
}

// A socket bound to one address reports just that one; a wildcard socket reports its interfaces'
// addresses with the socket's port. If the interfaces cannot be read, the result is empty.
std::vector<udp::endpoint> EndpointCore::local_addresses() const {
  std::vector<udp::endpoint> out;
  auto bound = local_;
  if (!bound.address().is_unspecified()) {
    out.push_back(bound);
    return out;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return out;
  for (auto* i = list; i && out.size() < kMaxLocalCandidates; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    udp::endpoint ep;
    // The raw copy brings the family field along, which tells the endpoint whether it is IPv4 or
    // IPv6. An IPv4 socket receives nothing sent to an IPv6 address, so those are skipped for it.
    if (i->ifa_addr->sa_family == AF_INET)
      std::memcpy(ep.data(), i->ifa_addr, sizeof(sockaddr_in));
    else if (i->ifa_addr->sa_family == AF_INET6 && bound.address().is_v6())
      std::memcpy(ep.data(), i->ifa_addr, sizeof(sockaddr_in6));
    else
      continue;
    if (ep.address().is_loopback() || link_local(ep.address()))
      continue;
    // Setting the port before the search also lets an address found on two interfaces compare
    // equal.
    ep.port(bound.port());
    if (std::find(out.begin(), out.end(), ep) == out.end())
      out.push_back(ep);
  }
  freeifaddrs(list);
  return out;
}

namespace {

// The addresses of `host`, by getaddrinfo in the calling thread.
std::vector<udp::endpoint> addresses_of(const std::string& host, std::uint16_t port) {
  // The family stays unspecified, so both IPv4 and IPv6 addresses come back; naming one socket
  // type keeps each address from being listed once per type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::vector<udp::endpoint> out;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0)
    return out;
  for (auto* a = list; a; a = a->ai_next) {
    udp::endpoint ep;
    if (a->ai_addrlen > ep.capacity())
      continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

// A numeric host is answered at once. For a name getaddrinfo blocks, so a detached thread runs it
// while the coroutine sleeps on lookup_wake_. Setting that timer's expiry cancels a wait in
// progress, so only one lookup may run at a time; resolve_stun_servers() awaits them in turn. A
// failed lookup gives an empty list.
async::Task<std::vector<udp::endpoint>> EndpointCore::look_up(std::string host,
                                                              std::uint16_t port) {
  boost::system::error_code numeric;
  auto address = asio::ip::make_address(host, numeric);
  if (!numeric)
    co_return std::vector<udp::endpoint>{udp::endpoint(address, port)};
  // What the lookup's thread and this coroutine share. The thread wakes the coroutine only
  // while it still waits: once it is gone (woken by close_all(), or destroyed with its
  // executor), nothing is posted to an executor that may no longer exist.
  struct Shared {
    std::mutex mutex;
    bool waiting = true;
    bool done = false;
    std::vector<udp::endpoint> found;
  };
  auto shared = std::make_shared<Shared>();
  // Runs on each way out, also when the suspended coroutine is destroyed. The thread posts while
  // holding the same mutex, so this waits until such a post is complete.
  struct Leave {
    std::shared_ptr<Shared> shared;
    ~Leave() {
      std::lock_guard lock(shared->mutex);
      shared->waiting = false;
    }
  } leave{shared};
  lookup_wake_.expires_at(asio::steady_timer::time_point::max());
  try {
    // The thread holds the endpoint weakly, so a slow lookup does not keep it alive. The cancel is
    // posted to the strand because a timer must not be used from two threads at once.
    std::thread([shared, strand = strand_, weak = weak_from_this(), host, port] {
      auto found = addresses_of(host, port);
      std::lock_guard lock(shared->mutex);
      shared->found = std::move(found);
      shared->done = true;
      if (shared->waiting)
        asio::post(strand, [weak] {
          if (auto core = weak.lock())
            core->lookup_wake_.cancel();
        });
    }).detach();
  } catch (const std::system_error& e) {
    log::logger("ombrik_p2p::endpoint")->warn("cannot look up {}: {}", host, e.what());
    co_return std::vector<udp::endpoint>{};
  }
  co_await lookup_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  // Declared after `leave`, so it is released before ~Leave() locks the same mutex; the other
  // order would deadlock. If `done` is false, the thread may yet write `found`.
  std::lock_guard lock(shared->mutex);
  co_return shared->done ? std::move(shared->found) : std::vector<udp::endpoint>{};
}

async::Task<std::vector<SocketAddress>> EndpointCore::resolve_stun_servers() {
  std::vector<SocketAddress> out;
  bool v6_socket = local_.address().is_v6();
  for (const auto& text : options_.stun_servers) {
    if (out.size() >= kMaxStunServers || closed_)
      break;
    auto server = stun::parse_server(text);
    if (!server)
      continue;
    auto results = co_await look_up(server->host, server->port);
    if (closed_)
      break;
    for (auto ep : results) {
      if (ep.address().is_v6() && !v6_socket)
        continue;
      if (ep.address().is_v4() && v6_socket)
        ep = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()),
                           ep.port());
      SocketAddress sa;
      sa.assign(ep.data(), static_cast<socklen_t>(ep.size()));
      out.push_back(sa);
      break;
    }
  }
  co_return out;
}

// While older datagrams wait for the socket, new ones line up behind them instead of overtaking.
// Passing the size twice marks the data as a single datagram.
void EndpointCore::send_udp(const SocketAddress& to, std::span<const std::uint8_t> data) {
  if (closed_)
    return;
  if (!pending_tx_.empty()) {
    queue_tx(to, data.data(), data.size(), data.size());
    return;
  }
  udp_send(to, data.data(), data.size(), data.size());
}

// Sets the hop limit for this datagram alone, as ancillary data, so the socket's own setting
// stays. Queue entries carry no hop limit, so with a backlog, or when sendmsg fails, the datagram
// is dropped.
void EndpointCore::send_udp_hops(const SocketAddress& to, std::span<const std::uint8_t> data,
                                 int hops) {
  if (closed_ || !pending_tx_.empty())
    return;
  // An IPv4 address in IPv6 form goes out as IPv4, with the IPv4 option.
  bool v4 = to.storage.ss_family == AF_INET ||
            IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&to.storage)->sin6_addr);
  msghdr msg{};
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msg.msg_name = const_cast<sockaddr_storage*>(&to.storage);
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  auto* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
  cm->cmsg_type = v4 ? IP_TTL : IPV6_HOPLIMIT;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &hops, sizeof hops);
  retry_eintr([&] { return sendmsg(socket_.native_handle(), &msg, 0); });
}

// With direct paths on, binding requests and answers to a connection's probes go to
// on_probe_message(). Other answers are matched with discover_once()'s requests by id and sender,
// and only recorded; that coroutine looks at them when its wait ends.
void EndpointCore::on_stun(const SocketAddress& from, std::span<const std::uint8_t> data) {
  if (stun_pending_.empty() && !options_.direct_paths)
    return;
  auto message = stun::parse(data);
  if (!message)
    return;
  if (options_.direct_paths && (message->type == stun::Type::kBindingRequest ||
                                probes_by_id_.contains(message->transaction))) {
    on_probe_message(*message, from);
    return;
  }
  if (message->type != stun::Type::kBindingSuccess)
    return;
  for (auto& t : stun_pending_) {
    if (t.id == message->transaction && t.server.len == from.len &&
        std::memcmp(&t.server.storage, &from.storage, from.len) == 0) {
      auto mapped = *message->mapped;
      // Plain IPv4 form lets discover_once() find this address equal to an interface's, which
      // local_addresses() gives in that form.
      if (mapped.address().is_v6() && mapped.address().to_v6().is_v4_mapped())
        mapped =
            udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, mapped.address().to_v6()),
                          mapped.port());
      t.answer = mapped;
      return;
    }
  }
}

// One round: resolve the servers, ask them all, then publish interface addresses and answers
// together. With no servers, or none that answer, the interface addresses are still published.
async::Task<void> EndpointCore::discover_once() {
  auto servers = co_await resolve_stun_servers();
  if (closed_)
    co_return;
  stun_pending_.clear();
  stun_addresses_.clear();
  for (const auto& s : servers) {
    // Kept as plain IPv4: take_peer_candidates() leaves these addresses out of its probes and
    // compares them before it maps a candidate to IPv6 form.
    udp::endpoint ep;
    std::memcpy(ep.data(), &s.storage, s.len);
    if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
      ep = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()),
                         ep.port());
    stun_addresses_.push_back(ep);
  }
  for (const auto& s : servers)
    stun_pending_.push_back({stun::new_transaction_id(), s, std::nullopt});
  // Doubles after each try: a timeout of 500 ms gives waits of 500, 1000 and 2000 ms, so a silent
  // server holds the round up for 3.5 s.
  auto wait = options_.stun_timeout;
  for (int attempt = 0; attempt < kStunTries && !closed_; ++attempt) {
    bool waiting = false;
    for (const auto& t : stun_pending_) {
      if (t.answer)
        continue;
      waiting = true;
      // The same transaction id on every retry: an answer to any of them counts.
      send_udp(t.server, stun::binding_request(t.id));
    }
    if (!waiting)
      break;
    discovery_timer_.expires_after(wait);
    co_await discovery_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    wait *= 2;
  }
  if (closed_)
    co_return;
  std::vector<Candidate> found;
  auto local = local_addresses();
  for (const auto& a : local)
    found.push_back({Candidate::Kind::kLocal, a});
  for (const auto& t : stun_pending_) {
    if (!t.answer)
      continue;
    Candidate c{Candidate::Kind::kReflexive, *t.answer};
    // An answer equal to an interface address means no NAT changed it, and two servers may report
    // the same one; neither is listed twice.
    bool known = std::find(local.begin(), local.end(), c.address) != local.end() ||
                 std::find(found.begin(), found.end(), c) != found.end();
    if (!known)
      found.push_back(c);
  }
  stun_pending_.clear();
  // start_paths() holds a connection's candidates back until this is set, which happens even if
  // nothing was found.
  discovered_ = true;
  update_candidates(std::move(found));
}

void EndpointCore::update_candidates(std::vector<Candidate> found) {
  // The router's mapping comes first, as the one most likely to be reachable from anywhere, and
  // stands for a STUN answer of the same address.
  std::erase_if(found, [&](const Candidate& c) {
    // set_mapped() passes in the published list, so the former mapping has to go too, or a lost
    // one would stay listed.
    return c.kind == Candidate::Kind::kMapped || (mapped_ && c.address == *mapped_);
  });
  if (mapped_)
    found.insert(found.begin(), {Candidate::Kind::kMapped, *mapped_});
  bool changed;
  {
    // The lock ends before on_candidates_changed(), which reads the list through candidates() and
    // would deadlock on a mutex still held.
    std::lock_guard lock(candidates_mutex_);
    changed = found != candidates_;
    if (changed)
      candidates_ = found;
  }
  if (changed) {
    log::logger("ombrik_p2p::endpoint")->info("addresses of this endpoint: {}", describe(found));
    on_candidates_changed();
  }
}

void EndpointCore::start_port_mapping() {
  if (local_.address().is_loopback())
    return;
  PortMappingOptions po;
  po.port = local_.port();
  po.lifetime = options_.port_mapping_lifetime;
  // Weak, because the endpoint owns the mapper and the mapper its callback: a shared pointer would
  // close a cycle.
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  auto strand = strand_;
  port_mapper_ =
      std::make_unique<PortMapper>(po, [weak, strand](std::optional<udp::endpoint> mapped) {
        asio::post(strand, [weak, mapped] {
          if (auto self = weak.lock())
            self->set_mapped(mapped);
        });
      });
}

void EndpointCore::set_mapped(std::optional<udp::endpoint> mapped) {
  if (closed_)
    return;
  mapped_ = mapped;
  update_candidates(candidates());
}

// The unused parameter keeps the endpoint alive as long as the coroutine. The timer's result is
// ignored, so cancelling it on an open endpoint merely starts the next round early.
async::Task<void> EndpointCore::discovery_loop(std::shared_ptr<EndpointCore> /*self*/) {
  while (!closed_) {
    co_await discover_once();
    if (closed_)
      break;
    discovery_timer_.expires_after(options_.discovery_refresh);
    co_await discovery_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace ombrik::p2p::detail
