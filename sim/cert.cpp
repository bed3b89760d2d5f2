/*
 * Makes a fresh P-256 key and a certificate signed with that same key, and returns both as PEM
 * text. OpenSSL objects are held in smart pointers, so they are freed when a failing step throws.
 * The steps are ordered: the public key and names go in before the extensions, and the signature
 * comes last because it covers everything else.
 */
#include "cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace sim {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Reports the oldest error in OpenSSL's queue, then empties the queue so that leftovers are not
// blamed on a later failure.
[[noreturn]] void fail(const std::string& step) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error("certificate: " + step + ": " + text);
}

void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself. The "hash" key
  // identifier is computed from the subject's public key, so that key must already be set.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) fail("extension " + value);
  // X509_add_ext stores a copy, so ext still owns and frees its own object. The -1 appends at the
  // end.
  if (X509_add_ext(cert, ext.get(), -1) != 1) fail("adding extension " + value);
}

template <class Write>
std::string toPem(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) fail("writing PEM");
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied out before bio is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

SelfSigned MakeSelfSigned(const std::string& commonName, const std::vector<std::string>& dnsNames,
                          const std::vector<std::string>& ipAddresses) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("generating the key");

  CertPtr cert(X509_new());
  if (!cert) fail("allocating the certificate");
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("serial number");
  // With the top bit clear, the serial encodes in at most 16 bytes; otherwise DER would add a
  // leading zero byte to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(bn);
    fail("serial number");
  }
  BN_free(bn);
  // Valid from an hour ago, so clocks a little apart still accept it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velmora simulator"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Issuer and subject must be the same name in a self-signed certificate, so this follows the
  // last subject entry.
  X509_set_issuer_name(cert.get(), name);

  std::string san;
  // Only the first entry goes without a comma: the names a and b give "DNS:a,DNS:b".
  for (const std::string& dns : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), NID_subject_key_identifier, "hash");
  // With no names or addresses the extension is left out, since there would be no value to build
  // it from.
  if (!san.empty()) addExtension(cert.get(), NID_subject_alt_name, san);

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("signing");

  SelfSigned out;
  // The private key is written without a cipher, so keyPem is unencrypted.
  out.certPem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; });
  out.keyPem =
      toPem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; });
  return out;
}

}  // namespace sim
