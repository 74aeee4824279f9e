// TLS with OpenSSL 3. The SSL object reads and writes through a BIO of our
// own that calls the sockets layer, so a TLS session waits in the same poll
// as a plain one, with the same deadlines, and a socket closed by the
// library's exit ends a TLS call as it ends a plain one.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "status.h"
#include "tls.h"

namespace postwire {
namespace {

using Clock = std::chrono::steady_clock;

// The milliseconds left until deadline, at least 0.
int MillisecondsLeft(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// What the BIO needs of its stream: the socket, and the deadline of the call
// in progress.
struct Channel {
  Socket socket = kNoSocket;
  Deadline deadline{};
  bool timedOut = false;
};

int ChannelWrite(BIO* bio, const char* data, int length) {
  auto* channel = static_cast<Channel*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const long n = net::Send(channel->socket, data, static_cast<std::size_t>(length));
  return n > 0 ? static_cast<int>(n) : -1;
}

int ChannelRead(BIO* bio, char* out, int length) {
  auto* channel = static_cast<Channel*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  unsigned ready = 0;
  const int n = net::Select(channel->socket, net::kReadable | net::kException,
                            MillisecondsLeft(channel->deadline), &ready);
  if (n < 0) return -1;
  if (n == 0 || ready == 0) {
    // The deadline passed: a retry the caller will not make.
    channel->timedOut = true;
    BIO_set_retry_read(bio);
    return -1;
  }
  const long got = net::Recv(channel->socket, out, static_cast<std::size_t>(length));
  return got >= 0 ? static_cast<int>(got) : -1;
}

long ChannelControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* ChannelMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "postwire socket");
    BIO_meth_set_write(m, ChannelWrite);
    BIO_meth_set_read(m, ChannelRead);
    BIO_meth_set_ctrl(m, ChannelControl);
    return m;
  }();
  return method;
}

std::string NameLine(X509_NAME* name) {
  if (name == nullptr) return {};
  BIO* out = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* text = nullptr;
  const long length = BIO_get_mem_data(out, &text);
  std::string line(text, static_cast<std::size_t>(length > 0 ? length : 0));
  BIO_free(out);
  return line;
}

// The reason of a refused certificate, as a user reads it.
std::string VerifyReason(long code) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "name mismatch";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "unknown issuer";
    default:
      return X509_verify_cert_error_string(code);
  }
}

// The text of the error OpenSSL queued last (and the queue emptied).
std::string QueuedError() {
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "connection closed";
  const char* reason = ERR_reason_error_string(last);
  return reason != nullptr ? reason : "error " + std::to_string(last);
}

bool IsAddressLiteral(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

class TlsStream final : public Stream {
 public:
  TlsStream(Socket s, SSL_CTX* context, const TlsSettings& settings)
      : settings_(settings), context_(context) {
    channel_.socket = s;
  }
  ~TlsStream() override {
    CloseQuietly();
    if (ssl_ != nullptr) SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The handshake and the checks; false with the report in LastMessage.
  bool Handshake() {
    ssl_ = SSL_new(context_);
    BIO* bio = BIO_new(ChannelMethod());
    if (ssl_ == nullptr || bio == nullptr) {
      if (bio != nullptr) BIO_free(bio);
      return Refuse(false, "out of memory");
    }
    BIO_set_data(bio, &channel_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    const std::string& host = settings_.host;
    const bool address = IsAddressLiteral(host);
    if (!address) SSL_set_tlsext_host_name(ssl_, host.c_str());
    if (!settings_.pinSha256) {
      // The chain and the name are checked during the handshake.
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const int set = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      if (set != 1) return Refuse(false, "bad host name");
      SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    } else {
      // A pinned key stands for itself: its chain and names do not matter.
      SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
    }
    Arm();
    ERR_clear_error();
    if (SSL_connect(ssl_) != 1) {
      if (channel_.timedOut) return Refuse(false, "timed out");
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) return Refuse(true, VerifyReason(verify));
      return Refuse(false, QueuedError());
    }
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (peer == nullptr) return Refuse(true, "no certificate");
    bool pinned = true;
    if (settings_.pinSha256) {
      unsigned char* der = nullptr;
      const int length = i2d_PUBKEY(X509_get0_pubkey(peer), &der);
      unsigned char digest[32];
      unsigned int size = 0;
      pinned = length > 0 && EVP_Digest(der, static_cast<std::size_t>(length), digest, &size, EVP_sha256(),
                                        nullptr) == 1 &&
               size == 32 && std::memcmp(digest, settings_.pinSha256->data(), 32) == 0;
      OPENSSL_free(der);
    }
    description_ = std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_) + "; certificate " +
                   NameLine(X509_get_subject_name(peer)) + ", issuer " + NameLine(X509_get_issuer_name(peer)) +
                   (settings_.pinSha256 ? ", pinned" : ", verified");
    X509_free(peer);
    if (!pinned) return Refuse(true, "pin mismatch");
    return true;
  }

  long ReceiveBefore(char* buffer, std::size_t count, Deadline deadline) override {
    if (ssl_ == nullptr || closed_) return -1;
    channel_.deadline = deadline;
    channel_.timedOut = false;
    std::size_t got = 0;
    if (!SSL_read_ex(ssl_, buffer, count, &got)) {
      const int error = SSL_get_error(ssl_, 0);
      ERR_clear_error();
      if (error == SSL_ERROR_ZERO_RETURN || channel_.timedOut) return 0;
      return -1;
    }
    // One record is at most 16 KiB: what has already been decrypted or
    // received goes along too, without waiting, so a large message costs
    // few calls into the session.
    channel_.deadline = Clock::now();  // from here on, nothing is waited for
    while (got < count && SSL_has_pending(ssl_)) {
      std::size_t more = 0;
      if (!SSL_read_ex(ssl_, buffer + got, count - got, &more)) {
        ERR_clear_error();
        break;
      }
      got += more;
    }
    channel_.timedOut = false;
    return static_cast<long>(got);
  }

  bool SendAll(const char* data, std::size_t length) override {
    if (ssl_ == nullptr || closed_) return false;
    Arm();
    while (length > 0) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, data, length, &written) != 1) {
        ERR_clear_error();  // the sockets layer's error tells why
        return false;
      }
      data += written;
      length -= written;
    }
    return true;
  }

  int WaitWritable(int seconds) override { return postwire::WaitWritable(channel_.socket, seconds); }

  bool ReadableNow() override {
    return ssl_ != nullptr && (SSL_has_pending(ssl_) || WaitReadable(channel_.socket, 0) > 0);
  }

  bool Close() override {
    if (channel_.socket == kNoSocket) return true;
    SayGoodbye();
    const bool closed = DropSocket(channel_.socket);
    channel_.socket = kNoSocket;
    closed_ = true;
    return closed;
  }

  void CloseQuietly() override {
    if (channel_.socket == kNoSocket) return;
    SayGoodbye();
    net::Close(channel_.socket);
    channel_.socket = kNoSocket;
    closed_ = true;
  }

  Socket socket() const override { return channel_.socket; }
  bool encrypted() const override { return true; }
  const std::string& description() const { return description_; }

 private:
  // Reads within a handshake or a write wait at most the session's limit.
  void Arm() {
    channel_.deadline = Clock::now() + std::chrono::seconds(settings_.timeoutSeconds);
    channel_.timedOut = false;
  }

  // close_notify when the connection can take it, without waiting for the
  // peer's.
  void SayGoodbye() {
    if (ssl_ == nullptr || closed_ || !SSL_is_init_finished(ssl_)) return;
    if (WaitWritable(0) > 0) SSL_shutdown(ssl_);
    ERR_clear_error();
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
  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
  Channel channel_;
  bool closed_ = false;
  std::string description_;
};

// A context for one session: the trust anchors and the protocol floor.
SSL_CTX* NewContext(const TlsSettings& settings, std::string* problem) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    *problem = QueuedError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Many servers close without close_notify; a cut-off reply is caught by
  // the protocol itself (a missing "." line, a missing final reply).
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
  // Read what the socket has (up to the buffer), not one record at a time.
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, 256 * 1024);
  int loaded = 1;
  if (!settings.caFile.empty() || !settings.caDir.empty()) {
    loaded = SSL_CTX_load_verify_locations(context, settings.caFile.empty() ? nullptr : settings.caFile.c_str(),
                                           settings.caDir.empty() ? nullptr : settings.caDir.c_str());
  } else {
    loaded = SSL_CTX_set_default_verify_paths(context);
  }
  if (loaded != 1) {
    *problem = "trust anchors not loaded (" + QueuedError() + ")";
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

// Loading trust anchors costs more than a handshake, so contexts are kept
// for the trust anchors they were made with: the system's, or a ca_file /
// ca_dir as it was when loaded (a file that changes since gets a new one).
// Each session takes a reference of its own.
SSL_CTX* SharedContext(const TlsSettings& settings, std::string* problem) {
  static std::mutex mutex;
  // Kept for the life of the process (never destroyed at exit, so a session
  // still closing then finds its context).
  static auto& contexts = *new std::map<std::string, SSL_CTX*>;
  std::string key = settings.caFile + '\n' + settings.caDir;
  struct stat st {};
  if (!settings.caFile.empty() && ::stat(settings.caFile.c_str(), &st) == 0) {
    key += '\n' + std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + '.' +
           std::to_string(st.st_size) + '.' + std::to_string(st.st_ino);
  }
  std::lock_guard guard(mutex);
  auto found = contexts.find(key);
  if (found == contexts.end()) {
    SSL_CTX* context = NewContext(settings, problem);
    if (context == nullptr) return nullptr;
    found = contexts.emplace(key, context).first;
  }
  SSL_CTX_up_ref(found->second);
  return found->second;
}

}  // namespace

std::unique_ptr<Stream> StartTls(Socket s, const TlsSettings& settings) {
  std::string problem;
  SSL_CTX* context = SharedContext(settings, &problem);
  if (context == nullptr) {
    net::Close(s);
    FormatStatus<kTlsFailed>(settings.host.c_str(), problem.c_str());
    return nullptr;
  }
  auto stream = std::make_unique<TlsStream>(s, context, settings);
  if (!stream->Handshake()) return nullptr;  // the stream closes s
  return stream;
}

bool TlsAvailable() { return true; }

std::string TlsLibraryVersion() {
  // "OpenSSL 3.0.17 1 Jul 2025": the name and the number.
  std::string text = OpenSSL_version(OPENSSL_VERSION);
  const std::size_t second = text.find(' ', text.find(' ') + 1);
  return second == std::string::npos ? text : text.substr(0, second);
}

std::string SecurityDescription(const Stream& stream) {
  if (const auto* tls = dynamic_cast<const TlsStream*>(&stream)) return tls->description();
  return "none";
}

}  // namespace postwire
