/*
 * Plays scripted TCP conversations, in clear or over TLS, against the client under test. An accept
 * thread numbers connections in order of arrival and starts one thread for each that has a script;
 * there a Runner turns the Step values into socket reads and writes. What arrives is kept twice:
 * in the Runner's own buffer, which awaits search without locking, and in a Conn guarded by one
 * mutex, which the test thread reads through the public methods after condition variable wake-ups.
 * Teardown sets a flag and writes to a pipe that the waiting threads poll, then joins them before
 * closing the shared descriptors.
 */
#include "scripted_server.h"

#ifdef _WIN32
#include "winsock_posix.h"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#ifdef PWTEST_TLS
#include "tls_server.h"
#endif

namespace pwtest {

namespace {

using Clock = std::chrono::steady_clock;

// How long Close() keeps reading after our FIN, so that bytes already in
// flight are recorded and do not turn our close into a reset.
constexpr int kCloseGraceMs = 200;

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Turns a deadline into poll()'s timeout: no deadline gives -1, wait forever, and one already past
// gives 0. Rounding up matters: 0.4 ms left becomes 1, where truncation to 0 would make the
// callers spin until the deadline.
int PollTimeout(const Clock::time_point* deadline) {
  if (deadline == nullptr) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// `first` is the function's own copy, so the same vector may be passed for both arguments.
std::vector<Step> Then(std::vector<Step> first, const std::vector<Step>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

long ResidentBytes() {
#if defined(__linux__)
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  // The first two fields of statm count pages, hence the multiplication below: 2500 resident pages
  // of 4096 bytes give 10240000. If the file cannot be read, both stay 0 and so does the result.
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
#else
  return 0;
#endif
}

// Like the other step builders, this only fills in a description. No socket is touched until a
// Runner reaches the step.
Step Send(std::string bytes) {
  Step s;
  s.kind = Step::Kind::Send;
  s.bytes = std::move(bytes);
  return s;
}

Step SendSplit(std::string bytes, size_t piece, int pauseMs) {
  Step s;
  s.kind = Step::Kind::SendSplit;
  s.bytes = std::move(bytes);
  s.piece = piece;
  s.ms = pauseMs;
  return s;
}

Step Pause(int ms) {
  Step s;
  s.kind = Step::Kind::Pause;
  s.ms = ms;
  return s;
}

Step AwaitLine() {
  Step s;
  s.kind = Step::Kind::AwaitLine;
  return s;
}

Step AwaitBytes(std::string marker) {
  Step s;
  s.kind = Step::Kind::AwaitBytes;
  s.bytes = std::move(marker);
  return s;
}

Step Answer(std::function<std::string(const std::string& line)> answer) {
  Step s;
  s.kind = Step::Kind::Answer;
  s.answer = std::move(answer);
  return s;
}

Step Reply(std::string line) {
  Step s;
  s.kind = Step::Kind::Reply;
  s.bytes = std::move(line);
  return s;
}

Step Close() {
  Step s;
  s.kind = Step::Kind::Close;
  return s;
}

Step Reset() {
  Step s;
  s.kind = Step::Kind::Reset;
  return s;
}

Step Stall() {
  Step s;
  s.kind = Step::Kind::Stall;
  return s;
}

Step Repeat(std::string bytes) {
  Step s;
  s.kind = Step::Kind::Repeat;
  s.bytes = std::move(bytes);
  return s;
}

Step Silence() {
  Step s;
  s.kind = Step::Kind::Silence;
  return s;
}

// Leaves cert empty, which CertFor() later takes as a request for the server-wide certificate.
Step StartTls() {
  Step s;
  s.kind = Step::Kind::StartTls;
  return s;
}

Step StartTls(ServerCert cert) {
  Step s = StartTls();
  s.cert = std::move(cert);
  return s;
}

bool ScriptedServerHasTls() {
#ifdef PWTEST_TLS
  return true;
#else
  return false;
#endif
}

// State shared by the test thread, the accept thread and the connection threads. The scripts and
// TLS settings need no lock because they are final before acceptThread starts; conns changes while
// threads run and is reached only under mu.
struct ScriptedServer::Impl {
  // The part of a connection that the test thread can see. `ended` is set once the server has
  // closed its socket, so the other two fields no longer change after it.
  struct Conn {
    std::string received;
    bool ended = false;
    TlsRecord tls;
  };

  std::vector<std::vector<Step>> scripts;
  TlsOptions tlsOptions;
#ifdef PWTEST_TLS
  // One context per certificate, made before the first connection and only
  // read afterwards.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<tls::Context>> contexts;
#endif
  int listenFd = -1;
  // Stop signal for threads blocked in poll(): the destructor writes one byte to wakeWrite, which
  // makes wakeRead readable.
  int wakeRead = -1;
  int wakeWrite = -1;
  uint16_t port = 0;

  std::atomic<bool> stopping{false};
  std::atomic<size_t> accepted{0};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Conn> conns;  // guarded by mu

  std::thread acceptThread;
  std::vector<std::thread> connThreads;  // touched only by acceptThread until it is joined

  Impl(std::vector<std::vector<Step>> s, TlsOptions tls)
      : scripts(std::move(s)), tlsOptions(std::move(tls)) {
    // Runs before any descriptor is opened because it may throw. A constructor that throws does
    // not get its destructor run, which is also why the failure paths below call CloseAll()
    // themselves.
    PrepareTls();
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno("pipe2");
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];

    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
      CloseAll();
      ThrowErrno("socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname() below writes the chosen one back into
    // addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd, 64) != 0 ||
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // close() may overwrite errno, and ThrowErrno() reads it for the message.
      int saved = errno;
      CloseAll();
      errno = saved;
      ThrowErrno("listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    // Started last, since the new thread at once uses the descriptors, scripts and contexts set up
    // above.
    acceptThread = std::thread([this] { AcceptLoop(); });
  }

  ~Impl() {
    // Set before the write, so a thread woken by the pipe already sees the flag.
    stopping = true;
    char c = 'x';
    // The pipe is never drained, so it stays readable for every poller.
    (void)!write(wakeWrite, &c, 1);
    // The accept thread must be joined first: it alone appends to connThreads, so the loop after
    // it walks a vector that no longer grows. The descriptors go last because the connection
    // threads poll wakeRead until they exit.
    if (acceptThread.joinable()) acceptThread.join();
    for (auto& t : connThreads) t.join();
    CloseAll();
  }

  // Puts the implicit handshakes in place and loads every certificate the
  // scripts need, so that a bad one fails here and not in a server thread.
  void PrepareTls() {
    if (tlsOptions.implicit) {
      // An implicit handshake is just an ordinary StartTls step put at the front, so the Runner
      // needs no separate case for it.
      for (auto& script : scripts) script.insert(script.begin(), StartTls());
    }
    for (const auto& script : scripts) {
      for (const Step& step : script) {
        if (step.kind != Step::Kind::StartTls) continue;
#ifdef PWTEST_TLS
        const ServerCert& cert = CertFor(step);
        if (cert.chainFile.empty()) {
          throw std::runtime_error("scripted server: StartTls() without a certificate");
        }
        auto key = std::make_pair(cert.chainFile, cert.keyFile);
        // Steps that name the same pair of files share one context, so ten scripts with one
        // certificate load it once.
        if (contexts.count(key) == 0) contexts[key] = std::make_unique<tls::Context>(cert);
#else
        throw std::runtime_error("scripted server: built without TLS");
#endif
      }
    }
  }

#ifdef PWTEST_TLS
  const ServerCert& CertFor(const Step& step) const {
    return step.cert.chainFile.empty() ? tlsOptions.cert : step.cert;
  }

  tls::Context& ContextFor(const Step& step) {
    const ServerCert& cert = CertFor(step);
    // at() cannot insert, unlike operator[], so connection threads may look up contexts at the
    // same time without a lock. PrepareTls() has already made an entry for each StartTls step.
    return *contexts.at(std::make_pair(cert.chainFile, cert.keyFile));
  }
#endif

  void CloseAll() {
    for (int* fd : {&listenFd, &wakeRead, &wakeWrite}) {
      // The -1 set afterwards marks the descriptor as closed, so a repeated call does nothing.
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  void AcceptLoop() {
    while (!stopping) {
      pollfd pfds[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      if (poll(pfds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listening socket, so a client still waiting in the backlog is not
      // accepted once the server is stopping.
      if (pfds[1].revents != 0) return;
      if ((pfds[0].revents & POLLIN) == 0) continue;
      // Accepted sockets must be non-blocking: the Runner reads until EAGAIN, and a blocking
      // recv() would hang there, out of reach of the stop signal.
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;  // EINTR, ECONNABORTED and the like: try again
      size_t index;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Only this thread adds to conns, so the index is the order of acceptance and also selects
        // the script. With two scripts, the third connection gets index 2, is marked ended under
        // the same lock and is closed below, so Received(2) returns without waiting out its
        // timeout.
        index = conns.size();
        conns.emplace_back();
        if (index >= scripts.size()) conns.back().ended = true;
      }
      accepted++;
      cv.notify_all();
      if (index >= scripts.size()) {
        close(fd);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connThreads.emplace_back([this, index, fd] { RunConnection(index, fd); });
    }
  }

  // Called for each chunk that a Runner reads, after decryption when TLS is on. The wake-up lets
  // WaitReceived() search again while the connection is still open.
  void Record(size_t index, const char* data, size_t n) {
    {
      std::lock_guard<std::mutex> lock(mu);
      conns[index].received.append(data, n);
    }
    cv.notify_all();
  }

  // Takes back the last n bytes recorded on the connection.
  void Unrecord(size_t index, size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    std::string& r = conns[index].received;
    // min() keeps the unsigned subtraction from wrapping if n exceeds what is recorded.
    r.resize(r.size() - std::min(n, r.size()));
  }

  // Applies `change` to the connection's TLS record while holding mu. The mutex is not recursive,
  // so `change` must not call anything that locks it again, such as Record().
  template <typename Change>
  void NoteTls(size_t index, Change change) {
    {
      std::lock_guard<std::mutex> lock(mu);
      change(conns[index].tls);
    }
    cv.notify_all();
  }

  void MarkEnded(size_t index) {
    {
      std::lock_guard<std::mutex> lock(mu);
      conns[index].ended = true;
    }
    cv.notify_all();
  }

  class Runner;
  void RunConnection(size_t index, int fd);
};

// Plays one script on one connection. Every wait also reads and records
// whatever the client sends, so the client can never block on a full buffer.
class ScriptedServer::Impl::Runner {
 public:
  Runner(ScriptedServer::Impl& server, size_t index, int fd)
      : server_(server), index_(index), fd_(fd) {}

  // Plays steps until one returns false. MarkEnded() comes last, after the socket is closed on
  // either path, because it releases the callers waiting in Received() and Tls().
  void Run(const std::vector<Step>& script) {
    bool closed = false;
    for (const Step& step : script) {
      if (!RunStep(step, closed)) break;
    }
    if (!closed) {
      // Script over (or cut short): record until the client closes.
      WaitFor([] { return false; }, nullptr);
      close(fd_);
    }
    server_.MarkEnded(index_);
  }

 private:
  // What ended a wait. Progress says only that the socket had some event, perhaps just input that
  // was read, so callers must check their own condition again. Stopped also covers a poll()
  // failure.
  enum class Event { Progress, Timeout, Stopped };

  // Returns false when the script must end. `closed` tells whether the socket
  // is already closed.
  bool RunStep(const Step& step, bool& closed) {
    switch (step.kind) {
      case Step::Kind::Send:
        return SendAll(step.bytes.data(), step.bytes.size());
      case Step::Kind::SendSplit: {
        // Ten bytes with piece 4 go out as 4, 4 and 2, with a pause before the second and the
        // third. Empty bytes skip the loop, so a step of 0 never leads to an endless one.
        size_t piece = step.piece == 0 ? step.bytes.size() : step.piece;
        for (size_t off = 0; off < step.bytes.size(); off += piece) {
          if (off != 0 && !Sleep(step.ms)) return false;
          size_t n = std::min(piece, step.bytes.size() - off);
          if (!SendAll(step.bytes.data() + off, n)) return false;
        }
        return true;
      }
      case Step::Kind::Pause:
        return Sleep(step.ms);
      case Step::Kind::AwaitLine:
        return AwaitMarker("\r\n", false);
      case Step::Kind::AwaitBytes:
        return AwaitMarker(step.bytes, true);
      case Step::Kind::Reply: {
        if (!AwaitMarker("\r\n", false)) return false;
        std::string line = step.bytes + "\r\n";
        return SendAll(line.data(), line.size());
      }
      case Step::Kind::Answer: {
        const size_t start = cursor_;
        if (!AwaitMarker("\r\n", false)) return false;
        // The cursor now stands after the CRLF, hence the 2. With start at 10 and "EHLO x\r\n"
        // received, cursor_ is 18 and the line is 18 - 2 - 10 = 6 bytes long.
        const std::string answer = step.answer(buf_.substr(start, cursor_ - 2 - start));
        return SendAll(answer.data(), answer.size());
      }
      case Step::Kind::Close:
        ReadAvailable();
        SendCloseNotify();
        shutdown(fd_, SHUT_WR);
        {
          auto deadline = Clock::now() + std::chrono::milliseconds(kCloseGraceMs);
          // The condition is never true, so this reads and records until the client closes, the
          // grace time ends or the server stops.
          WaitFor([] { return false; }, &deadline);
        }
        close(fd_);
        closed = true;
        return false;
      case Step::Kind::Reset: {
        // Bytes that have already arrived are recorded first, since the close below discards
        // whatever is still unread.
        ReadAvailable();
        linger lg{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd_);
        closed = true;
        return false;
      }
      case Step::Kind::Silence:
        // Ending the script with `closed` still false is enough: Run() then keeps reading until
        // the client closes.
        return false;
      case Step::Kind::Repeat:
        // SendAll() reports success at once for zero bytes, so without the empty check this loop
        // would never end.
        while (!step.bytes.empty() && SendAll(step.bytes.data(), step.bytes.size())) {
        }
        return false;
      case Step::Kind::Stall: {
        // Only the wake pipe is polled. Going through Wait() would read from the client and empty
        // the buffers this step wants to fill.
        pollfd p{server_.wakeRead, POLLIN, 0};
        while (!server_.stopping) poll(&p, 1, 100);
        close(fd_);
        closed = true;
        return false;
      }
      case Step::Kind::StartTls:
        return Handshake(step, closed);
    }
    return false;
  }

  // How the bytes on the socket are read: in clear; not at all while a
  // handshake runs (OpenSSL reads them); through TLS; or, after a failed
  // handshake, drained and dropped until the socket is closed.
  enum class Wire { Clear, Handshake, Tls, Dropped };

#ifdef PWTEST_TLS
  // A failed handshake ends the script and the connection the way Close()
  // does, after the alert OpenSSL sent, if any: FIN, a short drain, close.
  bool Handshake(const Step& step, bool& closed) {
    // What came after the last await belongs to the client's handshake.
    std::string early = buf_.substr(cursor_);
    // The early bytes leave both copies, so buf_ and the public record stay equal. With 30 bytes
    // received and the cursor at 20, the last 10 are removed from each and handed to the TLS
    // stream as its first input.
    buf_.resize(cursor_);
    server_.Unrecord(index_, early.size());
    tls_ = std::make_unique<tls::Stream>(server_.ContextFor(step), fd_, std::move(early));
    // From here ReadAvailable() leaves the socket alone, so Wait() only reports that input is
    // there and the handshake itself reads it.
    wire_ = Wire::Handshake;
    for (;;) {
      tls::Stream::Io io = tls_->Handshake();
      if (io == tls::Stream::Io::Ok) break;
      if (io == tls::Stream::Io::WantRead || io == tls::Stream::Io::WantWrite) {
        // There is no deadline: a client that goes quiet in mid-handshake holds the connection
        // here until the server is destroyed.
        if (Wait(nullptr, io == tls::Stream::Io::WantWrite) == Event::Stopped) return false;
        continue;
      }
      std::string why = io == tls::Stream::Io::Eof ? "connection closed" : tls_->error();
      server_.NoteTls(index_, [&](TlsRecord& r) { r.failure = why; });
      tls_.reset();
      wire_ = Wire::Dropped;
      shutdown(fd_, SHUT_WR);
      auto deadline = Clock::now() + std::chrono::milliseconds(kCloseGraceMs);
      WaitFor([] { return false; }, &deadline);
      close(fd_);
      closed = true;
      return false;
    }
    // Switches reading and SendAll() to the TLS stream for the rest of the script.
    wire_ = Wire::Tls;
    server_.NoteTls(index_, [&](TlsRecord& r) {
      r.established = true;
      r.version = tls_->version();
      r.serverName = tls_->serverName();
    });
    return true;
  }

  // close_notify before an orderly close, within the close's grace time.
  void SendCloseNotify() {
    // Does nothing without a completed handshake or once the connection has failed, so a script's
    // Close step can call it in every case.
    if (wire_ != Wire::Tls || broken_) return;
    auto deadline = Clock::now() + std::chrono::milliseconds(kCloseGraceMs);
    for (;;) {
      tls::Stream::Io io = tls_->Shutdown();
      if (io != tls::Stream::Io::WantRead && io != tls::Stream::Io::WantWrite) return;
      if (Wait(&deadline, io == tls::Stream::Io::WantWrite) != Event::Progress) return;
    }
  }

  void ReadTls() {
    char buf[65536];
    // Cleared before each attempt and set again only if the read still needs to write. While it is
    // set, Wait() also polls for writability and calls back into this read when the socket is
    // ready.
    tlsReadWantsWrite_ = false;
    while (!eof_) {
      size_t n = 0;
      tls::Stream::Io io = tls_->Read(buf, sizeof buf, n);
      if (io == tls::Stream::Io::Ok) {
        buf_.append(buf, n);
        server_.Record(index_, buf, n);
      } else if (io == tls::Stream::Io::WantRead) {
        return;
      } else if (io == tls::Stream::Io::WantWrite) {
        tlsReadWantsWrite_ = true;
        return;
      } else if (io == tls::Stream::Io::Eof) {
        eof_ = true;
        // Tells a client that ended TLS properly from one that only closed the TCP connection.
        bool notify = tls_->closeNotify();
        server_.NoteTls(index_, [&](TlsRecord& r) { r.closeNotify = notify; });
      } else {
        eof_ = true;
        broken_ = true;
        std::string why = tls_->error();
        server_.NoteTls(index_, [&](TlsRecord& r) {
          // The first reason is kept; a later error does not replace it.
          if (r.failure.empty()) r.failure = why;
        });
      }
    }
  }

  bool SendTls(const char* data, size_t size) {
    size_t off = 0;
    while (off < size) {
      // Checked on every turn because Wait() below may read, and that read may find the connection
      // broken.
      if (broken_) return false;
      // One record at most per write, retried with the same bytes.
      size_t chunk = std::min<size_t>(size - off, 16384);
      size_t n = 0;
      tls::Stream::Io io = tls_->Write(data + off, chunk, n);
      if (io == tls::Stream::Io::Ok) {
        off += n;
      } else if (io == tls::Stream::Io::WantRead || io == tls::Stream::Io::WantWrite) {
        if (Wait(nullptr, io == tls::Stream::Io::WantWrite) == Event::Stopped) return false;
      } else {
        broken_ = true;
        return false;
      }
    }
    return true;
  }
#else
  bool Handshake(const Step&, bool&) { return false; }  // never reached: the constructor refuses TLS
  void SendCloseNotify() {}
#endif

  // Reads and drops whatever the client sends after a failed handshake.
  void DropAvailable() {
    char buf[65536];
    while (!eof_) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      eof_ = true;
      // An orderly end leaves writing possible; only an error marks the connection as broken.
      broken_ = n < 0;
    }
  }

  // Reads everything available right now without blocking.
  void ReadAvailable() {
    switch (wire_) {
      case Wire::Clear:
        break;
      case Wire::Handshake:
        return;
      case Wire::Tls:
#ifdef PWTEST_TLS
        ReadTls();
#endif
        return;
      case Wire::Dropped:
        DropAvailable();
        return;
    }
    char buf[65536];
    while (!eof_) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        buf_.append(buf, static_cast<size_t>(n));
        server_.Record(index_, buf, static_cast<size_t>(n));
      } else if (n == 0) {
        // A client that has only shut down its sending side may still read, so broken_ stays false
        // and later sends go on.
        eof_ = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;
      } else {
        eof_ = true;  // reset or other error: nothing more will come
        broken_ = true;
      }
    }
  }

  // Waits for input (while the client may still send), writability when
  // wantWrite, the deadline, or the stop signal.
  Event Wait(const Clock::time_point* deadline, bool wantWrite) {
    // The one place where a Runner blocks, apart from Stall. Input is read here whatever the
    // caller is waiting for, so a client that writes a lot during a Pause or a long Send does not
    // get stuck.
    for (;;) {
      if (server_.stopping) return Event::Stopped;
      pollfd pfds[2] = {{server_.wakeRead, POLLIN, 0}, {fd_, 0, 0}};
      if (!eof_) pfds[1].events |= POLLIN;
      if (wantWrite || tlsReadWantsWrite_) pfds[1].events |= POLLOUT;
      // With nothing to watch on the socket leave it out, or a hang-up would
      // wake us over and over.
      nfds_t count = pfds[1].events != 0 ? 2 : 1;
      int rc = poll(pfds, count, PollTimeout(deadline));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Event::Stopped;
      }
      // The stop signal wins over input that is ready at the same moment.
      if (pfds[0].revents != 0) return Event::Stopped;
      if (rc == 0) return Event::Timeout;
      // Hang-ups and errors go through a read too, because the result of recv() is what sets eof_
      // and broken_.
      if (pfds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!eof_) ReadAvailable();
      } else if (tlsReadWantsWrite_ && (pfds[1].revents & POLLOUT)) {
        ReadAvailable();
      }
      return Event::Progress;
    }
  }

  // Waits until done() holds. False if the client closed first, the deadline
  // passed or the server is stopping.
  template <typename Pred>
  bool WaitFor(Pred done, const Clock::time_point* deadline) {
    // Reading before the first poll() matters after a handshake: decrypted data may already sit
    // inside the TLS layer, where poll() on the socket cannot see it.
    ReadAvailable();
    for (;;) {
      // Tested before eof_, so a marker that arrived together with the client's close still
      // satisfies the await.
      if (done()) return true;
      if (eof_) return false;
      if (Wait(deadline, false) != Event::Progress) return false;
    }
  }

  bool AwaitMarker(const std::string& marker, bool mayOverlap) {
    if (marker.empty()) return true;
    size_t from = cursor_;
    // Picks the earliest start whose match ends past the cursor. After "DATA\r\n" the cursor is 6,
    // and a 5-byte marker may start from 6 + 1 - 5 = 2, which allows the match at 4 that reuses
    // the CRLF. Near the start of the buffer the result would be negative, so 0 is used.
    if (mayOverlap) from = cursor_ + 1 >= marker.size() ? cursor_ + 1 - marker.size() : 0;
    size_t found = std::string::npos;
    bool ok = WaitFor(
        [&] {
          found = buf_.find(marker, from);
          if (found != std::string::npos) return true;
          // Next time look only where a match could still start.
          if (buf_.size() >= marker.size()) from = std::max(from, buf_.size() - marker.size() + 1);
          return false;
        },
        nullptr);
    if (ok) cursor_ = found + marker.size();
    return ok;
  }

  // Input during the pause is read but does not shorten it: the deadline is fixed once and only
  // reaching it counts as success. A client that closes does not cut the pause short either.
  bool Sleep(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
      Event e = Wait(&deadline, false);
      if (e == Event::Stopped) return false;
      if (e == Event::Timeout) return true;
    }
  }

  bool SendAll(const char* data, size_t size) {
#ifdef PWTEST_TLS
    if (wire_ == Wire::Tls) return SendTls(data, size);
#endif
    size_t off = 0;
    while (off < size) {
      if (broken_) return false;
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the default SIGPIPE
      // would kill the whole test process.
      ssize_t n = send(fd_, data + off, size - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Wait(nullptr, true) == Event::Stopped) return false;
      } else {
        broken_ = true;  // EPIPE, ECONNRESET: the client is gone
        return false;
      }
    }
    return true;
  }

  ScriptedServer::Impl& server_;
  size_t index_;
  int fd_;
  std::string buf_;    // everything received, mirrored for searching without the lock
  size_t cursor_ = 0;  // end of the last satisfied await
  // Nothing more will be read. Sending may still work, which is why broken_ is kept apart from it.
  bool eof_ = false;
  // The connection has failed, so sends return false without trying again.
  bool broken_ = false;
  Wire wire_ = Wire::Clear;
  bool tlsReadWantsWrite_ = false;  // a TLS read waits to write first
#ifdef PWTEST_TLS
  std::unique_ptr<tls::Stream> tls_;
#endif
};

// The index is in range because AcceptLoop() starts a thread only for a connection that has a
// script. The destructor joins this thread, so the server outlives the Runner's reference to it.
void ScriptedServer::Impl::RunConnection(size_t index, int fd) {
  Runner runner(*this, index, fd);
  runner.Run(scripts[index]);
}

ScriptedServer::ScriptedServer(std::vector<Step> script)
    : ScriptedServer(std::vector<std::vector<Step>>{std::move(script)}) {}

ScriptedServer::ScriptedServer(std::vector<std::vector<Step>> scripts)
    : impl_(std::make_unique<Impl>(std::move(scripts), TlsOptions{})) {}

ScriptedServer::ScriptedServer(std::vector<Step> script, TlsOptions tls)
    : ScriptedServer(std::vector<std::vector<Step>>{std::move(script)}, std::move(tls)) {}

ScriptedServer::ScriptedServer(std::vector<std::vector<Step>> scripts, TlsOptions tls)
    : impl_(std::make_unique<Impl>(std::move(scripts), std::move(tls))) {}

ScriptedServer::~ScriptedServer() = default;

uint16_t ScriptedServer::port() const { return impl_->port; }

std::string ScriptedServer::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string ScriptedServer::Received(size_t conn, int timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // The size check covers a connection not accepted yet. The outcome of the wait is ignored on
  // purpose: after a timeout the line below returns a partial record, or an empty string if the
  // connection never came.
  impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [&] { return conn < impl_->conns.size() && impl_->conns[conn].ended; });
  return conn < impl_->conns.size() ? impl_->conns[conn].received : std::string();
}

std::string ScriptedServer::ReceivedSoFar(size_t conn) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return conn < impl_->conns.size() ? impl_->conns[conn].received : std::string();
}

bool ScriptedServer::WaitReceived(const std::string& marker, size_t conn, int timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Searches the whole record from its first byte, independent of the script's cursor. The end of
  // the connection does not stop the wait, so a marker that never comes costs the full timeout.
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return conn < impl_->conns.size() &&
           impl_->conns[conn].received.find(marker) != std::string::npos;
  });
}

size_t ScriptedServer::Accepted() const { return impl_->accepted; }

TlsRecord ScriptedServer::Tls(size_t conn, int timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Waiting for the end lets a late close_notify or failure get into the record before it is
  // copied.
  impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [&] { return conn < impl_->conns.size() && impl_->conns[conn].ended; });
  return conn < impl_->conns.size() ? impl_->conns[conn].tls : TlsRecord{};
}

uint16_t UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The socket is bound to learn a free port number but never put into listening state.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    ThrowErrno("bind 127.0.0.1:0");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace pwtest
