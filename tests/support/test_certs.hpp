// tests/support/test_certs.hpp: certificates made at run time for TLS tests and benchmarks: a CA, a
// server certificate signed by it for localhost, broker.invalid, 127.0.0.1 and ::1, one for another
// name (broker.example), and a second CA that signed nothing here, as "untrusted" roots. Header-only.
// Thread-safety: make_pki may run on one thread at a time (it numbers the certificates).
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testsupport {

// The PEM files that make_pki writes.
struct Pki {
  std::filesystem::path ca;           // the CA that signed both server certificates
  std::filesystem::path other_ca;     // a CA that signed neither
  std::filesystem::path server_cert;  // localhost, broker.invalid, 127.0.0.1, ::1
  std::filesystem::path server_key;
  std::filesystem::path wrong_cert;  // broker.example only
  std::filesystem::path wrong_key;
  std::filesystem::path empty_dir;  // a directory without certificates (for SSL_CERT_DIR)
};

namespace certs_detail {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A CA certificate when `issuer` is null (self-signed), else a server certificate with `san`.
inline Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* san) {
  static long serial = 1;
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (issuer == nullptr) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature");
    add(NID_ext_key_usage, "serverAuth");
    add(NID_subject_alt_name, san);
  }
  add(NID_subject_key_identifier, "hash");
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

inline void write_pem(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
}
inline void write_pem(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace certs_detail

// Writes the files of a fresh Pki into `dir` (which must exist). EC P-256 keys: quick to make.
inline Pki make_pki(const std::filesystem::path& dir) {
  using namespace certs_detail;
  Pki pki{dir / "ca.pem",         dir / "other-ca.pem",   dir / "server.pem", dir / "server.key",
          dir / "wrong-name.pem", dir / "wrong-name.key", dir / "no-certs"};
  std::filesystem::create_directories(pki.empty_dir);
  Key ca_key(EVP_EC_gen("P-256")), other_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256")), wrong_key(EVP_EC_gen("P-256"));
  Cert ca = make_cert(ca_key.get(), "transport test CA", nullptr, nullptr, nullptr);
  Cert other = make_cert(other_key.get(), "some other CA", nullptr, nullptr, nullptr);
  Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(),
                          "DNS:localhost,DNS:broker.invalid,IP:127.0.0.1,IP:::1");
  Cert wrong = make_cert(wrong_key.get(), "broker.example", ca.get(), ca_key.get(), "DNS:broker.example");
  write_pem(pki.ca, ca.get());
  write_pem(pki.other_ca, other.get());
  write_pem(pki.server_cert, server.get());
  write_pem(pki.server_key, server_key.get());
  write_pem(pki.wrong_cert, wrong.get());
  write_pem(pki.wrong_key, wrong_key.get());
  return pki;
}

}  // namespace testsupport
