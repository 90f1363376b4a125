#include "platform/async/detail/wait_queue.hpp"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/prefer.hpp>
#include <deque>
#include <utility>

namespace ombrik::async::detail {

Waiter WaitQueue::pop_front() {
  Waiter w = std::move(waiters_.front());
  waiters_.pop_front();
  return w;
}

std::optional<Waiter> WaitQueue::remove(std::uint64_t id) {
  auto it =
      std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
  if (it == waiters_.end())
    return std::nullopt;
  Waiter w = std::move(*it);
  waiters_.erase(it);
  return w;
}

void WaitQueue::take_all(std::vector<Waiter>& out) {
  for (auto& w : waiters_)
    out.push_back(std::move(w));
  waiters_.clear();
}

void Waitable::on_cancelled(WaitQueue&, std::vector<Waiter>&) {}

namespace {

// Hands the wake to the handler's own executor (the waiting task's strand), asked not to block.
void execute_wake(Waiter waiter, boost::system::error_code ec) {
  auto ex = boost::asio::prefer(boost::asio::get_associated_executor(waiter.handler),
                                boost::asio::execution::blocking.never);
  ex.execute([h = std::move(waiter.handler), ec]() mutable { std::move(h)(ec); });
}

// The executor can still run the woken task on the spot (its strand idle, the thread one of the
// runtime's), and that task can wake the next: a chain of hand-overs would nest on one stack
// until it overflows. Wakes made while one is being delivered on this thread wait here and are
// delivered after it, one after another.
struct WakeQueue {
  bool delivering = false;
  std::deque<std::pair<Waiter, boost::system::error_code>> pending;
};
thread_local WakeQueue wake_queue;

}  // namespace

void wake(Waiter waiter, boost::system::error_code ec) {
  WakeQueue& q = wake_queue;
  if (q.delivering) {
    q.pending.emplace_back(std::move(waiter), ec);
    return;
  }
  q.delivering = true;
  struct Done {
    WakeQueue& q;
    ~Done() { q.delivering = false; }
  } done{q};
  execute_wake(std::move(waiter), ec);
  while (!q.pending.empty()) {
    auto [next, next_ec] = std::move(q.pending.front());
    q.pending.pop_front();
    execute_wake(std::move(next), next_ec);
  }
}

void wake_all(std::vector<Waiter>& waiters, boost::system::error_code ec) {
  for (auto& w : waiters)
    wake(std::move(w), ec);
  waiters.clear();
}

void throw_if_cancelled(const boost::asio::cancellation_state& state) {
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

void CancelWait::operator()(boost::asio::cancellation_type_t type) {
  if (type == boost::asio::cancellation_type::none)
    return;
  auto state = owner.lock();
  if (!state)
    return;
  std::optional<Waiter> cancelled;
  std::vector<Waiter> others;
  {
    std::lock_guard lock(state->mu);
    cancelled = queue->remove(id);
    if (cancelled)
      state->on_cancelled(*queue, others);
  }
  if (cancelled)
    wake(std::move(*cancelled), boost::asio::error::operation_aborted);
  wake_all(others);
}

}  // namespace ombrik::async::detail
