// The sockets layer on Windows: Winsock 2 (ws2_32) in blocking mode. Start-up
// asks for version 1.1, the version the library was written for; readiness is
// select with the sets the transport asks for (read and exception, or write and
// exception) and a limit in seconds; the last error is WSAGetLastError, whose
// codes are the ones the library's table names.
//
// Under Winsock 1.1 a blocking call kept dispatching window messages, so a
// second call into the library could arrive on the same thread while the first
// waited; WSAIsBlocking told that a call was in progress and
// WSACancelBlockingCall ended it. Winsock 2 dropped both (ws2_32 keeps the
// names only for old programs): a blocking call blocks its own thread and
// nothing else, so this layer does without them. A call blocked on a socket that another thread closes, or
// that the last clean-up closes, is ended the way the POSIX layer ends it: the
// close shuts the connection down, which wakes the blocked call, and the last
// user of the socket closes it.
#include "net.h"
#include "socket_table.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "net_addrinfo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace postwire::net {
namespace {

thread_local int tLastError = 0;

// The version asked for at start-up: 1.1.
constexpr WORD kWinsockVersion = MAKEWORD(1, 1);

// The SOCKETs behind the layer's sockets (socket_table.h). While a close
// waits for a call still using its SOCKET, the entry holds a Winsock
// registration of its own, so that a clean-up meanwhile cannot end Winsock and
// let the SOCKET value be handed out again before the last user closes it.
struct WinsockSockets {
  using Handle = SOCKET;
  static constexpr SOCKET kInvalid = INVALID_SOCKET;
  struct Extra {
    bool registered = false;  // holds its own registration while its close waits
  };
  template <class Entry>
  static void Close(Entry& entry) {
    ::closesocket(entry.handle);
    if (entry.extra.registered) ::WSACleanup();
  }
  template <class Entry>
  static void BeginDeferredClose(Entry& entry) {
    WSADATA data;
    entry.extra.registered = ::WSAStartup(kWinsockVersion, &data) == 0;
  }
  static void Shutdown(SOCKET handle) { ::shutdown(handle, SD_BOTH); }
};
using WinsockSocketTable = SocketTable<WinsockSockets>;
WinsockSocketTable& Table() { return WinsockSocketTable::Instance(); }

std::mutex gRegistrationMutex;
int gRegistrations = 0;

// Holds a socket's SOCKET for the length of one call.
class Use {
 public:
  explicit Use(Socket s) : socket_(s), handle_(Table().Acquire(s)) {
    if (handle_ == INVALID_SOCKET) tLastError = kErrNotSocket;
  }
  ~Use() {
    if (handle_ != INVALID_SOCKET) Table().Release(socket_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  bool ok() const { return handle_ != INVALID_SOCKET; }
  SOCKET handle() const { return handle_; }

 private:
  Socket socket_;
  SOCKET handle_;
};

int Fail() {
  tLastError = ::WSAGetLastError();
  return -1;
}

// One call moves at most INT_MAX bytes; the callers loop for the rest.
int Clamp(std::size_t n) { return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

int SetIntOption(Socket s, int level, int option) {
  Use use(s);
  if (!use.ok()) return -1;
  const int value = 1;
  if (::setsockopt(use.handle(), level, option, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0) {
    return Fail();
  }
  return 0;
}

}  // namespace

int Startup(uint16_t* version) {
  WSADATA data{};
  if (int rc = ::WSAStartup(kWinsockVersion, &data); rc != 0) {
    tLastError = rc;  // WSAStartup returns its error instead of setting it
    if (version != nullptr) *version = data.wVersion;
    return -1;
  }
  std::lock_guard guard(gRegistrationMutex);
  ++gRegistrations;
  return 0;
}

int Cleanup() {
  std::lock_guard guard(gRegistrationMutex);
  if (gRegistrations == 0) {
    tLastError = kErrNotInitialised;
    return -1;
  }
  // Winsock counts for the whole process, which may hold registrations of its
  // own, so the layer closes its sockets itself when its count reaches zero.
  if (--gRegistrations == 0) Table().CloseAll();
  ::WSACleanup();
  return 0;
}

int Registrations() {
  std::lock_guard guard(gRegistrationMutex);
  return gRegistrations;
}

int LastError() { return tLastError; }
void SetLastError(int code) { tLastError = code; }

// The C runtime's errno values (the library's own socket calls never set errno
// here: their errors are Windows Sockets codes already).
int CodeFromErrno(int err) {
  switch (err) {
    case ECONNREFUSED: return 10061;
    case ETIMEDOUT: return 10060;
    case ECONNRESET: return 10054;
    case EPIPE: return 10054;
    case ECONNABORTED: return 10053;
    case EHOSTUNREACH: return 10065;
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
    default:
      // Below 35 the classic numbers, whose Windows Sockets codes are 10000 more.
      return err < 35 ? 10000 + err : err;
  }
}

// getaddrinfo's results are Windows Sockets codes (EAI_NONAME is 11001).
int CodeFromResolver(int eai) { return eai; }

bool IsDottedAddress(const char* host, uint32_t* address) {
  unsigned long a = ::inet_addr(host);
  if (a == INADDR_NONE) return false;
  *address = static_cast<uint32_t>(a);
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
  if (list.empty()) {
    tLastError = kErrHostNotFound;
    return false;
  }
  *addresses = std::move(list);
  return true;
}

int ToSockaddr(const Address& address, uint16_t port, sockaddr_storage* storage) {
  *storage = {};
  if (address.family == Family::kIpv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = ::htons(port);
    std::memcpy(&in6->sin6_addr, address.bytes.data(), sizeof in6->sin6_addr);
    in6->sin6_scope_id = address.scopeId;
    return sizeof *in6;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(storage);
  in->sin_family = AF_INET;
  in->sin_port = ::htons(port);
  std::memcpy(&in->sin_addr, address.bytes.data(), sizeof in->sin_addr);
  return sizeof *in;
}

}  // namespace

bool ParseIpv6(const char* text, Address* address) {
  std::vector<Address> found;
  if (!Lookup(text, Family::kIpv6, AI_NUMERICHOST, &found)) return false;
  *address = found.front();
  return true;
}

bool ResolveName(const char* host, Family family, std::vector<Address>* addresses) {
  return Lookup(host, family, 0, addresses);
}

Socket OpenStream(Family family) {
  SOCKET handle = ::socket(family == Family::kIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) {
    Fail();
    return kNoSocket;
  }
  // Not inherited by child processes, like SOCK_CLOEXEC on POSIX.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
  return Table().Insert(handle);
}

int Connect(Socket s, const Address& address, uint16_t port, int milliseconds) {
  Use use(s);
  if (!use.ok()) return -1;
  sockaddr_storage sa;
  const int length = ToSockaddr(address, port, &sa);
  // Non-blocking for the connect only, so that the wait for its outcome has a
  // limit; the socket goes back to blocking mode afterwards.
  u_long nonBlocking = 1;
  if (::ioctlsocket(use.handle(), FIONBIO, &nonBlocking) != 0) return Fail();
  int err = 0;
  if (::connect(use.handle(), reinterpret_cast<sockaddr*>(&sa), length) != 0) {
    err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      // Winsock reports a failed connect in the exception set.
      fd_set writeSet, exceptSet;
      FD_ZERO(&writeSet);
      FD_ZERO(&exceptSet);
      FD_SET(use.handle(), &writeSet);
      FD_SET(use.handle(), &exceptSet);
      timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
      const int rc = ::select(0, nullptr, &writeSet, &exceptSet, milliseconds > 0 ? &limit : nullptr);
      if (rc == 0) {
        err = WSAETIMEDOUT;
      } else if (rc < 0) {
        err = ::WSAGetLastError();
      } else {
        int soError = 0;
        int len = sizeof soError;
        err = ::getsockopt(use.handle(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0
                  ? ::WSAGetLastError()
                  : soError;
        if (err == 0 && FD_ISSET(use.handle(), &exceptSet)) err = WSAECONNREFUSED;
      }
    }
  }
  u_long blocking = 0;
  ::ioctlsocket(use.handle(), FIONBIO, &blocking);
  if (err == 0) return 0;
  ::WSASetLastError(err);
  return Fail();
}

int SetOutOfBandInline(Socket s) { return SetIntOption(s, SOL_SOCKET, SO_OOBINLINE); }
int SetNoDelay(Socket s) { return SetIntOption(s, IPPROTO_TCP, TCP_NODELAY); }

int SetSendTimeout(Socket s, int seconds) {
  Use use(s);
  if (!use.ok()) return -1;
  const DWORD milliseconds = static_cast<DWORD>(seconds) * 1000;  // a timed-out send gives 10060
  if (::setsockopt(use.handle(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&milliseconds),
                   sizeof milliseconds) != 0) {
    return Fail();
  }
  return 0;
}

int Select(Socket s, unsigned wanted, int milliseconds, unsigned* ready) {
  *ready = 0;
  Use use(s);
  if (!use.ok()) return -1;
  // An fd_set of Winsock is a list of sockets, not a bit mask, so any SOCKET
  // value fits.
  fd_set readSet, writeSet, exceptSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_ZERO(&exceptSet);
  if (wanted & kReadable) FD_SET(use.handle(), &readSet);
  if (wanted & kWritable) FD_SET(use.handle(), &writeSet);
  if (wanted & kException) FD_SET(use.handle(), &exceptSet);
  const int ms = milliseconds > 0 ? milliseconds : 0;
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  // The first argument is ignored by Winsock; 64 is the size of its sets.
  int rc = ::select(64, (wanted & kReadable) ? &readSet : nullptr,
                    (wanted & kWritable) ? &writeSet : nullptr,
                    (wanted & kException) ? &exceptSet : nullptr, &limit);
  if (rc < 0) return Fail();
  if (rc == 0) return 0;
  if ((wanted & kReadable) && FD_ISSET(use.handle(), &readSet)) *ready |= kReadable;
  if ((wanted & kWritable) && FD_ISSET(use.handle(), &writeSet)) *ready |= kWritable;
  if ((wanted & kException) && FD_ISSET(use.handle(), &exceptSet)) *ready |= kException;
  return rc;
}

long Send(Socket s, const char* data, std::size_t length) {
  Use use(s);
  if (!use.ok()) return -1;
  int n = ::send(use.handle(), data, Clamp(length), 0);  // Windows raises no SIGPIPE
  return n == SOCKET_ERROR ? Fail() : n;
}

long Recv(Socket s, char* buffer, std::size_t count) {
  Use use(s);
  if (!use.ok()) return -1;
  int n = ::recv(use.handle(), buffer, Clamp(count), 0);
  return n == SOCKET_ERROR ? Fail() : n;
}

int Close(Socket s) {
  if (Table().Close(s) != 0) {
    tLastError = kErrNotSocket;
    return -1;
  }
  return 0;
}

Socket Adopt(int descriptor) { return Table().Insert(static_cast<SOCKET>(descriptor)); }

}  // namespace postwire::net
