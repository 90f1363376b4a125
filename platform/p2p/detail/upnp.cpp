/*
 * Finds internet gateway devices on the local network and calls actions on their WAN connection
 * services. find_services() multicasts a search, keeps answers whose URL points back at their
 * sender, and reads each description to list the services; call() then posts one SOAP action to
 * such a service. Both do HTTP through exchange(), which opens a connection per request and hands
 * what it has read to parse_response() until that decides. The sockets never block: waiting
 * happens in wait(), so the deadline and cancel descriptor in Limit bound each step. Failures come
 * back as text.
 */
#include "platform/p2p/detail/upnp.hpp"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/base/unique_fd.hpp"

namespace ombrik::p2p::detail::upnp {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kSsdpPort = 1900;
constexpr const char* kSsdpGroup = "239.255.255.250";
// What the search asks for, as miniupnpc's own search does: the device, then either service.
constexpr const char* kSearchTargets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
// Once one device has answered, the rest of the search time is cut to this, so a usual network
// with one gateway does not wait for the full period.
constexpr auto kAfterFirstAnswer = 100ms;
// Bounds how many descriptions find_services() fetches, however many hosts answer.
constexpr std::size_t kMaxDevices = 4;
// A connection not made by then is tried again on a new socket beside the first: TCP sends its
// own opening again only after a second, which a lost packet would cost a removal.
constexpr auto kConnectAgain = 250ms;
// Sockets opened in all, so tries start at about 0, 250 and 500 ms.
constexpr int kConnectTries = 3;

// kTimeout means that the time given to wait() ran out, which may be earlier than the deadline in
// Limit; it also stands for a failing poll().
enum class Waited { kReady, kTimeout, kCancelled };

// Waits for `fds` (their events set), the cancel descriptor and the deadline; which came first.
// The revents of `fds` say which are ready.
Waited wait(std::vector<pollfd>& fds, Clock::time_point until, const Limit& limit) {
  until = std::min(until, limit.deadline);
  for (;;) {
    auto now = Clock::now();
    if (now >= until)
      return Waited::kTimeout;
    // Rounded up: with 0.4 ms left, rounding down would give poll() a timeout of 0 and spin until
    // the time is reached.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    // A copy, so that the cancel descriptor can be added at the end without changing the caller's
    // list, whose indexes callers rely on.
    std::vector<pollfd> all = fds;
    if (limit.cancel >= 0)
      all.push_back({limit.cancel, POLLIN, 0});
    // The cap keeps a far deadline within poll()'s int; when it runs out early, the loop computes
    // the rest and polls again.
    int n = ::poll(all.data(), all.size(), static_cast<int>(std::min<long>(ms, 60'000)));
    if (n < 0 && errno != EINTR)
      return Waited::kTimeout;
    if (n <= 0)
      continue;
    // Cancelling is looked at before the sockets, so it wins when both are ready. The descriptor
    // is not read here and stays readable, so later waits see the cancel too.
    if (limit.cancel >= 0 && all.back().revents != 0)
      return Waited::kCancelled;
    for (std::size_t i = 0; i < fds.size(); ++i)
      fds[i].revents = all[i].revents;
    return Waited::kReady;
  }
}

std::string error_text(const char* call, int err) {
  return std::string(call) + ": " + std::strerror(err);
}

bool iequals(std::string_view a, std::string_view b) {
  // The casts matter: std::tolower() is undefined for a negative char, which bytes above 127 can
  // be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  // A carriage return is cut here because header() splits lines at '\n' alone.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The value of header `name` among the header lines of `head` (after the status line); nothing
// when absent.
std::optional<std::string_view> header(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the status line. The first match wins, and the view
  // returned points into `head`, so it lasts only as long as that text.
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    auto start = at + 1;
    auto end = head.find('\n', start);
    auto line =
        head.substr(start, end == std::string_view::npos ? head.size() - start : end - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), name))
      return trim(line.substr(colon + 1));
    at = end;
  }
  return std::nullopt;
}

template <class T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  // The whole text must be a number: "80x" and an empty text fail, as does a value too large for
  // T. On failure `out` may still have been written ("80x" leaves 80), so it counts only after
  // true.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Connects to `host`:`port` by TCP; the connected socket, or why not.
std::expected<UniqueFd, std::string> connect_to(asio::ip::address_v4 host, std::uint16_t port,
                                                const Limit& limit) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(host.to_uint());
  // Runs parallel to `fds`: entry i of both is the same socket. Returning closes the sockets that
  // lost.
  std::vector<UniqueFd> tries;
  std::vector<pollfd> fds;
  auto next = Clock::now();
  for (;;) {
    if (static_cast<int>(tries.size()) < kConnectTries && Clock::now() >= next) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd.valid())
        return std::unexpected(error_text("socket", errno));
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        return fd;
      if (errno != EINPROGRESS)
        return std::unexpected(error_text("connect", errno));
      fds.push_back({fd.get(), POLLOUT, 0});
      tries.push_back(std::move(fd));
      next = Clock::now() + kConnectAgain;
    }
    // While tries remain, wait only until the next one is due; after the last, until the deadline.
    auto until = static_cast<int>(tries.size()) < kConnectTries ? next : limit.deadline;
    auto waited = wait(fds, until, limit);
    if (waited == Waited::kCancelled)
      return std::unexpected("cancelled");
    if (waited == Waited::kTimeout) {
      if (Clock::now() >= limit.deadline)
        return std::unexpected("connect: timed out");
      // Only the pause before the next try ended, and the earlier sockets stay in the race.
      continue;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0)
        continue;
      // A finished non-blocking connect reports readiness whether it worked or failed; SO_ERROR
      // tells which.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0)
        return std::move(tries[i]);
      // Refused, or no route: another try gets no other answer.
      return std::unexpected(error_text("connect", err));
    }
  }
}

// Sends `request` on a new connection to `host`:`port` and reads the response; `lan` gets this
// host's address of the connection.
std::expected<HttpResponse, std::string> exchange(asio::ip::address_v4 host, std::uint16_t port,
                                                  const std::string& request, const Limit& limit,
                                                  asio::ip::address_v4* lan = nullptr) {
  auto fd = connect_to(host, port, limit);
  if (!fd)
    return std::unexpected(fd.error());
  if (lan) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    // The kernel picked this address when it routed the connection, so it is the one by which the
    // device reaches this host, even when the host has several.
    if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&self), &len) != 0)
      return std::unexpected(error_text("getsockname", errno));
    *lan = asio::ip::address_v4(ntohl(self.sin_addr.s_addr));
  }
  std::vector<pollfd> fds{{fd->get(), POLLOUT, 0}};
  // send() may take only part of the request, so `sent` moves on by what it took, and wait() is
  // entered only when the socket takes no more.
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a connection closed by the device into an EPIPE error instead of a
    // SIGPIPE that would end the process.
    auto n = ::send(fd->get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return std::unexpected(error_text("send", errno));
    auto waited = wait(fds, limit.deadline, limit);
    if (waited != Waited::kReady)
      return std::unexpected(waited == Waited::kCancelled ? "cancelled" : "send: timed out");
  }
  std::string raw;
  fds[0].events = POLLIN;
  for (;;) {
    std::array<char, 4096> buffer;
    auto n = ::recv(fd->get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return std::unexpected(error_text("recv", errno));
    if (n > 0)
      raw.append(buffer.data(), static_cast<std::size_t>(n));
    // Checked before parsing, so a device that keeps sending cannot grow `raw` much past the
    // limit: by less than one buffer.
    if (raw.size() > kMaxResponse)
      return std::unexpected("answer longer than " + std::to_string(kMaxResponse) + " bytes");
    if (n >= 0) {
      // Each read parses all of `raw` again from its start. At the end of the stream (n == 0)
      // parse_response() gives an answer or an error in every case, so the loop cannot go on after
      // that.
      if (auto parsed = parse_response(raw, n == 0))
        return *parsed;
      if (n > 0)
        continue;
    }
    auto waited = wait(fds, limit.deadline, limit);
    if (waited != Waited::kReady)
      return std::unexpected(waited == Waited::kCancelled ? "cancelled" : "recv: timed out");
  }
}

std::string host_text(const Url& url) {
  return url.host.to_string() + ":" + std::to_string(url.port);
}

// What may stand in a header and an XML name unescaped: a service type or a path a device gave.
bool plain(std::string_view s) {
  // Spaces, quotes, angle brackets and line breaks fail, so the text cannot end the header or the
  // quoted attribute that call() puts it in. An empty text fails too.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr(":._-/~%?=&+,;", c);
  });
}

// Enough for text between tags, which is where call() puts it; quotes pass unchanged, so it does
// not fit attribute values.
std::string xml_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The WAN connection services of the device whose description is at `location`, as it gives
// them; why none.
std::expected<std::vector<Service>, std::string> read_description(const Url& location,
                                                                  const Limit& limit) {
  std::string request = "GET " + location.path + " HTTP/1.1\r\nHost: " + host_text(location) +
                        "\r\nConnection: close\r\n\r\n";
  asio::ip::address_v4 lan;
  auto response = exchange(location.host, location.port, request, limit, &lan);
  if (!response)
    return std::unexpected(response.error());
  if (response->status != 200)
    return std::unexpected("description: HTTP " + std::to_string(response->status));
  IGDdatas data{};
  parserootdesc(response->body.data(), static_cast<int>(response->body.size()), &data);
  // The URLs as the description makes them (its base, else the description's own address).
  std::string url = "http://" + host_text(location) + location.path;
  std::vector<Service> out;
  // A description can offer two connection services, and each one that has both a type and a
  // control URL is tried.
  for (const auto* s : {&data.first, &data.second}) {
    if (s->servicetype[0] == '\0' || s->controlurl[0] == '\0')
      continue;
    // GetUPNPUrls() builds the control URL from `first` alone, so the service in turn is put there
    // in a copy that keeps the description's base URL.
    IGDdatas one = data;
    one.first = *s;
    UPNPUrls urls{};
    GetUPNPUrls(&urls, &one, url.c_str(), 0);
    // Parsed into a Url before FreeUPNPUrls() releases the text it came from.
    auto control = urls.controlURL ? parse_url(urls.controlURL) : std::nullopt;
    FreeUPNPUrls(&urls);
    // The type sits in a fixed array, so its length is bounded by the array's size.
    std::string_view type(s->servicetype, strnlen(s->servicetype, sizeof s->servicetype));
    // Only the device that answered is spoken to.
    if (!control || control->host != location.host || !plain(type) || !plain(control->path))
      continue;
    out.push_back(Service{location.host, control->port, control->path, std::string(type), lan});
  }
  if (out.empty())
    return std::unexpected("no WAN connection service in the description");
  return out;
}

}  // namespace

std::string Reply::value(std::string_view name) const {
  // The first value of that name wins. An absent name gives an empty string, the same as a name
  // with an empty value.
  for (const auto& [n, v] : values)
    if (n == name)
      return v;
  return {};
}

// Has three outcomes: nothing while more bytes could still complete the response, an error once
// they could not, and the response when it is whole. With `ended` true it never gives nothing. It
// keeps no state, so the caller passes all the bytes from the start each time.
std::optional<std::expected<HttpResponse, std::string>> parse_response(std::string_view raw,
                                                                       bool ended) {
  using Out = std::expected<HttpResponse, std::string>;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    if (ended || raw.size() > kMaxResponse)
      return Out(std::unexpected("no HTTP header"));
    return std::nullopt;
  }
  auto head = raw.substr(0, head_end);
  auto body = raw.substr(head_end + 4);
  // "HTTP/1.x NNN reason"
  if (head.size() < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ')
    return Out(std::unexpected("not an HTTP response"));
  HttpResponse out;
  // In "HTTP/1.1 200 OK" the code is characters 9 to 11. What follows must be a space or the
  // line's end, so "2000" is not read as 200.
  if (!parse_number(head.substr(9, 3), out.status) ||
      (head.size() > 12 && head[12] != ' ' && head[12] != '\r'))
    return Out(std::unexpected("not an HTTP response"));
  auto encoding = header(head, "Transfer-Encoding");
  // Looked at before Content-Length, so a response that has both is read as chunked.
  if (encoding && iequals(*encoding, "chunked")) {
    std::size_t at = 0;
    for (;;) {
      auto line_end = body.find("\r\n", at);
      if (line_end == std::string_view::npos)
        break;
      auto size_text = body.substr(at, line_end - at);
      // Drops a chunk extension: "1a;x" leaves "1a", which is 26 bytes.
      size_text = trim(size_text.substr(0, size_text.find(';')));
      std::size_t size = 0;
      // Bounding the size here also keeps the sum `data + size + 2` below from overflowing.
      if (!parse_number(size_text, size, 16) || size > kMaxResponse)
        return Out(std::unexpected("bad chunk size"));
      auto data = line_end + 2;
      // The zero chunk ends the body; trailer lines after it are not waited for.
      if (size == 0)
        return Out(std::move(out));
      if (body.size() < data + size + 2)
        break;
      if (body.substr(data + size, 2) != "\r\n")
        return Out(std::unexpected("bad chunk"));
      out.body.append(body.substr(data, size));
      // For "4\r\nWiki\r\n0\r\n\r\n" the first chunk has its data at 3, and the next size line
      // starts at 3 + 4 + 2 = 9.
      at = data + size + 2;
    }
    if (ended)
      return Out(std::unexpected("answer cut short"));
    return std::nullopt;
  }
  if (auto length = header(head, "Content-Length")) {
    std::size_t size = 0;
    if (!parse_number(*length, size) || size > kMaxResponse)
      return Out(std::unexpected("bad Content-Length"));
    if (body.size() < size) {
      if (ended)
        return Out(std::unexpected("answer cut short"));
      return std::nullopt;
    }
    // Bytes beyond the stated length are dropped.
    out.body = std::string(body.substr(0, size));
    return Out(std::move(out));
  }
  // With neither a chunked encoding nor a length, only the close of the connection marks the end
  // of the body.
  if (!ended)
    return std::nullopt;
  out.body = std::string(body);
  return Out(std::move(out));
}

std::optional<Url> parse_url(std::string_view text) {
  if (!text.starts_with("http://"))
    return std::nullopt;
  text.remove_prefix(7);
  auto slash = text.find('/');
  auto authority = text.substr(0, slash);
  Url url;
  if (slash != std::string_view::npos)
    url.path = std::string(text.substr(slash));
  auto colon = authority.find(':');
  if (colon != std::string_view::npos) {
    if (!parse_number(authority.substr(colon + 1), url.port) || url.port == 0)
      return std::nullopt;
    authority = authority.substr(0, colon);
  }
  boost::system::error_code ec;
  url.host = asio::ip::make_address_v4(std::string(authority), ec);
  if (ec)
    return std::nullopt;
  return url;
}

std::optional<std::string> search_location(std::string_view answer) {
  // An answer is one datagram, so its end also ends the header: without a blank line the whole
  // text is taken as the head.
  auto head_end = answer.find("\r\n\r\n");
  auto head = answer.substr(0, head_end);
  if (!head.starts_with("HTTP/1.") || head.size() < 12 || head.substr(8, 4) != " 200")
    return std::nullopt;
  auto location = header(head, "Location");
  if (!location || location->empty())
    return std::nullopt;
  return std::string(*location);
}

std::expected<std::vector<Service>, std::string> find_services(std::chrono::milliseconds wait_for,
                                                               const Limit& limit) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return std::unexpected(error_text("socket", errno));
  // Lets the search pass one router at most.
  unsigned char ttl = 2;
  ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kSsdpPort);
  ::inet_pton(AF_INET, kSsdpGroup, &group.sin_addr);
  int sent = 0;
  int send_error = 0;
  for (const char* target : kSearchTargets) {
    std::string search = std::string("M-SEARCH * HTTP/1.1\r\nHOST: ") + kSsdpGroup + ":" +
                         std::to_string(kSsdpPort) + "\r\nST: " + target +
                         "\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n";
    // One search that goes out is enough to carry on; the error is reported only when all of them
    // failed.
    if (::sendto(fd.get(), search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&group),
                 sizeof group) >= 0)
      ++sent;
    else
      send_error = errno;
  }
  if (sent == 0)
    return std::unexpected(error_text("sendto", send_error));

  std::vector<Url> devices;
  std::vector<pollfd> fds{{fd.get(), POLLIN, 0}};
  // A time of its own for collecting answers; wait() still cuts it at the deadline in Limit.
  auto until = Clock::now() + wait_for;
  while (devices.size() < kMaxDevices) {
    auto waited = wait(fds, until, limit);
    if (waited == Waited::kCancelled)
      return std::unexpected("cancelled");
    if (waited == Waited::kTimeout)
      break;
    std::array<char, 2048> answer;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    auto n = ::recvfrom(fd.get(), answer.data(), answer.size(), 0,
                        reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0)
      continue;
    auto location = search_location(std::string_view(answer.data(), static_cast<std::size_t>(n)));
    auto url = location ? parse_url(*location) : std::nullopt;
    // A device is asked for its description only where its answer came from.
    if (!url || url->host.to_uint() != ntohl(from.sin_addr.s_addr))
      continue;
    // A device can answer several of the searches with the same URL, and its description need be
    // read only once.
    if (std::any_of(devices.begin(), devices.end(), [&](const Url& d) {
          return d.host == url->host && d.port == url->port && d.path == url->path;
        }))
      continue;
    devices.push_back(*url);
    if (devices.size() == 1)
      until = std::min(until, Clock::now() + kAfterFirstAnswer);
  }
  if (devices.empty())
    return std::unexpected("no answer");
  std::vector<Service> out;
  std::string why;
  for (const auto& device : devices) {
    auto services = read_description(device, limit);
    if (!services) {
      // A device that fails is passed over as long as another gives services; only the last reason
      // is kept for the case that none does.
      why = services.error();
      // Cancelling is told apart by its text, so this must stay the same word that connect_to()
      // and exchange() return.
      if (why == "cancelled")
        return std::unexpected(why);
      continue;
    }
    out.insert(out.end(), services->begin(), services->end());
  }
  if (out.empty())
    return std::unexpected(why);
  return out;
}

std::expected<Reply, std::string> call(const Service& service, std::string_view action,
                                       const std::vector<std::pair<std::string, std::string>>& args,
                                       const Limit& limit) {
  // The action name and service type appear both here and in the SOAPAction header, and the device
  // expects them to agree. Argument names go in as they are; only the values are escaped.
  std::string body =
      "<?xml version=\"1.0\"?>\r\n<s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      std::string(action) + " xmlns:u=\"" + service.service_type + "\">";
  for (const auto& [name, value] : args)
    body += "<" + name + ">" + xml_escaped(value) + "</" + name + ">";
  body += "</u:" + std::string(action) + "></s:Body></s:Envelope>\r\n";
  std::string host = service.host.to_string() + ":" + std::to_string(service.port);
  std::string request = "POST " + service.control_path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" +
                        service.service_type + "#" + std::string(action) +
                        "\"\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
  // An error returned from here on means that no usable HTTP response came. A device that answers
  // but refuses the action gives a Reply with `error` set instead.
  auto response = exchange(service.host, service.port, request, limit);
  if (!response)
    return std::unexpected(response.error());
  NameValueParserData parsed{};
  ParseNameValue(response->body.data(), static_cast<int>(response->body.size()), &parsed);
  Reply reply;
  // Names and values are copied into the reply before the parser's list is cleared.
  for (auto* nv = parsed.l_head; nv != nullptr; nv = nv->l_next)
    reply.values.emplace_back(nv->name, nv->value);
  ClearNameValueList(&parsed);
  if (response->status != 200) {
    int code = 0;
    // A refusal usually comes as HTTP 500 with the reason in the body: an errorCode of 718 gives
    // 718, while a body without a usable code gives 500.
    reply.error =
        parse_number(reply.value("errorCode"), code) && code != 0 ? code : response->status;
  }
  return reply;
}

}  // namespace ombrik::p2p::detail::upnp
