// bench_tls.h: the OpenSSL 3 pieces shared by the bench's servers (bench_sink,
// bench_pop3) and the TLS limit clients of pw_bench: a server context from PEM
// files, a verifying client context, and a connection that is plain TCP until
// TLS is started on it.
//
// Nothing here relaxes a check: the limit clients verify the server's chain
// against the given CA and its address against the certificate, as every
// other client of the benchmarks does.
#ifndef BENCH_TLS_H
#define BENCH_TLS_H

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace bench_tls {

[[noreturn]] inline void Die(const char* who, const char* what) {
  std::fprintf(stderr, "%s: %s\n", who, what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// Records are read ahead into a buffer this large, so that one receive takes
// many records rather than one header and one body at a time.
constexpr long kReadAhead = 256 * 1024;

// A server context with the certificate (chain) and key of PEM files.
inline SSL_CTX* ServerContext(const char* who, const char* chainFile, const char* keyFile) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) Die(who, "SSL_CTX_new");
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, kReadAhead);
  if (SSL_CTX_use_certificate_chain_file(context, chainFile) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, keyFile, SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    Die(who, "cannot load the certificate and key");
  }
  return context;
}

// A client connection over fd that checks the chain against caFile and the
// server's IPv4 address against the certificate. Exits on any failure.
inline SSL* ClientConnect(const char* who, int fd, const char* caFile, const char* address) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) Die(who, "SSL_CTX_new");
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, kReadAhead);
  if (SSL_CTX_load_verify_locations(context, caFile, nullptr) != 1) Die(who, "cannot load the CA");
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(context);
  SSL_CTX_free(context);  // the connection holds its own reference
  if (ssl == nullptr || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address) != 1 ||
      SSL_set_fd(ssl, fd) != 1) {
    Die(who, "SSL_new");
  }
  if (SSL_connect(ssl) != 1) {
    std::fprintf(stderr, "%s: verify result: %s\n", who,
                 X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
    Die(who, "TLS handshake failed");
  }
  return ssl;
}

// One accepted connection: plain TCP, or TLS once Accept has succeeded.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);  // close_notify, without waiting for the peer's
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The server side of the handshake on the connection as it is now.
  bool Accept(SSL_CTX* context) {
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    if (SSL_accept(ssl_) == 1) return true;
    ERR_clear_error();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }

  bool secure() const { return ssl_ != nullptr; }

  // Up to n bytes; 0 at the end of the stream (close_notify or EOF), -1 on error.
  long Receive(char* p, std::size_t n) {
    if (ssl_ == nullptr) return ::recv(fd_, p, n, 0);
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, p, n, &got) == 1) return static_cast<long>(got);
    const int error = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }

  // All of p[0, n), in writes of at most `chunk` bytes.
  bool Send(const char* p, std::size_t n, std::size_t chunk = 1 << 20) {
    while (n > 0) {
      const std::size_t want = n < chunk ? n : chunk;
      std::size_t sent = 0;
      if (ssl_ != nullptr) {
        if (SSL_write_ex(ssl_, p, want, &sent) != 1) {
          ERR_clear_error();
          return false;
        }
      } else {
        const ssize_t k = ::send(fd_, p, want, MSG_NOSIGNAL);
        if (k <= 0) return false;
        sent = static_cast<std::size_t>(k);
      }
      p += sent;
      n -= sent;
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

}  // namespace bench_tls

#endif  // BENCH_TLS_H
