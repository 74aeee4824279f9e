/*
 * Runs the server end of TLS sessions over sockets that the caller has already accepted. A Context
 * holds the certificate and settings, and each Stream makes an SSL from it whose transport is a
 * custom BIO calling recv and send on the socket. When a call cannot finish, the BIO's retry flags
 * travel through OpenSSL to Stream::Result, which turns them into WantRead or WantWrite. The
 * thread's OpenSSL error queue and errno are shared state, so the handshake, read, write and
 * shutdown calls clear both before they start.
 */
#include "tls_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pwtest::tls {

namespace {

// OpenSSL's queued errors of this thread, as one line, and the queue cleared.
std::string TakeErrors() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (!text.empty()) text += "; ";
    // Some codes have no reason text loaded, and appending a null pointer would be undefined
    // behaviour, so the number stands in.
    text += reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  }
  return text;
}

// The socket under the TLS stream: the bytes read off it before the handshake
// started first, then the socket itself.
struct SocketSource {
  int fd;
  std::string early;
  size_t used = 0;
};

int SocketRead(BIO* bio, char* out, int size) {
  auto* src = static_cast<SocketSource*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  // Early bytes and socket bytes are never mixed in one call. With 5 early bytes and a size of 3,
  // the calls return 3, then 2, and only the third reaches recv.
  if (src->used < src->early.size()) {
    size_t n = std::min(src->early.size() - src->used, static_cast<size_t>(size));
    std::memcpy(out, src->early.data() + src->used, n);
    src->used += n;
    return static_cast<int>(n);
  }
  for (;;) {
    ssize_t n = recv(src->fd, out, static_cast<size_t>(size), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // Without the retry flag, OpenSSL would take an empty non-blocking socket for a fatal error
    // instead of reporting SSL_ERROR_WANT_READ.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

int SocketWrite(BIO* bio, const char* data, int size) {
  auto* src = static_cast<SocketSource*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  for (;;) {
    ssize_t n = send(src->fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

// OpenSSL flushes its write BIO during the handshake and needs a success answer; nothing is
// buffered here, so there is nothing to do.
long SocketCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketCreate(BIO* bio) {
  // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  // Built once and shared by all streams; if the initialiser throws, the next call tries again.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pwtest scripted server socket");
    if (m == nullptr || BIO_meth_set_read(m, SocketRead) != 1 ||
        BIO_meth_set_write(m, SocketWrite) != 1 || BIO_meth_set_ctrl(m, SocketCtrl) != 1 ||
        BIO_meth_set_create(m, SocketCreate) != 1) {
      throw std::runtime_error("BIO_meth_new failed");
    }
    return m;
  }();
  return method;
}

}  // namespace

struct Context::Impl {
  SSL_CTX* ctx = nullptr;
};

Context::Context(const ServerCert& cert) : impl_(std::make_unique<Impl>()) {
  ERR_clear_error();
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (impl_->ctx == nullptr) throw std::runtime_error("SSL_CTX_new: " + TakeErrors());
  SSL_CTX* ctx = impl_->ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.chainFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    std::string why = TakeErrors();
    // The destructor does not run for a constructor that throws, so the context is freed by hand.
    SSL_CTX_free(ctx);
    impl_->ctx = nullptr;
    throw std::runtime_error("server certificate " + cert.chainFile + " / " + cert.keyFile + ": " +
                             why);
  }
}

Context::~Context() { SSL_CTX_free(impl_->ctx); }

struct Stream::Impl {
  SocketSource source;
  SSL* ssl = nullptr;
};

Stream::Stream(Context& context, int fd, std::string early) : impl_(std::make_unique<Impl>()) {
  impl_->source.fd = fd;
  impl_->source.early = std::move(early);
  ERR_clear_error();
  impl_->ssl = SSL_new(context.impl_->ctx);
  BIO* bio = BIO_new(SocketMethod());
  if (impl_->ssl == nullptr || bio == nullptr) {
    BIO_free(bio);
    SSL_free(impl_->ssl);
    throw std::runtime_error("SSL_new: " + TakeErrors());
  }
  // The BIO keeps a bare pointer into the heap-allocated Impl, which stays valid because ~Stream
  // frees the SSL before impl_ is destroyed.
  BIO_set_data(bio, &impl_->source);
  SSL_set_bio(impl_->ssl, bio, bio);  // the SSL owns the BIO now
  SSL_set_accept_state(impl_->ssl);
}

Stream::~Stream() { SSL_free(impl_->ssl); }

// Must directly follow the failed call on the same thread, since SSL_get_error also looks at the
// error queue.
Stream::Io Stream::Result(int rc) {
  int err = SSL_get_error(impl_->ssl, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Io::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      closeNotify_ = true;
      return Io::Eof;
    case SSL_ERROR_SYSCALL: {
      // Saved first because collecting the queued errors may change errno.
      int saved = errno;
      std::string queued = TakeErrors();
      if (!queued.empty()) {
        error_ = queued;
      } else if (saved != 0) {
        error_ = std::strerror(saved);
      } else {
        error_ = "connection closed";
      }
      return Io::Failed;
    }
    case SSL_ERROR_SSL:
      // A plain FIN after the handshake: the client closed without
      // close_notify, which is an end, not a fault of the stream.
      if (SSL_is_init_finished(impl_->ssl) &&
          ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return Io::Eof;
      }
      error_ = TakeErrors();
      if (error_.empty()) error_ = "TLS error";
      return Io::Failed;
    default:
      error_ = "SSL_get_error " + std::to_string(err);
      TakeErrors();
      return Io::Failed;
  }
}

Stream::Io Stream::Handshake() {
  ERR_clear_error();
  errno = 0;
  int rc = SSL_do_handshake(impl_->ssl);
  return rc == 1 ? Io::Ok : Result(rc);
}

Stream::Io Stream::Read(char* buf, size_t size, size_t& n) {
  ERR_clear_error();
  errno = 0;
  n = 0;
  int rc = SSL_read_ex(impl_->ssl, buf, size, &n);
  return rc == 1 ? Io::Ok : Result(rc);
}

// Ok may come with n below size, because partial writes are enabled: of 40000 bytes, a first call
// may take one record of 16384, and the caller sends the rest.
Stream::Io Stream::Write(const char* data, size_t size, size_t& n) {
  ERR_clear_error();
  errno = 0;
  n = 0;
  int rc = SSL_write_ex(impl_->ssl, data, size, &n);
  return rc == 1 ? Io::Ok : Result(rc);
}

Stream::Io Stream::Shutdown() {
  ERR_clear_error();
  errno = 0;
  int rc = SSL_shutdown(impl_->ssl);
  // 0 means that close_notify went out but the client's has not arrived, 1 that both are done;
  // either is Ok here.
  return rc >= 0 ? Io::Ok : Result(rc);
}

std::string Stream::version() const { return SSL_get_version(impl_->ssl); }

std::string Stream::serverName() const {
  const char* name = SSL_get_servername(impl_->ssl, TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? name : "";
}

}  // namespace pwtest::tls
