// The sockets layer: the only code that touches the platform's sockets. It gives
// the rest of the library the blocking Windows Sockets 1.1 model it was written
// for: registration counting, IPv4 resolution, stream sockets, a readiness wait
// with a limit in seconds, send and recv, and the last error as a Windows
// Sockets code.
//
// A Socket is a value of this layer, not a descriptor: values are handed out in
// increasing order, so a socket closed by a clean-up can never be confused with
// a descriptor that the process opened later.
#pragma once

#include <cstddef>
#include <cstdint>

namespace postwire::net {

using Socket = int;
inline constexpr Socket kNoSocket = -1;

// Windows Sockets codes used by name inside the library.
inline constexpr int kErrNotSocket = 10038;
inline constexpr int kErrInvalidArgument = 10022;
inline constexpr int kErrNotInitialised = 10093;
inline constexpr int kErrHostNotFound = 11001;

// Registration counting. Startup takes one registration and returns 0; when
// the platform refuses (only Windows Sockets can), it returns -1 with the error
// set, takes none, and leaves in *version the version word the platform
// returned (0 when it returned none). Cleanup gives up one registration and
// returns 0, or returns -1 when none is held; when the count reaches zero every
// socket still open is closed, and a call blocked on one of them returns at
// once.
int Startup(uint16_t* version);
int Cleanup();
int Registrations();

// This thread's last error, as a Windows Sockets code.
int LastError();
void SetLastError(int code);
int CodeFromErrno(int err);
int CodeFromResolver(int eai);

// The IPv4 address of host in network byte order: a dotted address as inet_addr
// reads it, otherwise a name lookup. Returns false with the error set when the
// name does not resolve.
bool IsDottedAddress(const char* host, uint32_t* address);
bool ResolveName(const char* host, uint32_t* address);

// A new TCP stream socket, or kNoSocket with the error set.
Socket OpenStream();
// Connect to address:port (address in network byte order, port in host byte
// order), waiting at most `seconds` for the outcome (0 or less: as long as the
// system takes). 0, or -1 with the error set (10060 after the limit). The
// socket is left in blocking mode either way.
int Connect(Socket s, uint32_t address, uint16_t port, int seconds);
// Out-of-band data is received in line with the rest (SO_OOBINLINE), and small
// writes go out at once (TCP_NODELAY). 0 or -1 with the error set.
int SetOutOfBandInline(Socket s);
int SetNoDelay(Socket s);
// A send that makes no progress for this many seconds fails (Send returns -1
// with 10060 "Connection timed out") instead of blocking for ever.
int SetSendTimeout(Socket s, int seconds);

// Readiness, as select(2) reports it for one socket: the bits of `wanted` that
// hold after waiting at most `milliseconds` (0 or less: look without waiting).
// Returns the number of sets the socket is in, 0 after the time limit, -1 on
// error.
inline constexpr unsigned kReadable = 1;
inline constexpr unsigned kWritable = 2;
inline constexpr unsigned kException = 4;
int Select(Socket s, unsigned wanted, int milliseconds, unsigned* ready);

// One blocking send (never raises SIGPIPE) or recv. Bytes moved, 0 for a
// closed peer on recv, -1 with the error set.
long Send(Socket s, const char* data, std::size_t length);
long Recv(Socket s, char* buffer, std::size_t count);

// Closes the socket; a call blocked on it in another thread returns at once.
// 0, or -1 with the error set.
int Close(Socket s);

// Takes over a connected descriptor (a socketpair end, say; on Windows a
// SOCKET value) as a Socket.
Socket Adopt(int descriptor);

}  // namespace postwire::net
