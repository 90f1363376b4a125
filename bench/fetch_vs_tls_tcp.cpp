// A blob of 1 GiB fetched from a provider in another process, verified and imported into a
// second store, against the peer a user would otherwise have: the same bytes over TLS 1.3 on
// TCP written to a file, then `b3sum` of that file. Both sides run on loopback, the provider
// and the TLS sender reading the same bytes from the page cache. An earlier line gives the raw
// QUIC transfer of as many bytes on the same path: the fetch's physical limit.
//
//   fetch_vs_tls_tcp [--size BYTES] [--runs N] [--only raw|answer|verify|fetch|tls]
//
// Each kind runs --runs times (3 by default), taking turns, and the shortest time of each kind
// counts; the load average is printed before and after. The last line is
// "speed ratio fetch=X": the peer's time divided by the fetch's; the line before it gives the
// same ratio for the raw QUIC bytes, which bounds the fetch's. Each transfer's line also gives
// the processor time this process (the receiving side; b3sum not counted) spent on it, which a
// loaded machine changes less than the wall time. Every transfer starts after a sync, so that no
// transfer pays for the writeback of the files the set-up or the transfer before it wrote.
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "bench/support/bench_support.hpp"
#include "bench/support/roles.hpp"
#include "ovra-blobs/get/remote.hpp"
#include "ovra-blobs/provider/provider.hpp"
#include "ovra-blobs/store/fs/store.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/hex.hpp"
#include "platform/p2p/detail/tls.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/link.hpp"
#include "platform/p2p/router.hpp"

extern char** environ;

namespace {

using namespace ombrik;
using namespace ombrik::p2p;
using namespace ombrik::bench;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace events = ovra_blobs::provider::events;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRawAlpn = "bench/source/0";
constexpr std::size_t kChunk = 1024 * 1024;

// The benchmark's bytes: a pattern that no compression or deduplication could shorten.
void write_blob(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> chunk(kChunk);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& c : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), size - done));
    out.write(chunk.data(), n);
    done += static_cast<std::uint64_t>(n);
  }
  if (!out)
    die("cannot write " + path.string());
}

// Sends `size` bytes of the file on every stream, then finishes it.
class RawSource : public ProtocolHandler {
 public:
  RawSource(fs::path path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
  Task<void> accept(ConnectionPtr connection) override {
    for (;;) {
      auto stream = co_await connection->accept_bi();
      if (!stream)
        co_return;
      std::ifstream in(path_, std::ios::binary);
      std::vector<std::uint8_t> chunk(kChunk);
      for (std::uint64_t done = 0; done < size_;) {
        const auto n = std::min<std::uint64_t>(chunk.size(), size_ - done);
        in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(n));
        if (!co_await stream->send->write_all(std::span(chunk).first(n)))
          break;
        done += n;
      }
      (void)co_await stream->send->finish();
      (void)co_await stream->send->stopped();
    }
  }

 private:
  fs::path path_;
  std::uint64_t size_;
};

class ProviderHandler : public ProtocolHandler {
 public:
  explicit ProviderHandler(ovra_blobs::provider::BlobsProtocol protocol)
      : protocol_(std::move(protocol)) {}
  Task<void> accept(ConnectionPtr connection) override {
    co_await protocol_.accept(std::move(connection));
  }

 private:
  ovra_blobs::provider::BlobsProtocol protocol_;
};

// The host of the benchmark's provider: admits everything and drains the updates.
Task<void> admit_all(async::Receiver<events::ProviderMessage> rx) {
  auto executor = co_await asio::this_coro::executor;
  while (auto message = co_await rx.recv()) {
    std::visit(
        [&](auto& m) {
          if constexpr (requires { m.updates; }) {
            auto drain = [](events::UpdateReceiver updates) -> Task<void> {
              while (co_await updates.recv()) {
              }
            };
            async::spawn(executor, drain(std::move(m.updates)));
          }
          if constexpr (requires { m.answer; })
            (void)m.answer.send(events::EventAnswer{});
        },
        *message);
  }
}

// --- child roles --------------------------------------------------------------------------------

// Opens a store in `root`, imports the blob file, and serves it (and the raw source) until
// killed. Prints "ready {port} {hash}".
int provider_role(const std::string& seed_hex, const fs::path& root, const fs::path& blob,
                  std::uint64_t size) {
  async::Runtime rt({.worker_threads = 4, .blocking_threads = 4});
  auto store =
      rt.block_on(ovra_blobs::load_store(root / "blobs.db", ovra_blobs::options_new(root)));
  if (!store)
    die(store.error().text());
  auto imported = rt.block_on(store->blobs_import_path(blob).finish());
  if (!imported)
    die(imported.error().text());
  const ovra_blobs::Hash hash = imported->hash();
  if (!rt.block_on(store->tags_set(ovra_blobs::Tag("bench"), ovra_blobs::HashAndFormat::raw(hash))))
    die("cannot tag the blob");

  auto key = *SecretKey::from_bytes(*from_hex(seed_hex));
  EndpointOptions options;
  options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  auto endpoint = bind_endpoint(rt.executor(), key, options);
  if (!endpoint)
    die(endpoint.error().text());
  auto [sender, receiver] = events::provider_events_channel(32, events::EventMask{});
  rt.spawn(admit_all(std::move(receiver)));
  auto protocol = ovra_blobs::provider::blobs_protocol_new(*store, std::move(sender));
  auto router =
      Router::builder(*endpoint)
          .accept(std::string(ovra_blobs::kBlobsAlpn), std::make_shared<ProviderHandler>(protocol))
          .accept(std::string(kRawAlpn), std::make_shared<RawSource>(blob, size))
          .spawn();
  std::cout << "ready " << (*endpoint)->addr().direct_addresses.front().port() << " "
            << hash.to_hex() << std::endl;
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

// Sends the blob file over TLS to every connection. Prints "ready {port}".
int tls_role(const std::string& seed_hex, const fs::path& blob, std::uint64_t size) {
  return serve_tls_links(seed_hex, [&](Link& link) -> Task<void> {
    std::ifstream in(blob, std::ios::binary);
    std::vector<std::uint8_t> chunk(kChunk);
    for (std::uint64_t done = 0; done < size;) {
      const auto n = std::min<std::uint64_t>(chunk.size(), size - done);
      in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(n));
      if (!co_await link.write_all(std::span(chunk).first(n)))
        die("TLS write failed");
      done += n;
    }
    (void)co_await link.finish();
  });
}

// --- the parent ---------------------------------------------------------------------------------

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, model, flags;
  while (std::getline(in, line)) {
    if (model.empty() && line.starts_with("model name"))
      model = line.substr(line.find(':') + 2);
    if (flags.empty() && line.starts_with("flags"))
      flags = line;
  }
  const bool avx512 = flags.find(" avx512f") != std::string::npos;
  return model + (avx512 ? ", AVX-512" : ", no AVX-512");
}

void report(const char* name, std::uint64_t size, double secs) {
  std::printf("%-32s %8.3f s  %8.1f MiB/s\n", name, secs,
              static_cast<double>(size) / (1024.0 * 1024.0) / secs);
  std::fflush(stdout);
}

// The processor time of every thread of this process so far, user and system.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One transfer's line: its time and rate, and this process's processor time during it.
template <class Measure>
double run_kind(const char* name, std::uint64_t size, Measure measure) {
  // What the set-up and the transfers before wrote is flushed first, outside the timing: the
  // file system's writeback of earlier files would otherwise fall on whichever transfer runs
  // next, and on the store's durable commit most of all.
  ::sync();
  const double cpu = process_cpu_seconds();
  const double secs = measure();
  std::printf("%-32s %8.3f s  %8.1f MiB/s  (cpu here %.3f s)\n", name, secs,
              static_cast<double>(size) / (1024.0 * 1024.0) / secs, process_cpu_seconds() - cpu);
  std::fflush(stdout);
  return secs;
}

NodeAddr direct(const NodeId& id, unsigned short port) {
  return NodeAddr{id, std::nullopt, {{asio::ip::make_address("127.0.0.1"), port}}};
}

double measure_raw(async::Runtime& rt, const EndpointPtr& endpoint, const NodeAddr& addr,
                   std::uint64_t size) {
  auto start = Clock::now();
  auto done = rt.block_on([&]() -> Task<Result<>> {
    auto connection = co_await endpoint->connect(addr, kRawAlpn);
    if (!connection)
      co_return std::unexpected(connection.error());
    auto stream = co_await (*connection)->open_bi();
    if (!stream)
      co_return std::unexpected(stream.error());
    (void)co_await stream->send->finish();
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await stream->recv->read_some(buffer);
      if (!n)
        co_return std::unexpected(n.error());
      if (*n == 0)
        break;
      total += *n;
    }
    if (total != size)
      co_return fail(fmt::format("received {} bytes", total));
    co_return Result<>{};
  }());
  if (!done)
    die(done.error().text());
  return seconds_since(start);
}

// The provider's answer to a Get of the whole blob, read to its end and not verified: what the
// serving side alone costs, beside the raw bytes and the fetch.
double measure_answer(async::Runtime& rt, const EndpointPtr& endpoint, const NodeAddr& addr,
                      const ovra_blobs::Hash& hash, std::uint64_t size) {
  const std::uint64_t groups = std::max<std::uint64_t>(1, (size + 16383) / 16384);
  const std::uint64_t expected = size + 8 + 64 * (groups - 1);
  auto start = Clock::now();
  auto done = rt.block_on([&]() -> Task<Result<>> {
    auto connection = co_await endpoint->connect(addr, ovra_blobs::kBlobsAlpn);
    if (!connection)
      co_return std::unexpected(connection.error());
    auto stream = co_await (*connection)->open_bi();
    if (!stream)
      co_return std::unexpected(stream.error());
    const auto request = ovra_blobs::encode_blob_get_request(ovra_blobs::GetRequest::blob(hash));
    if (!co_await stream->send->write_all(request))
      co_return fail("cannot send the request");
    (void)co_await stream->send->finish();
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await stream->recv->read_some(buffer);
      if (!n)
        co_return std::unexpected(n.error());
      if (*n == 0)
        break;
      total += *n;
    }
    if (total != expected)
      co_return fail(fmt::format("received {} bytes, not {}", total, expected));
    co_return Result<>{};
  }());
  if (!done)
    die(done.error().text());
  return seconds_since(start);
}

// The getter's reading and verifying of the whole blob, each verified item then dropped: the
// fetch without the store's import.
double measure_verify(async::Runtime& rt, const EndpointPtr& endpoint, const NodeAddr& addr,
                      const ovra_blobs::Hash& hash, std::uint64_t size) {
  namespace get = ovra_blobs::get;
  auto start = Clock::now();
  auto done = rt.block_on([&]() -> Task<Result<>> {
    auto connection = co_await endpoint->connect(addr, ovra_blobs::kBlobsAlpn);
    if (!connection)
      co_return std::unexpected(connection.error());
    get::AtInitial initial(*connection, ovra_blobs::GetRequest::blob(hash));
    auto connected = co_await std::move(initial).next();
    if (!connected)
      co_return fail(connected.error().text());
    auto first = co_await std::move(*connected).next();
    if (!first || !std::holds_alternative<get::AtStartRoot>(*first))
      co_return fail("the request did not start at the root");
    auto content = co_await std::get<get::AtStartRoot>(std::move(*first)).next().next();
    if (!content)
      co_return fail(content.error().text());
    auto& state = content->first;
    while (auto item = co_await state.next()) {
      if (!*item)
        co_return fail(item->error().text());
    }
    if (state.counters().payload_bytes_read != size)
      co_return fail("the blob did not arrive whole");
    co_return Result<>{};
  }());
  if (!done)
    die(done.error().text());
  return seconds_since(start);
}

double measure_fetch(async::Runtime& rt, const EndpointPtr& endpoint, const NodeAddr& addr,
                     const ovra_blobs::Hash& hash, std::uint64_t size, const fs::path& root) {
  fs::remove_all(root);
  auto opened =
      rt.block_on(ovra_blobs::load_store(root / "blobs.db", ovra_blobs::options_new(root)));
  if (!opened)
    die(opened.error().text());
  std::optional<ovra_blobs::Store> store(std::move(*opened));
  auto start = Clock::now();
  auto done = rt.block_on([&]() -> Task<Result<>> {
    auto connection = co_await endpoint->connect(addr, ovra_blobs::kBlobsAlpn);
    if (!connection)
      co_return std::unexpected(connection.error());
    auto progress = ovra_blobs::get::remote_progress_stream(
        ovra_blobs::get::remote_get_begin(*store, *connection, hash, size));
    std::optional<ovra_blobs::get::Stats> stats;
    while (auto item = co_await progress.next()) {
      if (auto* d = std::get_if<ovra_blobs::get::FetchProgressItem::Done>(&item->value))
        stats = d->stats;
      if (auto* e = std::get_if<ovra_blobs::get::FetchProgressItem::Error>(&item->value))
        co_return fail(e->error.text());
    }
    if (!stats || stats->counters.payload_bytes_read != size)
      co_return fail("the fetch did not bring the whole blob");
    co_return Result<>{};
  }());
  const double secs = seconds_since(start);
  if (!done)
    die(done.error().text());
  auto bitfield = rt.block_on(store->observe_first_bitfield(hash));
  if (!bitfield || !bitfield->is_complete())
    die("the fetched blob is not complete in the store");
  auto closed = store->closed();
  store.reset();
  closed->wait();
  return secs;
}

// Receives the bytes over TLS into `target`, then runs b3sum on it; checks its output.
double measure_tls(unsigned short port, const NodeId& id, std::uint64_t size,
                   const fs::path& target, const std::string& expected_hex) {
  asio::io_context io;
  auto credentials = *detail::NodeCredentials::create(SecretKey::generate());
  fs::remove(target);
  auto start = Clock::now();
  auto future = asio::co_spawn(
      io,
      [&]() -> Task<Result<>> {
        tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                      asio::use_awaitable);
        auto link = co_await tls_connect_link(std::move(socket), credentials->get(), "127.0.0.1",
                                              id, detail::kNodePriorities);
        if (!link)
          co_return std::unexpected(link.error());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        std::vector<std::uint8_t> buffer(256 * 1024);
        std::uint64_t total = 0;
        for (;;) {
          auto n = co_await (*link)->read_some(buffer);
          if (!n)
            co_return std::unexpected(n.error());
          if (*n == 0)
            break;
          out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(*n));
          total += *n;
        }
        out.close();
        if (total != size || !out)
          co_return fail(fmt::format("received {} bytes", total));
        co_return Result<>{};
      }(),
      asio::use_future);
  io.run();
  if (auto done = future.get(); !done)
    die(done.error().text());
  // b3sum of the file, as its own process.
  int fds[2];
  if (pipe(fds) != 0)
    die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string program = "b3sum", flag = "--no-names", file = target.string();
  char* argv[] = {program.data(), flag.data(), file.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "b3sum", &actions, nullptr, argv, environ) != 0)
    die("cannot run b3sum (Debian package b3sum)");
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n')
    line.push_back(c);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double secs = seconds_since(start);
  if (line != expected_hex)
    die("b3sum gave " + line + ", not " + expected_hex);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--role") {
    if (args[1] == "provider" && args.size() == 6)
      return provider_role(args[2], args[3], args[4], std::stoull(args[5]));
    if (args[1] == "tls" && args.size() == 5)
      return tls_role(args[2], args[3], std::stoull(args[4]));
    die("unknown role");
  }
  const auto [size, runs, only] = parse_transfer_options(args, 3);
  std::string pattern = (fs::temp_directory_path() / "fetch-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    die("mkdtemp");
  const fs::path work = pattern;
  const fs::path blob = work / "blob.bin";
  write_blob(blob, size);

  auto provider_key = SecretKey::generate();
  constexpr std::chrono::minutes kStartLimit{10};
  auto [provider, ready] =
      start_role({"provider", to_hex(provider_key.seed()), (work / "provider").string(),
                  blob.string(), std::to_string(size)},
                 kStartLimit);
  auto tls_key = SecretKey::generate();
  auto [tls, tls_ready] =
      start_role({"tls", to_hex(tls_key.seed()), blob.string(), std::to_string(size)}, kStartLimit);
  const auto space = ready.find(' ');
  const auto provider_port = static_cast<unsigned short>(std::stoi(ready.substr(0, space)));
  const std::string hash_hex = ready.substr(space + 1);
  const auto hash = ovra_blobs::Hash::from_slice(*from_hex(hash_hex));
  const auto tls_port = static_cast<unsigned short>(std::stoi(tls_ready));

  async::Runtime rt({.worker_threads = 4, .blocking_threads = 4});
  EndpointOptions options;
  options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  auto endpoint = bind_endpoint(rt.executor(), SecretKey::generate(), options);
  if (!endpoint)
    die(endpoint.error().text());
  const NodeAddr addr = direct(provider_key.public_key(), provider_port);

  std::printf("%llu bytes, two processes on loopback; %s; load average %s\n",
              static_cast<unsigned long long>(size), cpu_model().c_str(), load_average().c_str());
  double raw = 0, answer = 0, verify = 0, fetch = 0, peer = 0;
  auto best = [](double& slot, double secs) { slot = slot == 0 ? secs : std::min(slot, secs); };
  for (int run = 0; run < runs; ++run) {
    if (only.empty() || only == "raw")
      best(raw, run_kind("raw QUIC bytes", size,
                         [&] { return measure_raw(rt, *endpoint, addr, size); }));
    if (only.empty() || only == "answer")
      best(answer, run_kind("provider's answer, unverified", size,
                            [&] { return measure_answer(rt, *endpoint, addr, hash, size); }));
    if (only.empty() || only == "verify")
      best(verify, run_kind("getter, verified, not stored", size,
                            [&] { return measure_verify(rt, *endpoint, addr, hash, size); }));
    if (only.empty() || only == "fetch")
      best(fetch, run_kind("fetch, verified into a store", size, [&] {
             return measure_fetch(rt, *endpoint, addr, hash, size, work / "getter");
           }));
    if (only.empty() || only == "tls")
      best(peer, run_kind("TLS 1.3 over TCP to a file, b3sum", size, [&] {
             return measure_tls(tls_port, tls_key.public_key(), size, work / "received.bin",
                                hash_hex);
           }));
  }
  std::printf("best of %d runs; load average %s\n", runs, load_average().c_str());
  if (raw > 0)
    report("raw QUIC bytes", size, raw);
  if (answer > 0)
    report("provider's answer, unverified", size, answer);
  if (verify > 0)
    report("getter, verified, not stored", size, verify);
  if (fetch > 0)
    report("fetch, verified into a store", size, fetch);
  if (peer > 0)
    report("TLS 1.3 over TCP to a file, b3sum", size, peer);
  (*endpoint)->close();
  std::error_code ignored;
  fs::remove_all(work, ignored);
  // The fetch cannot beat the raw bytes it rides on: the peer's time over theirs bounds its ratio.
  if (raw > 0 && peer > 0)
    std::printf("ratio bound by the raw QUIC bytes %.2f\n", peer / raw);
  if (fetch > 0 && peer > 0)
    std::printf("speed ratio fetch=%.2f\n", peer / fetch);
  return 0;
}
