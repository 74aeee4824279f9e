// The transport routines: every contact of a session with the network goes
// through them. Failures of ConnectTo and DropSocket are reported here; the
// others leave reporting to their callers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net.h"
#include "options.h"

namespace postwire {

using net::Socket;
using net::kNoSocket;

// One registration per session, from its construction to its destruction:
// SocketsStartup returns a token for SocketsCleanup. The library's exit
// (ReleaseAllSockets) gives up every registration at once; a registration
// taken before the exit is then not given up a second time by its token,
// which would end one taken after it and close that session's socket.
// SocketsCleanup() without a token always gives up one registration.
unsigned SocketsStartup();
void SocketsCleanup(unsigned token);
void SocketsCleanup();
void ReleaseAllSockets();

// A peer that takes no data for this long has stopped reading: a send to it
// fails instead of blocking its caller for ever.
inline constexpr int kSendStallSeconds = 10;

// Connects to host: a name, a dotted IPv4 address or a bracketed IPv6 literal
// ("[::1]"), optionally followed by ":PORT"; without a port, defaultPort (the
// syntax is ParseHost's, options.h). The plain opens' form: a name is reached
// at its IPv4 addresses, as it always was; an address is taken as written.
// Returns the connected socket, or kNoSocket with E2414, E2401, E2402 or E2411
// in LastMessage (ConnectToAddresses).
Socket ConnectTo(const char* host, uint16_t defaultPort, int seconds);
// The extended opens' form: kAny reaches a name at every address the resolver
// gives, IPv6 and IPv4, in its order; kIpv4 and kIpv6 at those of that family
// alone, and an address of the other family is an unknown host (E2414).
Socket ConnectTo(const char* host, uint16_t defaultPort, int seconds, AddressFamily family);

// Tries the addresses in order until one takes the connection, all within
// one limit of `seconds` from the first attempt (0 or less: no limit): each
// waits at most for its share of what is left (what is left divided by the
// addresses still to try), so a refused or unreachable address passes the
// rest on at once and a silent one cannot take the whole limit from those
// after it. When none connects, the report is that of the last one tried:
// E2402 "Error connecting to <hostText>: <its error>" ("Connection timed
// out" after its share), or E2401 when no socket of its family could be made.
// E2411 when the connected socket refuses its options; E2414 for no
// addresses.
Socket ConnectToAddresses(const char* hostText, const std::vector<net::Address>& addresses, uint16_t port,
                          int seconds);

// Positive when data (or an exception condition) is waiting within `seconds`;
// -1 after the time limit or an error.
int WaitReadable(Socket s, int seconds);
// Positive when the socket can take data (or an exception condition is set);
// 0 after the time limit, -1 after an error.
int WaitWritable(Socket s, int seconds);

// Bytes received; 0 after the time limit or when the peer has closed; -1 on
// error. With seconds of 0 or less the receive blocks.
long ReceiveWithin(Socket s, char* buffer, std::size_t count, int seconds);

// The same with a deadline: waits only for what is left of it, so several
// receives together never wait longer than one limit.
using Deadline = std::chrono::steady_clock::time_point;
long ReceiveBefore(Socket s, char* buffer, std::size_t count, Deadline deadline);

// length when every byte went out, else -1. A length of 0 returns 0.
long SendAll(Socket s, const char* data, std::size_t length);

// Closes the socket; false with E2306 in LastMessage when that failed.
bool DropSocket(Socket s);

}  // namespace postwire
