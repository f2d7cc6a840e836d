// The service's throwaway PKI: a P-256 CA and a server certificate it signs
// for 127.0.0.1 and localhost, made with OpenSSL at start.
#include "server/tls.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>

namespace sim::server {

namespace {

// One overload per OpenSSL type lets a single deleter serve each unique_ptr here, so the early
// returns below release whatever was already built.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

// The memory BIO keeps ownership of the bytes data points to, so they are copied into a string
// before the caller's BIO is freed. An empty BIO gives an empty string.
std::string pemFromBio(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string pemOf(X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return pemFromBio(bio.get());
}

// The null cipher and passphrase arguments write the private key unencrypted, so it can be loaded
// without a password prompt. Failure gives an empty string.
std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  return pemFromBio(bio.get());
}

// X509_add_ext stores its own copy of the extension, so ext is still freed here; -1 appends it
// after those already present.
bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool addName(X509_NAME* name, const char* field, const char* value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1,
                                    -1, 0) == 1;
}

bool setRandomSerial(X509* cert) {
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return false;
  serial[0] &= 0x7f;  // keeps the serial positive
  std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// A certificate for key, signed by issuer (self-signed when issuer is null):
// a CA when self-signed, else a server certificate for the loopback names.
CertPtr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new());
  // X.509 versions count from zero: 2 means v3, the version that allows the extensions added
  // below.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !setRandomSerial(cert.get())) return nullptr;
  // An hour of slack before now tolerates clocks of clients a little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Counted from now, not from notBefore: 604800 seconds ahead, so the whole validity window spans
  // seven days and one hour.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!addName(name, "O", "korvid-sim") || !addName(name, "CN", commonName)) return nullptr;
  // The issuer name must equal the CA's subject, or clients cannot chain the server certificate to
  // it.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // "hash" digests the certificate's public key, so the key must be set before this. The "keyid"
  // below copies the identifier from the issuer, which is why the CA needs its own first.
  bool ok = addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    ok = ok && addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid") &&
         addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it. X509_sign returns the signature's length, hence the test for <= 0.
  if (!ok || X509_sign(cert.get(), issuer != nullptr ? issuerKey : key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

}  // namespace

// The CA's private key is dropped on return, so nothing more can be signed under this CA. A failed
// key or certificate leaves all three texts empty, while a failed PEM conversion empties only its
// own field.
Certificates MakeCertificates() {
  KeyPtr caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!caKey || !key) return {};
  CertPtr ca = makeCertificate(caKey.get(), "korvid-sim CA", nullptr, nullptr);
  if (!ca) return {};
  CertPtr cert = makeCertificate(key.get(), "127.0.0.1", ca.get(), caKey.get());
  if (!cert) return {};
  return Certificates{pemOf(ca.get()), pemOf(cert.get()), pemOf(key.get())};
}

}  // namespace sim::server
