// Content identifiers: the BLAKE3 hash that names a blob, the blob format, the pair of both that
// tags and temporary tags keep, and the short emoji fingerprint that log texts use for buffers.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ovra-blobs/api/wire.hpp"
#include "platform/base/expected.hpp"

namespace ovra_blobs {

// The BLAKE3 hash (unkeyed, 32 bytes) of a blob's whole content. Hashes order by their bytes as
// unsigned values, first byte first, which is also the order of their hexadecimal texts.
class Hash {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  // All zero bytes.
  constexpr Hash() = default;
  constexpr explicit Hash(const Bytes& bytes) : bytes_(bytes) {}
  // `bytes` must hold exactly 32 bytes (every producer supplies them by construction); any
  // other length stops the process with "a hash is 32 bytes, not {n}".
  static Hash from_slice(std::span<const std::uint8_t> bytes);
  // The hash of `content`.
  static Hash of(std::span<const std::uint8_t> content);
  static Hash of(std::string_view content);
  // The hash of no bytes, af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262.
  static const Hash& empty();

  const Bytes& bytes() const { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }

  // The 64 lowercase hexadecimal characters: the text form, and the stem of per-blob file names.
  std::string to_hex() const;
  // "Hash(" + to_hex() + ")".
  std::string debug() const;
  // The first 5 bytes as 10 hexadecimal characters, the field of per-hash log spans.
  std::string short_hex() const;

  friend constexpr bool operator==(const Hash&, const Hash&) = default;
  friend constexpr auto operator<=>(const Hash&, const Hash&) = default;

 private:
  Bytes bytes_{};
};

enum class BlobFormat : std::uint8_t {
  Raw = 0,      // the bytes are the content
  HashSeq = 1,  // the bytes are a hash sequence naming further blobs
};

// "Raw" or "HashSeq".
std::string_view blob_format_debug(BlobFormat format);

// A piece of content: a blob, read raw or as a hash sequence together with the blobs it lists.
struct HashAndFormat {
  static constexpr std::size_t kSize = 33;

  Hash hash;
  BlobFormat format = BlobFormat::Raw;

  static HashAndFormat raw(const Hash& hash) { return {hash, BlobFormat::Raw}; }
  static HashAndFormat hash_seq(const Hash& hash) { return {hash, BlobFormat::HashSeq}; }

  // The stored and sent form: the 32 hash bytes, then 0x00 (Raw) or 0x01 (HashSeq).
  std::array<std::uint8_t, kSize> to_bytes() const;
  // Writes the 33-byte form at the start of `out`, leaving the rest untouched; kBufferFull when
  // `out` holds fewer than 33 bytes.
  std::expected<void, WireError> encode_into(std::span<std::uint8_t> out) const;
  // Reads one value at `pos` and moves `pos` past it (on success only): 32 hash bytes, then the
  // format as a varint of at most 5 bytes that must be 0 or 1 (longer forms such as 80 00 are
  // accepted). kUnexpectedEnd, kBadVarint or kInvalidValue.
  static std::expected<HashAndFormat, WireError> decode(std::span<const std::uint8_t> in,
                                                        std::size_t& pos);
  // The stored form: exactly 33 bytes (a longer value is kInvalidValue, a shorter one
  // kUnexpectedEnd) whose last byte is 0x00 or 0x01.
  static std::expected<HashAndFormat, WireError> from_bytes(std::span<const std::uint8_t> bytes);

  // Raw: the hash's 64 characters; HashSeq: "s" followed by them.
  std::string display() const;
  // "(" + hash hex + ", " + "Raw" or "HashSeq" + ")".
  std::string debug() const;

  friend bool operator==(const HashAndFormat&, const HashAndFormat&) = default;
  friend auto operator<=>(const HashAndFormat&, const HashAndFormat&) = default;
};

// Three emoji picked by the first three bytes of the BLAKE3 hash of `bytes`, each modulo 63.
std::string emoji_fingerprint(std::span<const std::uint8_t> bytes);
// The fingerprint of the 8 bytes of a memory address as they lie in memory: how log texts show
// an in-memory buffer after "addr=".
std::string address_fingerprint(std::uintptr_t address);

}  // namespace ovra_blobs

template <>
struct std::hash<ovra_blobs::Hash> {
  std::size_t operator()(const ovra_blobs::Hash& h) const noexcept {
    // The hash is uniformly distributed: its first bytes are a good hash already.
    std::size_t out;
    std::memcpy(&out, h.bytes().data(), sizeof(out));
    return out;
  }
};

template <>
struct fmt::formatter<ovra_blobs::Hash> : fmt::formatter<std::string_view> {
  auto format(const ovra_blobs::Hash& h, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(h.to_hex(), ctx);
  }
};
