// The extended open of a session: the endpoint the host and options decide,
// TLS (from the first byte, or after STARTTLS), EHLO and its extensions.
#include <algorithm>
#include <string>
#include <string_view>

#include "session.h"
#include "status.h"
#include "text.h"

namespace postwire {
namespace {

// The keyword lines of an EHLO reply: every line after the first, without
// its code and separator, each ending CR LF.
std::string ExtensionLines(std::string_view reply) {
  std::string lines;
  bool first = true;
  while (!reply.empty()) {
    const std::size_t end = reply.find("\r\n");
    std::string_view line = reply.substr(0, end);
    reply = end == std::string_view::npos ? std::string_view() : reply.substr(end + 2);
    if (first) {
      first = false;
      continue;
    }
    if (line.size() > 4) lines.append(line.substr(4)).append("\r\n");
  }
  return lines;
}

}  // namespace

bool SmtpSession::ConnectSecure(Protocol protocol, const char* hostText, const Options& options) {
  const Endpoint endpoint = DecideEndpoint(protocol, hostText != nullptr ? hostText : "", options);
  if (!endpoint.ok) {
    FormatStatus<kUnknownHost>(hostText != nullptr ? hostText : "");
    return false;
  }
  if (endpoint.security != Security::kNone && !TlsAvailable()) {
    // Said before anything goes out, rather than after a STARTTLS.
    FormatStatus<kTlsFailed>(endpoint.host.c_str(), "not available in this build");
    return false;
  }
  timeout_ = options.timeoutSeconds;
  extended_ = true;
  auth_ = options.auth;
  allowPlaintext_ = options.allowPlaintextPassword;
  tlsSettings_.host = endpoint.host;
  tlsSettings_.caFile = options.caFile;
  tlsSettings_.caDir = options.caDir;
  if (options.hasPin) {
    tlsSettings_.pinSha256.emplace();
    std::copy(options.pinSha256.begin(), options.pinSha256.end(), tlsSettings_.pinSha256->begin());
  }
  tlsSettings_.timeoutSeconds = options.timeoutSeconds;
  const std::string target = (endpoint.bracketed ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
                             std::to_string(endpoint.port);
  const Socket s = ConnectTo(target.c_str(), endpoint.port, timeout_, options.family);
  if (s == kNoSocket) return false;
  AttachSocket(s, state_);
  // A send that makes no progress fails after the session's limit.
  net::SetSendTimeout(stream_->socket(), options.timeoutSeconds);
  security_ = endpoint.security;
  if (endpoint.security == Security::kTls && !StartTlsNow()) return false;
  return true;
}

bool SmtpSession::StartTlsNow() {
  if (reader_.pending() > 0) {
    FormatStatus<kTlsFailed>(tlsSettings_.host.c_str(), "data before handshake");
    Abandon();
    return false;
  }
  const Socket s = stream_ ? stream_->Release() : kNoSocket;
  stream_.reset();
  if (s == kNoSocket) {
    FormatStatus<kTlsFailed>(tlsSettings_.host.c_str(), "no connection");
    Abandon();
    return false;
  }
  stream_ = StartTls(s, tlsSettings_);
  if (!stream_) {
    Abandon();  // StartTls closed the socket and reported
    return false;
  }
  return true;
}

std::string SmtpSession::security() const { return stream_ ? SecurityDescription(*stream_) : "none"; }

bool SmtpSession::HasExtension(std::string_view keyword) const {
  std::string_view rest = extensions_;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (EqualsIgnoringCase(line.substr(0, line.find(' ')), keyword)) return true;
  }
  return false;
}

int SmtpSession::Ehlo() {
  const std::size_t from = replyText_.size();
  std::string line;
  line.append("EHLO ").append(domain_).append("\r\n");
  const int cls = SendCommand(line);
  if (cls == kPositiveClass) extensions_ = ExtensionLines(std::string_view(replyText_).substr(from));
  return cls;
}

int SmtpSession::OpenSecure(const char* host, const Options& options) {
  if (!ConnectSecure(Protocol::kSmtp, host, options)) return -1;
  auto fail = [this](auto report) {
    report();
    Close();
    return -1;
  };
  auto refused = [this] { FormatStatus<kReplyRefused>(replyText_.c_str()); };
  Awaiting("the greeting");
  if (ReadReply() != kPositiveClass) return fail([] { FormatStatus<kNoGreeting>(); });
  int cls = Ehlo();
  if (cls != kPositiveClass) {
    // An old server without EHLO: HELO, but only where nothing was asked of
    // the connection's security.
    if (cls != 5 || security_ != Security::kNone || !connected_) return fail(refused);
    std::string helo;
    helo.append("HELO ").append(domain_).append("\r\n");
    if (SendCommand(helo) != kPositiveClass) return fail(refused);
    extensions_.clear();
  }
  if (security_ == Security::kStartTls) {
    if (!HasExtension("STARTTLS")) {
      return fail([this] { FormatStatus<kNoStartTls>(tlsSettings_.host.c_str()); });
    }
    if (SendCommand("STARTTLS\r\n") != kPositiveClass) return fail(refused);
    if (!StartTlsNow()) return -1;
    // What the server said in clear is forgotten: it may have been changed
    // on the way. Asked again over TLS.
    extensions_.clear();
    if (Ehlo() != kPositiveClass) return fail(refused);
  }
  state_ = kStateReady;
  return 0;
}

}  // namespace postwire
