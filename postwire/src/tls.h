// TLS under a session: the client side of a handshake on a connected socket,
// with the server's certificate checked, and the Stream that then carries the
// session. OpenSSL on Linux (tls_openssl.cpp), SChannel on Windows
// (tls_schannel.cpp); a build without a TLS backend refuses (tls_none.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "stream.h"

namespace postwire {

struct TlsSettings {
  // What the certificate must name: a host name (also sent as server name
  // indication) or an address literal (matched against the IP entries).
  std::string host;
  // Trust anchors instead of the system's, when given (PEM).
  std::string caFile;
  std::string caDir;
  // SHA-256 of the server certificate's SubjectPublicKeyInfo: when given,
  // that key is accepted whatever its chain and name, and no other.
  std::optional<std::array<unsigned char, 32>> pinSha256;
  // Seconds the handshake, and later each read or write, may wait.
  int timeoutSeconds = 60;
};

// Performs the handshake on s. On success the returned stream owns s. On
// failure it is null, s is closed, and LastMessage holds "E2500 TLS with
// <host> failed: <reason>" or "E2501 Certificate of <host> not accepted:
// <reason>" (expired, unknown issuer, name mismatch, pin mismatch, ...).
std::unique_ptr<Stream> StartTls(Socket s, const TlsSettings& settings);

// False in a build without a TLS backend.
bool TlsAvailable();

// "OpenSSL 3.0.17", or what this build has.
std::string TlsLibraryVersion();

// Of a stream StartTls made: "TLSv1.3 TLS_AES_256_GCM_SHA384; certificate
// CN=mail.example.org, issuer CN=Example CA, verified" (or "pinned"); "none"
// for any other stream.
std::string SecurityDescription(const Stream& stream);

}  // namespace postwire
