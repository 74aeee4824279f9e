// The sockets layer on POSIX: poll(2) for readiness (select's FD_SET writes past
// its set for descriptors >= 1024), send with MSG_NOSIGNAL, getaddrinfo for
// names (gethostbyname is not thread-safe, and knows IPv4 only).
#include "net.h"
#include "socket_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net_addrinfo.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

namespace postwire::net {
namespace {

// One error code per thread, in Windows Sockets numbering. Successful calls in this layer leave it
// as it was, so it means something only right after a call that failed.
thread_local int tLastError = 0;

// The descriptors behind the layer's sockets (socket_table.h).
struct PosixSockets {
  using Handle = int;
  static constexpr int kInvalid = -1;
  struct Extra {
    int sendLimitMs = -1;  // -1: a send may wait for ever
  };
  template <class Entry>
  static void Close(Entry& entry) {
    ::close(entry.handle);
  }
  // A clean-up has no process-wide state to end here, and the descriptor number stays taken until
  // close(2), so a waiting close has nothing to hold on to.
  template <class Entry>
  static void BeginDeferredClose(Entry&) {}
  // Wakes a thread blocked in poll or recv on the descriptor; close(2) alone would not do that on
  // Linux.
  static void Shutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }
};
using PosixSocketTable = SocketTable<PosixSockets>;
PosixSocketTable& Table() { return PosixSocketTable::Instance(); }

std::mutex gRegistrationMutex;
int gRegistrations = 0;

// Holds a socket's descriptor for the length of one call.
class Use {
 public:
  // The acquire here is paired with the release in the destructor. When the socket is unknown, the
  // error is already set and fd() is negative, so callers just return -1.
  explicit Use(Socket s) : socket_(s), fd_(Table().Acquire(s)) {
    if (fd_ < 0) tLastError = kErrNotSocket;
  }
  ~Use() {
    if (fd_ >= 0) Table().Release(socket_);
  }
  // A copy would release the same acquisition a second time.
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  int fd() const { return fd_; }

 private:
  Socket socket_;
  int fd_;
};

// Callers pass errno as an argument, so it is read before the caller's Use is destroyed and its
// release can change errno. The -1 lets them fail in one return statement.
int Fail(int err) {
  tLastError = CodeFromErrno(err);
  return -1;
}

}  // namespace

// There is nothing to start on POSIX; only the count matters, because Cleanup closes the sockets
// when it falls back to zero. The version argument is left untouched.
int Startup(uint16_t* /*version*/) {
  std::lock_guard guard(gRegistrationMutex);
  ++gRegistrations;
  return 0;
}

int Cleanup() {
  // Held through CloseAll as well, so a Startup on another thread waits until the old sockets have
  // been dealt with. After two Startups the first Cleanup only lowers the count to 1; the second
  // closes everything, and a third fails.
  std::lock_guard guard(gRegistrationMutex);
  if (gRegistrations == 0) {
    tLastError = kErrNotInitialised;
    return -1;
  }
  if (--gRegistrations == 0) Table().CloseAll();
  return 0;
}

int Registrations() {
  std::lock_guard guard(gRegistrationMutex);
  return gRegistrations;
}

int LastError() { return tLastError; }
void SetLastError(int code) { tLastError = code; }

// The cases listed here are needed because the numbers of many errors differ between systems: on
// Linux ECONNREFUSED is 111, which the default branch would pass through unchanged instead of
// giving 10061.
int CodeFromErrno(int err) {
  switch (err) {
    case ECONNREFUSED: return 10061;
    case ETIMEDOUT: return 10060;
    case ECONNRESET: return 10054;
    case EPIPE: return 10054;  // written to a connection the peer has reset
    case ECONNABORTED: return 10053;
    case EHOSTUNREACH: return 10065;
    case EHOSTDOWN: return 10064;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case EAFNOSUPPORT: return 10047;
    case EMFILE: return 10024;
    case ENOBUFS: return 10055;
    case ENOTCONN: return 10057;
    case ENOTSOCK: return 10038;
    case EINTR: return 10004;
    case EINVAL: return 10022;
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10036;
    case EPROTOTYPE: return 10041;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    default:
      // Below 35 the system's numbers are the classic ones whose Windows Sockets
      // codes are 10000 more (EBADF 10009, EACCES 10013); others pass as they are.
      return err < 35 ? 10000 + err : err;
  }
}

int CodeFromResolver(int eai) {
  switch (eai) {
    case EAI_NONAME: return 11001;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;
#endif
    // The real cause is in errno, so this has to run right after getaddrinfo, before another call
    // can overwrite it.
    case EAI_SYSTEM: return CodeFromErrno(errno);
    default: return 11003;
  }
}

bool IsDottedAddress(const char* host, uint32_t* address) {
  in_addr_t a = ::inet_addr(host);
  if (a == INADDR_NONE) return false;
  *address = a;
  return true;
}

namespace {

int SystemFamily(Family family) {
  switch (family) {
    case Family::kIpv4: return AF_INET;
    case Family::kIpv6: return AF_INET6;
    case Family::kAny: break;
  }
  return AF_UNSPEC;
}

// getaddrinfo's answer for host, in its order, each address once.
bool Lookup(const char* host, Family family, int flags, std::vector<Address>* addresses) {
  addrinfo hints{};
  hints.ai_family = SystemFamily(family);
  // Without a socket type getaddrinfo may list each address once for every type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host, nullptr, &hints, &found); rc != 0) {
    tLastError = CodeFromResolver(rc);
    return false;
  }
  std::vector<Address> list = AddressesOf(found);
  ::freeaddrinfo(found);
  // Guards the callers that take front(): a true result means at least one address. The output is
  // written on success only.
  if (list.empty()) {
    tLastError = kErrHostNotFound;
    return false;
  }
  *addresses = std::move(list);
  return true;
}

// Fills the system's structure for the address and returns the length that connect needs for that
// family. Only the port is converted, as the address bytes are already in network order. A family
// other than IPv6 is treated as IPv4.
socklen_t ToSockaddr(const Address& address, uint16_t port, sockaddr_storage* storage) {
  *storage = {};
  if (address.family == Family::kIpv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, address.bytes.data(), sizeof in6->sin6_addr);
    in6->sin6_scope_id = address.scopeId;
    return sizeof *in6;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  std::memcpy(&in->sin_addr, address.bytes.data(), sizeof in->sin_addr);
  return sizeof *in;
}

}  // namespace

bool ParseIpv6(const char* text, Address* address) {
  std::vector<Address> found;
  // AI_NUMERICHOST rules out a name query, so a host name fails here at once instead of being
  // looked up.
  if (!Lookup(text, Family::kIpv6, AI_NUMERICHOST, &found)) return false;
  *address = found.front();
  return true;
}

bool ResolveName(const char* host, Family family, std::vector<Address>* addresses) {
  return Lookup(host, family, 0, addresses);
}

Socket OpenStream(Family family) {
  // The close-on-exec flag is set as the descriptor is created; a separate fcntl would leave a
  // moment in which another thread's fork and exec could inherit it.
  int fd = ::socket(family == Family::kIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    Fail(errno);
    return kNoSocket;
  }
  return Table().Insert(fd);
}

int Connect(Socket s, const Address& address, uint16_t port, int milliseconds) {
  Use use(s);
  if (use.fd() < 0) return -1;
  sockaddr_storage sa;
  const socklen_t length = ToSockaddr(address, port, &sa);
  // Non-blocking for the connect only, so that the wait for its outcome has a
  // limit; an unreachable host would otherwise hold the caller for the
  // system's SYN retries (about two minutes).
  const int flags = ::fcntl(use.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(use.fd(), F_SETFL, flags | O_NONBLOCK) < 0) return Fail(errno);
  int err = 0;
  if (::connect(use.fd(), reinterpret_cast<sockaddr*>(&sa), length) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      using Clock = std::chrono::steady_clock;
      const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
      pollfd p{use.fd(), POLLOUT, 0};
      for (;;) {
        int limitMs = -1;
        if (milliseconds > 0) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
          limitMs = left > 0 ? static_cast<int>(left) : 0;
        }
        const int ready = ::poll(&p, 1, limitMs);
        if (ready > 0) {
          socklen_t len = sizeof err;
          if (::getsockopt(use.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          // A reset here came after the handshake (a refused connect is
          // ECONNREFUSED): the server took the connection and dropped it at
          // once, which is the session's first read to report, as when the
          // reset arrives a moment later.
          if (err == ECONNRESET || err == EPIPE) err = 0;
          break;
        }
        if (ready == 0) {
          err = ETIMEDOUT;
          break;
        }
        if (errno != EINTR) {
          err = errno;
          break;
        }
      }
    }
  }
  ::fcntl(use.fd(), F_SETFL, flags);
  return err == 0 ? 0 : Fail(err);
}

namespace {
int SetIntOption(Socket s, int level, int option, int value) {
  Use use(s);
  if (use.fd() < 0) return -1;
  if (::setsockopt(use.fd(), level, option, &value, sizeof value) != 0) return Fail(errno);
  return 0;
}
}  // namespace

// Urgent data then arrives within the ordinary stream that Recv reads.
int SetOutOfBandInline(Socket s) { return SetIntOption(s, SOL_SOCKET, SO_OOBINLINE, 1); }
int SetNoDelay(Socket s) { return SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, 1); }

// Kept in the table entry and not set on the descriptor, because Send does its own waiting with
// poll. 30 seconds is stored as 30000.
int SetSendTimeout(Socket s, int seconds) {
  if (!Table().WithExtra(s, [&](PosixSockets::Extra& extra) { extra.sendLimitMs = seconds * 1000; })) {
    tLastError = kErrNotSocket;
    return -1;
  }
  return 0;
}

// Returns how many of the wanted conditions hold, 0 when the limit passes, or -1. A limit of zero
// or less checks once without waiting. With data and urgent data both pending and both wanted, the
// result is 2.
int Select(Socket s, unsigned wanted, int milliseconds, unsigned* ready) {
  *ready = 0;
  Use use(s);
  if (use.fd() < 0) return -1;
  pollfd p{use.fd(), 0, 0};
  if (wanted & kReadable) p.events |= POLLIN;
  if (wanted & kWritable) p.events |= POLLOUT;
  if (wanted & kException) p.events |= POLLPRI;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
  int rc;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());  // never before the limit
    rc = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (rc >= 0 || errno != EINTR) break;
  }
  if (rc < 0) return Fail(errno);
  if (rc == 0) return 0;
  // The sets select(2) would report: end of file and errors make a socket
  // readable, errors make it writable, urgent data is the exception.
  int sets = 0;
  if ((wanted & kReadable) && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
    *ready |= kReadable;
    ++sets;
  }
  if ((wanted & kWritable) && (p.revents & (POLLOUT | POLLERR))) {
    *ready |= kWritable;
    ++sets;
  }
  if ((wanted & kException) && (p.revents & POLLPRI)) {
    *ready |= kException;
    ++sets;
  }
  // poll reports a bad descriptor through this flag and not by returning -1, so it is turned into
  // an error here (10009).
  if (p.revents & POLLNVAL) return Fail(EBADF);
  return sets;
}

// May take fewer bytes than given; the caller sends the rest with further calls.
long Send(Socket s, const char* data, std::size_t length) {
  Use use(s);
  if (use.fd() < 0) return -1;
  // Takes what fits at once; when nothing fits, waits for room, but with a
  // send limit no longer than that without progress.
  int limitMs = -1;
  // Read once per call, so a limit changed meanwhile counts from the next Send.
  Table().WithExtra(s, [&](const PosixSockets::Extra& extra) { limitMs = extra.sendLimitMs; });
  for (;;) {
    // MSG_DONTWAIT affects this one call only; the descriptor stays in blocking mode, which Recv
    // depends on. MSG_NOSIGNAL turns the SIGPIPE of a broken connection into an EPIPE error.
    ssize_t n = ::send(use.fd(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
    pollfd p{use.fd(), POLLOUT, 0};
    // Any wake-up leads back to send, which also picks up a connection error that poll has
    // flagged.
    int ready = ::poll(&p, 1, limitMs);
    if (ready == 0) return Fail(ETIMEDOUT);
    if (ready < 0 && errno != EINTR) return Fail(errno);
  }
}

// Blocks until some bytes arrive, and returns 0 when the peer has finished sending. It has no time
// limit of its own; a caller that needs one asks Select first.
long Recv(Socket s, char* buffer, std::size_t count) {
  Use use(s);
  if (use.fd() < 0) return -1;
  for (;;) {
    ssize_t n = ::recv(use.fd(), buffer, count, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return Fail(errno);
  }
}

int Close(Socket s) {
  if (Table().Close(s) != 0) {
    tLastError = kErrNotSocket;
    return -1;
  }
  return 0;
}

// The layer owns the descriptor from here on and closes it with the socket, so the caller must not
// close it too.
Socket Adopt(int descriptor) { return Table().Insert(descriptor); }

}  // namespace postwire::net
