// The sockets layer: the only code that touches the platform's sockets. It gives
// the rest of the library the blocking Windows Sockets 1.1 model it was written
// for: registration counting, name resolution (IPv4 and IPv6), stream sockets
// of either family, a readiness wait with a limit, send and recv, and the last
// error as a Windows Sockets code.
//
// A Socket is a value of this layer, not a descriptor: values are handed out in
// increasing order, so a socket closed by a clean-up can never be confused with
// a descriptor that the process opened later.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

// An address family: of one address (kIpv4 or kIpv6), or the families a
// lookup asks for (kAny: both).
enum class Family { kAny, kIpv4, kIpv6 };

// One address to connect to.
struct Address {
  Family family = Family::kIpv4;
  std::array<uint8_t, 16> bytes{};  // network byte order; IPv4 uses the first four
  uint32_t scopeId = 0;             // IPv6 only: the interface a link-local address is on
  bool operator==(const Address&) const = default;
};
inline Address Ipv4Address(uint32_t networkOrder) {
  Address address;
  std::memcpy(address.bytes.data(), &networkOrder, 4);
  return address;
}

// The IPv4 address of a dotted address as inet_addr reads it ("127.0.0.1",
// "127.1", "0x7f.0.0.1"), in network byte order; false for anything else.
bool IsDottedAddress(const char* host, uint32_t* address);
// The text of an IPv6 address without brackets ("::1", "2001:db8::25"), read
// without any lookup; false for anything else.
bool ParseIpv6(const char* text, Address* address);
// Every address of a name of the family asked for (kAny: IPv6 and IPv4), in
// the order the system's resolver gives them, each once. False with the
// resolver's error set (11001 for a name that does not resolve) when there is
// none.
bool ResolveName(const char* host, Family family, std::vector<Address>* addresses);

// A new TCP stream socket of the family (kIpv4 or kIpv6), or kNoSocket with
// the error set (10047 where the system has no such family).
Socket OpenStream(Family family);
// Connects to address:port (port in host byte order; the socket of the
// address's family), waiting at most `milliseconds` for the outcome (0 or
// less: as long as the system takes). 0, or -1 with the error set (10060 after
// the limit). The socket is left in blocking mode either way.
int Connect(Socket s, const Address& address, uint16_t port, int milliseconds);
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
