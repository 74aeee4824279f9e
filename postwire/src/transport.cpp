#include "transport.h"

#include <atomic>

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
// Windows Sockets' "address family not supported".
constexpr int kErrAddressFamily = 10047;
}  // namespace

Socket ConnectTo(const char* hostText, uint16_t defaultPort, int seconds) {
  const HostPort parsed = ParseHost(hostText, defaultPort);
  const uint16_t port = parsed.port;
  uint32_t address = 0;
  if (!parsed.ok) {
    net::SetLastError(net::kErrHostNotFound);
    FormatStatus<kUnknownHost>(hostText);
    return kNoSocket;
  }
  // The sockets layer reaches IPv4 addresses only; an IPv6 literal is not
  // handed to the IPv4 resolver.
  if (parsed.bracketed) {
    net::SetLastError(kErrAddressFamily);
    FormatStatus<kUnknownHost>(hostText);
    return kNoSocket;
  }
  if (!net::IsDottedAddress(parsed.host.c_str(), &address) &&
      !net::ResolveName(parsed.host.c_str(), &address)) {
    FormatStatus<kUnknownHost>(hostText);
    return kNoSocket;
  }
  Socket s = net::OpenStream();
  if (s == kNoSocket) {
    FormatStatus<kCreateSocketFailed>(SocketErrorText());
    return kNoSocket;
  }
  if (net::Connect(s, address, port, seconds) != 0) {
    FormatStatus<kConnectFailed>(hostText, SocketErrorText());
    net::Close(s);
    return kNoSocket;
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
