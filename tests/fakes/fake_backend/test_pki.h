// A certificate authority and server certificates for 127.0.0.1 and for another host name, made with OpenSSL
// when a test starts and removed with the object; nothing of it is ever committed.
#pragma once

#include <filesystem>

namespace rvpn::testing {

struct TestPki {
  std::filesystem::path dir;   // private temporary folder holding the files
  std::filesystem::path ca;    // PEM of the CA certificate: the trust anchor clients are given
  std::filesystem::path cert;  // PEM of the server certificate (127.0.0.1 and localhost)
  std::filesystem::path key;   // PEM of the server's private key
  // PEM of a certificate from the same CA and for the same key, naming only other.example: a server
  // that shows it to a client of 127.0.0.1 fails the host name check.
  std::filesystem::path other_cert;

  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
};

}  // namespace rvpn::testing
