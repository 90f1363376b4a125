// The bytes of one QUIC stream held by the endpoint: those sent and not yet acknowledged, and
// those received and not yet read. Both keep them in fixed blocks, never one allocation a packet.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace ombrik::p2p::detail {

// The sending half's bytes, numbered by stream offset: [acked, sent) is in flight, [sent, end)
// not sent yet. ngtcp2 reads retransmissions from here, so a block never moves while it holds
// unacknowledged bytes. Blocks freed by acknowledgements are kept for the next bytes: a fresh
// one costs the allocator and the kernel a page fault per page.
class SendBuffer {
 public:
  static constexpr std::size_t kBlock = 65536;

  std::uint64_t end() const { return end_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t acked() const { return acked_; }
  std::size_t unacked() const { return static_cast<std::size_t>(end_ - acked_); }
  bool has_unsent() const { return sent_ < end_; }

  // Copies `data` to the end.
  void append(std::span<const std::uint8_t> data);
  // Points up to `max` vectors at the unsent bytes, in order; gives their count. They stay valid
  // until ack() passes them or release().
  std::size_t unsent(ngtcp2_vec* vec, std::size_t max) const;
  // The first `n` unsent bytes went out; `n` is at most the unsent count.
  void mark_sent(std::size_t n) { sent_ += n; }
  // The peer has every byte before offset `upto` (at most end()); acknowledging less than
  // before changes nothing.
  void ack(std::uint64_t upto);
  // Frees every block: nothing is in flight or left to send any more.
  void release();

 private:
  static constexpr std::size_t kSpareBlocks = 16;

  // Blocks holding [base_, end_), the first from offset base_.
  std::deque<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  std::uint64_t base_ = 0;
  std::uint64_t acked_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t end_ = 0;
};

// The receiving half's bytes that arrived in order and are not read yet.
class RecvBuffer {
 public:
  static constexpr std::size_t kBlock = 65536;

  std::size_t size() const { return size_; }

  // Copies `len` bytes to the end.
  void append(const std::uint8_t* data, std::size_t len);
  // Moves the first bytes into `out`, as many as fit; gives their count.
  std::size_t read(std::span<std::uint8_t> out);
  // Drops every byte and block.
  void clear();

 private:
  static constexpr std::size_t kSpareBlocks = 16;

  std::deque<std::unique_ptr<std::uint8_t[]>> blocks_;
  // Read blocks kept for the next packets.
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  // The unread bytes run from head_ in the first block to tail_ in the last.
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  std::size_t size_ = 0;
};

}  // namespace ombrik::p2p::detail
