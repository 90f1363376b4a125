/*
 * Connects endpoints within one process: each direction of a stream is a bounded byte queue that
 * both ends share, and no socket is opened. An endpoint is found by its node id in a shared table.
 * A connect checks the target's ALPN list, which starts empty, then queues a link there for
 * accept() and handshake(). Link and stream state changes on one strand, where the public calls
 * post their work; mutexes and atomics cover what is touched off it. A coroutine that can't
 * proceed waits on a waiter list and checks its conditions again once woken.
 */
#include "platform/p2p/memory.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/p2p/detail/waiters.hpp"

namespace ombrik::p2p {
namespace {

namespace asio = boost::asio;
using detail::Strand;
using detail::Waiters;

// Starts at 1 and is shared by both sides of every link, so the two ends of one connection report
// different ids.
std::atomic<std::uint64_t> next_memory_id{1};

constexpr std::string_view kNoAlpnText =
    "the peer refused the handshake: No supported application protocol could be negotiated";

// One direction of a stream.
struct Pipe {
  // Bytes written but not yet read; the writer keeps it within `stream_window`.
  std::deque<std::uint8_t> data;
  bool fin = false;
  // Set once the reader has been given the end of the stream, which comes after the last byte;
  // `fin` alone only says that the writer is done.
  bool fin_read = false;
  // Set from the writing side, while `stop_code` comes from the reading side. Setting either one
  // drops the unread bytes.
  std::optional<std::uint64_t> reset_code;
  std::optional<std::uint64_t> stop_code;
  Waiters readers;
  // Holds writers waiting for room, and also stopped(), which waits for the pipe to end.
  Waiters writers;

  // A pipe that is finished but not read to its end still counts as live, and so keeps its stream
  // in the opener's limit.
  bool ended() const { return fin_read || reset_code || stop_code; }
};

struct Link;

struct MStream {
  std::uint64_t id = 0;
  // Index of the side that opened the stream; the other one, 1 - opener, gets it from accept_bi().
  int opener = 0;
  // pipes[s] carries what side s writes.
  std::array<Pipe, 2> pipes;
  // Whether the peer's accept queue has been given this stream. It goes there once, at the first
  // write, finish or reset, not when it is opened.
  bool announced = false;
};

struct Side {
  std::uint64_t id = next_memory_id.fetch_add(1);
  NodeId node;
  // The reason as the strand sees it, set when the link closes; `public_reasons` in the link is
  // the copy for other threads.
  std::optional<CloseReason> reason;
  // Owning pointers, so an announced stream lives on until it is accepted, even if its opener has
  // dropped it.
  std::deque<std::shared_ptr<MStream>> accepted;
  // Streams this side opened, kept only to count them against the limit; weak, so that dropped
  // streams free their place.
  std::vector<std::weak_ptr<MStream>> opened;
  std::uint64_t next_stream = 0;
};

// A connection seen from both ends: side 0 connected, side 1 accepts.
struct Link {
  std::string alpn;
  std::array<Side, 2> sides;
  // Read and written on the strand only, and never set back.
  bool closed = false;
  // Wakes accept_bi(), closed(), and an open_bi() that waits for a free place.
  Waiters waiters;
  // The close reasons as other threads read them.
  mutable std::mutex mutex;
  std::array<std::optional<CloseReason>, 2> public_reasons;
  // Streams opened by either side, so that a close can wake the coroutines blocked on their pipes.
  std::vector<std::weak_ptr<MStream>> streams;
};

struct EndpointState;

struct Net : std::enable_shared_from_this<Net> {
  Net(asio::any_io_executor executor, MemoryOptions opts)
      : strand(asio::make_strand(executor)), options(opts) {}

  // Serializes link and stream state, so that code on it needs no lock for them.
  Strand strand;
  MemoryOptions options;
  // Guards `nodes`, which bind() uses on its caller's thread, off the strand.
  std::mutex mutex;
  std::map<NodeId, std::weak_ptr<EndpointState>> nodes;

  // Must run on the strand. The first close wins and later ones change nothing. `local` is what
  // `side` sees, `remote` what its peer sees.
  void close_link(Link& link, int side, CloseReason local, CloseReason remote) {
    if (link.closed)
      return;
    link.closed = true;
    link.sides[side].reason = local;
    link.sides[1 - side].reason = remote;
    {
      std::lock_guard lock(link.mutex);
      // A side that called close() has published its own reason already, and keeps it.
      if (!link.public_reasons[side])
        link.public_reasons[side] = local;
      if (!link.public_reasons[1 - side])
        link.public_reasons[1 - side] = remote;
    }
    // Waiters on the link and on each stream's pipes are woken separately: a blocked read or write
    // looks at `closed` only after its own pipe wakes it.
    link.waiters.notify_all();
    for (auto& weak : link.streams)
      if (auto s = weak.lock())
        for (auto& p : s->pipes) {
          p.readers.notify_all();
          p.writers.notify_all();
        }
  }
};

struct EndpointState {
  NodeId node;
  std::vector<std::string> alpns;
  std::mutex alpn_mutex;
  // Links waiting for accept(). The queue owns them, so a link stays alive here even if the
  // connecting side lets go of it.
  std::deque<std::pair<std::shared_ptr<Link>, bool>> incoming;
  Waiters waiters;
  // The strand's view of the close. `closed_flag` is set earlier, in the call to close() itself,
  // and can be read from any thread.
  bool closed = false;
  std::atomic<bool> closed_flag{false};
  std::vector<std::weak_ptr<Link>> links;
};

std::string reason_text(const Link& link, int side) {
  const auto& r = link.sides[side].reason;
  return r ? r->text() : std::string("connection lost");
}

// The sending half of a stream, which fills pipes[side_]. Dropping it without a successful
// finish() resets the stream with code 0, so the reader gets an error instead of waiting for more
// bytes.
class MemSend final : public SendStream {
 public:
  MemSend(std::shared_ptr<Net> net, std::shared_ptr<Link> link, std::shared_ptr<MStream> s,
          int side)
      : net_(std::move(net)), link_(std::move(link)), s_(std::move(s)), side_(side) {}
  ~MemSend() override {
    if (!done_)
      reset(0);
  }

  std::uint64_t id() const override { return s_->id; }

  Task<Result<>> write_all(std::span<const std::uint8_t> data) override {
    // The span is passed on without a copy, so the caller's bytes must stay valid until the task
    // completes.
    co_return co_await detail::on_strand(net_->strand, write_on_strand(data));
  }
  Task<Result<>> finish() override {
    // `done_` is set only on success: after a failed finish the destructor still sends its reset.
    auto r = co_await detail::on_strand(net_->strand, finish_on_strand());
    if (r)
      done_ = true;
    co_return r;
  }
  void reset(std::uint64_t code) override {
    done_ = true;
    // Captures shared pointers and not `this`, because the destructor calls reset() and the object
    // is gone when the handler runs.
    asio::post(net_->strand, [net = net_, link = link_, s = s_, side = side_, code] {
      auto& p = s->pipes[side];
      // A reset comes too late once the reader has seen the end, but it still overrides a finish
      // that was not read yet.
      if (p.reset_code || p.fin_read)
        return;
      p.reset_code = code;
      p.data.clear();
      // A stream that is reset before its first write is announced too, so the peer can accept it
      // and read the reset code.
      announce(*link, s);
      p.readers.notify_all();
      p.writers.notify_all();
      link->waiters.notify_all();
    });
  }
  Task<Result<std::optional<std::uint64_t>>> stopped() override {
    co_return co_await detail::on_strand(net_->strand, stopped_on_strand());
  }

  // Puts the stream in the accept queue of the side that did not open it. Repeated calls do
  // nothing, so each path that sends something can call it first. Strand only.
  static void announce(Link& link, const std::shared_ptr<MStream>& s) {
    if (s->announced)
      return;
    s->announced = true;
    link.sides[1 - s->opener].accepted.push_back(s);
    link.waiters.notify_all();
  }

 private:
  // Gives the reason why nothing more can be sent, if there is one. The peer's stop is reported
  // ahead of a local reset or finish, and the closed link comes last.
  std::optional<Error> error() const {
    auto& p = s_->pipes[side_];
    if (p.stop_code)
      return Error(fmt::format("stream stopped by peer: error {}", *p.stop_code));
    if (p.reset_code)
      return Error("stream was reset");
    if (p.fin)
      return Error("stream already finished");
    if (link_->closed)
      return Error(reason_text(*link_, side_));
    return std::nullopt;
  }

  // Copies as much as the window allows, then waits for the reader to make room. With a window of
  // 10 and 25 bytes to write, 10 go in at once; if the reader takes 4, the next pass adds 4. It
  // completes when the last byte is queued, not when it is read.
  Task<Result<>> write_on_strand(std::span<const std::uint8_t> data) {
    auto& p = s_->pipes[side_];
    while (!data.empty()) {
      // Checked again on each pass, since a stop, reset or close may have happened during the
      // wait.
      if (auto e = error())
        co_return std::unexpected(*e);
      auto window = net_->options.stream_window;
      if (p.data.size() >= window) {
        auto woke = co_await p.writers.wait(net_->strand);
        if (!woke)
          co_return fail("cancelled");
        continue;
      }
      auto n = std::min(window - p.data.size(), data.size());
      p.data.insert(p.data.end(), data.begin(), data.begin() + static_cast<long>(n));
      data = data.subspan(n);
      announce(*link_, s_);
      p.readers.notify_all();
    }
    co_return Result<>{};
  }

  Task<Result<>> finish_on_strand() {
    if (auto e = error())
      co_return std::unexpected(*e);
    auto& p = s_->pipes[side_];
    p.fin = true;
    announce(*link_, s_);
    p.readers.notify_all();
    co_return Result<>{};
  }

  // Waits until the peer stops the stream and gives its code, or nothing if the stream was reset
  // or read to its end first. Reads wake this list as well, so a wakeup alone proves nothing and
  // the loop checks again.
  Task<Result<std::optional<std::uint64_t>>> stopped_on_strand() {
    auto& p = s_->pipes[side_];
    for (;;) {
      if (p.stop_code)
        co_return p.stop_code;
      if (p.reset_code || p.fin_read)
        co_return std::nullopt;
      if (link_->closed)
        co_return fail(reason_text(*link_, side_));
      auto woke = co_await p.writers.wait(net_->strand);
      if (!woke)
        co_return fail("cancelled");
    }
  }

  std::shared_ptr<Net> net_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<MStream> s_;
  int side_;
  bool done_ = false;
};

// The receiving half, which drains pipes[1 - side_], the pipe the peer fills. Dropping it before
// the end or an error was read stops the stream with code 0, so a writer blocked on a full window
// fails instead of waiting on.
class MemRecv final : public RecvStream {
 public:
  MemRecv(std::shared_ptr<Net> net, std::shared_ptr<Link> link, std::shared_ptr<MStream> s,
          int side)
      : net_(std::move(net)), link_(std::move(link)), s_(std::move(s)), side_(side) {}
  ~MemRecv() override {
    if (!ended_)
      stop(0);
  }

  std::uint64_t id() const override { return s_->id; }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto r = co_await detail::on_strand(net_->strand, read_on_strand(buffer));
    if (!r || *r == 0)
      ended_ = true;
    co_return r;
  }

  void stop(std::uint64_t code) override {
    ended_ = true;
    asio::post(net_->strand, [link = link_, s = s_, side = side_, code] {
      auto& p = s->pipes[1 - side];
      // The first ending of the pipe stands: a stop after a reset, an earlier stop or a fully read
      // stream has no effect.
      if (p.stop_code || p.reset_code || p.fin_read)
        return;
      p.stop_code = code;
      p.data.clear();
      p.readers.notify_all();
      p.writers.notify_all();
      // The pipe has ended, which may free a place for an open_bi() that waits on the link.
      link->waiters.notify_all();
    });
  }

  std::optional<std::uint64_t> reset_code() const override { return reset_code_; }

 private:
  Task<Result<std::size_t>> read_on_strand(std::span<std::uint8_t> buffer) {
    auto& p = s_->pipes[1 - side_];
    for (;;) {
      // Buffered bytes come before the finish and before a closed link, so data queued ahead of
      // either is still delivered. With 5 bytes and a finish queued, a 3-byte buffer reads 3, then
      // 2, then 0.
      if (!p.data.empty() && !p.reset_code) {
        auto n = std::min(buffer.size(), p.data.size());
        std::copy_n(p.data.begin(), n, buffer.begin());
        p.data.erase(p.data.begin(), p.data.begin() + static_cast<long>(n));
        // There is room in the window again for a blocked writer.
        p.writers.notify_all();
        co_return n;
      }
      if (p.reset_code) {
        reset_code_ = p.reset_code;
        co_return fail(fmt::format("stream reset by peer: error {}", *p.reset_code));
      }
      if (p.fin) {
        // From here the pipe counts as ended: stopped() returns with no code, and the stream may
        // give back its place in the opener's limit.
        p.fin_read = true;
        p.writers.notify_all();
        link_->waiters.notify_all();
        co_return 0;
      }
      if (p.stop_code)
        co_return fail("stream was stopped");
      if (link_->closed)
        co_return fail(reason_text(*link_, side_));
      auto woke = co_await p.readers.wait(net_->strand);
      if (!woke)
        co_return fail("cancelled");
    }
  }

  std::shared_ptr<Net> net_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<MStream> s_;
  int side_;
  bool ended_ = false;
  std::optional<std::uint64_t> reset_code_;
};

// One side's handle on a link. Dropping it closes the connection with code 0 and no text.
class MemConnection final : public Connection {
 public:
  MemConnection(std::shared_ptr<Net> net, std::shared_ptr<Link> link, int side)
      : net_(std::move(net)), link_(std::move(link)), side_(side) {}
  ~MemConnection() override { close(0, ""); }

  // Node ids and the ALPN are set before the link is shared and not changed afterwards, so they
  // are read without the strand or a lock.
  const NodeId& remote_node_id() const override { return link_->sides[1 - side_].node; }
  std::uint64_t id() const override { return link_->sides[side_].id; }
  const std::string& alpn() const override { return link_->alpn; }

  Task<Result<BiStream>> open_bi() override {
    co_return co_await detail::on_strand(net_->strand, open_on_strand());
  }
  Task<Result<BiStream>> accept_bi() override {
    co_return co_await detail::on_strand(net_->strand, accept_on_strand());
  }

  // Publishes the reason under the mutex first, so close_reason() shows it as soon as this
  // returns, then closes the link on the strand. Does nothing if a reason is already there, from
  // an earlier call or from the peer.
  void close(std::uint64_t code, std::string_view reason) override {
    {
      std::lock_guard lock(link_->mutex);
      if (link_->public_reasons[side_])
        return;
      link_->public_reasons[side_] =
          CloseReason{CloseReason::Kind::kLocal, code, std::string(reason)};
    }
    asio::post(net_->strand,
               [net = net_, link = link_, side = side_, code, text = std::string(reason)] {
                 // Both sides get the same code and text; only the kind tells who closed.
                 net->close_link(*link, side, {CloseReason::Kind::kLocal, code, text},
                                 {CloseReason::Kind::kApplication, code, text});
               });
  }

  std::optional<CloseReason> close_reason() const override {
    std::lock_guard lock(link_->mutex);
    return link_->public_reasons[side_];
  }

  Task<std::optional<CloseReason>> closed() override {
    co_return co_await detail::on_strand(net_->strand, closed_on_strand());
  }

 private:
  BiStream make(const std::shared_ptr<MStream>& s) {
    return BiStream{std::make_unique<MemSend>(net_, link_, s, side_),
                    std::make_unique<MemRecv>(net_, link_, s, side_)};
  }

  // Waits while this side has `max_streams_per_connection` live streams. The peer learns nothing
  // of the new stream until something is sent on it.
  Task<Result<BiStream>> open_on_strand() {
    auto& me = link_->sides[side_];
    for (;;) {
      if (link_->closed)
        co_return fail(reason_text(*link_, side_));
      // A stream gives back its place when it no longer exists or when both directions have ended;
      // one finished direction is not enough.
      std::erase_if(me.opened, [](const std::weak_ptr<MStream>& w) {
        auto s = w.lock();
        return !s || (s->pipes[0].ended() && s->pipes[1].ended());
      });
      if (me.opened.size() < net_->options.max_streams_per_connection)
        break;
      auto woke = co_await link_->waiters.wait(net_->strand);
      if (!woke)
        co_return fail("cancelled");
    }
    auto s = std::make_shared<MStream>();
    s->opener = side_;
    // Side 0 gets 0, 4, 8 and side 1 gets 1, 5, 9, so ids from the two sides never collide; QUIC
    // numbers its bidirectional streams the same way.
    s->id = me.next_stream++ * 4 + static_cast<std::uint64_t>(side_);
    me.opened.push_back(s);
    link_->streams.push_back(s);
    co_return make(s);
  }

  Task<Result<BiStream>> accept_on_strand() {
    auto& me = link_->sides[side_];
    for (;;) {
      // Checked before the queue, so streams still waiting there are not handed out once the link
      // is closed.
      if (link_->closed)
        co_return fail(reason_text(*link_, side_));
      if (!me.accepted.empty()) {
        auto s = me.accepted.front();
        me.accepted.pop_front();
        co_return make(s);
      }
      auto woke = co_await link_->waiters.wait(net_->strand);
      if (!woke)
        co_return fail("cancelled");
    }
  }

  Task<std::optional<CloseReason>> closed_on_strand() {
    for (;;) {
      if (link_->closed)
        co_return link_->sides[side_].reason;
      auto woke = co_await link_->waiters.wait(net_->strand);
      // No reason here means that the wait was cancelled, not that the link closed.
      if (!woke)
        co_return std::nullopt;
    }
  }

  std::shared_ptr<Net> net_;
  std::shared_ptr<Link> link_;
  int side_;
};

// A link taken from the accept queue but not yet turned into a connection. Dropping it without
// handshake() closes the link, which the connecting side sees as an application close with code 0.
class MemIncoming final : public Incoming {
 public:
  MemIncoming(std::shared_ptr<Net> net, std::shared_ptr<Link> link)
      : net_(std::move(net)), link_(std::move(link)) {}
  ~MemIncoming() override {
    if (!taken_)
      asio::post(net_->strand, [net = net_, link = link_] {
        net->close_link(*link, 1, {CloseReason::Kind::kLocal, 0, {}},
                        {CloseReason::Kind::kApplication, 0, {}});
      });
  }
  const std::string& alpn() const override { return link_->alpn; }
  Task<Result<ConnectionPtr>> handshake() override {
    taken_ = true;
    co_return co_await detail::on_strand(net_->strand, handshake_on_strand());
  }

 private:
  Task<Result<ConnectionPtr>> handshake_on_strand() {
    // The connecting side does not wait for this step, so it may have closed the link already.
    if (link_->closed)
      co_return fail("handshake failed", Error(reason_text(*link_, 1)));
    co_return std::make_shared<MemConnection>(net_, link_, 1);
  }

  std::shared_ptr<Net> net_;
  std::shared_ptr<Link> link_;
  bool taken_ = false;
};

class MemEndpoint final : public Endpoint {
 public:
  MemEndpoint(std::shared_ptr<Net> net, std::shared_ptr<EndpointState> state)
      : net_(std::move(net)), state_(std::move(state)) {}
  ~MemEndpoint() override { close(); }

  const NodeId& node_id() const override { return state_->node; }
  NodeAddr addr() const override { return NodeAddr{state_->node, std::nullopt, {}}; }
  // Gives the strand itself, so work started on it is serialized with the network's own state.
  asio::any_io_executor executor() const override { return net_->strand; }

  void set_alpns(std::vector<std::string> alpns) override {
    std::lock_guard lock(state_->alpn_mutex);
    state_->alpns = std::move(alpns);
  }

  Task<Result<ConnectionPtr>> connect(const NodeAddr& addr, std::string_view alpn) override {
    co_return co_await detail::on_strand(net_->strand,
                                         connect_on_strand(addr.id, std::string(alpn)));
  }

  Task<Result<std::unique_ptr<Incoming>>> accept() override {
    co_return co_await detail::on_strand(net_->strand, accept_on_strand());
  }

  Task<Result<>> online() override { co_return Result<>{}; }

  void close() override {
    // The exchange lets only the first call go on, which also makes the destructor's call harmless
    // after an explicit close.
    if (state_->closed_flag.exchange(true))
      return;
    asio::post(net_->strand, [net = net_, state = state_] {
      state->closed = true;
      {
        std::lock_guard lock(net->mutex);
        auto it = net->nodes.find(state->node);
        // bind() may give the id to a new endpoint as soon as `closed_flag` is set, before this
        // handler runs; the comparison keeps that newer entry in the table.
        if (it != net->nodes.end() && it->second.lock() == state)
          net->nodes.erase(it);
      }
      for (auto& weak : state->links)
        if (auto link = weak.lock()) {
          // Finds which end of the link this endpoint holds, since `links` mixes those it made
          // with those it received.
          int side = link->sides[0].node == state->node ? 0 : 1;
          net->close_link(*link, side, {CloseReason::Kind::kEndpointClosed, 0, {}},
                          {CloseReason::Kind::kApplication, 0, {}});
        }
      state->incoming.clear();
      state->waiters.notify_all();
    });
  }

  bool is_closed() const override { return state_->closed_flag; }

 private:
  // Returns the connection as soon as the link is queued at the target, without waiting for
  // accept() or handshake(). `id` and `alpn` are taken by value so that the coroutine owns them.
  Task<Result<ConnectionPtr>> connect_on_strand(NodeId id, std::string alpn) {
    if (state_->closed)
      co_return fail("endpoint closed");
    auto failed = [&](std::string why) {
      return fail(fmt::format("connection to {} failed", id.short_string()), Error(why));
    };
    std::shared_ptr<EndpointState> target;
    {
      std::lock_guard lock(net_->mutex);
      auto it = net_->nodes.find(id);
      if (it != net_->nodes.end())
        target = it->second.lock();
    }
    // Fails at once, with no real wait: an unknown, dropped or closed node is reported as a
    // timeout.
    if (!target || target->closed)
      co_return failed("timed out");
    {
      std::lock_guard lock(target->alpn_mutex);
      if (std::find(target->alpns.begin(), target->alpns.end(), alpn) == target->alpns.end())
        co_return failed(std::string(kNoAlpnText));
    }
    auto link = std::make_shared<Link>();
    link->alpn = alpn;
    link->sides[0].node = state_->node;
    link->sides[1].node = id;
    state_->links.push_back(link);
    target->links.push_back(link);
    target->incoming.emplace_back(link, false);
    target->waiters.notify_all();
    co_return std::make_shared<MemConnection>(net_, link, 0);
  }

  Task<Result<std::unique_ptr<Incoming>>> accept_on_strand() {
    for (;;) {
      if (state_->closed)
        co_return fail("endpoint closed");
      if (!state_->incoming.empty()) {
        auto link = state_->incoming.front().first;
        state_->incoming.pop_front();
        // Skips links that were closed while they waited in the queue.
        if (link->closed)
          continue;
        co_return std::unique_ptr<Incoming>(std::make_unique<MemIncoming>(net_, link));
      }
      auto woke = co_await state_->waiters.wait(net_->strand);
      if (!woke)
        co_return fail("cancelled");
    }
  }

  std::shared_ptr<Net> net_;
  std::shared_ptr<EndpointState> state_;
};

class MemoryNetworkImpl final : public MemoryNetwork {
 public:
  explicit MemoryNetworkImpl(std::shared_ptr<Net> net) : net_(std::move(net)) {}

  // Runs on the caller's thread, so it relies on the mutex and on `closed_flag`, not on `closed`,
  // which belongs to the strand. An id can be bound again once its earlier endpoint is closed or
  // gone.
  Result<EndpointPtr> bind(const SecretKey& key) override {
    auto state = std::make_shared<EndpointState>();
    state->node = key.public_key();
    std::lock_guard lock(net_->mutex);
    auto& slot = net_->nodes[state->node];
    if (auto existing = slot.lock(); existing && !existing->closed_flag)
      return fail("node id already bound");
    slot = state;
    return std::make_shared<MemEndpoint>(net_, state);
  }

 private:
  std::shared_ptr<Net> net_;
};

}  // namespace

std::shared_ptr<MemoryNetwork> MemoryNetwork::create(asio::any_io_executor executor,
                                                     MemoryOptions options) {
  // Endpoints, connections and streams share ownership of the Net, so they keep working after the
  // MemoryNetwork object itself is released.
  return std::make_shared<MemoryNetworkImpl>(std::make_shared<Net>(std::move(executor), options));
}

}  // namespace ombrik::p2p
