// A build without a TLS backend: every handshake is refused, plainly.
#include "status.h"
#include "tls.h"

namespace postwire {

std::unique_ptr<Stream> StartTls(Socket s, const TlsSettings& settings) {
  net::Close(s);
  FormatStatus<kTlsFailed>(settings.host.c_str(), "not available in this build");
  return nullptr;
}

bool TlsAvailable() { return false; }

std::string TlsLibraryVersion() { return "no TLS"; }

std::string SecurityDescription(const Stream&) { return "none"; }

}  // namespace postwire
