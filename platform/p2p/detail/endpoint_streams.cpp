/*
 * Carries out stream operations on a QUIC connection and runs the one-way control stream that
 * takes stop codes and the endpoint's own messages to the peer. Outgoing bytes go into a stream's
 * send buffer and the stream into the connection's send queue; a write posted to the strand turns
 * them into packets later. Calls that must wait suspend on a waiter list and test the whole state
 * again after waking, since one list serves several conditions. Reading or discarding received
 * bytes gives flow control credit back, without which the peer would run out of room to send.
 */
#include <algorithm>
#include <boost/asio/post.hpp>

#include "platform/base/leb128.hpp"
#include "platform/p2p/detail/endpoint_core.hpp"

namespace ombrik::p2p::detail {
namespace asio = boost::asio;

// Parses pairs of LEB128 numbers from bytes that may be cut anywhere. A pair is a stream id and
// its stop code, or kControlMessage and a length followed by that many bytes. What is incomplete
// stays in `control_in` for the next call.
void EndpointCore::on_control_data(Conn& c, const std::uint8_t* data, std::size_t len) {
  c.control_in.insert(c.control_in.end(), data, data + len);
  std::size_t pos = 0;
  for (;;) {
    // Reads go through a copy, so `pos` passes only whole entries and a cut one is parsed again
    // from its start.
    std::size_t at = pos;
    auto sid = leb128::read_u64(c.control_in, at);
    if (!sid)
      break;
    auto code = leb128::read_u64(c.control_in, at);
    if (!code)
      break;
    if (*sid == kControlMessage) {
      // A message of the endpoint's own: `code` is its length.
      if (*code > kMaxControlMessage) {
        c.control_in.clear();
        return;
      }
      if (c.control_in.size() - at < *code)
        break;
      std::vector<std::uint8_t> payload(c.control_in.begin() + static_cast<long>(at),
                                        c.control_in.begin() + static_cast<long>(at + *code));
      pos = at + *code;
      // Read inside ngtcp2's callback: handled once it has returned.
      asio::post(strand_, [self = shared_from_this(), weak = c.weak_from_this(),
                           payload = std::move(payload)] {
        if (auto conn = weak.lock())
          self->on_peer_candidates(conn, payload);
      });
      continue;
    }
    pos = at;
    auto it = c.streams.find(static_cast<std::int64_t>(*sid));
    // The first code for a stream stands; later ones, and codes for streams unknown or reset here,
    // are ignored.
    if (it != c.streams.end() && !it->second->stop_code && !it->second->reset_local) {
      it->second->stop_code = *code;
      it->second->send_waiters.notify_all();
    }
  }
  c.control_in.erase(c.control_in.begin(), c.control_in.begin() + static_cast<long>(pos));
  // An entry still incomplete fits in two numbers and one payload. More than that means parsing is
  // stuck, and the buffer would grow with everything the peer sends.
  if (c.control_in.size() > 2 * leb128::kMaxBytesU64 + kMaxControlMessage)
    c.control_in.clear();
}

bool EndpointCore::open_control(const std::shared_ptr<Conn>& c) {
  if (c->control_out)
    return true;
  auto s = std::make_shared<Stream>();
  std::int64_t id;
  if (ngtcp2_conn_open_uni_stream(c->qc, &id, s.get()) != 0)
    return false;
  s->id = id;
  s->control = true;
  // ngtcp2 holds only a raw pointer to the stream, so the map has to own it.
  c->streams[id] = s;
  c->control_out = s;
  return true;
}

void EndpointCore::send_control_message(const std::shared_ptr<Conn>& c,
                                        std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxControlMessage || !open_control(c))
    return;
  std::vector<std::uint8_t> msg;
  leb128::write_u64(msg, kControlMessage);
  leb128::write_u64(msg, payload.size());
  msg.insert(msg.end(), payload.begin(), payload.end());
  c->control_out->send.append(msg);
  enqueue_send(*c, c->control_out, true);
}

// Stream 4 with code 300 goes out as the bytes 04 ac 02, the pair that on_control_data takes
// apart.
void EndpointCore::send_stop_code(const std::shared_ptr<Conn>& c, std::int64_t sid,
                                  std::uint64_t code) {
  if (!open_control(c))
    return;
  std::vector<std::uint8_t> msg;
  leb128::write_u64(msg, static_cast<std::uint64_t>(sid));
  leb128::write_u64(msg, code);
  c->control_out->send.append(msg);
  enqueue_send(*c, c->control_out, true);
}

// The order decides which reason the caller sees: a stop with the peer's code comes before one
// without, and both before local causes and a lost connection.
std::optional<Error> EndpointCore::send_error(const Conn& c, const Stream& s) const {
  if (s.stop_code)
    return Error(fmt::format("stream stopped by peer: error {}", *s.stop_code));
  if (s.stopped_by_peer)
    return Error("stream stopped by peer");
  if (s.reset_local)
    return Error("stream was reset");
  if (s.fin_requested)
    return Error("stream already finished");
  if (!c.alive() || s.closed)
    return Error(c.reason ? c.reason->text() : "connection lost");
  return std::nullopt;
}

// Returns once all of `data` is in the send buffer, not when the peer has it. The span must stay
// valid until then, as the call may suspend between parts.
async::Task<Result<>> EndpointCore::stream_write(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s,
                                                 std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (auto e = send_error(*c, *s))
      co_return std::unexpected(*e);
    auto used = s->send.unacked();
    // Unacknowledged bytes count against the limit. With a limit of 1000 and 900 unacknowledged, a
    // write of 250 queues 100 and waits to place the other 150. The comparison keeps the unsigned
    // subtraction from wrapping.
    auto room = c->send_buffer > used ? c->send_buffer - used : 0;
    if (room == 0) {
      auto woke = co_await s->send_waiters.wait(strand_);
      if (!woke)
        co_return fail("cancelled");
      continue;
    }
    auto n = std::min(room, data.size());
    s->send.append(data.first(n));
    data = data.subspan(n);
    enqueue_send(*c, s, true);
  }
  co_return Result<>{};
}

async::Task<Result<>> EndpointCore::stream_finish(std::shared_ptr<Conn> c,
                                                  std::shared_ptr<Stream> s) {
  if (auto e = send_error(*c, *s))
    co_return std::unexpected(*e);
  s->fin_requested = true;
  // Queued even with no bytes left, because next_send_stream also counts an unsent FIN as pending.
  enqueue_send(*c, s, true);
  co_return Result<>{};
}

void EndpointCore::stream_reset(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s,
                                std::uint64_t code) {
  if (s->reset_local || s->acked_all)
    return;
  s->reset_local = true;
  if (c->alive() && !s->closed) {
    ngtcp2_conn_shutdown_stream_write(c->qc, 0, s->id, code);
    schedule_write(*c);
  }
  // Writers waiting for room would otherwise sleep on; awake, they find `reset_local` and fail.
  s->send_waiters.notify_all();
}

// Gives the peer's stop code, or nothing when the stream was reset here or everything was
// acknowledged first. It shares `send_waiters` with writers, so a wake may concern only them and
// the loop goes on.
async::Task<Result<std::optional<std::uint64_t>>> EndpointCore::stream_stopped(
    std::shared_ptr<Conn> c, std::shared_ptr<Stream> s) {
  for (;;) {
    if (s->stop_code)
      co_return s->stop_code;
    if (s->reset_local || s->acked_all)
      co_return std::nullopt;
    if (!c->alive() || s->closed)
      co_return fail(c->reason ? c->reason->text() : std::string("connection lost"));
    auto woke = co_await s->send_waiters.wait(strand_);
    if (!woke)
      co_return fail("cancelled");
  }
}

async::Task<Result<std::size_t>> EndpointCore::stream_read(std::shared_ptr<Conn> c,
                                                           std::shared_ptr<Stream> s,
                                                           std::span<std::uint8_t> buffer) {
  for (;;) {
    // Queued bytes come before a reset, the end or a lost connection, so data that already arrived
    // is still delivered.
    if (s->recv.size() > 0 && !buffer.empty())
      co_return credit_read(*c, *s, s->recv.read(buffer));
    if (s->reset_code)
      co_return fail(fmt::format("stream reset by peer: error {}", *s->reset_code));
    if (s->recv_fin)
      co_return 0;
    if (s->stopped_local)
      co_return fail("stream was stopped");
    if (!c->alive() || s->closed)
      co_return fail(c->reason ? c->reason->text() : std::string("connection lost"));
    // Only one read at a time receives straight into its buffer; others wait for the queue.
    bool target = s->read_target.empty() && !buffer.empty();
    if (target) {
      s->read_target = buffer;
      s->read_filled = 0;
    }
    auto woke = co_await s->recv_waiters.wait(strand_);
    std::size_t filled = 0;
    if (target) {
      filled = s->read_filled;
      // The buffer belongs to the caller, so it is withdrawn before any return; left registered,
      // it could be written to after the caller released it.
      s->read_target = {};
      s->read_filled = 0;
    }
    // Bytes in the buffer are the caller's even when the wait was cancelled: they left the
    // stream's queue.
    if (filled > 0)
      co_return credit_read(*c, *s, filled);
    if (!woke)
      co_return fail("cancelled");
  }
}

std::size_t EndpointCore::credit_read(Conn& c, Stream& s, std::size_t done) {
  s.credited += done;
  if (c.alive()) {
    // A closed stream has no window left to extend, but the connection's window is shared by its
    // streams and needs the credit regardless.
    if (!s.closed)
      ngtcp2_conn_extend_max_stream_offset(c.qc, s.id, done);
    ngtcp2_conn_extend_max_offset(c.qc, done);
    schedule_write(c);
  }
  return done;
}

void EndpointCore::stream_stop(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s,
                               std::uint64_t code) {
  if (s->stopped_local || s->reset_code)
    return;
  bool finished = s->recv_fin;
  s->stopped_local = true;
  // Bytes already placed in a waiting read's buffer count as discarded too. With 300 queued and
  // 200 there, 500 are credited at once; zeroing `read_filled` keeps that read from crediting its
  // 200 again.
  auto unread = s->recv.size() + s->read_filled;
  s->recv.clear();
  s->read_filled = 0;
  s->credited += unread;
  if (c->alive()) {
    if (unread)
      ngtcp2_conn_extend_max_offset(c->qc, unread);
    if (!finished && !s->closed) {
      ngtcp2_conn_shutdown_stream_read(c->qc, 0, s->id, code);
      // The code also goes over the control stream, since on_control_data is where `stop_code`
      // gets set.
      send_stop_code(c, s->id, code);
    }
    schedule_write(*c);
  }
  s->recv_waiters.notify_all();
}

async::Task<Result<std::shared_ptr<Stream>>> EndpointCore::open_bi(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  for (;;) {
    if (!c->alive())
      co_return fail(c->reason ? c->reason->text() : std::string("connection lost"));
    auto s = std::make_shared<Stream>();
    std::int64_t id;
    int rv = ngtcp2_conn_open_bidi_stream(c->qc, &id, s.get());
    if (rv == 0) {
      s->id = id;
      c->streams[id] = s;
      co_return s;
    }
    // Only the peer's stream limit is worth waiting for; other errors end the call.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return fail("cannot open a stream", Error(ngtcp2_strerror(rv)));
    auto woke = co_await c->waiters.wait(strand_);
    if (!woke)
      co_return fail("cancelled");
  }
}

async::Task<Result<std::shared_ptr<Stream>>> EndpointCore::accept_bi(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  for (;;) {
    // Streams still queued when the connection dies are not handed out.
    if (!c->accepted.empty() && c->alive()) {
      auto s = c->accepted.front();
      c->accepted.pop_front();
      co_return s;
    }
    if (!c->alive())
      co_return fail(c->reason ? c->reason->text() : std::string("connection lost"));
    auto woke = co_await c->waiters.wait(strand_);
    if (!woke)
      co_return fail("cancelled");
  }
}

}  // namespace ombrik::p2p::detail
