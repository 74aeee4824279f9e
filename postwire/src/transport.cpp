#include "transport.h"

#include <atomic>
#include <chrono>

#include "options.h"
#include "status.h"

namespace postwire {

namespace {
// How many times the library's exit has given up every registration.
std::atomic<unsigned> gExits{0};
}  // namespace

unsigned SocketsStartup() {
  const unsigned token = gExits.load();
  // A refused start-up is reported when the version returned is below 1.1.
  // Either way the session is built, and its socket calls then fail with their
  // own messages.
  uint16_t version = 0;
  if (net::Startup(&version) == 0) return token;
  const int high = version >> 8;
  const int low = version & 0xFF;
  if (high < 1 || (high == 1 && low < 1)) FormatStatus<kOldWinsock>(high, low);
  return token;
}

void SocketsCleanup(unsigned token) {
  if (token == gExits.load()) net::Cleanup();
}

void SocketsCleanup() { net::Cleanup(); }

void ReleaseAllSockets() {
  gExits.fetch_add(1);
  while (net::Cleanup() == 0) {
  }
}

namespace {

// Windows Sockets' "address family not supported" and "connection timed out".
constexpr int kErrAddressFamily = 10047;
constexpr int kErrTimedOut = 10060;

// The addresses of a host argument: an address literal as written, when
// `literals` takes its family; a name through the resolver, of the family
// `names`. False with the socket error set when there is none.
bool AddressesOf(const HostPort& parsed, net::Family literals, net::Family names,
                 std::vector<net::Address>* addresses) {
  const char* host = parsed.host.c_str();
  uint32_t dotted = 0;
  const bool literal = parsed.bracketed || net::IsDottedAddress(host, &dotted);
  if (!literal) return net::ResolveName(host, names, addresses);
  const net::Family family = parsed.bracketed ? net::Family::kIpv6 : net::Family::kIpv4;
  if (literals != net::Family::kAny && literals != family) {
    net::SetLastError(kErrAddressFamily);
    return false;
  }
  net::Address address = net::Ipv4Address(dotted);
  if (parsed.bracketed && !net::ParseIpv6(host, &address)) return false;
  addresses->assign(1, address);
  return true;
}

Socket ConnectHost(const char* hostText, uint16_t defaultPort, int seconds, net::Family literals,
                   net::Family names) {
  const HostPort parsed = ParseHost(hostText, defaultPort);
  std::vector<net::Address> addresses;
  if (!parsed.ok) net::SetLastError(net::kErrHostNotFound);
  if (!parsed.ok || !AddressesOf(parsed, literals, names, &addresses)) {
    FormatStatus<kUnknownHost>(hostText);
    return kNoSocket;
  }
  return ConnectToAddresses(hostText, addresses, parsed.port, seconds);
}

net::Family LayerFamily(AddressFamily family) {
  switch (family) {
    case AddressFamily::kIpv4: return net::Family::kIpv4;
    case AddressFamily::kIpv6: return net::Family::kIpv6;
    case AddressFamily::kAny: break;
  }
  return net::Family::kAny;
}

}  // namespace

Socket ConnectTo(const char* hostText, uint16_t defaultPort, int seconds) {
  // Names stay IPv4 here: a name that also has IPv6 addresses is reached
  // where it always was, and a silent IPv6 route takes no part of the limit.
  return ConnectHost(hostText, defaultPort, seconds, net::Family::kAny, net::Family::kIpv4);
}

Socket ConnectTo(const char* hostText, uint16_t defaultPort, int seconds, AddressFamily family) {
  const net::Family f = LayerFamily(family);
  return ConnectHost(hostText, defaultPort, seconds, f, f);
}

Socket ConnectToAddresses(const char* hostText, const std::vector<net::Address>& addresses, uint16_t port,
                          int seconds) {
  if (addresses.empty()) {
    net::SetLastError(net::kErrHostNotFound);
    FormatStatus<kUnknownHost>(hostText);
    return kNoSocket;
  }
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
  int error = kErrTimedOut;
  bool noSocket = false;  // the last address tried got no socket
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    int limitMs = 0;  // no limit
    if (seconds > 0) {
      const long long left = ceil<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) break;  // the last one tried used up the limit
      const long long share = left / static_cast<long long>(addresses.size() - i);
      limitMs = static_cast<int>(share > 0 ? share : 1);
    }
    const Socket s = net::OpenStream(addresses[i].family);
    if (s == kNoSocket) {
      // A family the system lacks: the next address may be of the other one.
      error = net::LastError();
      noSocket = true;
      continue;
    }
    noSocket = false;
    if (net::Connect(s, addresses[i], port, limitMs) != 0) {
      error = net::LastError();
      net::Close(s);
      continue;
    }
    if (net::SetOutOfBandInline(s) != 0) {
      FormatStatus<kSetOptionFailed>(SocketErrorText());
      net::Close(s);
      return kNoSocket;
    }
    net::SetNoDelay(s);  // commands go out at once
    net::SetSendTimeout(s, kSendStallSeconds);
    return s;
  }
  net::SetLastError(error);
  if (noSocket) {
    FormatStatus<kCreateSocketFailed>(SocketErrorText());
  } else {
    FormatStatus<kConnectFailed>(hostText, SocketErrorText());
  }
  return kNoSocket;
}

int WaitReadable(Socket s, int seconds) {
  unsigned ready = 0;
  int n = net::Select(s, net::kReadable | net::kException, seconds * 1000, &ready);
  if (n <= 0) return -1;
  if (ready & net::kReadable) return n;
  return (ready & net::kException) ? 1 : 0;
}

int WaitWritable(Socket s, int seconds) {
  unsigned ready = 0;
  int n = net::Select(s, net::kWritable | net::kException, seconds * 1000, &ready);
  if (n <= 0) return n;
  if (ready & net::kWritable) return n;
  return (ready & net::kException) ? 1 : 0;
}

long ReceiveWithin(Socket s, char* buffer, std::size_t count, int seconds) {
  if (seconds > 0 && WaitReadable(s, seconds) <= 0) return 0;
  return net::Recv(s, buffer, count);
}

long ReceiveBefore(Socket s, char* buffer, std::size_t count, Deadline deadline) {
  using namespace std::chrono;
  const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
  if (left <= 0) return 0;
  unsigned ready = 0;
  const int n = net::Select(s, net::kReadable | net::kException, static_cast<int>(left), &ready);
  if (n <= 0 || ready == 0) return 0;
  return net::Recv(s, buffer, count);
}

long SendAll(Socket s, const char* data, std::size_t length) {
  std::size_t remaining = length;
  while (remaining > 0) {
    long n = net::Send(s, data, remaining);
    if (n <= 0) break;
    data += n;
    remaining -= static_cast<std::size_t>(n);
  }
  return remaining == 0 ? static_cast<long>(length) : -1;
}

bool DropSocket(Socket s) {
  if (net::Close(s) != 0) {
    FormatStatus<kSocketError>(SocketErrorText());
    return false;
  }
  return true;
}

}  // namespace postwire
