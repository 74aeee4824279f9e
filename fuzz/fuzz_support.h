// The transport below a session for the fuzz targets: one end of a socketpair
// is adopted by the sockets layer and attached to the session; the fuzz input
// is what the server sends on the other end, which is then shut for writing,
// so the session reads every byte and then sees the server close (it never
// waits for the reply time limit). What the session sends is left unread in
// the socketpair's buffer.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "net.h"
#include "session.h"

namespace pwfuzz {

class ServerStream {
 public:
  static constexpr size_t kDirectBytes = 64 * 1024;

  // Attaches one end to `session` in `state` and sends `bytes` from the other.
  ServerStream(postwire::SmtpSession& session, int state, const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    peer_ = fds[1];
    session.AttachSocket(postwire::net::Adopt(fds[0]), state);
    if (size <= kDirectBytes) {
      // Fits into the socket buffer: written before the session reads.
      if (size > 0 && ::send(peer_, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        std::abort();
      }
      ::shutdown(peer_, SHUT_WR);
      return;
    }
    // A writer thread, so an input bigger than the socket buffer cannot block.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    writer_ = std::thread([this, bytes = std::move(bytes)] {
      size_t at = 0;
      while (at < bytes.size()) {
        ssize_t n = ::send(peer_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;  // the session has closed its end
        at += static_cast<size_t>(n);
      }
      ::shutdown(peer_, SHUT_WR);
    });
  }
  ~ServerStream() {
    ::shutdown(peer_, SHUT_RDWR);  // wakes a writer the session no longer reads
    if (writer_.joinable()) writer_.join();
    ::close(peer_);
  }
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

 private:
  int peer_ = -1;
  std::thread writer_;
};

// Stops the run on a broken invariant, with the reason on standard error.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    ::write(2, what, __builtin_strlen(what));
    ::write(2, "\n", 1);
    std::abort();
  }
}

}  // namespace pwfuzz
