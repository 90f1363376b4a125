/*
 * Carries out HTTP requests with libcurl and turns each outcome into a Response or an error.
 * perform() and download() block the calling thread, and send() moves perform() to a blocking task
 * for coroutines. All of them end in run(), which checks the URL, sets up one handle and lets the
 * callbacks record their progress in a shared Exchange. A status outside 2xx is still a Response,
 * so callers must look at it themselves.
 */
#include "platform/http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/async/runtime.hpp"
#include "platform/base/unique_fd.hpp"

namespace ombrik::http {

namespace {

// libcurl needs its global setup before other use, and the once_flag lets several threads arrive
// here first together. run() gets it through checked_scheme(), ahead of curl_easy_init().
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool is_loopback_host(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost")
    return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The scheme of `url` once it passed the rules: "https", or "http" for a loopback host.
Result<std::string> checked_scheme(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  // A string_view need not end in a zero byte, which libcurl expects, hence the copy.
  std::string text(url);
  if (auto rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return fail(fmt::format("invalid URL: {}", url), Error(curl_url_strerror(rc)));
  // libcurl allocates the part, so it is copied and then released with curl_free, which accepts
  // null. A missing part comes back as an empty string.
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(parsed.get(), which, &value, 0) == CURLUE_OK && value != nullptr)
      out = value;
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  if (scheme == "https")
    return scheme;
  if (scheme != "http")
    return fail(fmt::format("unsupported URL scheme: {}", url));
  if (!is_loopback_host(part(CURLUPART_HOST)))
    return fail(fmt::format("plain http is only allowed to this computer: {}", url));
  return scheme;
}

// What the callbacks of one exchange share.
struct Exchange {
  // Borrowed from the caller of run(); it must stay alive until the transfer ends.
  const Request* request = nullptr;
  Response response;
  // The body goes to this file for a 2xx status (download), else into response.body.
  int file = -1;
  // Body bytes of the current response, whether kept in memory or written to the file.
  std::uint64_t received = 0;
  bool too_large = false;
  int write_errno = 0;
  std::string status_line;
  bool success = false;  // the current response's status is 2xx
  // When the last byte arrived, and whether the exchange was given up for the stall.
  std::chrono::steady_clock::time_point last_byte{};
  // Bytes received plus bytes sent when the sum last changed, so a moving upload also counts as
  // activity.
  curl_off_t last_count = 0;
  bool stalled = false;
};

constexpr std::uint64_t kErrorBodyLimit = 64 * 1024;

// Parsing starts after the first space and stops at the next non-digit: "HTTP/1.1 404 Not Found"
// gives 404. A line without a space gives 0, which is not a success.
long status_code(const std::string& status_line) {
  auto space = status_line.find(' ');
  return space == std::string::npos ? 0 : std::strtol(status_line.c_str() + space + 1, nullptr, 10);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // A new status line starts the headers of each response (redirects, 100 Continue).
  if (line.starts_with("HTTP/")) {
    // The data libcurl passes is not zero-terminated, so it is copied before the code is parsed.
    // Starting over here keeps the body of a redirect out of the final response and out of its
    // byte count.
    exchange->status_line = std::string(line);
    auto code = status_code(exchange->status_line);
    exchange->success = code >= 200 && code < 300;
    exchange->received = 0;
    exchange->response.body.clear();
  }
  // Any other return value would make libcurl abort the transfer.
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  bool to_file = exchange->file >= 0 && exchange->success;
  // A download's error page is kept in memory, but only its start.
  std::uint64_t limit = exchange->request->max_body;
  if (exchange->file >= 0 && !to_file)
    limit = std::min<std::uint64_t>(limit, kErrorBodyLimit);
  // Tested before anything is stored. The body may reach the limit exactly: with a limit of 1000
  // and 900 received, 100 more bytes pass and 101 end the transfer, because returning less than n
  // tells libcurl to stop.
  if (exchange->received + n > limit) {
    exchange->too_large = true;
    return 0;
  }
  exchange->received += n;
  if (!to_file) {
    exchange->response.body.append(data, n);
    return n;
  }
  std::size_t done = 0;
  // write() may take only part of the data, so the loop goes on from where it stopped, and an
  // interrupted call is tried again. Other errors are saved at once, before a later call can
  // change errno.
  while (done < n) {
    auto wrote = ::write(exchange->file, data + done, n - done);
    if (wrote < 0) {
      if (errno == EINTR)
        continue;
      exchange->write_errno = errno;
      return 0;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return n;
}

// libcurl calls this at least once a second while the exchange runs.
int on_progress(void* user, curl_off_t, curl_off_t now_down, curl_off_t, curl_off_t now_up) {
  auto* exchange = static_cast<Exchange*>(user);
  auto now = std::chrono::steady_clock::now();
  auto count = now_down + now_up;
  // Any movement in either direction restarts the stall clock; only an unchanged total lets it run
  // on.
  if (count != exchange->last_count) {
    exchange->last_count = count;
    exchange->last_byte = now;
    return 0;
  }
  if (now - exchange->last_byte > exchange->request->stall_timeout) {
    exchange->stalled = true;
    // A non-zero return makes libcurl abort the transfer; the flag tells run() why.
    return 1;
  }
  return 0;
}

std::string reason_from(const std::string& status_line, long status) {
  // "HTTP/1.1 404 Not Found\r\n": the text after the code.
  auto first = status_line.find(' ');
  if (first != std::string::npos) {
    // The reason follows the second space. A line such as "HTTP/2 404 " has nothing there, and the
    // text from reason_phrase() is used instead.
    auto second = status_line.find(' ', first + 1);
    if (second != std::string::npos) {
      auto reason = status_line.substr(second + 1);
      while (!reason.empty() &&
             (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' '))
        reason.pop_back();
      if (!reason.empty())
        return reason;
    }
  }
  return std::string(reason_phrase(status));
}

// Runs one exchange to its end on the calling thread. file is a descriptor open for writing, which
// stays the caller's to close, or -1 to keep the body in memory.
Result<Response> run(const Request& request, int file) {
  auto scheme = checked_scheme(request.url);
  if (!scheme)
    return std::unexpected(scheme.error());
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl)
    return fail("error sending request for url (" + request.url + ")",
                Error("the HTTP client could not be set up"));
  Exchange exchange;
  exchange.request = &request;
  exchange.file = file;
  // Starts out empty, so that below an empty text means libcurl left no detail and the general
  // message for the code is used.
  char errors[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, *scheme == "http" ? "http" : "https");
  // Redirect targets do not pass through checked_scheme(), so they are held to https here, even
  // when the first URL was plain http to this computer.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (!request.user_agent.empty())
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (request.timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // The stall clock starts before the connection is made, so a connection that never gets going
  // counts as stalled too. libcurl calls the progress function only once NOPROGRESS is turned off.
  if (request.stall_timeout.count() > 0) {
    exchange.last_byte = std::chrono::steady_clock::now();
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &exchange);
  }
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so request.body must not change until the transfer is over.
    // The size is given explicitly because a body may contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    // This replaces just the method name; setting the post fields is what makes libcurl send a
    // body with it.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    auto line = name + ": " + value;
    // curl_slist_append copies the line and returns the head of the list. release() must give up
    // the old head first, or reset() would free the list it is about to own.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // No "Expect: 100-continue" round trip for request bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  auto rc = curl_easy_perform(c);
  // The callbacks' own flags are read before rc, because a transfer they stopped ends with a
  // general libcurl error that hides the cause.
  if (exchange.too_large)
    return fail("response too large");
  if (exchange.stalled)
    return fail("error sending request for url (" + request.url + ")",
                Error(fmt::format("no data received for {} ms", request.stall_timeout.count())));
  if (exchange.write_errno != 0)
    return std::unexpected(Error::from_errno("writing the download", exchange.write_errno));
  if (rc != CURLE_OK) {
    std::string text = errors[0] != '\0' ? std::string(errors) : curl_easy_strerror(rc);
    return fail("error sending request for url (" + request.url + ")", Error(text));
  }
  // After redirects this is the status of the last response, which is also the one status_line
  // describes.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &exchange.response.status);
  exchange.response.reason = reason_from(exchange.status_line, exchange.response.status);
  return std::move(exchange.response);
}

}  // namespace

// Applies the same URL rules as a real request without connecting, so a bad URL can be turned down
// early.
Result<> check_url(std::string_view url) {
  auto scheme = checked_scheme(url);
  if (!scheme)
    return std::unexpected(scheme.error());
  return {};
}

Result<Response> perform(const Request& request) {
  return run(request, -1);
}

Result<Response> download(const Request& request, const std::filesystem::path& destination) {
  // O_EXCL refuses an existing file, so the removal below can only hit one that this call created.
  // Mode 0600 lets only the owner read and write it.
  UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid())
    return std::unexpected(Error::from_errno("creating " + destination.string(), errno));
  auto response = run(request, fd.get());
  // A 2xx download is reported as done only after its data has been synced; a failed sync replaces
  // the response with an error.
  if (response && response->status >= 200 && response->status < 300 && ::fsync(fd.get()) != 0)
    response = std::unexpected(Error::from_errno("syncing " + destination.string(), errno));
  // No file is left behind unless the download succeeded. For a status such as 404 the caller
  // still gets the response, with the error page in its body. A failure to remove the file is
  // ignored so that it does not hide the first cause.
  if (!response || response->status < 200 || response->status >= 300) {
    fd.reset();
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
  }
  return response;
}

async::Task<Result<Response>> send(Request request) {
  // The request moves into the closure, so the blocking task owns it for as long as it runs.
  auto work = [request = std::move(request)] { return perform(request); };
  // Two results are nested: the outer one tells whether the task ran, the inner one is what
  // perform() returned.
  auto joined = co_await async::spawn_blocking(std::move(work));
  if (!joined)
    co_return fail("request cancelled", Error(joined.error().text()));
  co_return std::move(*joined);
}

// Fallback texts for responses whose status line has none. An unlisted code gives an empty view,
// and the views point at literals, so they stay valid for the life of the program.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace ombrik::http
