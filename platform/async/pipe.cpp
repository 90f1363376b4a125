/*
 * Moves bytes between two tasks through a ring buffer that both ends share and its mutex guards.
 * Each operation changes the state under the lock, collects the waiters of the other end into a
 * local list and wakes them only after unlocking. A read or write that cannot go on parks, then
 * loops and checks the state afresh. Destroying or reassigning an end sets a flag that the other
 * end sees on its next pass.
 */
#include "platform/async/pipe.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <vector>

#include "platform/async/detail/wait_queue.hpp"

namespace ombrik::async {

namespace detail {

// The methods do not lock: callers hold `mu`. `head` stays below the capacity and `size` never
// exceeds it.
class PipeState final : public Waitable {
 public:
  explicit PipeState(std::size_t capacity) : ring(capacity) {}

  std::size_t room() const { return ring.size() - size; }

  // Copies up to `data.size()` bytes in; returns how many.
  std::size_t put(std::span<const std::uint8_t> data) {
    std::size_t n = std::min(data.size(), room());
    // With capacity 8, head 6 and size 1, the tail is 7. Putting 3 bytes writes one at index 7,
    // then two at 0 and 1.
    std::size_t tail = (head + size) % ring.size();
    std::size_t first = std::min(n, ring.size() - tail);
    std::memcpy(ring.data() + tail, data.data(), first);
    std::memcpy(ring.data(), data.data() + first, n - first);
    size += n;
    return n;
  }

  // Copies up to `out.size()` bytes out; returns how many.
  std::size_t take(std::span<std::uint8_t> out) {
    std::size_t n = std::min(out.size(), size);
    // From head 6 with 4 bytes held in a ring of 8, two come from the end and two from the start;
    // head becomes 10 % 8 = 2.
    std::size_t first = std::min(n, ring.size() - head);
    std::memcpy(out.data(), ring.data() + head, first);
    std::memcpy(out.data() + first, ring.data(), n - first);
    head = (head + n) % ring.size();
    size -= n;
    return n;
  }

  std::vector<std::uint8_t> ring;
  std::size_t head = 0;
  std::size_t size = 0;
  // The writer finished or was destroyed.
  bool write_ended = false;
  bool reader_gone = false;
  WaitQueue reader_waiters;
  WaitQueue writer_waiters;
};

}  // namespace detail

PipeWriter::PipeWriter(std::shared_ptr<detail::PipeState> s) : state_(std::move(s)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    // The pipe held so far ends here, so its reader is not left waiting for a writer that moved
    // on.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
PipeWriter::~PipeWriter() {
  release();
}

void PipeWriter::release() {
  // Emptying `state_` makes a second release do nothing, while `s` keeps the state alive until the
  // waiters are woken.
  auto s = std::exchange(state_, nullptr);
  if (!s)
    return;
  std::vector<detail::Waiter> wake;
  {
    std::lock_guard lock(s->mu);
    s->write_ended = true;
    s->reader_waiters.take_all(wake);
  }
  detail::wake_all(wake);
}

Task<Result<>> PipeWriter::write_all(std::span<const std::uint8_t> data) {
  // The local copy keeps the state alive while this coroutine is suspended.
  auto s = state_;
  if (!s)
    fatal("write on a moved-from pipe writer");
  for (;;) {
    std::vector<detail::Waiter> wake;
    std::string_view failure;
    {
      std::lock_guard lock(s->mu);
      if (s->reader_gone) {
        failure = kBrokenPipe;
      } else if (s->write_ended) {
        failure = kWriteAfterFinish;
      } else {
        // With capacity 4 and 10 bytes to write, an idle reader that drains the ring each time
        // gets them as 4, 4 and 2.
        std::size_t n = s->put(data);
        data = data.subspan(n);
        if (n > 0)
          s->reader_waiters.take_all(wake);
      }
    }
    detail::wake_all(wake);
    if (!failure.empty())
      co_return fail(std::string(failure));
    if (data.empty())
      co_return Result<>{};
    // A wake-up that finds the ring full again copies nothing and parks again.
    co_await detail::park(s, s->writer_waiters, nullptr,
                          [&](auto&) { return s->room() > 0 || s->reader_gone; });
  }
}

Task<Result<>> PipeWriter::finish() {
  auto s = state_;
  if (!s)
    fatal("finish on a moved-from pipe writer");
  std::vector<detail::Waiter> wake;
  {
    std::lock_guard lock(s->mu);
    // `state_` is kept, so a later write reports kWriteAfterFinish and is not fatal.
    s->write_ended = true;
    s->reader_waiters.take_all(wake);
  }
  detail::wake_all(wake);
  co_return Result<>{};
}

PipeReader::PipeReader(std::shared_ptr<detail::PipeState> s) : state_(std::move(s)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
PipeReader::~PipeReader() {
  release();
}

void PipeReader::release() {
  auto s = std::exchange(state_, nullptr);
  if (!s)
    return;
  std::vector<detail::Waiter> wake;
  {
    std::lock_guard lock(s->mu);
    s->reader_gone = true;
    // `head` may stay where it is, since positions are counted from it.
    s->size = 0;
    s->writer_waiters.take_all(wake);
  }
  detail::wake_all(wake);
}

Task<Result<std::size_t>> PipeReader::read_some(std::span<std::uint8_t> buffer) {
  auto s = state_;
  if (!s)
    fatal("read on a moved-from pipe reader");
  // An empty buffer could never take a byte, so the loop below would not end while bytes are
  // waiting.
  if (buffer.empty())
    co_return std::size_t{0};
  for (;;) {
    // Checked on each pass before any byte is taken, so a cancelled read removes nothing.
    detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
    std::size_t n = 0;
    bool ended = false;
    std::vector<detail::Waiter> wake;
    {
      std::lock_guard lock(s->mu);
      n = s->take(buffer);
      if (n > 0) {
        s->writer_waiters.take_all(wake);
      } else {
        // Looked at only when nothing was taken: with 5 bytes left after finish(), reads into a
        // 3-byte buffer return 3, 2, then 0.
        ended = s->write_ended;
      }
    }
    detail::wake_all(wake);
    if (n > 0 || ended)
      co_return n;
    co_await detail::park(s, s->reader_waiters, nullptr,
                          [&](auto&) { return s->size > 0 || s->write_ended; });
  }
}

std::size_t PipeReader::available() const {
  std::lock_guard lock(state_->mu);
  // A snapshot: the writer may add more as soon as the lock is released.
  return state_->size;
}

std::pair<PipeWriter, PipeReader> pipe(std::size_t capacity) {
  // A ring of size 0 would never have room, and its index arithmetic would divide by zero.
  if (capacity == 0)
    fatal("pipe capacity must be positive");
  auto s = std::make_shared<detail::PipeState>(capacity);
  return {PipeWriter(s), PipeReader(s)};
}

}  // namespace ombrik::async
