// A throw-away PKI for TLS tests: a CA and a leaf signed by it, written as PEM files.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

#include "support/tempdir.h"

namespace kwo::relay {

// A CA and a leaf signed by it, made for each test and written as PEM files.
struct TestPKI {
  kwo::testing::TempDir dir;
  std::string caFile, certFile, keyFile;

  // The caller owns the returned key and frees it with EVP_PKEY_free.
  static EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

  // With issuer and issuerKey null the certificate is self-signed: its own name is the issuer and
  // its own key signs. san is read only when ca is false. The caller frees the result.
  static X509* NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, const std::string& san, bool ca) {
    X509* x = X509_new();
    // Versions count from zero, so 2 means X.509 v3, which extensions need.
    X509_set_version(x, 2);
    // The two serials differ because both certificates carry the same issuer name.
    ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
    // Starting an hour back tolerates a small clock difference.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    // This points into x, so the CN added below lands in the certificate itself, and must be there
    // before a self-signed one copies it as issuer.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, e, -1);
      // X509_add_ext stored a copy, so this one is still ours to free.
      X509_EXTENSION_free(e);
    };
    if (ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_basic_constraints, "CA:FALSE");
      add(NID_subject_alt_name, san.c_str());
    }
    // Signing comes last because the signature covers every field set above.
    X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
    return x;
  }

  static void WritePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (cert) PEM_write_X509(f, cert);
    // A null cipher writes the key unencrypted, so loading it needs no passphrase.
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }

  explicit TestPKI(const std::string& san) {
    EVP_PKEY* caKey = NewKey();
    X509* ca = NewCert(caKey, "kwo test CA", nullptr, nullptr, "", true);
    EVP_PKEY* leafKey = NewKey();
    X509* leaf = NewCert(leafKey, "gateway", ca, caKey, san, false);
    caFile = dir.path() + "/ca.pem";
    certFile = dir.path() + "/cert.pem";
    keyFile = dir.path() + "/key.pem";
    WritePEM(caFile, ca, nullptr);
    WritePEM(certFile, leaf, nullptr);
    WritePEM(keyFile, nullptr, leafKey);
    X509_free(ca);
    X509_free(leaf);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(leafKey);
  }
};

}  // namespace kwo::relay
