/*
 * Builds a self-signed CA and a server certificate signed by it, then writes both and the server's
 * key as PEM files. Each certificate is made unsigned, given its extensions and signed last,
 * because the signature covers them. OpenSSL objects are held by unique_ptr, so a failed check,
 * which throws, still frees them. The CA's key stays in memory and is gone when make_certificates
 * returns.
 */
#include "support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace lodestow::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making test certificates: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

// The context tells OpenSSL which certificates values such as "hash" and "keyid" are computed
// from, so cert needs its public key before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

// issuer null: self-signed. Signed by the caller once its extensions are in.
Certificate make_certificate(EVP_PKEY* key, const std::string& common_name, long serial, X509* issuer) {
  Certificate cert(X509_new(), X509_free);
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates a slightly slow clock, until seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  return cert;
}

// X509_sign returns the signature's size, and 0 on failure.
void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "signing"); }

template <typename Write>
void write_pem(const std::string& path, Write write) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "opening a PEM file");
  // The result is kept until the file is closed, since check may throw.
  const bool ok = write(file) == 1;
  std::fclose(file);
  check(ok, "writing a PEM file");
}

}  // namespace

CertificateFiles make_certificates(const std::string& dir, const std::string& subject_alt_name) {
  Key ca_key = make_key();
  Certificate ca = make_certificate(ca_key.get(), "Lodestow test CA", 1, nullptr);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  sign(ca.get(), ca_key.get());

  Key server_key = make_key();
  Certificate server = make_certificate(server_key.get(), "Lodestow test service", 2, ca.get());
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  // Copies the CA's subject key identifier, which make_certificate has already added to it.
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  add_extension(server.get(), ca.get(), NID_subject_alt_name, subject_alt_name);
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  sign(server.get(), ca_key.get());

  CertificateFiles files{dir + "/test-ca.pem", dir + "/service-cert.pem", dir + "/service-key.pem"};
  write_pem(files.ca_cert, [&](std::FILE* f) { return PEM_write_X509(f, ca.get()); });
  write_pem(files.server_cert, [&](std::FILE* f) { return PEM_write_X509(f, server.get()); });
  write_pem(files.server_key, [&](std::FILE* f) {
    // No cipher and no passphrase: the key is written unencrypted, so a server can load it without
    // a prompt.
    return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return files;
}

}  // namespace lodestow::testing
