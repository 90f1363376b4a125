/*
 * Serves and drives simple protocols over two-way streams, as coroutines. The accept() of either
 * handler passes its connection to serve_streams(), which starts a coroutine for each incoming
 * stream and returns once accept_bi() fails. sink_stream() and source_stream() are the two ends of
 * one exchange: the first counts what arrives, the second compares that count with what it sent.
 */
#include "platform/p2p/testing/handlers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace ombrik::p2p::testing {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kSourceChunk = 1024 * 1024;

// Serves one stream with `serve`; `connection` stays referenced until the stream is done.
template <class Serve>
Task<void> serve_streams(ConnectionPtr connection, Serve serve) {
  for (;;) {
    auto stream = co_await connection->accept_bi();
    if (!stream)
      break;
    // Detached, so that a slow stream does not hold up the next accept_bi().
    asio::co_spawn(co_await asio::this_coro::executor, serve(connection, std::move(*stream)),
                   asio::detached);
  }
}

Task<void> echo(ConnectionPtr /*connection*/, BiStream stream, std::size_t limit) {
  // The whole stream is held in memory before the first byte goes back, so the limit bounds that
  // memory too.
  auto data = co_await stream.recv->read_to_end(limit);
  if (!data)
    co_return;
  auto ok = co_await stream.send->write_all(*data);
  if (!ok)
    co_return;
  co_await stream.send->finish();
  // Keeps the stream and the connection referenced until stopped() completes, instead of dropping
  // them right after finish().
  co_await stream.send->stopped();
}

Task<void> sink(ConnectionPtr /*connection*/, BiStream stream) {
  auto done = co_await sink_stream(*stream.recv, *stream.send);
  if (done)
    co_await stream.send->stopped();
}

}  // namespace

Task<Result<>> sink_stream(async::ByteReader& reader, async::ByteWriter& writer) {
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await reader.read_some(buffer);
    if (!n)
      co_return std::unexpected(n.error());
    if (*n == 0)
      break;
    total += *n;
  }
  std::array<std::uint8_t, 8> out;
  // The highest byte goes first: a total of 258 ends in the bytes 1 and 2.
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
  auto sent = co_await writer.write_all(out);
  if (!sent)
    co_return sent;
  co_return co_await writer.finish();
}

Task<Result<>> source_stream(async::ByteReader& reader, async::ByteWriter& writer,
                             std::uint64_t size) {
  std::vector<std::uint8_t> chunk(kSourceChunk);
  // As 131 is odd, the low byte takes all 256 values before it repeats.
  for (std::size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<std::uint8_t>(i * 131);
  for (std::uint64_t done = 0; done < size;) {
    // A size of 2.5 MiB goes out as 1, 1 and 0.5 MiB. A size of zero writes nothing, yet still
    // finishes and expects a count of 0.
    auto n = std::min<std::uint64_t>(chunk.size(), size - done);
    auto sent = co_await writer.write_all(std::span(chunk).first(n));
    if (!sent)
      co_return sent;
    done += n;
  }
  // The count comes only after the end of the stream, so reading it before finish() would leave
  // both sides waiting.
  auto fin = co_await writer.finish();
  if (!fin)
    co_return fin;
  std::array<std::uint8_t, 8> count;
  auto got = co_await async::read_exact(reader, count);
  if (!got)
    co_return got;
  std::uint64_t total = 0;
  for (auto b : count)
    total = (total << 8) | b;
  if (total != size)
    co_return fail(fmt::format("receiver counted {} bytes", total));
  co_return Result<>{};
}

Task<void> EchoHandler::accept(ConnectionPtr connection) {
  last_peer = connection->remote_node_id();
  ++connections;
  // The limit is copied into the lambda, so a stream's coroutine needs nothing from the handler.
  co_await serve_streams(std::move(connection), [limit = limit_](ConnectionPtr c, BiStream stream) {
    return echo(std::move(c), std::move(stream), limit);
  });
}

Task<void> SinkHandler::accept(ConnectionPtr connection) {
  co_await serve_streams(std::move(connection), sink);
}

Task<Result<std::vector<std::uint8_t>>> exchange(ConnectionPtr connection,
                                                 std::vector<std::uint8_t> data) {
  auto stream = co_await connection->open_bi();
  if (!stream)
    co_return std::unexpected(stream.error());
  auto sent = co_await stream->send->write_all(data);
  if (!sent)
    co_return std::unexpected(sent.error());
  sent = co_await stream->send->finish();
  if (!sent)
    co_return std::unexpected(sent.error());
  co_return co_await stream->recv->read_to_end(data.size() + 1);
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  // Unsigned arithmetic wraps by definition, so a given seed yields the same bytes everywhere.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace ombrik::p2p::testing
