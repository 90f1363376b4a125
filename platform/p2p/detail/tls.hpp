// GnuTLS pieces shared by the QUIC endpoint, the relay link and their tests.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/p2p/key.hpp"

namespace ombrik::p2p::detail {

// TLS 1.3 only, AEAD ciphers, Ed25519 signatures: what both node-key peers speak.
extern const char* const kNodePriorities;

// Certificate credentials holding a self-signed Ed25519 certificate made from a node key.
class NodeCredentials {
 public:
  static Result<std::shared_ptr<NodeCredentials>> create(const SecretKey& key);
  ~NodeCredentials();
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The node id in the peer's certificate: its Ed25519 public key. Fails when the peer sent no
// certificate or one with another kind of key.
Result<NodeId> peer_node_id(gnutls_session_t session);

// The SHA-256 of the peer's certificate, which names the peer's endpoint apart from any other
// on the same key: each endpoint makes its certificate when it binds, with a random serial, and
// shows it on every connection. Nothing when the peer sent none.
std::optional<std::array<std::uint8_t, 32>> peer_certificate_digest(gnutls_session_t session);

// A GnuTLS error as an Error with `message` and the library's text as cause.
Error tls_error(std::string message, int code);

// A self-signed certificate and its key (PEM), valid for `host` (a name or an IP address):
// what a local relay serves over https in tests.
struct PemPair {
  std::string certificate;
  std::string key;
};
Result<PemPair> make_self_signed_pem(const std::string& host);

}  // namespace ombrik::p2p::detail
