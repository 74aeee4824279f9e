// The scripted server's TLS layer (OpenSSL 3), kept apart so that the server
// builds without OpenSSL too (the Windows tests). Only scripted_server.cpp
// uses it, and only where PWTEST_TLS is defined.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "scripted_server.h"

namespace pwtest::tls {

// A server context for one certificate: TLS 1.2 at least, default ciphers.
class Context {
 public:
  // Throws std::runtime_error, with OpenSSL's reason, if the files cannot be
  // loaded or the key does not match the certificate.
  explicit Context(const ServerCert& cert);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  friend class Stream;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The server side of one TLS connection on a non-blocking socket. The stream
// does its own socket reads and writes (never raising SIGPIPE) and leaves the
// socket open when destroyed.
class Stream {
 public:
  enum class Io {
    Ok,         // done (Read, Write: n bytes)
    WantRead,   // try again once the socket is readable
    WantWrite,  // try again once the socket is writable
    Eof,        // the client ended its side (with or without close_notify)
    Failed,     // a TLS or socket error; error() says which
  };

  // `early`: bytes already read off the socket that belong to the TLS stream;
  // they are read before the socket.
  Stream(Context& context, int fd, std::string early);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Io Handshake();
  Io Read(char* buf, size_t size, size_t& n);
  // A failed write must be repeated with the same bytes.
  Io Write(const char* data, size_t size, size_t& n);
  // Sends close_notify (without waiting for the client's).
  Io Shutdown();

  const std::string& error() const { return error_; }
  bool closeNotify() const { return closeNotify_; }  // the client's close_notify arrived
  std::string version() const;
  std::string serverName() const;

 private:
  struct Impl;
  Io Result(int rc);

  std::unique_ptr<Impl> impl_;
  std::string error_;
  bool closeNotify_ = false;
};

}  // namespace pwtest::tls
