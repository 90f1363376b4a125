// Node identity: an Ed25519 key pair whose public half, the node id, names an endpoint.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace ombrik::p2p {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

// The public key of an endpoint. Its text form is 64 lowercase hexadecimal characters.
class NodeId {
 public:
  NodeId() = default;
  explicit NodeId(const std::array<std::uint8_t, kKeySize>& bytes) : bytes_(bytes) {}

  // Parses 64 hexadecimal characters (either case) holding a valid Ed25519 point.
  static Result<NodeId> parse(std::string_view text);
  // The same check for raw bytes (from the wire or a certificate).
  static Result<NodeId> from_bytes(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, kKeySize>& bytes() const noexcept { return bytes_; }
  std::string to_string() const;
  // The first 5 bytes as 10 hexadecimal characters, for log lines.
  std::string short_string() const;

  // True when `signature` is a valid signature of `message` by this key.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  auto operator<=>(const NodeId&) const = default;

 private:
  std::array<std::uint8_t, kKeySize> bytes_{};
};

// The 32-byte Ed25519 secret (seed) of an endpoint. Never printed; wiped on destruction.
class SecretKey {
 public:
  explicit SecretKey(const std::array<std::uint8_t, kKeySize>& seed);
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  static SecretKey generate();
  // Exactly 32 bytes, else "invalid secret key".
  static Result<SecretKey> from_bytes(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, kKeySize>& seed() const noexcept { return seed_; }
  const NodeId& public_key() const noexcept { return public_; }
  std::array<std::uint8_t, kSignatureSize> sign(std::span<const std::uint8_t> message) const;
  // A 32-byte secret for `purpose` (a fixed text naming what it keys), the same for every
  // process on this key and unrelated to the key or to the secrets of other purposes: a keyed
  // hash of `purpose` under the seed, from which nothing of the seed can be learnt.
  std::array<std::uint8_t, kKeySize> derive_secret(std::string_view purpose) const;

 private:
  void derive();

  std::array<std::uint8_t, kKeySize> seed_;
  // libsodium's expanded form (seed followed by the public key), kept to sign without re-deriving.
  std::array<std::uint8_t, 64> expanded_;
  NodeId public_;
};

}  // namespace ombrik::p2p

template <>
struct std::hash<ombrik::p2p::NodeId> {
  std::size_t operator()(const ombrik::p2p::NodeId& id) const noexcept {
    std::size_t h = 0;
    for (int i = 0; i < 8; ++i)
      h = (h << 8) | id.bytes()[i];
    return h;
  }
};

template <>
struct fmt::formatter<ombrik::p2p::NodeId> : fmt::formatter<std::string_view> {
  auto format(const ombrik::p2p::NodeId& id, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
