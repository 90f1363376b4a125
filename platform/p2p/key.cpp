/*
 * Makes and checks Ed25519 keys with libsodium. Text and raw bytes both become a NodeId through
 * NodeId::from_bytes(), which accepts valid points and nothing else. A SecretKey starts from its
 * 32-byte seed, from which derive() computes the signing form and the public key, so the three
 * always belong together. Temporary copies of a seed are wiped as soon as the key holds it.
 */
#include "platform/p2p/key.hpp"

#include <sodium.h>

#include <cstring>

#include "platform/base/hex.hpp"
#include "platform/base/random.hpp"

namespace ombrik::p2p {
namespace {

void ensure_sodium() {
  // Initialised once, even with several threads arriving together. sodium_init() gives 0 the first
  // time, 1 when it had been done already and -1 on failure, hence the test for 0 or more.
  static const bool ready = sodium_init() >= 0;
  if (!ready)
    fatal("libsodium could not be initialised");
}

}  // namespace

Result<NodeId> NodeId::from_bytes(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  // The length comes first: the point check reads 32 bytes whatever the span holds.
  if (bytes.size() != kKeySize)
    return fail("invalid key length");
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1)
    return fail("invalid public key");
  std::array<std::uint8_t, kKeySize> out;
  std::memcpy(out.data(), bytes.data(), kKeySize);
  return NodeId(out);
}

Result<NodeId> NodeId::parse(std::string_view text) {
  // Two characters a byte, so 64.
  if (text.size() != 2 * kKeySize)
    return fail("invalid key length");
  auto bytes = from_hex_array<kKeySize>(text);
  if (!bytes)
    return fail("invalid hexadecimal text");
  return from_bytes(*bytes);
}

std::string NodeId::to_string() const {
  return to_hex(bytes_);
}

std::string NodeId::short_string() const {
  return to_hex(std::span(bytes_).first(5));
}

bool NodeId::verify(std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) const {
  ensure_sodium();
  // libsodium is not told the signature's length and would read 64 bytes from a shorter one.
  if (signature.size() != kSignatureSize)
    return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     bytes_.data()) == 0;
}

SecretKey::SecretKey(const std::array<std::uint8_t, kKeySize>& seed) : seed_(seed) {
  derive();
}

// Copies the derived parts instead of computing them again. There is no move, so std::move copies
// too, and each copy wipes its own memory.
SecretKey::SecretKey(const SecretKey& other)
    : seed_(other.seed_), expanded_(other.expanded_), public_(other.public_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  seed_ = other.seed_;
  expanded_ = other.expanded_;
  public_ = other.public_;
  return *this;
}

SecretKey::~SecretKey() {
  // A plain memset just before the object dies could be optimised away; sodium_memzero is not.
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(expanded_.data(), expanded_.size());
}

SecretKey SecretKey::generate() {
  auto seed = random_array<kKeySize>();
  SecretKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

Result<SecretKey> SecretKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kKeySize)
    return fail("invalid secret key");
  std::array<std::uint8_t, kKeySize> seed;
  std::memcpy(seed.data(), bytes.data(), kKeySize);
  SecretKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// Needs seed_ set; fills expanded_ and public_ from it.
void SecretKey::derive() {
  ensure_sodium();
  std::array<std::uint8_t, kKeySize> pk;
  crypto_sign_seed_keypair(pk.data(), expanded_.data(), seed_.data());
  public_ = NodeId(pk);
}

std::array<std::uint8_t, kSignatureSize> SecretKey::sign(
    std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, kSignatureSize> sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
  return sig;
}

std::array<std::uint8_t, kKeySize> SecretKey::derive_secret(std::string_view purpose) const {
  ensure_sodium();
  static_assert(kKeySize >= crypto_generichash_KEYBYTES_MIN &&
                kKeySize <= crypto_generichash_KEYBYTES_MAX);
  std::array<std::uint8_t, kKeySize> out;
  // The purpose is the message and the seed is the key; the assertion above holds the seed's 32
  // bytes within the key lengths the hash takes.
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(purpose.data()),
                     purpose.size(), seed_.data(), seed_.size());
  return out;
}

}  // namespace ombrik::p2p
