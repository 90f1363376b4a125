#include "platform/p2p/detail/relay_client.hpp"

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "platform/base/log.hpp"
#include "platform/p2p/relay_frame_reader.hpp"

namespace ombrik::p2p::detail {
namespace {
namespace asio = boost::asio;
constexpr std::size_t kReadBuffer = 1024 * 1024;
}  // namespace

RelayClient::RelayClient(Strand strand, RelayUrl url, SecretKey key, RelayClientOptions options,
                         PacketHandler handler, BatchHandler batch_done, DrainHandler drained)
    : strand_(std::move(strand)),
      url_(std::move(url)),
      key_(std::move(key)),
      options_(std::move(options)),
      handler_(std::move(handler)),
      batch_done_(std::move(batch_done)),
      drained_(std::move(drained)),
      retry_timer_(strand_) {}

void RelayClient::start() {
  asio::co_spawn(strand_, run(), asio::detached);
}

void RelayClient::send(const NodeId& to, std::span<const std::uint8_t> packet) {
  auto room = prepare_send(to, packet.size());
  if (room.empty())
    return;
  std::memcpy(room.data(), packet.data(), packet.size());
  commit_send(packet.size());
}

std::span<std::uint8_t> RelayClient::prepare_send(const NodeId& to, std::size_t max) {
  if (preparing_)
    fatal("relay frame prepared twice");
  if (closed_ || closing_ || max == 0 || max > relay::kMaxPacket)
    return {};
  auto start = queue_.size();
  auto frame = relay::kHeaderSize + kKeySize + max;
  if (start + frame > options_.max_queued_bytes)
    return {};
  queue_.resize(start + frame);
  std::memcpy(queue_.data() + start + relay::kHeaderSize, to.bytes().data(), kKeySize);
  preparing_ = start;
  return std::span(queue_).subspan(start + relay::kHeaderSize + kKeySize);
}

void RelayClient::commit_send(std::size_t n) {
  if (!preparing_)
    fatal("relay frame committed without being prepared");
  auto start = *preparing_;
  preparing_.reset();
  if (n > queue_.size() - start - relay::kHeaderSize - kKeySize)
    fatal("relay packet over its room");
  if (n == 0) {
    queue_.resize(start);
    return;
  }
  auto length = static_cast<std::uint32_t>(kKeySize + n);
  relay::write_header(std::span(queue_).subspan(start).first<relay::kHeaderSize>(),
                      relay::FrameType::kSend, length);
  queue_.resize(start + relay::kHeaderSize + length);
  queue_waiters_.notify_all();
}

async::Task<Result<>> RelayClient::wait_ready() {
  auto self = shared_from_this();
  while (!ready_) {
    if (closed_)
      co_return fail("endpoint closed");
    auto woke = co_await ready_waiters_.wait(strand_);
    if (!woke)
      co_return fail("cancelled");
  }
  co_return Result<>{};
}

void RelayClient::close() {
  closed_ = true;
  ready_ = false;
  if (link_)
    link_->close();
  retry_timer_.cancel();
  queue_.clear();
  queue_waiters_.notify_all();
  ready_waiters_.notify_all();
  if (drained_)
    drained_();
}

void RelayClient::close_after_flush(std::chrono::milliseconds grace) {
  if (!ready_ || queue_.empty()) {
    close();
    return;
  }
  closing_ = true;
  retry_timer_.expires_after(grace);
  retry_timer_.async_wait(
      [self = shared_from_this()](const boost::system::error_code&) { self->close(); });
}

namespace {

// The longest pause between attempts at a link.
constexpr std::chrono::milliseconds kLongestPause = std::chrono::hours(24);

}  // namespace

async::Task<void> RelayClient::run() {
  auto self = shared_from_this();
  auto log = log::logger("ombrik_p2p::relay");
  auto pause = options_.retry;
  while (!closed_) {
    auto began = std::chrono::steady_clock::now();
    auto result = co_await session();
    bool was_ready = ready_;
    // A link that lasted starts the back-off over; one that the relay drops at once (another
    // process with this key takes the place in turn) keeps it growing.
    bool lasted = std::chrono::steady_clock::now() - began >= options_.max_retry;
    ready_ = false;
    if (link_)
      link_->close();
    link_.reset();
    queue_waiters_.notify_all();
    if (closed_)
      break;
    // A link that served is worth a line; the attempts that fail after it only go to the debug
    // log.
    if (was_ready) {
      log->warn("relay {}: link lost ({}), reconnecting", url_.to_string(),
                result ? "closed" : result.error().text());
      if (lasted)
        pause = options_.retry;
    } else if (!result) {
      log->debug("relay {} : {}", url_.to_string(), result.error().text());
    }
    // Held to a day, which the timer's nanoseconds hold: the longest duration would wrap to
    // a pause of nothing.
    retry_timer_.expires_after(std::clamp<std::chrono::milliseconds>(pause, {}, kLongestPause));
    co_await retry_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // Doubled from at least 1 ms, so that a retry of nothing still backs off; never past
    // max_retry (nor through an overflow of the doubling).
    pause = pause >= options_.max_retry
                ? options_.max_retry
                : std::max(std::min(pause * 2, options_.max_retry), std::chrono::milliseconds(1));
  }
}

async::Task<Result<>> RelayClient::session() {
  auto linked =
      co_await connect_relay_link(strand_, url_, options_.extra_trust_file, options_.liveness);
  if (!linked)
    co_return std::unexpected(linked.error());
  if (closed_)
    co_return fail("endpoint closed");
  link_ = std::shared_ptr<Link>(std::move(*linked));
  auto link = link_;

  auto challenge = co_await relay::read_frame(*link, relay::kChallengeSize);
  if (!challenge)
    co_return std::unexpected(challenge.error());
  if (challenge->type != relay::FrameType::kChallenge ||
      challenge->payload.size() != relay::kChallengeSize)
    co_return fail("the relay sent no challenge");
  auto signature = key_.sign(relay::auth_message(challenge->payload));
  std::vector<std::uint8_t> auth(key_.public_key().bytes().begin(),
                                 key_.public_key().bytes().end());
  auth.insert(auth.end(), signature.begin(), signature.end());
  auto sent = co_await link->write_all(relay::encode_frame(relay::FrameType::kAuth, auth));
  if (!sent)
    co_return sent;
  auto answer = co_await relay::read_frame(*link, 1024);
  if (!answer)
    co_return std::unexpected(answer.error());
  if (answer->type == relay::FrameType::kRefused)
    co_return fail("the relay refused this node",
                   Error(std::string(answer->payload.begin(), answer->payload.end())));
  if (answer->type != relay::FrameType::kAccepted)
    co_return fail("unexpected relay frame");

  ready_ = true;
  ready_waiters_.notify_all();
  asio::co_spawn(strand_, writer(link), asio::detached);
  // Few links per endpoint, each carrying a connection's whole stream: a large buffer moves the
  // least of a frame cut by the end of a read.
  relay::FrameReader frames(relay::kMaxPayload, kReadBuffer);
  relay::PacketSplitter splitter;
  for (;;) {
    auto frame = frames.next();
    if (!frame)
      co_return std::unexpected(frame.error());
    if (!*frame) {
      if (batch_done_)
        batch_done_();
      auto filled = co_await frames.fill(*link);
      if (!filled)
        co_return filled;
      continue;
    }
    if ((*frame)->type != relay::FrameType::kRecv)
      continue;
    auto packet = splitter.split((*frame)->payload);
    if (!packet)
      co_return std::unexpected(packet.error());
    handler_(packet->first, packet->second);
  }
}

async::Task<void> RelayClient::writer(std::shared_ptr<Link> link) {
  auto self = shared_from_this();
  // Swapped with the queue, so that both keep their capacity.
  Bytes batch;
  while (link_ == link && !closed_) {
    if (queue_.empty() && closing_) {
      close();
      break;
    }
    if (queue_.empty()) {
      co_await queue_waiters_.wait(strand_);
      continue;
    }
    batch.clear();
    batch.swap(queue_);
    // Most batches go in one send that the socket takes whole; write_all() waits for the rest.
    auto rest = std::span<const std::uint8_t>(batch).subspan(link->try_write(batch));
    // Not `rest.empty() ? Result<>{} : co_await …`: GCC 12 destroys the temporary of a
    // conditional with a co_await in it twice, which frees a failed write's error twice.
    Result<> sent;
    if (!rest.empty())
      sent = co_await link->write_all(rest);
    if (!sent) {
      link->close();
      break;
    }
    // The packets that came in meanwhile (their acknowledgements open the window for the next
    // batch) go first, as after a write that waited.
    if (rest.empty())
      co_await asio::post(strand_, asio::use_awaitable);
    if (drained_ && !congested())
      drained_();
  }
}

}  // namespace ombrik::p2p::detail
