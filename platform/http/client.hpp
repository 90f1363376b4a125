// The HTTP client: one request at a time over libcurl, blocking the calling thread (tasks run it
// on the blocking pool). Outside addresses are reached over https only; plain http is taken for
// loopback hosts alone (127.0.0.0/8, [::1], "localhost"), for local stand-ins of the services.
// Redirects are followed (at most 5), to https only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"

namespace ombrik::http {

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};  // sent in this order
  std::string body{};                                          // sent when not empty
  std::string user_agent{};
  // The whole exchange, connection included; 0 sets no limit.
  std::chrono::milliseconds timeout{0};
  // The exchange is given up after this long without a byte received; 0 sets no limit.
  std::chrono::milliseconds stall_timeout{0};
  // A body longer than this fails with "response too large".
  std::uint64_t max_body = 64ull * 1024 * 1024;
};

struct Response {
  long status = 0;
  std::string reason;  // the status line's reason, or the standard phrase of `status`
  std::string body;    // empty for download()
};

// Checks `url` against the scheme rules. Fails with "invalid URL: {url}" (caused by the parser's
// text), "unsupported URL scheme: {url}", or "plain http is only allowed to this computer: {url}".
Result<> check_url(std::string_view url);

// Sends `request` and reads the whole answer, whatever its status. Fails with check_url's
// errors, or "error sending request for url ({url})" caused by the transport's text (timeouts
// included), or "response too large".
Result<Response> perform(const Request& request);

// As perform, but a 2xx body goes to the new file `destination` (created with mode 0600,
// exclusive, synced) instead of memory; other statuses keep their body in memory up to 64 KiB.
// On failure the file is removed.
Result<Response> download(const Request& request, const std::filesystem::path& destination);

// perform on the blocking pool of the calling task's runtime; a cancelled wait gives
// "request cancelled".
async::Task<Result<Response>> send(Request request);

// The standard reason phrase of `status` ("Not Found"), or "" for an unknown code.
std::string_view reason_phrase(long status);

}  // namespace ombrik::http
