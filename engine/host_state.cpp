#include "engine/host_state.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <optional>

#include "engine/identity.hpp"
#include "engine/registry_file.hpp"
#include "platform/async/race.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/time.hpp"
#include "platform/base/log.hpp"
#include "platform/base/unique_fd.hpp"

namespace ombrik::engine {

namespace {

// Tells the refresh task whether "registry.json" may have changed since its last look, from the
// data folder's inotify events, so that an unchanged file is not read and parsed five times a
// second. Where no watch can be kept (no inotify, the folder replaced, events lost), the answer
// is always yes and the task reloads at every pass, as it would without a watch.
class RegistryWatch {
 public:
  // Watches `data_dir`; blocking (a path lookup), so made on the blocking pool.
  explicit RegistryWatch(const std::filesystem::path& data_dir)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_.valid() && ::inotify_add_watch(fd_.get(), data_dir.c_str(), kEvents) < 0)
      fd_.reset();
  }

  // Reads the pending events without waiting; true when one names the file, or the watch is gone.
  bool changed() {
    if (!fd_.valid())
      return true;
    bool changed = false, gone = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && errno == EAGAIN)
        break;
      if (n <= 0) {
        gone = true;
        break;
      }
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0)
          gone = true;
        if ((event->mask & IN_Q_OVERFLOW) != 0 ||
            (event->len > 0 && std::string_view(event->name) == kRegistryFile))
          changed = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
    if (gone)
      fd_.reset();
    return changed || gone;
  }

  // Whether the watch holds: false once the folder went away or events were lost.
  bool valid() const { return fd_.valid(); }

  // Whether events are waiting to be read (no wait); false without a watch.
  bool pending() const {
    if (!fd_.valid())
      return false;
    pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  // A descriptor of the watch's own for the executor to wait on; -1 without a watch.
  int duplicate() const { return fd_.valid() ? ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0) : -1; }

 private:
  // Every way the file's content or readability can change: written in place, renamed over
  // (the atomic save), removed, made, or its mode changed; and the folder itself going away.
  static constexpr std::uint32_t kEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO |
                                           IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB |
                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  UniqueFd fd_;
};

}  // namespace

Result<p2p::EndpointOptions> build_endpoint(const std::vector<std::string>& relays) {
  p2p::EndpointOptions options;
  auto urls = relay_map_from_urls(relays);
  if (!urls)
    return std::unexpected(urls.error());
  options.relays = std::move(*urls);
  return options;
}

void reach_peers_directly(p2p::EndpointOptions& options, const std::vector<std::string>& stun) {
  // Names too: the endpoint looks them up on a thread of its own, which closing does not wait
  // for.
  options.stun_servers = stun;
  // A user's two computers are mostly each behind a home router's NAT: the addresses each one's
  // packets come from (its interfaces', the one a STUN server sees, the router's mapping) are
  // what the other probes. A server that does not answer, or no network at all, costs a few
  // waits in the background; binding, dialing and closing do not wait for it.
  options.discover_addresses = true;
  // A router that maps the port (PCP, NAT-PMP or UPnP) gives an address that takes packets from
  // any peer, also where both NATs map per destination and hole punching fails. The socket takes
  // nothing but authenticated connections and STUN, and the mapping is removed on close. On a
  // thread of its own: a router that does not answer delays nothing else.
  options.map_port = true;
  // Every connection starts on a relay and moves to a direct path once both ends see one
  // answer, then back to the relay if that path goes silent: the files go at the link's speed
  // and not through (and at the cost of) the relay server.
  options.direct_paths = true;
}

Result<p2p::EndpointPtr> bind_host_endpoint(boost::asio::any_io_executor executor,
                                            const std::filesystem::path& data_dir,
                                            p2p::EndpointOptions base) {
  auto registry = load_registry(data_dir);
  if (!registry)
    return std::unexpected(registry.error());
  auto options = build_endpoint(registry->relays);
  if (!options)
    return std::unexpected(options.error());
  base.relays = std::move(options->relays);
  reach_peers_directly(base, registry->stun);
  auto key = load_host_key(data_dir);
  if (!key)
    return std::unexpected(key.error());
  return p2p::bind_endpoint(std::move(executor), p2p::SecretKey(key->secret()), std::move(base));
}

async::Task<> registry_refresh_task(std::filesystem::path data_dir, p2p::EndpointPtr endpoint,
                                    HostStatePtr state, std::chrono::milliseconds period) {
  auto log = log::logger("ombrik_engine::host");
  // A weak handle: the task must not keep a released endpoint alive.
  std::weak_ptr<p2p::Endpoint> weak = endpoint;
  endpoint.reset();
  auto watching = [data_dir] { return std::make_unique<RegistryWatch>(data_dir); };
  auto made = co_await async::spawn_blocking(std::move(watching));
  std::unique_ptr<RegistryWatch> watch = made ? std::move(*made) : nullptr;
  // While the watch holds, the task sleeps until the data folder has an event, not a pass every
  // period: an idle program does not wake five times a second to find nothing. It still wakes
  // every `closed_check` to see whether its endpoint was closed.
  const auto closed_check = period * 25;
  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<boost::asio::posix::stream_descriptor> events;
  if (int fd = watch != nullptr ? watch->duplicate() : -1; fd >= 0)
    events.emplace(executor, fd);
  auto next_event = [&events]() -> async::Task<> {
    co_await events->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                boost::asio::use_awaitable);
  };
  // The first pass reloads: the file may have changed between the host's load and the watch. A
  // failed load is tried again at every pass, with its warning, until one succeeds.
  bool reload = true;
  for (;;) {
    if (auto ep = weak.lock(); !ep || ep->is_closed())
      co_return;
    if (events && (watch == nullptr || !watch->valid()))
      events.reset();
    // An event that came while the last pass read the file is seen here, not at the next one.
    if (events && !reload && !watch->pending()) {
      (void)co_await async::race(next_event(), async::sleep(closed_check));
      if (auto ep = weak.lock(); !ep || ep->is_closed())
        co_return;
    }
    // A change seldom comes alone (a rewrite in place, a rename): it is read once it has settled.
    co_await async::sleep(period);
    // Read first, so that a change made while the file is loaded shows at the next pass.
    bool changed = watch == nullptr || watch->changed();
    if (!changed && !reload)
      continue;
    auto load = [data_dir] { return load_registry(data_dir); };
    auto joined = co_await async::spawn_blocking(std::move(load));
    Result<Registry> loaded =
        joined ? std::move(*joined) : Result<Registry>(fail(joined.error().text()));
    reload = !loaded;
    if (loaded) {
      auto guard = co_await state->write();
      *guard = std::move(*loaded);
    } else {
      log->warn("registre illisible, conservé en mémoire : {}", loaded.error().text());
    }
  }
}

}  // namespace ombrik::engine
