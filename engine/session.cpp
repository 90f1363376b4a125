/*
 * Answers a peer's request about a share by checking rights, running the file work on blocking
 * threads and writing one response frame, followed by the file's bytes for a read. A share stream
 * enters through share_session_quic and a family request through share_session_family, and both
 * lead to handle_share_request. A refusal that can still be sent as an Error frame counts as
 * success, while a returned error tells the carrier that the answer is incomplete. File jobs own
 * copies of what they use, because they may outlive a cancelled coroutine.
 */
#include "engine/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "engine/registry_ops.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/fd_io.hpp"
#include "platform/base/log.hpp"
#include "proto/debug_text.hpp"
#include "proto/frame.hpp"

namespace ombrik::engine {

using proto::Request;
using proto::Response;

namespace {

std::shared_ptr<spdlog::logger> host_log() {
  return log::logger("ombrik_engine::host");
}

// The error of a blocking task that did not run to its end.
Error background_failure(const async::JoinError& e) {
  return Error("background task failed", Error(e.text()));
}

// Every value passed to a coroutine is built before the co_await: g++ 12 destroys some
// temporaries of a co_await expression twice (closures, aggregates built in place).
async::Task<Result<>> answer_error(async::ByteWriter& out, std::string text) {
  // Success here means the Error frame was written, so callers that return this result report a
  // whole answer, not a failure.
  const Response answer(Response::Error{std::move(text)});
  co_return co_await proto::write_message(out, answer);
}

// Reads up to `want` bytes at `pos` into `buffer`; fewer only at the end of the file.
Result<std::size_t> read_at(int fd, std::uint8_t* buffer, std::size_t want, std::uint64_t pos) {
  // The read names its position, so it neither uses nor moves the descriptor's file offset.
  auto got = pread_full(fd, std::span(buffer, want), pos);
  if (!got)
    return std::unexpected(Error::system(got.error(), fmt::format("reading at byte {}", pos)));
  return *got;
}

// Until the Data frame is written, a file that cannot be opened or has changed gets an Error
// answer. After it the peer expects exactly n raw bytes, so any failure must be returned instead:
// an Error frame would be taken for file content.
async::Task<Result<>> serve_read(const Request::Read& read, async::ByteWriter& out,
                                 const SessionContext& context) {
  auto root = context.root;
  // Lambdas handed to a coroutine are named first: g++ 12 mis-copies closure temporaries that
  // are passed by value to a coroutine.
  auto open = [root, path = read.path] { return open_for_read(*root, path); };
  auto opened = co_await async::spawn_blocking(std::move(open));
  if (!opened)
    co_return std::unexpected(background_failure(opened.error()));
  // The outer result tells whether the job ran, the inner one whether the file opened.
  if (!*opened)
    co_return co_await answer_error(out, opened->error().text);
  OpenFile file = std::move(**opened);
  // The request names the version the peer knows, so a resumed read cannot join bytes of two
  // versions.
  if (file.size != read.size || file.mtime_ns != read.mtime_ns) {
    co_return co_await answer_error(out, "file changed on the owner's computer");
  }
  // The comparison keeps the unsigned subtraction from wrapping. With a size of 1000, offset 900
  // leaves 100 bytes, so a len of 500 is cut to 100, while offset 1200 leaves 0 and gives an empty
  // Data answer.
  const std::uint64_t remaining = read.offset < file.size ? file.size - read.offset : 0;
  const std::uint64_t n = read.len ? std::min(*read.len, remaining) : remaining;
  const Response data(Response::Data{n});
  if (auto w = co_await proto::write_message(out, data); !w)
    co_return w;

  // The amount passed is everything from the offset to the end of the file, even when read.len
  // asks for less.
  auto guard = begin_transfer(context.activity, context.peer, read.path, remaining);
  // Shared with the blocking reads: a cancelled request must not free what they still use.
  auto fd = std::make_shared<UniqueFd>(std::move(file.fd));
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(kReadBuffer, 0);
  std::uint64_t sent = 0;
  while (sent < n) {
    // The last block may be shorter: 150000 bytes go out as 65536, 65536 and 18928.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, n - sent));
    std::uint64_t pos = read.offset + sent;
    auto read_block = [fd, buffer, want, pos] {
      return read_at(fd->get(), buffer->data(), want, pos);
    };
    auto got = co_await async::spawn_blocking(std::move(read_block));
    if (!got)
      co_return std::unexpected(background_failure(got.error()));
    if (!*got)
      co_return std::unexpected(got->error());
    std::size_t count = **got;
    // The file ended before n bytes were read. Leaving the loop keeps sent below n, which the
    // check after the loop turns into an error.
    if (count == 0)
      break;
    auto w = co_await out.write_all(std::span<const std::uint8_t>(buffer->data(), count));
    if (!w)
      co_return w;
    sent += count;
    // Bytes are counted only once write_all has accepted them.
    add_peer_bytes(*context.activity, context.peer, count);
  }
  // A writer that buffers holds the last bytes until told to pass them on.
  if (auto flushed = co_await out.flush(); !flushed)
    co_return flushed;

  // The version is taken again from the open descriptor, not the path, so it describes the very
  // file that was read.
  auto describe = [fd] { return file_version(fd->get()); };
  auto version = co_await async::spawn_blocking(std::move(describe));
  if (!version)
    co_return fail("background task failed");
  if (!*version)
    co_return fail(version->error().text);
  // Equal length is not enough, since a file rewritten in place can keep its size. The bytes have
  // already gone out, so only the returned error can tell the carrier not to end the stream
  // normally.
  if (sent != n || **version != proto::Version{read.size, read.mtime_ns}) {
    co_return fail(fmt::format("\"{}\" modified during transfer", read.path));
  }
  // Only a read that reaches the end of the file is recorded, with the file's full size: for 1000
  // bytes, a read of 900 to 1000 qualifies and one of 0 to 900 does not.
  if (read.offset + n == file.size) {
    record_sent(*context.activity, context.peer, read.path, file.size);
  }
  co_return Result<>{};
}

bool needs_browse(const Request& r) {
  return std::holds_alternative<Request::List>(r.body) ||
         std::holds_alternative<Request::Stat>(r.body) ||
         std::holds_alternative<Request::Search>(r.body);
}

}  // namespace

Response fit_answer(Response answer) {
  // The answer is encoded here to measure it; one of exactly kMaxMessageSize still passes.
  if (proto::encode_response(answer).size() <= proto::kMaxMessageSize)
    return answer;
  return Response(Response::Error{std::string(kAnswerTooLarge)});
}

std::string log_escape(std::string_view text) {
  std::string_view kept = text;
  if (text.size() > kLogTextLimit) {
    // Back to the start of the character that the limit would split (at most three bytes).
    std::size_t cut = kLogTextLimit;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts one
    // byte before the limit, one step back reaches its first byte and the whole character is left
    // out.
    for (int i = 0; i < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
      --cut;
    kept = text.substr(0, cut);
  }
  std::string quoted;
  // Escaping comes after the cut, so no escape sequence is split and the limit applies to the
  // original bytes.
  proto::append_debug_text(quoted, kept);
  // Without the quotation marks that the debug form puts around the text.
  std::string out = quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
  if (kept.size() < text.size())
    out += fmt::format("\u2026 ({} bytes)", text.size());
  return out;
}

async::Task<Result<>> handle_share_request(const Request& request, async::ByteWriter& out,
                                           const SessionContext& context) {
  // Rights are checked before any file is touched, so a refused peer cannot learn whether a path
  // exists.
  if ((needs_browse(request) && !context.browse) ||
      (std::holds_alternative<Request::Read>(request.body) && !context.download)) {
    co_return co_await answer_error(out, "permission denied");
  }
  auto root = context.root;
  if (std::holds_alternative<Request::Hello>(request.body)) {
    co_return co_await answer_error(out, "already authenticated");
  }
  if (const auto* list = std::get_if<Request::List>(&request.body)) {
    host_log()->info("liste « {} »", log_escape(list->path));
    auto work = [root, path = list->path] { return list_folder(*root, path); };
    auto listed = co_await async::spawn_blocking(std::move(work));
    // Nothing has been sent yet, so even a job that failed to run can be reported as an Error
    // answer.
    if (!listed)
      co_return co_await answer_error(out, background_failure(listed.error()).text());
    if (!*listed)
      co_return co_await answer_error(out, listed->error().text);
    const Response answer = fit_answer(Response(Response::Entries{std::move(**listed)}));
    co_return co_await proto::write_message(out, answer);
  }
  if (const auto* stat = std::get_if<Request::Stat>(&request.body)) {
    auto work = [root, path = stat->path] { return stat_entry(*root, path); };
    auto described = co_await async::spawn_blocking(std::move(work));
    if (!described) {
      co_return co_await answer_error(out, background_failure(described.error()).text());
    }
    if (!*described)
      co_return co_await answer_error(out, described->error().text);
    const Response answer(Response::Entry{std::move(**described)});
    co_return co_await proto::write_message(out, answer);
  }
  if (const auto* search = std::get_if<Request::Search>(&request.body)) {
    host_log()->info("recherche « {} » dans « {} »", log_escape(search->query),
                     log_escape(search->path));
    // The deadline is set before the job is handed over, so time spent waiting for a thread counts
    // towards kSearchTime.
    auto deadline = std::chrono::steady_clock::now() + kSearchTime;
    auto work = [root, path = search->path, query = search->query, deadline] {
      return walk_share(*root, path, query, kSearchLimit, deadline);
    };
    auto found = co_await async::spawn_blocking(std::move(work));
    if (!found)
      co_return co_await answer_error(out, background_failure(found.error()).text());
    if (!*found)
      co_return co_await answer_error(out, found->error().text);
    // The complete flag goes along with the entries, so the peer can tell a search that was cut
    // short from a full one.
    const Response answer =
        fit_answer(Response(Response::Found{std::move((*found)->entries), (*found)->complete}));
    co_return co_await proto::write_message(out, answer);
  }
  if (const auto* read = std::get_if<Request::Read>(&request.body)) {
    host_log()->info("lit « {} » à partir de {}", log_escape(read->path), read->offset);
    co_return co_await serve_read(*read, out, context);
  }
  // share_session_quic takes offers out before calling this function, so this answers one arriving
  // by another route.
  if (std::holds_alternative<Request::Offer>(request.body)) {
    co_return co_await answer_error(out, "signaling expected on the ovra connection");
  }
  // ListShares, GetIndex, Chat and GetBlob belong to the family protocol.
  co_return co_await answer_error(out, "permission denied");
}

async::Task<Result<>> share_session_quic(p2p::BiStream stream, SessionContextPtr context,
                                         RtcConnectionsPtr rtc) {
  auto request = co_await proto::read_message<Request>(*stream.recv);
  if (!request)
    co_return std::unexpected(request.error());
  if (auto* offer = std::get_if<Request::Offer>(&request->body)) {
    auto answer = co_await answer_offer(std::move(offer->sdp), context, rtc);
    Response response =
        answer ? Response(Response::Answer{std::move(*answer)})
               : Response(Response::Error{"WebRTC unavailable: " + answer.error().text()});
    if (auto w = co_await proto::write_message(*stream.send, response); !w)
      co_return w;
    co_return co_await stream.send->finish();
  }
  // The request and context are passed by reference and stay alive in this coroutine until the
  // handling ends.
  auto handled = co_await handle_share_request(*request, *stream.send, *context);
  if (!handled) {
    // A normal finish would make a truncated file look like a complete answer.
    stream.send->reset(kStreamErrorCode);
    co_return handled;
  }
  co_return co_await stream.send->finish();
}

async::Task<Result<>> share_session_family(const Request& request, std::string share_id,
                                           const FamilySession& session, async::ByteWriter& out) {
  std::optional<std::string> path;
  {
    auto registry = co_await session.state->read();
    // The share pointer refers into the registry, so the path is copied out while the read guard
    // is held.
    if (const Share* share = find_family_share(*registry, session.node, share_id)) {
      path = share->path.string();
    }
  }
  if (!path)
    co_return co_await answer_error(out, "share not visible to the family");
  {
    // The id is noted before the root is opened, so the share counts as used even if opening
    // fails. The block ends the lock before the next co_await, as a std::mutex must not be held
    // across a suspension.
    std::lock_guard lock(session.used->mu);
    session.used->ids.insert(share_id);
  }
  ShareRootPtr root;
  {
    std::lock_guard lock(session.roots->mu);
    auto it = session.roots->roots.find(share_id);
    if (it != session.roots->roots.end())
      root = it->second;
  }
  // The cache is unlocked during the opening, so requests that miss together each open a root and
  // use their own; the last one stored stays cached.
  if (!root) {
    auto open = [p = *path] { return open_share_root(p); };
    auto opened = co_await async::spawn_blocking(std::move(open));
    if (!opened)
      co_return std::unexpected(background_failure(opened.error()));
    if (!*opened)
      co_return fail(opened->error().text);
    root = **opened;
    std::lock_guard lock(session.roots->mu);
    session.roots->roots[share_id] = root;
  }
  // Visibility of the share is the whole permission here: browse and download are both granted.
  SessionContext context{session.stun, root, session.activity, session.peer, true, true};
  co_return co_await handle_share_request(request, out, context);
}

}  // namespace ombrik::engine
