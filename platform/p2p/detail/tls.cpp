/*
 * Makes and reads the Ed25519 certificates that peers show each other. NodeCredentials::create()
 * wraps a node's key in a self-signed certificate; peer_node_id() takes such a key back out of the
 * certificate a session received, and peer_certificate_digest() hashes that certificate whole.
 * make_self_signed_pem() shares the self_sign() step but starts from a fresh key and a host. In
 * the functions that return a Result, a negative GnuTLS code is carried in rv and becomes an Error
 * through tls_error().
 */
#include "platform/p2p/detail/tls.hpp"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>

#include "platform/base/random.hpp"

namespace ombrik::p2p::detail {

// Order matters: each "-...-ALL" empties a set that NORMAL filled, and the "+" entries after it
// add back the only members allowed. QUIC does not use the TLS 1.3 compatibility mode, hence the
// first flag.
const char* const kNodePriorities =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:"
    "+SIGN-EDDSA-ED25519";

Error tls_error(std::string message, int code) {
  return Error(std::move(message), Error(gnutls_strerror(code)));
}

namespace {

// Owns one certificate handle. It starts null, so leaving a function before the init call
// succeeded frees nothing.
struct Crt {
  gnutls_x509_crt_t v = nullptr;
  ~Crt() {
    if (v)
      gnutls_x509_crt_deinit(v);
  }
};
struct Key {
  gnutls_x509_privkey_t v = nullptr;
  ~Key() {
    if (v)
      gnutls_x509_privkey_deinit(v);
  }
};

// Fills `crt` as a self-signed certificate of `key`, valid from yesterday for 20 years. Its random
// serial makes it the certificate of one endpoint only (peer_certificate_digest()).
int self_sign(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, const char* common_name) {
  int rv;
  // Extensions exist only in version 3, and make_self_signed_pem() sets some.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0)
    return rv;
  auto serial = random_array<16>();
  // A serial is a signed integer in DER, and a set top bit would make it negative: 0x9c becomes
  // 0x1c.
  serial[0] &= 0x7f;
  if ((rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size())) < 0)
    return rv;
  // Starting a day early keeps the certificate valid for a peer whose clock runs up to a day
  // behind.
  std::time_t now = std::time(nullptr);
  if ((rv = gnutls_x509_crt_set_activation_time(crt, now - 86400)) < 0)
    return rv;
  if ((rv = gnutls_x509_crt_set_expiration_time(crt, now + 20L * 365 * 86400)) < 0)
    return rv;
  if ((rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, common_name,
                                          std::strlen(common_name))) < 0)
    return rv;
  if ((rv = gnutls_x509_crt_set_key(crt, key)) < 0)
    return rv;
  // Passing `crt` as its own issuer makes it self-signed. This must come last, as the signature
  // covers the fields set before it. Ed25519 is defined with SHA-512, so no other digest fits.
  return gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0);
}

}  // namespace

Result<std::shared_ptr<NodeCredentials>> NodeCredentials::create(const SecretKey& secret) {
  Key key;
  Crt crt;
  int rv = gnutls_x509_privkey_init(&key.v);
  if (rv < 0)
    return std::unexpected(tls_error("cannot create the node certificate", rv));
  // A GnuTLS datum has no const form, hence the casts; both buffers are only input to the import.
  gnutls_datum_t x{const_cast<unsigned char*>(secret.public_key().bytes().data()), kKeySize};
  gnutls_datum_t k{const_cast<unsigned char*>(secret.seed().data()), kKeySize};
  rv = gnutls_x509_privkey_import_ecc_raw(key.v, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  // From here each step runs only while the ones before it succeeded, so the first failure reaches
  // the single check at the end.
  if (rv >= 0)
    rv = gnutls_x509_crt_init(&crt.v);
  if (rv >= 0)
    rv = self_sign(crt.v, key.v, "ombrik node");
  auto out = std::make_shared<NodeCredentials>();
  if (rv >= 0)
    rv = gnutls_certificate_allocate_credentials(&out->cred_);
  // `key` and `crt` are freed on return while the credentials live on, which relies on GnuTLS
  // taking its own copies here.
  if (rv >= 0)
    rv = gnutls_certificate_set_x509_key(out->cred_, &crt.v, 1, key.v);
  if (rv < 0)
    return std::unexpected(tls_error("cannot create the node certificate", rv));
  return out;
}

// A session stores only the pointer that get() gives, so this object must outlive the sessions
// using it.
NodeCredentials::~NodeCredentials() {
  if (cred_)
    gnutls_certificate_free_credentials(cred_);
}

Result<NodeId> peer_node_id(gnutls_session_t session) {
  unsigned int count = 0;
  // The list belongs to the session and must not be freed; its first entry is the peer's own
  // certificate.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0)
    return fail("the peer sent no certificate");
  Crt crt;
  int rv = gnutls_x509_crt_init(&crt.v);
  if (rv >= 0)
    rv = gnutls_x509_crt_import(crt.v, &certs[0], GNUTLS_X509_FMT_DER);
  if (rv < 0)
    return std::unexpected(tls_error("the peer's certificate is invalid", rv));
  if (gnutls_x509_crt_get_pk_algorithm(crt.v, nullptr) != GNUTLS_PK_EDDSA_ED25519)
    return fail("the peer's certificate holds no Ed25519 key");
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x{}, y{};
  rv = gnutls_x509_crt_get_pk_ecc_raw(crt.v, &curve, &x, &y);
  if (rv < 0)
    return std::unexpected(tls_error("the peer's certificate is invalid", rv));
  auto id = NodeId::from_bytes(std::span<const std::uint8_t>(x.data, x.size));
  // For Ed25519 `x` is the whole public key and `y` stays null, which gnutls_free() accepts. Both
  // are released before `id` is tested, so a rejected key leaks nothing.
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (!id)
    return fail("the peer's certificate is invalid", id.error());
  return id;
}

std::optional<std::array<std::uint8_t, 32>> peer_certificate_digest(gnutls_session_t session) {
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0)
    return std::nullopt;
  std::array<std::uint8_t, 32> out;
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, certs[0].data, certs[0].size, out.data()) < 0)
    return std::nullopt;
  return out;
}

Result<PemPair> make_self_signed_pem(const std::string& host) {
  Key key;
  Crt crt;
  int rv = gnutls_x509_privkey_init(&key.v);
  if (rv >= 0)
    rv = gnutls_x509_privkey_generate(key.v, GNUTLS_PK_EDDSA_ED25519, 256, 0);
  if (rv >= 0)
    rv = gnutls_x509_crt_init(&crt.v);
  if (rv >= 0) {
    unsigned char ip[16];
    if (inet_pton(AF_INET, host.c_str(), ip) == 1)
      rv = gnutls_x509_crt_set_subject_alt_name(crt.v, GNUTLS_SAN_IPADDRESS, ip, 4,
                                                GNUTLS_FSAN_APPEND);
    else if (inet_pton(AF_INET6, host.c_str(), ip) == 1)
      rv = gnutls_x509_crt_set_subject_alt_name(crt.v, GNUTLS_SAN_IPADDRESS, ip, 16,
                                                GNUTLS_FSAN_APPEND);
    else
      rv = gnutls_x509_crt_set_subject_alt_name(crt.v, GNUTLS_SAN_DNSNAME, host.data(), host.size(),
                                                GNUTLS_FSAN_APPEND);
  }
  // Marked as a CA with no path length limit, so a client can install the certificate itself as a
  // trusted root.
  if (rv >= 0)
    rv = gnutls_x509_crt_set_basic_constraints(crt.v, 1, -1);
  if (rv >= 0)
    rv = self_sign(crt.v, key.v, host.c_str());
  PemPair out;
  gnutls_datum_t data{};
  if (rv >= 0)
    rv = gnutls_x509_crt_export2(crt.v, GNUTLS_X509_FMT_PEM, &data);
  if (rv >= 0) {
    out.certificate.assign(reinterpret_cast<const char*>(data.data), data.size);
    // Freed before `data` is reused for the key, which would otherwise overwrite the only pointer
    // to this buffer.
    gnutls_free(data.data);
    rv = gnutls_x509_privkey_export2_pkcs8(key.v, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                           &data);
  }
  if (rv >= 0) {
    out.key.assign(reinterpret_cast<const char*>(data.data), data.size);
    gnutls_free(data.data);
  }
  if (rv < 0)
    return std::unexpected(tls_error("cannot create a certificate", rv));
  return out;
}

}  // namespace ombrik::p2p::detail
