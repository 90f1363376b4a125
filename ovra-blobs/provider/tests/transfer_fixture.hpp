// Computers that move blobs between each other in one test process: each has a real store in a
// folder of its own and a QUIC endpoint on 127.0.0.1; a serving one registers the provider for
// kBlobsAlpn, answering to a host that admits what its policy says and records every event.
// A lying provider serves honest encodings with one fault put in.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ovra-blobs/api/protocol.hpp"
#include "ovra-blobs/provider/provider.hpp"
#include "ovra-blobs/store/fs/tests/store_fixture.hpp"
#include "platform/async/runtime.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/router.hpp"
#include "verified-tree/encode.hpp"

namespace ovra_blobs::testing {

namespace events = provider::events;
using ombrik::p2p::ConnectionPtr;

// The engine's mask: connections and gets intercepted (gets with their updates), the rest
// disabled.
inline events::EventMask engine_mask() {
  return {events::ConnectEventMode::Intercept, events::RequestEventMode::InterceptLog,
          events::RequestEventMode::Disabled,  events::RequestEventMode::Disabled,
          events::ObserveEventMode::Disabled,  events::ThrottleEventMode::None};
}

// The host side of a provider's events: answers each query by `policy` (allowed when it gives
// nothing), drains the update channels of admitted requests and writes everything down as text.
class RecordingHost {
 public:
  using Policy = std::function<std::optional<events::EventRefusal>(const events::ProviderMessage&)>;

  explicit RecordingHost(ombrik::async::Receiver<events::ProviderMessage> rx, Policy policy = {})
      : state_(std::make_shared<State>()) {
    state_->policy = std::move(policy);
    runtime().spawn(consume(state_, std::move(rx)));
  }

  // "connected", "disconnected", "get 0", "started 0 <size>", "progress <end>",
  // "completed <payload> <overhead>", "aborted <payload> <overhead>", "throttle <size>", ...
  std::vector<std::string> log() const {
    std::lock_guard lock(state_->mu);
    return state_->log;
  }
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& line : log())
      n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Holds the answers to get queries until release() (for the stream limit).
  void hold_gets() { state_->hold = true; }
  void release() {
    std::vector<events::AnswerSender> held;
    {
      std::lock_guard lock(state_->mu);
      state_->hold = false;
      held.swap(state_->held);
    }
    for (auto& answer : held)
      (void)answer.send(events::EventAnswer{});
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> log;
    Policy policy;
    std::atomic<bool> hold{false};
    std::vector<events::AnswerSender> held;
    void add(std::string line) {
      std::lock_guard lock(mu);
      log.push_back(std::move(line));
    }
  };

  static Task<void> drain(std::shared_ptr<State> state, events::UpdateReceiver updates) {
    while (auto update = co_await updates.recv()) {
      std::visit(
          [&](const auto& u) {
            using U = std::decay_t<decltype(u)>;
            if constexpr (std::is_same_v<U, events::TransferUpdate::Started>)
              state->add(fmt::format("started {} {}", u.index, u.size));
            else if constexpr (std::is_same_v<U, events::TransferUpdate::Progress>)
              state->add(fmt::format("progress {}", u.end_offset));
            else if constexpr (std::is_same_v<U, events::TransferUpdate::Completed>)
              state->add(
                  fmt::format("completed {} {}", u.tally.payload_sent, u.tally.overhead_sent));
            else
              state->add(fmt::format("aborted {} {}", u.tally.payload_sent, u.tally.overhead_sent));
          },
          update->value);
    }
  }

  template <class Query>
  static void answer(const std::shared_ptr<State>& state, Query& query,
                     const events::ProviderMessage& message) {
    auto refusal = state->policy ? state->policy(message) : std::nullopt;
    if (refusal)
      (void)query.answer.send(std::unexpected(*refusal));
    else
      (void)query.answer.send(events::EventAnswer{});
  }

  static Task<void> consume(std::shared_ptr<State> state,
                            ombrik::async::Receiver<events::ProviderMessage> rx) {
    while (auto message = co_await rx.recv()) {
      if (auto* q = std::get_if<events::ConnectedQuery>(&*message)) {
        state->add("connected");
        answer(state, *q, *message);
      } else if (std::holds_alternative<events::DisconnectedNotice>(*message)) {
        state->add("disconnected");
      } else if (auto* g = std::get_if<events::GetQuery>(&*message)) {
        state->add(fmt::format("get {}", g->info.request_id));
        auto refusal = state->policy ? state->policy(*message) : std::nullopt;
        if (refusal) {
          (void)g->answer.send(std::unexpected(*refusal));
          continue;
        }
        runtime().spawn(drain(state, std::move(g->updates)));
        if (state->hold) {
          std::lock_guard lock(state->mu);
          state->held.push_back(std::move(g->answer));
        } else {
          (void)g->answer.send(events::EventAnswer{});
        }
      } else if (auto* t = std::get_if<events::ThrottleQuery>(&*message)) {
        state->add(fmt::format("throttle {}", t->info.size));
        answer(state, *t, *message);
      } else {
        std::visit(
            [&](auto& m) {
              if constexpr (requires { m.updates; })
                runtime().spawn(drain(state, std::move(m.updates)));
              if constexpr (requires { m.answer; })
                answer(state, m, *message);
            },
            *message);
        state->add(fmt::format("message {}", message->index()));
      }
    }
  }

  std::shared_ptr<State> state_;
};

// Hands connections to a BlobsProtocol, as the engine's handler does.
class ProviderHandler : public ombrik::p2p::ProtocolHandler {
 public:
  explicit ProviderHandler(provider::BlobsProtocol protocol) : protocol_(std::move(protocol)) {}
  Task<void> accept(ConnectionPtr connection) override {
    co_await protocol_.accept(std::move(connection));
  }

 private:
  provider::BlobsProtocol protocol_;
};

inline ombrik::p2p::EndpointPtr bind_loopback() {
  ombrik::p2p::EndpointOptions options;
  options.bind_address = {boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  auto endpoint =
      ombrik::p2p::bind_endpoint(runtime().executor(), ombrik::p2p::SecretKey::generate(), options);
  EXPECT_TRUE(endpoint.has_value()) << endpoint.error().text();
  return *endpoint;
}

// One computer: a store, an endpoint and, once serve() was called, the provider.
class Peer {
 public:
  explicit Peer(const fs::path& root) : dir_(root) {
    dir_.open_or_fail();
    endpoint_ = bind_loopback();
  }
  ~Peer() {
    if (router_)
      runtime().block_on(router_->shutdown());
    endpoint_->close();
  }

  Store& store() { return dir_.store(); }
  StoreDir& dir() { return dir_; }
  const ombrik::p2p::EndpointPtr& endpoint() const { return endpoint_; }
  RecordingHost& host() { return *host_; }

  // Serves "/ovra-bytes/4" under `mask` with a host that follows `policy`.
  void serve(events::EventMask mask = engine_mask(), RecordingHost::Policy policy = {},
             provider::ProviderOptions options = {}) {
    auto [events, rx] = events::provider_events_channel(32, mask);
    host_ = std::make_unique<RecordingHost>(std::move(rx), std::move(policy));
    auto protocol = provider::blobs_protocol_new(store(), std::move(events), options);
    router_ = ombrik::p2p::Router::builder(endpoint_)
                  .accept(std::string(kBlobsAlpn), std::make_shared<ProviderHandler>(protocol))
                  .spawn();
  }
  // Serves kBlobsAlpn with `handler` instead of the provider.
  void serve_with(std::shared_ptr<ombrik::p2p::ProtocolHandler> handler) {
    router_ = ombrik::p2p::Router::builder(endpoint_)
                  .accept(std::string(kBlobsAlpn), std::move(handler))
                  .spawn();
  }

  // A connection from this peer to `other`'s direct address.
  ConnectionPtr connect(const Peer& other) {
    auto connection = runtime().block_on(endpoint_->connect(other.endpoint()->addr(), kBlobsAlpn));
    EXPECT_TRUE(connection.has_value()) << connection.error().text();
    return connection ? *connection : nullptr;
  }

  // Imports `data` and tags it; its hash.
  Hash add(std::span<const std::uint8_t> data, std::string tag = "kept") {
    auto imported = run(store().blobs_import_bytes(SharedBytes::copy_of(data)).finish());
    EXPECT_TRUE(imported.has_value()) << imported.error().text();
    const Hash hash = imported->hash();
    auto tagged = run(store().tags_set(Tag(tag), HashAndFormat::raw(hash)));
    EXPECT_TRUE(tagged.has_value());
    return hash;
  }

  Bitfield bitfield(const Hash& hash) {
    auto b = run(store().observe_first_bitfield(hash));
    EXPECT_TRUE(b.has_value()) << b.error().text();
    return b ? *b : Bitfield{};
  }

  // The blob exported to a file and read back.
  std::vector<std::uint8_t> exported(const Hash& hash) {
    const fs::path target = dir_.root() / ("out-" + hash.to_hex());
    auto done = run(store().blobs_export_path(hash, ExportMode::Copy, target).finish());
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().text());
    return read_file(target);
  }

 private:
  StoreDir dir_;
  ombrik::p2p::EndpointPtr endpoint_;
  std::shared_ptr<ombrik::p2p::Router> router_;
  std::unique_ptr<RecordingHost> host_;
};

// The verified encoding of `ranges` of `data` as a provider sends it, with where each item
// starts in the bytes.
struct Encoding {
  std::vector<std::uint8_t> bytes;
  struct Item {
    bool parent = false;
    std::size_t at = 0;      // where the item's bytes begin
    std::size_t length = 0;  // 64 for a parent
    std::uint64_t node_or_chunk = 0;
  };
  std::vector<Item> items;  // in stream order, after the 8 size bytes
};

inline Encoding encode(std::span<const std::uint8_t> data, const ChunkRanges& ranges) {
  const auto outboard = verified_tree::outboard_compute_in_memory(data, 4);
  Encoding out;
  verified_tree::MemReadAt data_at(data), outboard_at(outboard.data);
  verified_tree::encode_verified(
      outboard.tree, outboard.root, data_at, outboard_at, ranges.view(),
      [&](const verified_tree::StreamItem& item) {
        const std::size_t at = out.bytes.size();
        if (const auto* p = std::get_if<verified_tree::StreamParent>(&item))
          out.items.push_back({true, at, 64, p->node.value});
        else if (const auto* l = std::get_if<verified_tree::StreamLeaf>(&item))
          out.items.push_back({false, at, l->data.size(), l->offset / 1024});
        verified_tree::append_stream_item(item, out.bytes);
      });
  return out;
}

// Answers every get with the honest encoding of `data` for the requested root ranges, after
// `damage` has had its way with the bytes.
class LyingProvider : public ombrik::p2p::ProtocolHandler {
 public:
  using Damage = std::function<void(Encoding&)>;
  LyingProvider(std::vector<std::uint8_t> data, Damage damage)
      : data_(std::move(data)), damage_(std::move(damage)) {}

  Task<void> accept(ConnectionPtr connection) override {
    for (;;) {
      auto stream = co_await connection->accept_bi();
      if (!stream)
        break;
      auto request = co_await read_transfer_request(*stream->recv);
      if (!request)
        continue;
      const auto& get = std::get<GetRequest>(request->request);
      Encoding encoding = encode(data_, get.ranges.ranges_of(0));
      if (damage_)
        damage_(encoding);
      (void)co_await stream->send->write_all(encoding.bytes);
      (void)co_await stream->send->finish();
      (void)co_await stream->send->stopped();
    }
  }

 private:
  std::vector<std::uint8_t> data_;
  Damage damage_;
};

}  // namespace ovra_blobs::testing
