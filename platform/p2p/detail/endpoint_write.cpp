#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>

#include "platform/p2p/detail/endpoint_core.hpp"

namespace ombrik::p2p::detail {
namespace asio = boost::asio;

void EndpointCore::schedule_write(Conn& c) {
  if (c.write_posted)
    return;
  c.write_posted = true;
  asio::post(strand_, [self = shared_from_this(), c = c.shared_from_this()] { self->write(c); });
}

void EndpointCore::enqueue_send(Conn& c, const std::shared_ptr<Stream>& s, bool schedule) {
  if (!s->queued) {
    s->queued = true;
    c.send_queue.push_back(s);
  }
  if (schedule)
    schedule_write(c);
}

std::shared_ptr<Stream> EndpointCore::next_send_stream(Conn& c) {
  while (!c.send_queue.empty()) {
    auto s = c.send_queue.front();
    bool pending = s->send.has_unsent() || (s->fin_requested && !s->fin_sent);
    if (s->closed || s->reset_local || s->stop_code || s->stopped_by_peer || s->blocked ||
        !pending) {
      s->queued = false;
      c.send_queue.pop_front();
      continue;
    }
    return s;
  }
  return nullptr;
}

void EndpointCore::drop_front(Conn& c, const std::shared_ptr<Stream>& s) {
  if (!c.send_queue.empty() && c.send_queue.front() == s) {
    s->queued = false;
    c.send_queue.pop_front();
  }
}

bool EndpointCore::relay_held(const std::shared_ptr<Conn>& c) {
  if (!c->route.relay || !c->route.relay->congested())
    return false;
  if (!c->relay_held) {
    c->relay_held = true;
    relay_held_conns_.push_back(c);
  }
  return true;
}

void EndpointCore::write(const std::shared_ptr<Conn>& c) {
  c->write_posted = false;
  if (!c->alive())
    return;
  // A relayed connection on a direct path sends over UDP, at a network's packet size.
  bool via_relay = c->route.relay && !c->on_direct;
  if (via_relay && relay_held(c)) {
    // The timers go on (an idle link must still time out), but no more often than this.
    update_timer(c, kHeldTimerFloor);
    return;
  }
  if (!via_relay && !pending_tx_.empty()) {
    blocked_conns_.push_back(c);
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto ts = now_ts();
  std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(c->qc);
  if (c->route.relay && !via_relay)
    max_udp = std::min(max_udp, kDefaultUdpPayload);
  std::size_t max_pkts = std::max<std::size_t>(
      1, std::min<std::size_t>({kMaxGsoSegments, ngtcp2_conn_get_send_quantum(c->qc) / max_udp,
                                kMaxGsoBytes / max_udp}));
  std::uint8_t* buf = txbuf_.data();
  std::uint8_t* pos = buf;
  std::size_t pkts = 0;
  std::size_t gso = 0;
  // Where the packets in txbuf_ go: each packet to the path ngtcp2 wrote it for (after a NAT
  // rebinding, its checks of the new path and then everything go to the new address), so a
  // train holds the packets of one path.
  SocketAddress train_to;
  // The unsent bytes ngtcp2 may take into one packet: two vectors cover more than a block of
  // SendBuffer (the end of one and the next whole), more than the largest packet. Every pass
  // builds them and ngtcp2 walks them, so no more than that.
  std::array<ngtcp2_vec, 2> vec;
  static_assert(SendBuffer::kBlock + 1 >= std::max(kRelayUdpPayload, kMaxGsoBytes));
  std::size_t trains = 0;
  // On a relay link each packet is written straight into the link's queue, in `room`; when the
  // queue has none the packet goes through txbuf_ and send_out(), which drops it.
  // Not once it looks for a direct path: ngtcp2 may then write a packet for either path.
  RelayClient* relay = c->paths ? nullptr : c->route.relay.get();
  if (via_relay)
    max_pkts = 1;
  std::span<std::uint8_t> room;
  // ngtcp2 asked for more frames in the packet it is writing.
  bool partial = false;
  auto drop_room = [&] {
    if (!room.empty())
      relay->commit_send(0);
    room = {};
  };
  for (;;) {
    auto s = next_send_stream(*c);
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::size_t vcnt = 0;
    bool fin = false;
    if (s) {
      sid = s->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      vcnt = s->send.unsent(vec.data(), vec.size());
      std::uint64_t covered = s->send.sent();
      for (std::size_t i = 0; i < vcnt; ++i)
        covered += vec[i].len;
      if (s->fin_requested && covered == s->send.end()) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        fin = true;
      }
    }
    if (relay && room.empty() && !partial)
      room = relay->prepare_send(c->route.relay_peer, max_udp);
    ngtcp2_ssize ndatalen = -1;
    auto n =
        ngtcp2_conn_writev_stream(c->qc, &ps.path, &pi, room.empty() ? pos : room.data(), max_udp,
                                  &ndatalen, flags, sid, vcnt ? vec.data() : nullptr, vcnt, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        drop_front(*c, s);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        if (!s->reset_local && !s->stop_code) {
          s->stopped_by_peer = true;
          s->send_waiters.notify_all();
        }
        drop_front(*c, s);
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        partial = true;
        account(*s, ndatalen, fin);
        continue;
      }
      drop_room();
      if (pos != buf)
        send_out(*c, train_to, buf, static_cast<std::size_t>(pos - buf), gso);
      on_error(c, static_cast<int>(n));
      return;
    }
    partial = false;
    if (s && ndatalen >= 0)
      account(*s, ndatalen, fin);
    if (n == 0) {
      drop_room();
      if (pos != buf)
        send_out(*c, train_to, buf, static_cast<std::size_t>(pos - buf), gso);
      ngtcp2_conn_update_pkt_tx_time(c->qc, ts);
      break;
    }
    auto size = static_cast<std::size_t>(n);
    bool train_done;
    if (!room.empty()) {
      relay->commit_send(size);
      room = {};
      gso = size;
      train_done = true;
    } else {
      if (pkts > 0 && (size > gso || !(train_to == ps.path.remote))) {
        send_out(*c, train_to, buf, static_cast<std::size_t>(pos - buf), gso);
        std::memmove(buf, pos, size);
        pos = buf;
        pkts = 0;
      }
      if (pkts == 0) {
        gso = size;
        train_to.assign(ps.path.remote);
      }
      pos += size;
      ++pkts;
      train_done = size < gso || pkts >= max_pkts;
      if (train_done)
        send_out(*c, train_to, buf, static_cast<std::size_t>(pos - buf), gso);
    }
    if (s && ndatalen > 0 && c->send_queue.size() > 1 && c->send_queue.front() == s) {
      c->send_queue.pop_front();
      c->send_queue.push_back(s);
    }
    if (train_done) {
      ngtcp2_conn_update_pkt_tx_time(c->qc, ts);
      // A full train and pacing already allows the next: go on without a trip through the
      // timer, up to a bound that leaves room for the packets coming in.
      if (size == gso && ++trains < kMaxTrainsPerWrite &&
          (via_relay ? !relay_held(c) : pending_tx_.empty())) {
        ts = now_ts();
        if (ngtcp2_conn_get_expiry(c->qc) <= ts) {
          int rv = ngtcp2_conn_handle_expiry(c->qc, ts);
          if (rv != 0) {
            on_error(c, rv);
            return;
          }
          // The train went out whole, into the room or through send_out().
          pos = buf;
          pkts = 0;
          gso = 0;
          continue;
        }
      }
      break;
    }
  }
  update_timer(c);
}

void EndpointCore::account(Stream& s, ngtcp2_ssize ndatalen, bool fin) {
  if (ndatalen < 0)
    return;
  s.send.mark_sent(static_cast<std::size_t>(ndatalen));
  if (fin && s.send.sent() == s.send.end())
    s.fin_sent = true;
}

}  // namespace ombrik::p2p::detail
