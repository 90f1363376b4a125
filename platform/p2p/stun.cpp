/*
 * Builds and reads STUN binding messages byte by byte in network order, and splits server texts
 * into host and port. Both builders start with header(), which leaves the length zero, append
 * their attributes and end with add_fingerprint(), which fills in the length before it takes the
 * checksum. In the other direction, is_stun() settles the header and one loop in parse() walks the
 * attributes into a Message. The functions share no state: the transaction id comes in as an
 * argument and goes out in the Message.
 */
#include "platform/p2p/stun.hpp"

#include <fmt/format.h>

#include <cstring>

#include "platform/base/number_text.hpp"
#include "platform/base/random.hpp"

namespace ombrik::p2p::stun {
namespace {

using boost::asio::ip::udp;

constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kSourceAddress = 0x0004;
constexpr std::uint16_t kChangedAddress = 0x0005;
constexpr std::uint16_t kMessageIntegrity = 0x0008;
constexpr std::uint16_t kErrorCode = 0x0009;
constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kFingerprint = 0x8028;
// The connection token, in the range a receiver that does not know it skips.
constexpr std::uint16_t kConnectionToken = 0xC0B7;
// Mixed into the CRC both where add_fingerprint() writes it and where parse() checks it, so the
// two must keep using one value.
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

std::uint16_t get16(const std::uint8_t* p) {
  // The bytes are widened to int before the shift, so no bits are lost: 0x21 and 0x12 give 0x2112.
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// CRC-32 as ISO 3309 and FINGERPRINT define it.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (auto byte : data) {
    crc ^= byte;
    // The mask 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
    // constant is XORed in without a branch.
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320 & (0U - (crc & 1)));
  }
  return ~crc;
}

std::vector<std::uint8_t> header(Type type, const TransactionId& transaction) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  put16(out, static_cast<std::uint16_t>(type));
  // The length is not known yet; set_length() overwrites these two bytes once the attributes are
  // in.
  put16(out, 0);
  put32(out, kMagicCookie);
  out.insert(out.end(), transaction.begin(), transaction.end());
  return out;
}

void set_length(std::vector<std::uint8_t>& out) {
  // Counts what follows the header: a request without a token is 20 + 8 bytes long and gets the
  // length 8. The message must already hold its header, or the subtraction would wrap.
  auto len = static_cast<std::uint16_t>(out.size() - kHeaderSize);
  out[2] = static_cast<std::uint8_t>(len >> 8);
  out[3] = static_cast<std::uint8_t>(len);
}

// Appends FINGERPRINT: the CRC of the message before it, with the length already counting it.
void add_fingerprint(std::vector<std::uint8_t>& out) {
  put16(out, kFingerprint);
  put16(out, 4);
  // Four zero bytes hold the place of the value, so that the length written next covers the whole
  // attribute, as the CRC needs.
  put32(out, 0);
  set_length(out);
  // The last 8 bytes are this attribute itself and stay out of the CRC; parse() recomputes it over
  // the same range with data.first(at).
  auto crc = crc32(std::span(out.data(), out.size() - 8)) ^ kFingerprintXor;
  for (int i = 0; i < 4; ++i)
    out[out.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

// MAPPED-ADDRESS or, with `xor_key` (the cookie and the transaction id), XOR-MAPPED-ADDRESS.
Result<udp::endpoint> read_address(const std::uint8_t* p, std::size_t len,
                                   const std::uint8_t* xor_key) {
  // The value starts with a zero byte, the family and two bytes of port. Testing the length first
  // keeps these four reads in bounds.
  if (len < 4 || p[0] != 0)
    return fail("invalid STUN address");
  std::uint16_t port = get16(p + 2);
  // The port is covered by the first two key bytes: 3478 (0x0D96) XOR 0x2112 travels as 0x2C84.
  if (xor_key)
    port ^= get16(xor_key);
  // Family and length must agree, 4 + 4 bytes for IPv4 and 4 + 16 for IPv6; another pairing ends
  // in the failure below.
  if (p[1] == 0x01 && len == 8) {
    boost::asio::ip::address_v4::bytes_type b;
    for (std::size_t i = 0; i < 4; ++i)
      b[i] = static_cast<std::uint8_t>(p[4 + i] ^ (xor_key ? xor_key[i] : 0));
    return udp::endpoint(boost::asio::ip::address_v4(b), port);
  }
  if (p[1] == 0x02 && len == 20) {
    boost::asio::ip::address_v6::bytes_type b;
    // An IPv6 address uses all 16 key bytes, so its form on the wire depends on the transaction id
    // as well as the cookie.
    for (std::size_t i = 0; i < 16; ++i)
      b[i] = static_cast<std::uint8_t>(p[4 + i] ^ (xor_key ? xor_key[i] : 0));
    boost::asio::ip::address_v6 a(b);
    // An IPv4 address in IPv6 form is the IPv4 address.
    if (a.is_v4_mapped())
      return udp::endpoint(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a), port);
    return udp::endpoint(a, port);
  }
  return fail("invalid STUN address");
}

}  // namespace

TransactionId new_transaction_id() {
  return random_array<12>();
}

bool is_stun(std::span<const std::uint8_t> data) {
  // The size test has to come first, because the reads of bytes 0 to 7 rely on it. The last test
  // wants a length that is a multiple of four, which padded attributes always add up to.
  return data.size() >= kHeaderSize && (data[0] & 0xC0) == 0 &&
         get32(data.data() + 4) == kMagicCookie &&
         get16(data.data() + 2) + kHeaderSize == data.size() && (data[3] & 3) == 0;
}

std::vector<std::uint8_t> binding_request(const TransactionId& transaction,
                                          const std::optional<ConnectionToken>& token) {
  auto out = header(Type::kBindingRequest, transaction);
  if (token) {
    put16(out, kConnectionToken);
    // Sixteen bytes need no padding. A token whose size is not a multiple of four would need some,
    // or is_stun() would refuse the message.
    put16(out, static_cast<std::uint16_t>(token->size()));
    out.insert(out.end(), token->begin(), token->end());
  }
  add_fingerprint(out);
  return out;
}

std::vector<std::uint8_t> binding_success(const TransactionId& transaction,
                                          const udp::endpoint& mapped) {
  auto out = header(Type::kBindingSuccess, transaction);
  auto address = mapped.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  // The cookie then the transaction id: what the port and address are XORed with.
  std::array<std::uint8_t, 16> key;
  for (int i = 0; i < 4; ++i)
    key[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::memcpy(key.data() + 4, transaction.data(), transaction.size());
  put16(out, kXorMappedAddress);
  // The value is 4 bytes of zero, family and port, then 4 or 16 of address; neither size needs
  // padding.
  put16(out, address.is_v4() ? 8 : 20);
  out.push_back(0);
  out.push_back(address.is_v4() ? 0x01 : 0x02);
  put16(out, static_cast<std::uint16_t>(mapped.port() ^ get16(key.data())));
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i)
      out.push_back(b[i] ^ key[i]);
  } else {
    auto b = address.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i)
      out.push_back(b[i] ^ key[i]);
  }
  add_fingerprint(out);
  return out;
}

Result<Message> parse(std::span<const std::uint8_t> data) {
  if (data.size() > kMaxMessage || !is_stun(data))
    return fail("not a STUN message");
  Message m;
  auto type = get16(data.data());
  // The number is cast to Type only after it matched one of the enumerators, so no parsed Message
  // carries a type outside the enum.
  switch (type) {
    case static_cast<std::uint16_t>(Type::kBindingRequest):
    case static_cast<std::uint16_t>(Type::kBindingSuccess):
    case static_cast<std::uint16_t>(Type::kBindingError):
      m.type = static_cast<Type>(type);
      break;
    default:
      return fail("unknown STUN message type");
  }
  std::memcpy(m.transaction.data(), data.data() + 8, m.transaction.size());
  std::array<std::uint8_t, 16> key;
  // Cookie and transaction id stand side by side in bytes 4 to 19, which is the very key
  // binding_success() puts together.
  std::memcpy(key.data(), data.data() + 4, 16);
  // Kept apart until the loop is over, so that XOR-MAPPED-ADDRESS wins in whichever order the two
  // attributes come.
  std::optional<udp::endpoint> plain_mapped;
  // After MESSAGE-INTEGRITY only FINGERPRINT counts; this side checks no integrity (it has no
  // credentials), so what follows it is not read.
  bool after_integrity = false;
  std::size_t at = kHeaderSize;
  while (at < data.size()) {
    // The checks on each attribute keep `at` from passing data.size(), so this subtraction cannot
    // wrap. Four bytes are the attribute's type and length.
    if (data.size() - at < 4)
      return fail("truncated STUN attribute");
    auto attr = get16(data.data() + at);
    std::size_t len = get16(data.data() + at + 2);
    // Rounds up to a multiple of four: 5 becomes 8 and 8 stays 8. Checking the padded size below
    // also covers the value itself.
    std::size_t padded = (len + 3) & ~std::size_t{3};
    if (data.size() - at - 4 < padded)
      return fail("truncated STUN attribute");
    const std::uint8_t* value = data.data() + at + 4;
    // Tested ahead of after_integrity, so that a FINGERPRINT behind MESSAGE-INTEGRITY is still
    // checked. A message that has none is accepted too.
    if (attr == kFingerprint) {
      // It must close the message: 4 bytes of attribute header and 4 of value have to end exactly
      // where the datagram does.
      if (len != 4 || at + 8 != data.size())
        return fail("FINGERPRINT mismatch");
      if ((crc32(data.first(at)) ^ kFingerprintXor) != get32(value))
        return fail("FINGERPRINT mismatch");
    } else if (after_integrity) {
      // Ignored, as the standard asks.
    } else if (attr == kXorMappedAddress) {
      auto a = read_address(value, len, key.data());
      if (!a)
        return std::unexpected(a.error());
      // The first one wins when an attribute is repeated; the plain address, the error code and
      // the token follow the same rule.
      if (!m.mapped)
        m.mapped = *a;
    } else if (attr == kMappedAddress) {
      auto a = read_address(value, len, nullptr);
      if (!a)
        return std::unexpected(a.error());
      if (!plain_mapped)
        plain_mapped = *a;
    } else if (attr == kErrorCode) {
      if (len < 4 || (value[2] & 0xF8) != 0)
        return fail("invalid STUN error code");
      // The hundreds digit and the rest come in separate bytes: 4 and 20 make 420.
      unsigned code = (value[2] & 7u) * 100u + value[3];
      if (value[2] < 3 || value[2] > 6 || value[3] > 99)
        return fail("invalid STUN error code");
      if (!m.error_code)
        m.error_code = code;
    } else if (attr == kMessageIntegrity || attr == kMessageIntegritySha256) {
      after_integrity = true;
    } else if (attr == kConnectionToken) {
      if (len == std::tuple_size_v<ConnectionToken> && !m.token) {
        m.token.emplace();
        std::memcpy(m.token->data(), value, len);
      }
    } else if (attr == kSourceAddress || attr == kChangedAddress) {
      // Older servers' addresses of their own: nothing this side uses.
    } else if (attr < 0x8000) {
      // Types below 0x8000 are those a receiver must understand; an unknown one from 0x8000 up is
      // stepped over.
      return fail(fmt::format("unknown STUN attribute {:04x}", attr));
    }
    at += 4 + padded;
  }
  if (!m.mapped)
    m.mapped = plain_mapped;
  if (m.type == Type::kBindingSuccess && !m.mapped)
    return fail("STUN success without an address");
  if (m.type == Type::kBindingError && !m.error_code)
    return fail("invalid STUN error code");
  return m;
}

std::optional<Server> parse_server(std::string_view text) {
  if (text.starts_with("stun:"))
    text.remove_prefix(5);
  else if (text.find("://") != std::string_view::npos || text.starts_with("stuns:") ||
           text.starts_with("turn:") || text.starts_with("turns:"))
    return std::nullopt;
  // "stun:host:port?transport=..." has no query by RFC 7064; refuse one rather than guess.
  if (text.empty() || text.find_first_of("?/@ ") != std::string_view::npos)
    return std::nullopt;
  Server s;
  // Empty means that no port was written. A colon with nothing behind it is refused below, so it
  // cannot pass for the default.
  std::string_view port;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    s.host = std::string(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return std::nullopt;
      port = rest.substr(1);
      if (port.empty())
        return std::nullopt;
    }
  } else {
    auto colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;  // an IPv6 address needs its brackets
    // Without a colon this is substr(0, npos), the whole text.
    s.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      if (port.empty())
        return std::nullopt;
    }
  }
  if (s.host.empty())
    return std::nullopt;
  if (!port.empty()) {
    auto n = parse_number<std::uint16_t>(port);
    if (!n || *n == 0)
      return std::nullopt;
    s.port = *n;
  }
  return s;
}

}  // namespace ombrik::p2p::stun
