// Certificates for TLS tests, made when the test runs (OpenSSL 3, EC P-256
// keys) and never kept: a test CA and four server leaves, each written as PEM
// files into a temporary directory that the object removes when destroyed.
//
//   good        signed by the CA; subjectAltName DNS:localhost, IP:127.0.0.1,
//               IP:127.0.0.2, IP:::1; extendedKeyUsage serverAuth; valid from
//               an hour ago to a day from now
//   expired     the same names, signed by the CA; its validity ended a day ago
//   wrongName   signed by the CA; subjectAltName DNS:wrong.example only
//   selfSigned  the good leaf's names, signed by its own key
//
// Each leaf has a key of its own, so their pins differ.
#pragma once

#include <string>

#include "peer_process.h"
#include "scripted_server.h"

namespace pwtest {

struct PkiLeaf {
  std::string certFile;   // the leaf alone
  std::string chainFile;  // the leaf, then the CA (the self-signed leaf: itself alone)
  std::string keyFile;    // unencrypted PKCS#8
  std::string certPem;
  std::string chainPem;
  std::string keyPem;
  // SHA-256 of the DER SubjectPublicKeyInfo, 64 lowercase hex digits.
  std::string spkiSha256;

  // What a scripted server presents: the leaf and its key.
  ServerCert serverCert() const { return {certFile, keyFile}; }
};

class TestPki {
 public:
  enum class Leaf { Good, Expired, WrongName, SelfSigned };

  // Makes the keys and certificates and writes them; throws
  // std::runtime_error with OpenSSL's reason if that fails.
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& dir() const { return dir_.path(); }
  const std::string& caFile() const { return caFile_; }
  const std::string& caPem() const { return caPem_; }

  const PkiLeaf& leaf(Leaf which) const;
  const PkiLeaf& good() const { return leaf(Leaf::Good); }
  const PkiLeaf& expired() const { return leaf(Leaf::Expired); }
  const PkiLeaf& wrongName() const { return leaf(Leaf::WrongName); }
  const PkiLeaf& selfSigned() const { return leaf(Leaf::SelfSigned); }

 private:
  TempDir dir_;
  std::string caFile_;
  std::string caPem_;
  PkiLeaf leaves_[4];
};

// One instance for the whole test program, made on first use (thread-safe)
// and removed at exit.
const TestPki& SharedTestPki();

}  // namespace pwtest
