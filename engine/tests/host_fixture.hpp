// A running host with one share and one invitation, and a guest endpoint beside it, over the
// in-memory endpoint double or the QUIC endpoint on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/guest.hpp"
#include "engine/host.hpp"
#include "engine/registry_file.hpp"
#include "engine/registry_ops.hpp"
#include "engine/tests/runtime.hpp"
#include "engine/tests/temp_dir.hpp"
#include "platform/async/time.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/memory.hpp"

namespace ombrik::engine::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  // Measured on the steady clock, so that setting the system time does not stretch or cut the
  // wait.
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the deadline, so one that already holds succeeds whatever the
  // limit, and it is tried once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    // Blocks the calling thread. Call it from the test's thread and not from a coroutine, which
    // would hold up the runtime it is waiting for.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Keeps what a download writes, and the bytes between two flushes (one Read each). With
// hold_after_first_write, the first write waits until `release`, so that a test can act while a
// transfer is under way.
class RecordingSink : public DownloadSink {
 public:
  std::string data;
  // One entry per flush: the bytes written since the flush before it. A 10 MiB download in 4 MiB
  // Reads gives 4, 4 and 2 MiB, then a 0 for the closing flush.
  std::vector<std::uint64_t> chunks;
  std::atomic<int> writes{0};
  bool hold_after_first_write = false;
  std::atomic<bool> release{false};

  async::Task<Result<>> write(std::span<const std::uint8_t> bytes) override {
    data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    pending_ += bytes.size();
    // Counted before the wait below, so that a test that sees writes above 0 knows the bytes have
    // arrived and the transfer is being held.
    ++writes;
    // Sleeps on the runtime's timer instead of blocking its thread, so that other streams and the
    // host keep running during the hold.
    while (hold_after_first_write && !release)
      co_await async::sleep(std::chrono::milliseconds(5));
    co_return Result<>{};
  }
  async::Task<Result<>> flush() override {
    chunks.push_back(pending_);
    pending_ = 0;
    co_return Result<>{};
  }

 private:
  std::uint64_t pending_ = 0;
};

// Each instance makes its own network, so endpoints of different tests cannot meet. An address
// here is just the identity, which is all this network needs to find a peer.
struct MemoryTransport {
  std::shared_ptr<p2p::MemoryNetwork> network = p2p::MemoryNetwork::create(runtime().executor());
  p2p::EndpointPtr bind(const p2p::SecretKey& key) { return *network->bind(key); }
  p2p::NodeAddr addr_of(const p2p::EndpointPtr& endpoint) { return {endpoint->node_id(), {}, {}}; }
};

struct QuicTransport {
  p2p::EndpointPtr bind(const p2p::SecretKey& key) {
    p2p::EndpointOptions options;
    // Port 0 lets the system pick a free port, so tests can run side by side. That is why addr_of
    // asks the bound endpoint for its address.
    options.bind_address = {boost::asio::ip::make_address_v4("127.0.0.1"), 0};
    auto endpoint = p2p::bind_endpoint(runtime().executor(), key, options);
    EXPECT_TRUE(endpoint.has_value()) << endpoint.error().text();
    return *endpoint;
  }
  p2p::NodeAddr addr_of(const p2p::EndpointPtr& endpoint) { return endpoint->addr(); }
};

template <class Transport>
class HostFixture : public ::testing::Test {
 protected:
  // The order matters: the invitation is made with the host's public key, so the key is loaded
  // first, and the registry is written before the host starts. A failed ASSERT leaves SetUp early
  // with router_ and perhaps guest_ still null.
  void SetUp() override {
    data_ = dir_ / "data";
    ASSERT_TRUE(ensure_data_dir(data_).has_value());
    share_ = dir_ / "Holiday folder";
    write_file(share_ / "note.txt", "note");
    write_file(share_ / "photos" / "a.jpg", "jpeg");
    auto key = load_host_key(data_);
    ASSERT_TRUE(key.has_value());
    node_ = key->public_key();
    ASSERT_TRUE(update_registry(data_, [&](Registry& r) -> Result<> {
                  auto shared = registry_add_share(r, share_.string(), "Holiday");
                  if (!shared)
                    return std::unexpected(shared.error());
                  auto made = registry_new_invite(r, node_, "Holiday", "Grandma", true, {});
                  if (!made)
                    return std::unexpected(made.error());
                  // Kept for the tests, as a guest has to present both the id and the secret in
                  // its Hello.
                  invite_ = *made;
                  return {};
                }).has_value());
    // Built from the same secret as node_, so the host answers under the identity that the
    // invitation was made with.
    host_ = transport_.bind(p2p::SecretKey(key->secret()));
    guest_ = transport_.bind(p2p::SecretKey::generate());
    activity_ = std::make_shared<Activity>();
    // Short, so that tests of silent connections end quickly. It also binds every other test:
    // hello must follow connect within 300 ms.
    options_.hello_deadline = 300ms;
    auto router = start_host(host_, data_, activity_, {}, {}, nullptr, options_);
    ASSERT_TRUE(router.has_value()) << router.error().text();
    router_ = *router;
  }

  // Both pointers are tested because TearDown also runs after a SetUp that stopped halfway.
  void TearDown() override {
    if (router_)
      run(router_->shutdown());
    if (guest_)
      guest_->close();
  }

  // Opens the connection without sending a Hello, and gives null, with a recorded failure, when it
  // cannot connect.
  p2p::ConnectionPtr connect() {
    auto connection =
        run(guest_connect(guest_, transport_.addr_of(host_), std::string(kShareAlpn)));
    EXPECT_TRUE(connection.has_value()) << connection.error().text();
    return connection ? *connection : nullptr;
  }

  // Returns the Welcome, or the error that guest_request reports, such as the host's refusal. An
  // answer of another kind becomes "no Welcome".
  Result<proto::Response::Welcome> hello(const p2p::ConnectionPtr& connection,
                                         const NewInvite& invite) {
    auto answer = run(
        guest_request(connection, proto::Request(proto::Request::Hello{invite.id, invite.secret})));
    if (!answer)
      return std::unexpected(answer.error());
    auto* welcome = std::get_if<proto::Response::Welcome>(&answer->response.body);
    if (welcome == nullptr)
      return fail("no Welcome");
    return *welcome;
  }

  // Lets the host's refresh task read a registry just saved.
  void wait_refresh() { std::this_thread::sleep_for(2 * options_.refresh_period + 100ms); }

  // Declared first and so destroyed last, after the host and the endpoints that may still use
  // files in it.
  TempDir dir_;
  std::filesystem::path data_, share_;
  std::array<std::uint8_t, 32> node_{};
  NewInvite invite_;
  Transport transport_;
  p2p::EndpointPtr host_, guest_;
  ActivityPtr activity_;
  HostOptions options_;
  std::shared_ptr<p2p::Router> router_;
};

}  // namespace ombrik::engine::testing
