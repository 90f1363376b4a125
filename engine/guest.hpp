// The requesting side: connecting to another computer, one request per stream, and the typed
// operations of the family client on top (shares, index, chat, content hash, chunked download).
// A connection that the other side closed with code 403 reports "access revoked by the owner".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"
#include "platform/p2p/connection.hpp"
#include "platform/p2p/node_addr.hpp"
#include "proto/request.hpp"
#include "proto/response.hpp"

namespace ombrik::engine {

// The most bytes one Read of guest_download asks for.
inline constexpr std::uint64_t kDownloadChunk = 4 * 1024 * 1024;
// The buffer through which guest_download copies file bytes.
inline constexpr std::size_t kDownloadBuffer = 256 * 1024;
// The largest share index accepted.
inline constexpr std::uint64_t kMaxIndexSize = 128 * 1024 * 1024;
inline constexpr std::string_view kAccessRevokedText = "access revoked by the owner";

// A response and the rest of its stream (the raw bytes after Data or Index).
struct GuestResponse {
  proto::Response response;
  std::unique_ptr<p2p::RecvStream> stream;
};

// Where guest_download writes the file's bytes.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  virtual async::Task<Result<>> write(std::span<const std::uint8_t> bytes) = 0;
  virtual async::Task<Result<>> flush() = 0;
};

// A share index as guest_get_index gives it; none when `known` is still current.
struct GuestIndex {
  std::array<std::uint8_t, 32> hash{};
  std::vector<proto::Entry> entries;
  bool complete = false;
};

struct GuestBlob {
  std::array<std::uint8_t, 32> hash{};
  std::uint64_t size = 0;
  std::vector<std::string> groups;
};

// Connects to `addr` for `alpn`; fails with "computer unreachable (is it switched on and
// connected?)" caused by the endpoint's error. Sets no time limit of its own.
async::Task<Result<p2p::ConnectionPtr>> guest_connect(p2p::EndpointPtr endpoint, p2p::NodeAddr addr,
                                                      std::string alpn);

// Connects to a member over the family protocol, through each of its relays in turn (by node id
// alone when it has none). Fails with "invalid member identity" or "invalid relay URL" first.
async::Task<Result<p2p::ConnectionPtr>> guest_connect_member(p2p::EndpointPtr endpoint,
                                                             std::string node,
                                                             std::vector<std::string> relays);

// Sends `request` on a new stream and reads the response. An Error answer becomes an error with
// exactly its text; failures to open the stream or read the answer go through
// access_revoked_error.
async::Task<Result<GuestResponse>> guest_request(p2p::ConnectionPtr connection,
                                                 proto::Request request);

async::Task<Result<std::vector<proto::ShareInfo>>> guest_list_shares(p2p::ConnectionPtr connection);

// The share's index, checked against its hash; none when `known` is the current hash.
async::Task<Result<std::optional<GuestIndex>>> guest_get_index(
    p2p::ConnectionPtr connection, std::string share,
    std::optional<std::array<std::uint8_t, 32>> known);

async::Task<Result<>> guest_send_chat(p2p::ConnectionPtr connection, proto::Request::Chat chat);

async::Task<Result<GuestBlob>> guest_get_blob(p2p::ConnectionPtr connection,
                                              std::optional<std::string> owner, std::string path,
                                              std::uint64_t size, std::uint64_t mtime_ns);

// Writes the bytes of the file version {size, mtime_ns} from `offset` to its end into `sink`,
// with Reads of at most kDownloadChunk bytes. `check` runs before each Read (its error ends the
// download, to cancel it); `progress` runs after each write with the bytes written. A Data that
// announces another count than the one asked for is refused, and so is a Read whose stream the
// host resets after the bytes (the file changed meanwhile) or that carries bytes past the count
// announced. `sink` must outlive the task.
async::Task<Result<>> guest_download(p2p::ConnectionPtr connection, std::string path,
                                     std::uint64_t size, std::uint64_t mtime_ns,
                                     std::uint64_t offset, DownloadSink& sink,
                                     std::function<void(std::uint64_t)> progress,
                                     std::function<Result<>()> check);

// True once the connection has a close reason.
bool connection_closed(const p2p::Connection& connection);
// "access revoked by the owner" for a close by the peer with code 403, else the reason's text.
std::string close_reason_text(const p2p::CloseReason& reason);
// `error`, or the close reason's text when the connection has closed.
Error access_revoked_error(const p2p::Connection& connection, Error error);

}  // namespace ombrik::engine
