/*
 * Moves stream bytes through 64 KiB blocks that fill at the back and empty at the front. On the
 * sending side append() copies bytes in, unsent() lends pointers to them, mark_sent() moves past
 * what went out, and ack() gives back whole blocks. On the receiving side append() and read() copy
 * in and out. Nothing here locks, so a buffer must not be used by two threads at once.
 */
#include "platform/p2p/detail/stream_buffers.hpp"

#include <algorithm>
#include <cstring>

namespace ombrik::p2p::detail {
namespace {

// A block for new bytes: a spare one when there is one.
std::unique_ptr<std::uint8_t[]> take_block(std::vector<std::unique_ptr<std::uint8_t[]>>& spare,
                                           std::size_t size) {
  if (spare.empty())
    return std::make_unique_for_overwrite<std::uint8_t[]>(size);
  auto block = std::move(spare.back());
  spare.pop_back();
  return block;
}

}  // namespace

void SendBuffer::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto used = static_cast<std::size_t>(end_ - base_);
    // Positions count from base_, so this also holds after release() leaves base_ at an offset
    // that is no multiple of kBlock.
    if (used == blocks_.size() * kBlock) {
      blocks_.push_back(take_block(spare_, kBlock));
      continue;
    }
    auto offset = used % kBlock;
    auto n = std::min(kBlock - offset, data.size());
    std::memcpy(blocks_.back().get() + offset, data.data(), n);
    end_ += n;
    data = data.subspan(n);
  }
}

std::size_t SendBuffer::unsent(ngtcp2_vec* vec, std::size_t max) const {
  std::size_t count = 0;
  for (auto off = sent_; off < end_ && count < max;) {
    auto rel = static_cast<std::size_t>(off - base_);
    auto in_block = rel % kBlock;
    // One vector cannot cross a block: with base_ 0, sent_ 65000 and end_ 70000 this gives 536
    // bytes, then 4464 from the next block.
    auto n = std::min<std::uint64_t>(kBlock - in_block, end_ - off);
    vec[count].base = blocks_[rel / kBlock].get() + in_block;
    vec[count].len = static_cast<std::size_t>(n);
    ++count;
    off += n;
  }
  return count;
}

void SendBuffer::ack(std::uint64_t upto) {
  acked_ = std::max(acked_, upto);
  // Only whole blocks go: acknowledging 70000 from base_ 0 frees the first and keeps the second.
  while (!blocks_.empty() && base_ + kBlock <= acked_) {
    if (spare_.size() < kSpareBlocks)
      spare_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
    base_ += kBlock;
  }
}

void SendBuffer::release() {
  blocks_.clear();
  spare_.clear();
  base_ = acked_ = sent_ = end_;
}

void RecvBuffer::append(const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    if (blocks_.empty() || tail_ == kBlock) {
      blocks_.push_back(take_block(spare_, kBlock));
      tail_ = 0;
    }
    auto n = std::min(kBlock - tail_, len);
    std::memcpy(blocks_.back().get() + tail_, data, n);
    tail_ += n;
    size_ += n;
    data += n;
    len -= n;
  }
}

std::size_t RecvBuffer::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && size_ > 0) {
    // Only the last block can be partly filled, so tail_ bounds the front block just when it is
    // the only one.
    auto end = blocks_.size() == 1 ? tail_ : kBlock;
    auto n = std::min(out.size() - done, end - head_);
    std::memcpy(out.data() + done, blocks_.front().get() + head_, n);
    done += n;
    head_ += n;
    size_ -= n;
    if (head_ == end) {
      if (spare_.size() < kSpareBlocks)
        spare_.push_back(std::move(blocks_.front()));
      blocks_.pop_front();
      head_ = 0;
      if (blocks_.empty())
        tail_ = 0;
    }
  }
  return done;
}

void RecvBuffer::clear() {
  blocks_.clear();
  spare_.clear();
  head_ = tail_ = size_ = 0;
}

}  // namespace ombrik::p2p::detail
