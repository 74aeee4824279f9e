// The POSIX socket calls that the scripted server makes, built on Winsock 2, so
// that the server builds for Windows too and the Windows tests can play their
// scripts in process. A SOCKET is kept in an int (Windows keeps socket handle
// values within 32 bits), and a failed call sets errno as its POSIX namesake
// does. The wake-up pipe is a connected pair of loopback sockets, since Winsock
// polls only sockets.
#pragma once

#ifndef _WIN32
#error "winsock_posix.h is for Windows builds"
#endif

#include <sys/types.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <cstddef>

namespace pwtest {
namespace {

constexpr int SOCK_CLOEXEC = 0;  // the test server starts no child processes
constexpr int SOCK_NONBLOCK = 0x0800;  // for accept4 below
constexpr int O_CLOEXEC = 0;
constexpr int O_NONBLOCK = 0;  // both ends of the pipe are made non-blocking anyway
constexpr int MSG_NOSIGNAL = 0;
constexpr int SHUT_WR = SD_SEND;
using nfds_t = unsigned long;

struct pollfd {
  int fd;
  short events;
  short revents;
};

int SetErrnoFromWinsock() {
  switch (::WSAGetLastError()) {
    case WSAEWOULDBLOCK: errno = EWOULDBLOCK; break;
    case WSAEINTR: errno = EINTR; break;
    case WSAECONNRESET: errno = ECONNRESET; break;
    case WSAECONNABORTED: errno = ECONNABORTED; break;
    case WSAEADDRINUSE: errno = EADDRINUSE; break;
    case WSAEINVAL: errno = EINVAL; break;
    default: errno = EIO; break;
  }
  return -1;
}

void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

bool MakeNonBlocking(int fd) {
  u_long on = 1;
  return ::ioctlsocket(fd, FIONBIO, &on) == 0;
}

int socket(int family, int type, int protocol) {
  StartWinsock();
  SOCKET s = ::socket(family, type, protocol);
  return s == INVALID_SOCKET ? SetErrnoFromWinsock() : static_cast<int>(s);
}

int bind(int fd, const sockaddr* address, socklen_t length) {
  return ::bind(fd, address, length) == 0 ? 0 : SetErrnoFromWinsock();
}

int listen(int fd, int backlog) { return ::listen(fd, backlog) == 0 ? 0 : SetErrnoFromWinsock(); }

int getsockname(int fd, sockaddr* address, socklen_t* length) {
  return ::getsockname(fd, address, length) == 0 ? 0 : SetErrnoFromWinsock();
}

int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  SOCKET s = ::accept(fd, address, length);
  if (s == INVALID_SOCKET) return SetErrnoFromWinsock();
  if ((flags & SOCK_NONBLOCK) && !MakeNonBlocking(static_cast<int>(s))) {
    ::closesocket(s);
    return SetErrnoFromWinsock();
  }
  return static_cast<int>(s);
}

int setsockopt(int fd, int level, int option, const void* value, socklen_t length) {
  return ::setsockopt(fd, level, option, static_cast<const char*>(value), length) == 0
             ? 0
             : SetErrnoFromWinsock();
}

long recv(int fd, char* buffer, std::size_t count, int flags) {
  int n = ::recv(fd, buffer, static_cast<int>(count), flags);
  return n == SOCKET_ERROR ? SetErrnoFromWinsock() : n;
}

long send(int fd, const char* data, std::size_t count, int flags) {
  int n = ::send(fd, data, static_cast<int>(count), flags);
  return n == SOCKET_ERROR ? SetErrnoFromWinsock() : n;
}

long write(int fd, const void* data, std::size_t count) {
  return send(fd, static_cast<const char*>(data), count, 0);
}

int close(int fd) { return ::closesocket(fd) == 0 ? 0 : SetErrnoFromWinsock(); }

int poll(pollfd* fds, nfds_t count, int timeoutMs) {
  WSAPOLLFD polled[8];
  if (count > sizeof polled / sizeof polled[0]) {
    errno = EINVAL;
    return -1;
  }
  for (nfds_t i = 0; i < count; ++i) {
    polled[i].fd = static_cast<SOCKET>(fds[i].fd);
    polled[i].events = fds[i].events;
    polled[i].revents = 0;
  }
  int rc = ::WSAPoll(polled, count, timeoutMs);
  if (rc < 0) return SetErrnoFromWinsock();
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = polled[i].revents;
  return rc;
}

// fds[0] reads what fds[1] writes; both are non-blocking.
int pipe2(int fds[2], int /*flags*/) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int reader = -1;
  int writer = -1;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      (writer = socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
      ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    reader = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  }
  close(listener);
  if (reader < 0 || !MakeNonBlocking(writer)) {
    if (reader >= 0) close(reader);
    if (writer >= 0) close(writer);
    errno = EIO;
    return -1;
  }
  fds[0] = reader;
  fds[1] = writer;
  return 0;
}

}  // namespace
}  // namespace pwtest
