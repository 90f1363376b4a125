// Update signing for tests: a fresh Ed25519 key, its public key file and the signature files of
// packages, in the base64 forms that the updater reads.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrik::shell::testing {

// Signs update packages for tests with an Ed25519 key pair and a random eight-byte key id, both
// made once per object. public_key() and sign() write the same id into their output, so a reader
// can tell a signature by another key from one that does not fit the package. Both build a small
// text whose binary lines are base64 and then encode the whole text again, so a reader has to
// decode twice.
class Signer {
 public:
  Signer() {
    // A second Signer in the same process gets 1 here, for a library already set up; only a
    // negative result is a failure.
    if (sodium_init() < 0)
      std::abort();
    crypto_sign_keypair(public_.data(), secret_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // base64 of the public key file.
  std::string public_key() const {
    std::vector<std::uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    raw.insert(raw.end(), public_.begin(), public_.end());
    return encode("untrusted comment: test public key\n" + encode(raw) + "\n");
  }

  // base64 of the signature file of `bytes`: prehashed ("ED") unless `legacy` ("Ed").
  std::string sign(std::string_view bytes, bool legacy = false) const {
    std::array<std::uint8_t, 64> sig{};
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (legacy) {
      crypto_sign_detached(sig.data(), nullptr, data, bytes.size(), secret_.data());
    } else {
      // This branch signs the 64-byte digest, not the package. The second letter in `raw` is the
      // output's only mark of which of the two was signed, so it must change together with the
      // branch.
      std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
      crypto_generichash(digest.data(), digest.size(), data, bytes.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), secret_.data());
    }
    std::vector<std::uint8_t> raw{'E', static_cast<std::uint8_t>(legacy ? 'd' : 'D')};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    raw.insert(raw.end(), sig.begin(), sig.end());
    std::string trusted = "timestamp:1700000000\tfile:package";
    // The second signature covers the 64 signature bytes followed by the trusted comment without
    // its label, which binds the comment to this signature.
    std::vector<std::uint8_t> global_input(sig.begin(), sig.end());
    global_input.insert(global_input.end(), trusted.begin(), trusted.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(),
                         secret_.data());
    std::vector<std::uint8_t> global_bytes(global.begin(), global.end());
    return encode("untrusted comment: signature from test key\n" + encode(raw) +
                  "\ntrusted comment: " + trusted + "\n" + encode(global_bytes) + "\n");
  }

  static std::string encode(std::string_view text) {
    return encode(std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  static std::string encode(const std::vector<std::uint8_t>& bytes) {
    // The length counts the closing NUL: 42 bytes give 56 characters and a size of 57, cut back to
    // 56 below.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
  }

 private:
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
  std::array<std::uint8_t, 8> key_id_{};
};

}  // namespace ombrik::shell::testing
