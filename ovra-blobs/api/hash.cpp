/*
 * Builds and checks the hash and hash-plus-format values that identify blobs, converts them to and
 * from their byte forms, and renders them as text. Hashes come either from hashing content or from
 * copying exactly 32 existing bytes. Decoding goes through one routine: the fixed-size reader
 * checks the length first and then hands over to the cursor-based one. The emoji fingerprints are
 * separate from this and serve only as short, lossy labels.
 */
#include "ovra-blobs/api/hash.hpp"

#include "platform/base/error.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/leb128.hpp"
#include "platform/blake3/blake3.hpp"

namespace ovra_blobs {

std::string_view wire_error_text(WireError error) {
  switch (error) {
    case WireError::kUnexpectedEnd:
      return "unexpected end of input";
    case WireError::kBadVarint:
      return "bad varint";
    case WireError::kInvalidValue:
      return "invalid value";
    case WireError::kBufferFull:
      return "buffer full";
  }
  // Reached only by a value outside the enumerators, which an enum class can still hold after a
  // cast.
  return "invalid value";
}

Hash Hash::from_slice(std::span<const std::uint8_t> bytes) {
  // The length is checked before the copy because the array has room for 32 bytes and no more; a
  // shorter input would leave its tail uninitialised.
  if (bytes.size() != kSize)
    ombrik::fatal(fmt::format("a hash is 32 bytes, not {}", bytes.size()));
  Bytes out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return Hash(out);
}

Hash Hash::of(std::span<const std::uint8_t> content) {
  return Hash(blake3::hash(content));
}

Hash Hash::of(std::string_view content) {
  // Hashes the characters as raw bytes by their length, so embedded zeros count and no terminator
  // is added.
  return of(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

const Hash& Hash::empty() {
  // Computed on the first call and kept for the life of the process, so the returned reference
  // stays valid.
  static const Hash kEmpty = of(std::span<const std::uint8_t>());
  return kEmpty;
}

std::string Hash::to_hex() const {
  return ombrik::to_hex(bytes_);
}

std::string Hash::debug() const {
  return fmt::format("Hash({})", to_hex());
}

std::string Hash::short_hex() const {
  return ombrik::to_hex(std::span(bytes_).first(5));
}

std::string_view blob_format_debug(BlobFormat format) {
  return format == BlobFormat::HashSeq ? "HashSeq" : "Raw";
}

std::array<std::uint8_t, HashAndFormat::kSize> HashAndFormat::to_bytes() const {
  std::array<std::uint8_t, kSize> out;
  std::copy(hash.bytes().begin(), hash.bytes().end(), out.begin());
  out[32] = static_cast<std::uint8_t>(format);
  return out;
}

std::expected<void, WireError> HashAndFormat::encode_into(std::span<std::uint8_t> out) const {
  // Checked before anything is written, so a failed call leaves the buffer as it was.
  if (out.size() < kSize)
    return std::unexpected(WireError::kBufferFull);
  const auto bytes = to_bytes();
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return {};
}

std::expected<HashAndFormat, WireError> HashAndFormat::decode(std::span<const std::uint8_t> in,
                                                              std::size_t& pos) {
  // The position is compared first because the subtraction would wrap to a huge number if it lay
  // past the end.
  if (pos > in.size() || in.size() - pos < Hash::kSize)
    return std::unexpected(WireError::kUnexpectedEnd);
  // Works on a copy of the position, so that a failure in the format leaves the caller's cursor at
  // the start of the value.
  std::size_t at = pos + Hash::kSize;
  auto format = ombrik::leb128::read_u32(in, at);
  if (!format)
    return std::unexpected(wire_error_from(format.error()));
  // Checked before the cast below, so the format is one of the two enumerators.
  if (*format > 1)
    return std::unexpected(WireError::kInvalidValue);
  HashAndFormat out{Hash::from_slice(in.subspan(pos, Hash::kSize)),
                    static_cast<BlobFormat>(*format)};
  pos = at;
  return out;
}

std::expected<HashAndFormat, WireError> HashAndFormat::from_bytes(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSize)
    return std::unexpected(WireError::kUnexpectedEnd);
  if (bytes.size() > kSize)
    return std::unexpected(WireError::kInvalidValue);
  // With exactly 33 bytes, one byte remains for the format, so a successful decode has consumed
  // the whole input.
  std::size_t pos = 0;
  return decode(bytes, pos);
}

std::string HashAndFormat::display() const {
  return format == BlobFormat::HashSeq ? fmt::format("s{}", hash.to_hex()) : hash.to_hex();
}

std::string HashAndFormat::debug() const {
  return fmt::format("({}, {})", hash.to_hex(), blob_format_debug(format));
}

namespace {

// Indexed by a hash byte modulo 63.
constexpr char32_t kEmoji[63] = {
    0x1F600, 0x1F602, 0x1F60D, 0x1F60E, 0x1F622, 0x1F621, 0x1F631, 0x1F634,  // 0-7
    0x1F913, 0x1F914, 0x1F917, 0x1F922, 0x1F921, 0x1F916, 0x1F47D, 0x1F47E,  // 8-15
    0x1F47B, 0x1F480, 0x1F4A9, 0x2665,  0x1F4A5, 0x1F4A6, 0x1F4A8, 0x1F4AB,  // 16-23
    0x1F4AC, 0x1F4AD, 0x1F4B0, 0x1F4B3, 0x1F4BC, 0x1F4C8, 0x1F4C9, 0x1F4CD,  // 24-31
    0x1F4E2, 0x1F4E6, 0x1F4F1, 0x1F4F7, 0x1F4FA, 0x1F383, 0x1F384, 0x1F389,  // 32-39
    0x1F38B, 0x1F38D, 0x1F392, 0x1F393, 0x1F396, 0x1F3A4, 0x1F3A7, 0x1F3AE,  // 40-47
    0x1F3B0, 0x1F3B2, 0x1F3B3, 0x1F3B4, 0x1F3B5, 0x1F3B7, 0x1F3B8, 0x1F3B9,  // 48-55
    0x1F3BA, 0x1F3BB, 0x1F3BC, 0x1F3C0, 0x1F3C1, 0x1F3C6, 0x1F3C8,           // 56-62
};

// Handles code points from 0x800 up, which covers the table. Below 0x10000 it writes three bytes,
// so 0x2665 becomes E2 99 A5; above, four, so 0x1F600 becomes F0 9F 98 80.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
    return;
  }
  out += static_cast<char>(0xF0 | (c >> 18));
  out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

}  // namespace

std::string emoji_fingerprint(std::span<const std::uint8_t> bytes) {
  const auto hash = blake3::hash(bytes);
  std::string out;
  for (int i = 0; i < 3; ++i)
    append_utf8(out, kEmoji[hash[i] % 63]);
  return out;
}

std::string address_fingerprint(std::uintptr_t address) {
  // Widened to 64 bits first, so that eight bytes are hashed even where pointers are narrower.
  const std::uint64_t value = address;
  std::uint8_t bytes[8];
  std::memcpy(bytes, &value, sizeof(bytes));
  return emoji_fingerprint(bytes);
}

}  // namespace ovra_blobs
