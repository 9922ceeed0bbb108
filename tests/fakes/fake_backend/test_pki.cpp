#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace rvpn::testing {
namespace {

namespace fs = std::filesystem;

// These deleters let unique_ptr free OpenSSL objects on every path, including when add_ext throws
// partway through.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The context names issuer and subject so derived values such as "hash" and "keyid:always" can be
// computed from their keys; the extension is freed after X509_add_ext has added it to cert.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error(std::string("test PKI: bad extension ") + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA that is signed with its own key and carries its own subject
// as issuer name.
std::unique_ptr<X509, X509Deleter> make_cert(EVP_PKEY* key, const char* cn, X509* issuer,
                                             EVP_PKEY* issuer_key, long serial,
                                             const char* names = "IP:127.0.0.1,DNS:localhost") {
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  // The value 2 selects X.509 version 3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour in the past, which tolerates small clock differences, until one day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, names);
    // keyid:always needs the issuer's subject key identifier, which the CA branch adds with
    // "hash".
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

void write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("test PKI: cannot write " + path.string());
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestPki::TestPki() {
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder; writing through
  // tmpl.data() is valid since C++17.
  std::string tmpl = (fs::temp_directory_path() / "rvpn-pki-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("test PKI: mkdtemp failed");
  dir = tmpl;
  ca = dir / "ca.pem";
  cert = dir / "server.pem";
  key = dir / "server-key.pem";
  std::unique_ptr<EVP_PKEY, KeyDeleter> ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  std::unique_ptr<EVP_PKEY, KeyDeleter> server_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  auto ca_cert = make_cert(ca_key.get(), "RorevORU test CA", nullptr, nullptr, 1);
  auto server_cert = make_cert(server_key.get(), "127.0.0.1", ca_cert.get(), ca_key.get(), 2);
  auto other =
      make_cert(server_key.get(), "other.example", ca_cert.get(), ca_key.get(), 3, "DNS:other.example");
  other_cert = dir / "other.pem";
  write_pem(ca, ca_cert.get(), nullptr);
  write_pem(cert, server_cert.get(), nullptr);
  write_pem(other_cert, other.get(), nullptr);
  // The key goes alone into its own unencrypted file, separate from the certificate, as the server
  // loads them from two paths.
  write_pem(key, nullptr, server_key.get());
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TestPki::~TestPki() {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace rvpn::testing
