// TLS with SChannel, the system's own (secur32 for the records, crypt32 for
// the certificates). The records go through the sockets layer like every
// other byte, so a TLS session waits in the same select as a plain one, with
// the same deadlines, and a socket closed by a cancel or by the library's exit
// ends a TLS call as it ends a plain one.
//
// SChannel's own check of the server is off (manual validation): this file
// builds the chain with crypt32, against the system's roots or, with ca_file
// or ca_dir, against those anchors alone, reads the chain's status itself,
// matches the name, and only then asks the SSL policy. The policy alone would
// not do: under Wine it takes a chain that reaches no trusted root for a good
// one, and it matches no address literal at all.
// The chain parameters with a limit on fetching revocation lists (windows.h
// includes wincrypt.h).
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// windows.h first: the others use its types. SCH_CREDENTIALS needs
// SCHANNEL_USE_BLACKLISTS and UNICODE_STRING (subauth.h); the checks left out
// of the SSL policy are named in wininet.h.
#include <subauth.h>
#include <wininet.h>
#define SCHANNEL_USE_BLACKLISTS
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "crypto.h"
#include "status.h"
#include "tls.h"

namespace postwire {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes asked of the socket per receive: many records at once, so a large
// message costs few calls into the sockets layer.
constexpr std::size_t kReceiveChunk = 256 * 1024;
// Plain bytes encrypted before they go out in one send.
constexpr std::size_t kSendBatch = 256 * 1024;

// What every InitializeSecurityContext of a session asks for. The server's
// certificate is checked here (ISC_REQ_MANUAL_CRED_VALIDATION), and no client
// certificate is looked for (ISC_REQ_USE_SUPPLIED_CREDS, with none supplied).
constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION |
                                ISC_REQ_USE_SUPPLIED_CREDS;

// Milliseconds a chain may spend fetching what it lacks (revocation lists,
// intermediates) over the network.
constexpr int kUrlRetrievalLimit = 10 * 1000;

// Protocols below TLS 1.2, refused.
constexpr DWORD kOldProtocols =
    SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;

int MillisecondsLeft(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : 0;
}

std::string Hex32(unsigned long code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", code);
  return text;
}

// The reason of a failed handshake or record, as a user reads it.
std::string SchannelReason(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_ALGORITHM_MISMATCH:
      return "no protocol or cipher in common";
    case SEC_E_UNSUPPORTED_FUNCTION:
      return "unsupported protocol";
    case SEC_E_ILLEGAL_MESSAGE:
      return "illegal message";
    case SEC_E_DECRYPT_FAILURE:
    case SEC_E_MESSAGE_ALTERED:
      return "bad record";
    case SEC_E_INVALID_TOKEN:
      return "invalid token";
    case SEC_E_INSUFFICIENT_MEMORY:
      return "out of memory";
    default:
      return "SChannel error " + Hex32(static_cast<unsigned long>(status));
  }
}

std::string Utf8(const wchar_t* text, int length = -1) {
  if (text == nullptr || length == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  if (length < 0 && !out.empty()) out.pop_back();  // the terminating NUL
  return out;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The attribute names OpenSSL shows, so that both backends describe a
// certificate alike; others show as their OID.
const char* AttributeName(const char* oid) {
  static const struct {
    const char* oid;
    const char* name;
  } kNames[] = {
      {"2.5.4.3", "CN"},
      {"2.5.4.4", "SN"},
      {"2.5.4.5", "serialNumber"},
      {"2.5.4.6", "C"},
      {"2.5.4.7", "L"},
      {"2.5.4.8", "ST"},
      {"2.5.4.9", "street"},
      {"2.5.4.10", "O"},
      {"2.5.4.11", "OU"},
      {"2.5.4.12", "title"},
      {"2.5.4.17", "postalCode"},
      {"2.5.4.42", "GN"},
      {"2.5.4.97", "organizationIdentifier"},
      {"0.9.2342.19200300.100.1.1", "UID"},
      {"0.9.2342.19200300.100.1.25", "DC"},
      {"1.2.840.113549.1.9.1", "emailAddress"},
  };
  for (const auto& entry : kNames) {
    if (std::strcmp(entry.oid, oid) == 0) return entry.name;
  }
  return oid;
}

// A value escaped as RFC 2253 asks: the special characters with a
// backslash, control characters in hex; other UTF-8 as it is.
std::string Escaped(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    const bool edge = (i == 0 && (c == '#' || c == ' ')) || (i + 1 == value.size() && c == ' ');
    if (edge || (c != '\0' && std::strchr(",+\"\\<>;", c) != nullptr)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "\\%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A distinguished name in the form OpenSSL prints with XN_FLAG_RFC2253: the
// most specific part first, "CN=localhost,O=Example".
std::string NameLine(const CERT_NAME_BLOB& name) {
  CERT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, name.pbData, name.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr,
                           &info, &size)) {
    return {};
  }
  std::string line;
  for (DWORD r = info->cRDN; r-- > 0;) {
    const CERT_RDN& rdn = info->rgRDN[r];
    if (!line.empty()) line += ',';
    for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
      CERT_RDN_ATTR& attr = rdn.rgRDNAttr[a];
      if (a > 0) line += '+';
      const DWORD length = CertRDNValueToStrW(attr.dwValueType, &attr.Value, nullptr, 0);
      std::wstring value(length, L'\0');
      if (length > 0) CertRDNValueToStrW(attr.dwValueType, &attr.Value, value.data(), length);
      line.append(AttributeName(attr.pszObjId)).append("=").append(Escaped(Utf8(value.c_str())));
    }
  }
  LocalFree(info);
  return line;
}

// The bytes of an address literal (4 for IPv4, 16 for IPv6), or nothing for
// a name. Only the plain forms are literals ("127.0.0.1", "::1"), as for
// OpenSSL; "127.1" is a name.
std::string AddressBytes(const std::string& host) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 4);
  if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 16);
  return {};
}

// Whether the certificate names the address among its subjectAltName IP
// entries (an address is never matched against the common name).
bool NamesAddress(PCCERT_CONTEXT cert, const std::string& address) {
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address.size() &&
            std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
  }
  LocalFree(names);
  return found;
}

// SHA-256 of the certificate's SubjectPublicKeyInfo (DER), as the pin is.
bool SpkiSha256(PCCERT_CONTEXT cert, crypto::Sha256Digest& digest) {
  CERT_PUBLIC_KEY_INFO* key = &cert->pCertInfo->SubjectPublicKeyInfo;
  DWORD size = 0;
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key, nullptr, &size)) return false;
  std::string der(size, '\0');
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key, reinterpret_cast<BYTE*>(der.data()), &size)) {
    return false;
  }
  der.resize(size);
  return crypto::Sha256(der, digest);
}

// Every certificate of a PEM file added to the store; false with the reason
// when the file cannot be read or holds none.
bool AddPemFile(HCERTSTORE store, const std::string& path, std::string* problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *problem = "cannot read " + path;
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    const std::size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = text.substr(at, end + kEnd.size() - at);
    at = end + kEnd.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
      *problem = "bad certificate in " + path;
      return false;
    }
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr) ||
        !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                                          CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      *problem = "bad certificate in " + path;
      return false;
    }
    ++added;
  }
  if (added == 0) {
    *problem = "no certificate in " + path;
    return false;
  }
  return true;
}

// The certificates of every file of a directory (files without one are
// passed over). As with OpenSSL, which looks into the directory only when it
// needs an issuer, a directory that cannot be read or holds no certificate
// adds no anchor: the chain then reaches none ("unknown issuer").
void AddPemDirectory(HCERTSTORE store, const std::string& dir) {
  WIN32_FIND_DATAA found;
  const std::string base = dir.back() == '\\' || dir.back() == '/' ? dir : dir + "\\";
  HANDLE search = FindFirstFileA((base + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::string ignored;
    AddPemFile(store, base + found.cFileName, &ignored);
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

// Certificate stores, chain contexts and chain engines, freed when they go.
struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;
struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;
struct CertFreer {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertFreer>;

class ChainEngine {
 public:
  ChainEngine() = default;
  ~ChainEngine() {
    if (engine_ != nullptr) CertFreeCertificateChainEngine(engine_);
  }
  ChainEngine(const ChainEngine&) = delete;
  ChainEngine& operator=(const ChainEngine&) = delete;

  // An engine whose roots are the store's certificates and no others.
  bool TrustOnly(HCERTSTORE roots) {
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The size up to hExclusiveRoot (Windows 7's): Wine 8 refuses the larger
    // one of Windows 8, and every later Windows takes this one too.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = roots;
    return CertCreateCertificateChainEngine(&config, &engine_) != FALSE;
  }
  // nullptr: the system's engine, with the current user's roots.
  HCERTCHAINENGINE get() const { return engine_; }

 private:
  HCERTCHAINENGINE engine_ = nullptr;
};

// Trust status bits that do not make a chain bad: no answer on revocation
// (an offline machine must not fail every handshake), and a validity period
// not nested in its issuer's (which no current check requires).
constexpr DWORD kHarmlessStatus =
    CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_IS_NOT_TIME_NESTED;
// The status bits in the groups OpenSSL checks one after the other, so that
// a certificate with faults of two groups is refused for the same one on
// both backends: whether the chain reaches a trust anchor, then the
// certificates' extensions, then (the caller) the name, then the rest:
// dates, signatures, revocation.
constexpr DWORD kIssuerStatus =
    CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC | CERT_TRUST_IS_EXPLICIT_DISTRUST;
constexpr DWORD kExtensionStatus = CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_INVALID_BASIC_CONSTRAINTS |
                                   CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT | CERT_TRUST_INVALID_EXTENSION;

// The reason for the status bits of one group, in OpenSSL's words.
std::string IssuerReason(DWORD status) {
  return status & CERT_TRUST_IS_EXPLICIT_DISTRUST ? "certificate rejected" : "unknown issuer";
}

std::string ExtensionReason(DWORD status) {
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "unsupported certificate purpose";
  if (status & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return "invalid CA certificate";
  if (status & CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT) return "unhandled critical extension";
  return "invalid or inconsistent certificate extension";
}

// The reason for a status with some bit outside the groups above.
std::string StatusReason(const CERT_CHAIN_CONTEXT* chain, DWORD status) {
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) {
    // Expired, or not yet valid: the first certificate out of its dates says.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement; ++i) {
      const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
      if (element->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) {
        return CompareFileTime(&now, &element->pCertContext->pCertInfo->NotBefore) < 0 ? "not yet valid" : "expired";
      }
    }
    return "expired";
  }
  if (status & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  return "chain status " + Hex32(status);
}

// The reason of an SSL policy error.
std::string PolicyReason(DWORD error) {
  switch (error) {
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return "name mismatch";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "expired";
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "unknown issuer";
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return "certificate revoked";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return "unsupported certificate purpose";
    default:
      return "policy error " + Hex32(error);
  }
}

// The SSL policy over the chain for the host (a name; nullptr to leave the
// name out), with the checks in `ignored` left out: 0, or the policy's error.
DWORD SslPolicy(const CERT_CHAIN_CONTEXT* chain, const std::wstring* host, DWORD ignored) {
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // Revocation was judged from the chain's status already (best effort).
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_REVOCATION | ignored;
  std::wstring name = host != nullptr ? *host : std::wstring();
  ssl.pwszServerName = host != nullptr ? name.data() : nullptr;
  if (host == nullptr) ssl.fdwChecks |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  CERT_CHAIN_POLICY_PARA para{};
  para.cbSize = sizeof para;
  para.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  para.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status)) return GetLastError();
  return status.dwError;
}

// The buffers SChannel allocated for an output, freed when they go.
struct OutputBuffers {
  SecBuffer buffers[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 2, buffers};
  OutputBuffers() = default;
  OutputBuffers(const OutputBuffers&) = delete;
  OutputBuffers& operator=(const OutputBuffers&) = delete;
  ~OutputBuffers() {
    for (SecBuffer& b : buffers) {
      if (b.pvBuffer != nullptr) FreeContextBuffer(b.pvBuffer);
    }
  }
};

class TlsStream final : public Stream {
 public:
  TlsStream(Socket s, const TlsSettings& settings) : settings_(settings), socket_(s) {
    address_ = AddressBytes(settings_.host);
    // Server name indication for names only, as with OpenSSL.
    if (address_.empty()) target_ = settings_.host;
  }
  ~TlsStream() override {
    CloseQuietly();
    if (haveContext_) DeleteSecurityContext(&context_);
    if (haveCredentials_) FreeCredentialsHandle(&credentials_);
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The handshake and the checks; false with the report in LastMessage.
  bool Handshake() {
    std::string problem;
    if (!AcquireCredentials(&problem)) return Refuse(false, problem);
    // The anchors are read before anything goes out: a bad ca_file fails
    // alike on both backends.
    if (!LoadAnchors(&problem)) return Refuse(false, problem);
    const Deadline deadline = Clock::now() + std::chrono::seconds(settings_.timeoutSeconds);
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
    {
      OutputBuffers out;
      ULONG attributes = 0;
      status = InitializeSecurityContextA(&credentials_, nullptr, Target(), kContextFlags, 0, 0, nullptr, 0, &context_,
                                          &out.desc, &attributes, nullptr);
      if (status != SEC_I_CONTINUE_NEEDED) return Refuse(false, SchannelReason(status));
      haveContext_ = true;
      if (!SendToken(out.buffers[0])) return Refuse(false, "connection closed");
    }
    if (!Negotiate(deadline, true, &problem)) return Refuse(false, problem);
    handshakeDone_ = true;

    SecPkgContext_ConnectionInfo connection{};
    if (QueryContextAttributesA(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection) != SEC_E_OK) {
      return Refuse(false, "no connection information");
    }
    protocol_ = connection.dwProtocol;
    hash_ = connection.aiHash;
    // TLS 1.2 at least, whatever the system settings let through.
    if (protocol_ & kOldProtocols) return Refuse(false, "unsupported protocol");
    if (QueryContextAttributesA(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) {
      return Refuse(false, "no stream sizes");
    }

    PCCERT_CONTEXT peer = nullptr;
    if (QueryContextAttributesA(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer) != SEC_E_OK || peer == nullptr) {
      return Refuse(true, "no certificate");
    }
    Certificate cert(peer);
    const std::string refused = settings_.pinSha256 ? CheckPin(cert.get()) : CheckChain(cert.get(), deadline);
    description_ = ProtocolName() + " " + CipherName() + "; certificate " + NameLine(cert->pCertInfo->Subject) +
                   ", issuer " + NameLine(cert->pCertInfo->Issuer) + (settings_.pinSha256 ? ", pinned" : ", verified");
    if (!refused.empty()) return Refuse(true, refused);
    established_ = true;
    return true;
  }

  long ReceiveBefore(char* buffer, std::size_t count, Deadline deadline) override {
    if (!established_ || closed_) return -1;
    while (plain_.size() == plainStart_) {
      if (failed_) return -1;
      if (peerClosed_) return 0;
      const Record record = DecryptRecord(deadline);
      if (record == Record::kFailed) return -1;
      if (record == Record::kIncomplete) {
        const Wait wait = ReceiveMore(deadline);
        if (wait == Wait::kFailed) return -1;
        if (wait != Wait::kData) return 0;  // the deadline passed, or the peer closed
      }
    }
    // What has been received whole goes along too, without waiting.
    std::size_t got = Take(buffer, count);
    while (got < count && !failed_ && !peerClosed_ && DecryptRecord(deadline) == Record::kDecrypted) {
      got += Take(buffer + got, count - got);
    }
    return static_cast<long>(got);
  }

  bool SendAll(const char* data, std::size_t length) override {
    if (!established_ || closed_) return false;
    const std::size_t header = sizes_.cbHeader, trailer = sizes_.cbTrailer;
    const std::size_t most = sizes_.cbMaximumMessage;
    while (length > 0) {
      // Several records, then one send.
      output_.clear();
      for (std::size_t batch = 0; length > 0 && batch < kSendBatch;) {
        const std::size_t n = std::min(length, most);
        const std::size_t at = output_.size();
        output_.resize(at + header + n + trailer);
        char* record = output_.data() + at;
        std::memcpy(record + header, data, n);
        SecBuffer buffers[4] = {{static_cast<ULONG>(header), SECBUFFER_STREAM_HEADER, record},
                                {static_cast<ULONG>(n), SECBUFFER_DATA, record + header},
                                {static_cast<ULONG>(trailer), SECBUFFER_STREAM_TRAILER, record + header + n},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        if (EncryptMessage(&context_, 0, &desc, 0) != SEC_E_OK) {
          net::SetLastError(net::kErrInvalidArgument);
          return false;
        }
        // The trailer may come out shorter than its room.
        output_.resize(at + buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        data += n;
        length -= n;
        batch += n;
      }
      if (!SendRaw(output_.data(), output_.size())) return false;
    }
    return true;
  }

  int WaitWritable(int seconds) override { return postwire::WaitWritable(socket_, seconds); }

  bool ReadableNow() override {
    return established_ && !closed_ &&
           (plain_.size() > plainStart_ || inputEnd_ > inputStart_ || WaitReadable(socket_, 0) > 0);
  }

  bool Close() override {
    if (socket_ == kNoSocket) return true;
    SayGoodbye();
    const bool closed = DropSocket(socket_);
    socket_ = kNoSocket;
    closed_ = true;
    return closed;
  }

  void CloseQuietly() override {
    if (socket_ == kNoSocket) return;
    SayGoodbye();
    net::Close(socket_);
    socket_ = kNoSocket;
    closed_ = true;
  }

  Socket socket() const override { return socket_; }
  bool encrypted() const override { return true; }
  const std::string& description() const { return description_; }

 private:
  enum class Wait { kData, kTimedOut, kClosed, kFailed };
  enum class Record { kDecrypted, kIncomplete, kFailed };

  // The name the server is asked for and its certificate is matched to;
  // nullptr for an address.
  SEC_CHAR* Target() { return target_.empty() ? nullptr : target_.data(); }

  bool AcquireCredentials(std::string* problem) {
    // SCH_CREDENTIALS (Windows 10 1809 and later) lets the system choose
    // among TLS 1.2 and what is newer; SCHANNEL_CRED, for older systems,
    // names TLS 1.2 alone. Strong cryptography only, as OpenSSL's default
    // security level has it.
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols = kOldProtocols;
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = flags;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &parameters;
    SECURITY_STATUS status =
        AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &modern,
                                  nullptr, nullptr, &credentials_, nullptr);
    if (status != SEC_E_OK) {
      SCHANNEL_CRED older{};
      older.dwVersion = SCHANNEL_CRED_VERSION;
      older.dwFlags = flags;
      older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      status = AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr,
                                         &older, nullptr, nullptr, &credentials_, nullptr);
    }
    if (status != SEC_E_OK) {
      *problem = SchannelReason(status);
      return false;
    }
    haveCredentials_ = true;
    return true;
  }

  // ca_file and ca_dir into the store of anchors, when given.
  bool LoadAnchors(std::string* problem) {
    if (settings_.caFile.empty() && settings_.caDir.empty()) return true;
    anchors_.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!anchors_) {
      *problem = "out of memory";
      return false;
    }
    std::string why;
    if (!settings_.caFile.empty() && !AddPemFile(anchors_.get(), settings_.caFile, &why)) {
      *problem = "trust anchors not loaded (" + why + ")";
      return false;
    }
    if (!settings_.caDir.empty()) AddPemDirectory(anchors_.get(), settings_.caDir);
    return true;
  }

  // The rest of a handshake, from the first flight sent to SEC_E_OK: false
  // with the reason. With receiveFirst false, what input_ holds (possibly
  // nothing) goes to SChannel before anything is waited for.
  bool Negotiate(Deadline deadline, bool receiveFirst, std::string* problem) {
    bool receive = receiveFirst;
    int credentialRequests = 0;
    for (;;) {
      if (receive) {
        const Wait wait = ReceiveMore(deadline);
        if (wait == Wait::kTimedOut) {
          *problem = "timed out";
          return false;
        }
        if (wait != Wait::kData) {
          *problem = "connection closed";
          return false;
        }
      }
      SecBuffer in[2] = {{static_cast<ULONG>(inputEnd_ - inputStart_), SECBUFFER_TOKEN, input_.data() + inputStart_},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      OutputBuffers out;
      ULONG attributes = 0;
      const SECURITY_STATUS status = InitializeSecurityContextA(&credentials_, &context_, Target(), kContextFlags, 0, 0,
                                                                &inDesc, 0, nullptr, &out.desc, &attributes, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        receive = true;
        continue;
      }
      // A server asking for a client certificate gets none: the same input
      // again (once; a second request is an error below).
      if (status == SEC_I_INCOMPLETE_CREDENTIALS && ++credentialRequests == 1) {
        receive = false;
        continue;
      }
      // What SChannel has to say goes out, an alert on failure included.
      if (out.buffers[0].cbBuffer > 0 && !SendToken(out.buffers[0]) && !FAILED(status)) {
        *problem = "connection closed";
        return false;
      }
      if (FAILED(status)) {
        *problem = SchannelReason(status);
        return false;
      }
      // Bytes beyond this flight stay for the next call, or, once the
      // handshake is done, for DecryptMessage.
      inputStart_ = in[1].BufferType == SECBUFFER_EXTRA ? inputEnd_ - in[1].cbBuffer : inputEnd_;
      if (status == SEC_E_OK) return true;
      if (status != SEC_I_CONTINUE_NEEDED) {
        *problem = SchannelReason(status);
        return false;
      }
      receive = inputEnd_ == inputStart_;
    }
  }

  // The pinned key and no other; its chain and names do not matter.
  std::string CheckPin(PCCERT_CONTEXT cert) {
    crypto::Sha256Digest digest{};
    if (!SpkiSha256(cert, digest)) return "pin mismatch";
    return crypto::EqualBytes(crypto::AsBytes(digest),
                              std::string_view(reinterpret_cast<const char*>(settings_.pinSha256->data()), 32))
               ? std::string()
               : "pin mismatch";
  }

  // The chain to a trust anchor, its status, the name, then the system's
  // SSL policy: "" when all hold, else the reason. The checks come in the
  // order in which OpenSSL reports them (see kIssuerStatus).
  std::string CheckChain(PCCERT_CONTEXT cert, Deadline deadline) {
    ChainEngine engine;
    if (anchors_ && !engine.TrustOnly(anchors_.get())) return "chain engine not made";
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    // Fetching revocation lists (best effort) and missing intermediates
    // takes at most kUrlRetrievalLimit in all, and never more than is left
    // of the handshake's time: a network that swallows those requests
    // costs each handshake that long at most.
    para.dwUrlRetrievalTimeout = static_cast<DWORD>(std::clamp(MillisecondsLeft(deadline), 1, kUrlRetrievalLimit));
    const DWORD flags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    // The server's intermediates come from the store of its handshake.
    if (!CertGetCertificateChain(engine.get(), cert, nullptr, cert->hCertStore, &para, flags, nullptr, &built)) {
      return "chain not built (" + Hex32(GetLastError()) + ")";
    }
    Chain chain(built);
    const DWORD status = chain->TrustStatus.dwErrorStatus & ~kHarmlessStatus;
    if (status & kIssuerStatus) return IssuerReason(status);
    if (status & kExtensionStatus) return ExtensionReason(status);
    if (!address_.empty()) {
      if (!NamesAddress(cert, address_)) return "name mismatch";
    } else {
      const std::wstring host = Wide(settings_.host);
      const DWORD error = SslPolicy(
          chain.get(), &host,
          SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_WRONG_USAGE);
      if (error != 0) return PolicyReason(error);
    }
    if (status != 0) return StatusReason(chain.get(), status);
    const std::wstring host = Wide(settings_.host);
    const DWORD error = SslPolicy(chain.get(), address_.empty() ? &host : nullptr, 0);
    return error == 0 ? std::string() : PolicyReason(error);
  }

  std::string ProtocolName() const {
    if (protocol_ & SP_PROT_TLS1_3_CLIENT) return "TLSv1.3";
    if (protocol_ & SP_PROT_TLS1_2_CLIENT) return "TLSv1.2";
    return "TLS " + Hex32(protocol_);
  }

  // The cipher suite as the system names it: the standard name
  // ("TLS_AES_256_GCM_SHA384", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384").
  std::string CipherName() {
    SecPkgContext_CipherInfo info{};
    info.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_CIPHER_INFO, &info) != SEC_E_OK || !info.szCipherSuite[0]) {
      return "unknown cipher";
    }
    std::string name = Utf8(info.szCipherSuite);
    // Wine 8 leaves the hash of an AEAD suite unnamed ("..._GCM_<unknown>");
    // the connection's hash, the one of the suite's PRF, names it.
    static const std::string kUnnamed = "<unknown>";
    if (name.size() > kUnnamed.size() && name.compare(name.size() - kUnnamed.size(), kUnnamed.size(), kUnnamed) == 0) {
      const char* hash = hash_ == CALG_SHA_256 ? "SHA256" : hash_ == CALG_SHA_384 ? "SHA384" : nullptr;
      if (hash != nullptr) name.replace(name.size() - kUnnamed.size(), kUnnamed.size(), hash);
    }
    return name;
  }

  // Up to count decrypted bytes handed out.
  std::size_t Take(char* buffer, std::size_t count) {
    const std::size_t n = std::min(count, plain_.size() - plainStart_);
    std::memcpy(buffer, plain_.data() + plainStart_, n);
    plainStart_ += n;
    if (plainStart_ == plain_.size()) {
      plain_.clear();
      plainStart_ = 0;
    }
    return n;
  }

  // One record of what has been received, decrypted into plain_ (which may
  // get nothing: a record of the protocol itself), or kIncomplete until more
  // has come. A close_notify ends the stream; a request to renegotiate, which
  // TLS 1.2 servers may send, ends it as a failure (what the server would
  // learn of the client is not to change mid-session).
  Record DecryptRecord(Deadline deadline) {
    if (inputEnd_ == inputStart_) return Record::kIncomplete;
    SecBuffer buffers[4] = {{static_cast<ULONG>(inputEnd_ - inputStart_), SECBUFFER_DATA, input_.data() + inputStart_},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return Record::kIncomplete;
    if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED && status != SEC_I_RENEGOTIATE) {
      failed_ = true;
      net::SetLastError(net::kErrInvalidArgument);
      return Record::kFailed;
    }
    std::size_t extra = 0;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
        const char* from = static_cast<const char*>(b.pvBuffer);
        plain_.insert(plain_.end(), from, from + b.cbBuffer);
      } else if (b.BufferType == SECBUFFER_EXTRA) {
        extra = b.cbBuffer;
      }
    }
    inputStart_ = inputEnd_ - extra;
    if (status == SEC_I_CONTEXT_EXPIRED) {
      peerClosed_ = true;
      return Record::kDecrypted;
    }
    if (status == SEC_I_RENEGOTIATE) {
      // TLS 1.3 has no renegotiation: SChannel says this for the messages
      // that follow its handshake (new session tickets, key updates), which
      // InitializeSecurityContext takes in from what DecryptMessage left
      // (SECBUFFER_EXTRA), waiting for more only when it asks for it.
      std::string ignored;
      if (!(protocol_ & SP_PROT_TLS1_3_CLIENT) || !Negotiate(deadline, false, &ignored)) {
        failed_ = true;
        net::SetLastError(net::kErrInvalidArgument);
        return Record::kFailed;
      }
    }
    return Record::kDecrypted;
  }

  // More received bytes at the end of input_ before the deadline.
  Wait ReceiveMore(Deadline deadline) {
    if (inputStart_ > 0) {
      std::memmove(input_.data(), input_.data() + inputStart_, inputEnd_ - inputStart_);
      inputEnd_ -= inputStart_;
      inputStart_ = 0;
    }
    if (input_.size() - inputEnd_ < kReceiveChunk) input_.resize(inputEnd_ + kReceiveChunk);
    unsigned ready = 0;
    const int n = net::Select(socket_, net::kReadable | net::kException, MillisecondsLeft(deadline), &ready);
    if (n < 0) return Wait::kFailed;
    if (n == 0 || ready == 0) return Wait::kTimedOut;
    const long got = net::Recv(socket_, input_.data() + inputEnd_, input_.size() - inputEnd_);
    if (got < 0) return Wait::kFailed;
    if (got == 0) return Wait::kClosed;
    inputEnd_ += static_cast<std::size_t>(got);
    return Wait::kData;
  }

  bool SendRaw(const char* data, std::size_t length) {
    while (length > 0) {
      const long n = net::Send(socket_, data, length);
      if (n <= 0) return false;
      data += n;
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool SendToken(const SecBuffer& token) {
    return token.cbBuffer == 0 || SendRaw(static_cast<const char*>(token.pvBuffer), token.cbBuffer);
  }

  // close_notify when the connection can take it, without waiting for the
  // peer's.
  void SayGoodbye() {
    if (!handshakeDone_ || closed_ || goodbyeSaid_) return;
    goodbyeSaid_ = true;
    if (WaitWritable(0) <= 0) return;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc tokenDesc{SECBUFFER_VERSION, 1, &token};
    if (ApplyControlToken(&context_, &tokenDesc) != SEC_E_OK) return;
    OutputBuffers out;
    ULONG attributes = 0;
    const SECURITY_STATUS status = InitializeSecurityContextA(&credentials_, &context_, Target(), kContextFlags, 0, 0,
                                                              nullptr, 0, nullptr, &out.desc, &attributes, nullptr);
    if (!FAILED(status)) SendToken(out.buffers[0]);
  }

  bool Refuse(bool certificate, const std::string& reason) {
    if (certificate) {
      FormatStatus<kCertificateRefused>(settings_.host.c_str(), reason.c_str());
    } else {
      FormatStatus<kTlsFailed>(settings_.host.c_str(), reason.c_str());
    }
    return false;
  }

  TlsSettings settings_;
  Socket socket_;
  std::string address_;  // the host's bytes when it is an address literal
  std::string target_;   // the host when it is a name
  Store anchors_;        // ca_file and ca_dir's certificates, when given
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool haveCredentials_ = false;
  bool haveContext_ = false;
  bool handshakeDone_ = false;
  bool established_ = false;
  bool goodbyeSaid_ = false;
  bool closed_ = false;
  bool peerClosed_ = false;
  bool failed_ = false;
  DWORD protocol_ = 0;
  ALG_ID hash_ = 0;
  SecPkgContext_StreamSizes sizes_{};
  // Received and not yet decrypted: input_[inputStart_, inputEnd_).
  std::vector<char> input_;
  std::size_t inputStart_ = 0;
  std::size_t inputEnd_ = 0;
  // Decrypted and not yet handed out: plain_[plainStart_, end).
  std::vector<char> plain_;
  std::size_t plainStart_ = 0;
  std::vector<char> output_;
  std::string description_;
};

}  // namespace

std::unique_ptr<Stream> StartTls(Socket s, const TlsSettings& settings) {
  auto stream = std::make_unique<TlsStream>(s, settings);
  if (!stream->Handshake()) return nullptr;  // the stream closes s
  return stream;
}

bool TlsAvailable() { return true; }

std::string TlsLibraryVersion() { return "SChannel"; }

std::string SecurityDescription(const Stream& stream) {
  if (const auto* tls = dynamic_cast<const TlsStream*>(&stream)) return tls->description();
  return "none";
}

}  // namespace postwire
