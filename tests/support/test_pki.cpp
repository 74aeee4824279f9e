/*
 * Builds a throwaway certificate authority and its server certificates in memory, then writes them
 * out as PEM files. The constructor makes the CA first, because its key signs three of the leaves
 * and its PEM text completes their chains. For each leaf, a fresh key goes through MakeCert, and
 * the result is encoded, fingerprinted and stored in the slot its enum value selects. OpenSSL
 * objects are held by owning pointers, and failures end in an exception, so an aborted build frees
 * what it had made.
 */
#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace pwtest {

namespace {

// One deleter type serves several OpenSSL handles: overload resolution picks the matching free
// function from the pointer's type.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

// Empties OpenSSL's per-thread error queue while building the message, oldest entry first, so a
// later failure doesn't report these reasons again. With an empty queue the text is just the
// prefix and `what`.
[[noreturn]] void Fail(const std::string& what) {
  std::string reason;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    reason += std::string(reason.empty() ? "" : "; ") + text;
  }
  throw std::runtime_error("test PKI: " + what + (reason.empty() ? "" : ": " + reason));
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) Fail("EC P-256 key generation");
  return key;
}

// Adds an extension in OpenSSL's configuration syntax, with `signer` as the
// signing certificate (for the authority key identifier).
void AddExtension(X509* cert, X509* signer, int nid, const char* value) {
  // The context lets values such as "hash" and "keyid:always" be computed from the two
  // certificates. There is no configuration database, so `value` must be complete in itself.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so `ext` still owns and frees the original.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    Fail(std::string("extension ") + OBJ_nid2sn(nid) + "=" + value);
  }
}

// subjectAltName also picks the role: null gives CA extensions, anything else a server leaf's.
struct Names {
  const char* commonName;
  const char* subjectAltName;  // nullptr for a CA
};

// A certificate for `key` valid from now+notBefore to now+notAfter seconds,
// signed by signingKey under the name of caCert (its own when caCert is null).
Cert MakeCert(EVP_PKEY* key, const Names& names, long notBefore, long notAfter, X509* caCert,
              EVP_PKEY* signingKey) {
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) Fail("X509_new");

  // A random positive 63-bit serial, so no two certificates share one.
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) Fail("RAND_bytes");
  // With the top bit clear, the DER integer needs no leading zero byte and fits in eight bytes.
  serial[0] &= 0x7F;
  std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    Fail("serial number");
  }

  // This pointer belongs to the certificate, so entries are added in place and it must not be
  // freed.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Postwire tests"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(names.commonName), -1, -1,
                                 0) != 1) {
    Fail("subject name");
  }
  // For a self-signed certificate the signer is the certificate being built, so its subject must
  // be complete before it is copied as issuer.
  X509* signer = caCert != nullptr ? caCert : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    Fail("certificate fields");
  }

  // Order matters: the subject identifier hashes the public key set above, and the authority
  // identifier copies the signer's subject identifier, which in the self-signed case is the one
  // just added.
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (names.subjectAltName == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, names.subjectAltName);
  }

  // The signature covers all fields and extensions, so it comes last. X509_sign returns the
  // signature's length, hence the test for a positive value. `signingKey` must belong to `signer`,
  // or the certificate won't verify.
  if (X509_sign(cert.get(), signingKey, EVP_sha256()) <= 0) Fail("signing");
  return cert;
}

// `write` gets a memory BIO and must return 1 on success. The BIO owns the bytes, so they are
// copied into the string before it is freed.
template <typename WritePem>
std::string PemText(WritePem write) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) Fail("PEM encoding");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string CertPem(X509* cert) {
  return PemText([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

std::string KeyPem(EVP_PKEY* key) {
  return PemText([&](BIO* b) {
    // The null cipher leaves the key unencrypted, so no passphrase is needed to load it.
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// Hashes the encoded public key alone, so a certificate reissued for the same key keeps its value.
std::string SpkiSha256(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer, which is freed below before the digest
  // result is checked, so a failure doesn't leak it.
  int size = i2d_PUBKEY(key, &der);
  if (size <= 0) Fail("i2d_PUBKEY");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  int ok = EVP_Digest(der, static_cast<size_t>(size), digest, &digestSize, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (ok != 1) Fail("SHA-256");
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < digestSize; ++i) {
    // High half first: byte 0xA7 becomes "a7".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes buffered data, so checking the stream afterwards also catches errors that
  // appear only then.
  out.close();
  if (!out) throw std::runtime_error("test PKI: cannot write " + path);
}

}  // namespace

TestPki::TestPki() {
  constexpr const char* kServerNames = "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1";

  // The CA key lives only in this constructor and isn't written to disk, so nothing more can be
  // signed once it returns.
  Key caKey = NewKey();
  Cert ca = MakeCert(caKey.get(), {"Postwire Test CA", nullptr}, -kHour, 2 * kDay, nullptr,
                     caKey.get());
  caPem_ = CertPem(ca.get());
  caFile_ = dir() + "/ca.crt";
  WriteFile(caFile_, caPem_);

  struct Plan {
    Leaf which;
    const char* name;
    Names names;
    long notBefore, notAfter;
    bool selfSigned;
  };
  // Offsets are seconds from now: the expired leaf runs from -172800 to -86400. The CA's two days
  // outlast the good leaf's one, so the CA doesn't expire first.
  const Plan plans[] = {
      {Leaf::Good, "good", {"localhost", kServerNames}, -kHour, kDay, false},
      {Leaf::Expired, "expired", {"localhost", kServerNames}, -2 * kDay, -kDay, false},
      {Leaf::WrongName, "wrong-name", {"wrong.example", "DNS:wrong.example"}, -kHour, kDay, false},
      {Leaf::SelfSigned, "self-signed", {"localhost", kServerNames}, -kHour, kDay, true},
  };
  for (const Plan& plan : plans) {
    Key key = NewKey();
    Cert cert = plan.selfSigned
                    ? MakeCert(key.get(), plan.names, plan.notBefore, plan.notAfter, nullptr,
                               key.get())
                    : MakeCert(key.get(), plan.names, plan.notBefore, plan.notAfter, ca.get(),
                               caKey.get());
    // The enum value is the array index, so a new Leaf also needs a larger leaves_ and a row in
    // `plans`.
    PkiLeaf& leaf = leaves_[static_cast<int>(plan.which)];
    const std::string base = dir() + "/" + plan.name;
    leaf.certPem = CertPem(cert.get());
    // The leaf comes before its issuer, the order a TLS server sends them in.
    leaf.chainPem = plan.selfSigned ? leaf.certPem : leaf.certPem + caPem_;
    leaf.keyPem = KeyPem(key.get());
    leaf.spkiSha256 = SpkiSha256(key.get());
    leaf.certFile = base + ".crt";
    leaf.chainFile = base + "-chain.crt";
    leaf.keyFile = base + ".key";
    WriteFile(leaf.certFile, leaf.certPem);
    WriteFile(leaf.chainFile, leaf.chainPem);
    WriteFile(leaf.keyFile, leaf.keyPem);
  }
}

TestPki::~TestPki() = default;

const PkiLeaf& TestPki::leaf(Leaf which) const { return leaves_[static_cast<int>(which)]; }

const TestPki& SharedTestPki() {
  // If construction throws, the static stays uninitialised and the next call tries again.
  static const TestPki pki;
  return pki;
}

}  // namespace pwtest
