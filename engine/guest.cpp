/*
 * Asks another computer for shares, indexes and files over a peer connection and turns each answer
 * into a typed result. A connection is made first and then passed to the requests, each of which
 * opens its own two-way stream, sends one Request and reads one Response through guest_request.
 * The typed functions check which kind of Response came. Index and file bytes follow it raw on the
 * same stream, so their callers go on reading from the half that guest_request hands back. Where a
 * read fails on a closed connection, the close reason replaces the stream's error.
 */
#include "engine/guest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/host.hpp"
#include "engine/identity.hpp"
#include "platform/blake3/blake3.hpp"
#include "proto/debug_text.hpp"
#include "proto/frame.hpp"

namespace ombrik::engine {

using proto::Request;
using proto::Response;

bool connection_closed(const p2p::Connection& connection) {
  return connection.is_closed();
}

std::string close_reason_text(const p2p::CloseReason& reason) {
  // The code counts as a revocation only in an application close: another kind of close that
  // happens to carry 403 keeps its own text.
  if (reason.kind == p2p::CloseReason::Kind::kApplication && reason.code == kAccessRevokedCode) {
    return std::string(kAccessRevokedText);
  }
  return reason.text();
}

Error access_revoked_error(const p2p::Connection& connection, Error error) {
  // While the connection is still up there is no close reason and the error passes through
  // unchanged, for example when the host resets a single stream.
  if (auto reason = connection.close_reason())
    return Error(close_reason_text(*reason));
  return error;
}

async::Task<Result<p2p::ConnectionPtr>> guest_connect(p2p::EndpointPtr endpoint, p2p::NodeAddr addr,
                                                      std::string alpn) {
  auto connection = co_await endpoint->connect(addr, alpn);
  if (!connection) {
    co_return fail("computer unreachable (is it switched on and connected?)", connection.error());
  }
  co_return std::move(*connection);
}

async::Task<Result<p2p::ConnectionPtr>> guest_connect_member(p2p::EndpointPtr endpoint,
                                                             std::string node,
                                                             std::vector<std::string> relays) {
  auto addr = parse_member_identity(node, relays);
  if (!addr)
    co_return std::unexpected(addr.error());
  // Starts with the node id alone; the loop below fills in one relay per attempt.
  p2p::NodeAddr target{addr->id, std::nullopt, {}};
  const std::string alpn(kFamilyAlpn);
  if (addr->relays.empty()) {
    co_return co_await guest_connect(endpoint, target, alpn);
  }
  // A placeholder: the list is not empty here, so the loop runs at least once and overwrites it.
  Result<p2p::ConnectionPtr> last = fail("no relay");
  // Relays are dialed one after the other in list order. With three relays of which the second
  // answers, the third is not tried; if all fail, the caller gets the error of the last one.
  for (const auto& relay : addr->relays) {
    target.relay_url = relay;
    last = co_await guest_connect(endpoint, target, alpn);
    if (last)
      break;
  }
  co_return last;
}

async::Task<Result<GuestResponse>> guest_request(p2p::ConnectionPtr connection, Request request) {
  auto stream = co_await connection->open_bi();
  if (!stream)
    co_return std::unexpected(access_revoked_error(*connection, stream.error()));
  if (auto w = co_await proto::write_message(*stream->send, request); !w) {
    co_return std::unexpected(w.error());
  }
  // The serving side may answer and release its receiving half before the finish gets there,
  // which then fails although the answer is on its way: the answer decides.
  auto finished = co_await stream->send->finish();
  auto response = co_await proto::read_message<Response>(*stream->recv);
  if (!response) {
    // When both the finish and the read failed, the finish error is reported, being the earlier of
    // the two.
    if (!finished)
      co_return std::unexpected(finished.error());
    co_return std::unexpected(access_revoked_error(*connection, response.error()));
  }
  // An Error is a well-formed answer. Turning it into a failure here means that the typed callers
  // do not meet it among their response kinds.
  if (auto* error = std::get_if<Response::Error>(&response->body))
    co_return fail(error->text);
  // The receiving half leaves with the response because raw bytes may follow it; a caller that
  // expects none lets it go with the answer.
  co_return GuestResponse{std::move(*response), std::move(stream->recv)};
}

namespace {

std::unexpected<Error> unexpected_response(const Response& response) {
  return fail("unexpected response: " + proto::to_debug_string(response));
}

}  // namespace

async::Task<Result<std::vector<proto::ShareInfo>>> guest_list_shares(
    p2p::ConnectionPtr connection) {
  Request request(Request::ListShares{});
  auto answer = co_await guest_request(connection, std::move(request));
  if (!answer)
    co_return std::unexpected(answer.error());
  if (auto* shares = std::get_if<Response::Shares>(&answer->response.body)) {
    co_return std::move(shares->shares);
  }
  co_return unexpected_response(answer->response);
}

async::Task<Result<std::optional<GuestIndex>>> guest_get_index(
    p2p::ConnectionPtr connection, std::string share,
    std::optional<std::array<std::uint8_t, 32>> known) {
  Request request(Request::GetIndex{std::move(share), known});
  auto answer = co_await guest_request(connection, std::move(request));
  if (!answer)
    co_return std::unexpected(answer.error());
  // An unchanged index is a success holding an empty optional, which callers must tell apart from
  // an error.
  if (std::holds_alternative<Response::Unchanged>(answer->response.body)) {
    co_return std::optional<GuestIndex>();
  }
  auto* index = std::get_if<Response::Index>(&answer->response.body);
  if (index == nullptr)
    co_return unexpected_response(answer->response);
  // `len` comes from the other computer and the loop below gathers that many bytes in memory, so
  // the bound has to be checked before reading. Exactly 128 MiB still passes.
  if (index->len > kMaxIndexSize)
    co_return fail("index too large");
  // Accepting one byte more than announced would only be dropped: read at most `len`.
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (bytes.size() < index->len) {
    // For a `len` of 100,000 the first read asks for 65,536 bytes; if it is filled, the next asks
    // for 34,464.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), index->len - bytes.size()));
    auto n = co_await answer->stream->read_some(std::span(buffer.data(), want));
    if (!n)
      co_return std::unexpected(access_revoked_error(*connection, n.error()));
    // Zero bytes means the stream ended; the length check after the loop decides whether that was
    // too early.
    if (*n == 0)
      break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (bytes.size() < index->len)
    co_return fail("truncated index");
  // The hash is compared before decoding, so bytes that do not match it are not parsed.
  if (blake3::hash(bytes) != index->hash)
    co_return fail("corrupted index");
  auto entries = proto::decode_entry_list(bytes);
  if (!entries)
    co_return std::unexpected(entries.error());
  co_return GuestIndex{index->hash, std::move(*entries), index->complete};
}

async::Task<Result<>> guest_send_chat(p2p::ConnectionPtr connection, Request::Chat chat) {
  Request request(std::move(chat));
  auto answer = co_await guest_request(connection, std::move(request));
  if (!answer)
    co_return std::unexpected(answer.error());
  // Success means that the other side answered Received, not merely that the message was sent.
  if (std::holds_alternative<Response::Received>(answer->response.body))
    co_return Result<>{};
  co_return unexpected_response(answer->response);
}

async::Task<Result<GuestBlob>> guest_get_blob(p2p::ConnectionPtr connection,
                                              std::optional<std::string> owner, std::string path,
                                              std::uint64_t size, std::uint64_t mtime_ns) {
  Request request(Request::GetBlob{std::move(owner), std::move(path), size, mtime_ns});
  auto answer = co_await guest_request(connection, std::move(request));
  if (!answer)
    co_return std::unexpected(answer.error());
  if (auto* blob = std::get_if<Response::Blob>(&answer->response.body)) {
    // No file bytes are read here: the hash, size and groups are all in the Response itself.
    co_return GuestBlob{blob->hash, blob->size, std::move(blob->groups)};
  }
  co_return unexpected_response(answer->response);
}

async::Task<Result<>> guest_download(p2p::ConnectionPtr connection, std::string path,
                                     std::uint64_t size, std::uint64_t mtime_ns,
                                     std::uint64_t offset, DownloadSink& sink,
                                     std::function<void(std::uint64_t)> progress,
                                     std::function<Result<>()> check) {
  // One buffer serves the whole download; this works because each write is awaited before the next
  // read fills it again.
  std::vector<std::uint8_t> buffer(kDownloadBuffer);
  // An `offset` at or past `size`, as with an empty file, sends no Read and goes straight to the
  // final flush.
  while (offset < size) {
    if (check) {
      if (auto go = check(); !go)
        co_return go;
    }
    // A 10 MiB file from offset 0 takes three Reads, of 4, 4 and 2 MiB.
    const std::uint64_t count = std::min(size - offset, kDownloadChunk);
    // `path` is copied, not moved, since the next Read needs it again. Size and modification time
    // go with each Read, so all chunks ask for the same version of the file.
    Request request(Request::Read{path, offset, count, size, mtime_ns});
    auto answer = co_await guest_request(connection, std::move(request));
    if (!answer)
      co_return std::unexpected(answer.error());
    auto* data = std::get_if<Response::Data>(&answer->response.body);
    if (data == nullptr)
      co_return fail("unexpected response");
    // Writing fewer or more bytes than asked for would misplace every later chunk.
    if (data->len != count) {
      co_return fail(fmt::format("unexpected data length ({} bytes announced, {} asked for)",
                                 data->len, count));
    }
    std::uint64_t received = 0;
    while (received < count) {
      // No read asks past the announced count: a byte beyond it stays on the stream for the
      // end check below, instead of being dropped unseen inside a larger read.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), count - received));
      auto n = co_await answer->stream->read_some(std::span(buffer.data(), want));
      if (!n)
        co_return std::unexpected(access_revoked_error(*connection, n.error()));
      // The stream ended cleanly but short of `count`, which is a failure here, unlike after the
      // last byte.
      if (*n == 0) {
        co_return fail(
            fmt::format("transfer interrupted by the host ({}/{} bytes)", received, count));
      }
      const std::size_t take = *n;
      if (auto w = co_await sink.write(std::span(buffer.data(), take)); !w)
        co_return w;
      received += take;
      // `progress` gets the size of this write, not a running total, so the caller has to add them
      // up.
      if (progress)
        progress(take);
    }
    // The host ends the stream once it has checked that the file did not change during the
    // read, and resets it otherwise: bytes of a changed file are not kept.
    std::uint8_t extra = 0;
    // This one-byte read has three outcomes: an error means the chunk was not confirmed, 0 is the
    // clean end, and 1 means there was data past the count.
    auto end = co_await answer->stream->read_some(std::span(&extra, 1));
    if (!end)
      co_return std::unexpected(access_revoked_error(
          *connection,
          Error("file changed on the owner's computer during the transfer", end.error())));
    if (*end != 0)
      co_return fail("the host sent more bytes than it announced");
    // The flush waits for the end check, so a chunk is flushed here only once its stream has ended
    // cleanly. Bytes written since the last flush belong to an unconfirmed chunk.
    if (auto f = co_await sink.flush(); !f)
      co_return f;
    answer->stream.reset();
    // Moves on only after a full, confirmed and flushed chunk, so a failure anywhere above leaves
    // the loop before the next Read.
    offset += count;
  }
  co_return co_await sink.flush();
}

}  // namespace ombrik::engine
