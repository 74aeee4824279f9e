// The transport routines against real loopback sockets.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scripted_server.h"
#include "status.h"
#include "transport.h"

using namespace postwire;
using pwtest::ScriptedServer;

namespace {

class Registration {
 public:
  Registration() { SocketsStartup(); }
  ~Registration() { SocketsCleanup(); }
};

// A socket on an address of the test's choosing, for what the scripted server
// cannot be: on ::1 or 127.0.0.2, refusing, or never answering.
//   kListening  takes connections (the system completes them; Accept hands them out)
//   kRefusing   bound but not listening: a connect is refused
//   kSilent     a listener whose queue is full: the system drops the SYNs, so a
//               connect gets no answer
class Endpoint {
 public:
  enum Kind { kListening, kRefusing, kSilent };

  // On address ("127.0.0.1", "::1") at port (0: an ephemeral one); ok() is
  // false when the system cannot (no IPv6 loopback, say).
  Endpoint(const char* address, Kind kind, uint16_t port = 0) : kind_(kind) {
    std::memset(&sa_, 0, sizeof sa_);
    ipv6_ = std::strchr(address, ':') != nullptr;
    if (ipv6_) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa_);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      if (inet_pton(AF_INET6, address, &in6->sin6_addr) != 1) return;
      length_ = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&sa_);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      if (inet_pton(AF_INET, address, &in->sin_addr) != 1) return;
      length_ = sizeof *in;
    }
    fd_ = ::socket(sa_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa_), length_) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa_), &length_) != 0) {
      return;
    }
    if (kind != kRefusing && ::listen(fd_, kind == kSilent ? 0 : 16) != 0) return;
    if (kind == kSilent) {
      filler_ = ::socket(sa_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&sa_), length_) != 0) return;
    }
    ok_ = true;
  }
  ~Endpoint() {
    for (int fd : {fd_, filler_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const {
    return ntohs(ipv6_ ? reinterpret_cast<const sockaddr_in6*>(&sa_)->sin6_port
                       : reinterpret_cast<const sockaddr_in*>(&sa_)->sin_port);
  }
  net::Address address() const {
    if (!ipv6_) return net::Ipv4Address(reinterpret_cast<const sockaddr_in*>(&sa_)->sin_addr.s_addr);
    net::Address a;
    a.family = net::Family::kIpv6;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&sa_)->sin6_addr, 16);
    return a;
  }

  // A connection the system has completed, within waitMs; -1 when none came.
  int Accept(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (kind_ != kListening || ::poll(&p, 1, waitMs) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  Kind kind_;
  sockaddr_storage sa_;
  socklen_t length_ = 0;
  bool ipv6_ = false;
  int fd_ = -1;
  int filler_ = -1;
  bool ok_ = false;
};

bool HaveIpv6Loopback() { return Endpoint("::1", Endpoint::kListening).ok(); }
constexpr const char* kNoIpv6Loopback = "this machine has no IPv6 loopback (::1)";

// The descriptors this process holds: a failed attempt must leave none open.
int OpenDescriptors() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

// s is connected to the peer `accepted`: bytes pass both ways. Closes both.
void ExpectConnected(Socket s, int accepted, const std::string& what) {
  ASSERT_NE(s, kNoSocket) << what << ": " << LastMessage().text;
  ASSERT_GE(accepted, 0) << what << ": the connection did not arrive where it should";
  EXPECT_EQ(::send(accepted, "hi", 2, MSG_NOSIGNAL), 2);
  char buf[8] = {};
  EXPECT_EQ(ReceiveWithin(s, buf, sizeof buf - 1, 10), 2) << what;
  EXPECT_STREQ(buf, "hi") << what;
  EXPECT_EQ(SendAll(s, "ok", 2), 2) << what;
  EXPECT_EQ(::recv(accepted, buf, sizeof buf, 0), 2) << what;
  ::close(accepted);
  EXPECT_TRUE(DropSocket(s));
}

// How a test opens: as the plain opens do (no family), or with a family option.
using Mode = std::optional<AddressFamily>;
const Mode kPlain;
const Mode kAny = AddressFamily::kAny;
const Mode kIpv4 = AddressFamily::kIpv4;
const Mode kIpv6 = AddressFamily::kIpv6;

Socket Open(const std::string& host, Mode mode) {
  return mode ? ConnectTo(host.c_str(), 25, 10, *mode) : ConnectTo(host.c_str(), 25, 10);
}
std::string Name(Mode mode) {
  if (!mode) return "plain";
  switch (*mode) {
    case AddressFamily::kAny: return "family=any";
    case AddressFamily::kIpv4: return "family=ipv4";
    case AddressFamily::kIpv6: return "family=ipv6";
  }
  return "?";
}

TEST(ConnectTo, DottedAddressAndPortConnect) {
  Registration r;
  ScriptedServer server({pwtest::Send("hello\r\n")});
  ClearLastMessage();
  Socket s = ConnectTo(server.host().c_str(), 25, 10);
  ASSERT_NE(s, kNoSocket);
  EXPECT_STREQ(LastMessage().text, "");
  char buf[16] = {};
  EXPECT_EQ(ReceiveWithin(s, buf, sizeof buf - 1, 10), 7);
  EXPECT_STREQ(buf, "hello\r\n");
  EXPECT_TRUE(DropSocket(s));
}

TEST(ConnectTo, NameIsResolved) {
  Registration r;
  ScriptedServer server({pwtest::Send("x")});
  const std::string host = "localhost:" + std::to_string(server.port());
  Socket s = ConnectTo(host.c_str(), 25, 10);
  ASSERT_NE(s, kNoSocket) << LastMessage().text;
  DropSocket(s);
}

// Refused, by either family, in either form of open: the report names the
// host as written; nothing stays open, and the next open connects.
TEST(ConnectTo, RefusedConnectionNamesHostAndReason) {
  Registration r;
  const bool ipv6 = HaveIpv6Loopback();
  for (const std::string address : {"127.0.0.1", "::1"}) {
    if (address == "::1" && !ipv6) continue;
    const std::string literal = address == "::1" ? "[::1]" : address;
    Endpoint refusing(address.c_str(), Endpoint::kRefusing);
    ASSERT_TRUE(refusing.ok()) << address;
    const std::string host = literal + ":" + std::to_string(refusing.port());
    for (Mode mode : {kPlain, kAny}) {
      const int before = OpenDescriptors();
      ClearLastMessage();
      EXPECT_EQ(Open(host, mode), kNoSocket) << host << " " << Name(mode);
      EXPECT_EQ(std::string(LastMessage().text), "E2402 Error connecting to " + host + ": Connection refused");
      EXPECT_EQ(net::LastError(), 10061);
      EXPECT_EQ(OpenDescriptors(), before) << host << " " << Name(mode);
    }
    Endpoint listening(address.c_str(), Endpoint::kListening);
    const std::string next = literal + ":" + std::to_string(listening.port());
    const Socket s = Open(next, kPlain);
    ExpectConnected(s, listening.Accept(5000), next);
  }
  if (!ipv6) GTEST_SKIP() << "IPv4 passed; " << kNoIpv6Loopback;
}

TEST(ConnectTo, UnresolvableOrMalformedHostIsUnknown) {
  Registration r;
  for (const char* host : {"nonexistent.invalid", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:25x",
                           "127.0.0.1:-1", "127.0.0.1:123456", "", ":25", "::1", "[::1", "[::1]x", "[::1]:",
                           "[127.0.0.1]:25", "[fe80::1%lo]:25"}) {
    for (Mode mode : {kPlain, kAny, kIpv4, kIpv6}) {
      ClearLastMessage();
      EXPECT_EQ(Open(host, mode), kNoSocket) << host << " " << Name(mode);
      EXPECT_EQ(std::string(LastMessage().text), std::string("E2414 Error unknown host: ") + host) << Name(mode);
    }
  }
}

// Which address literals each form of open takes: the plain opens both
// families (a dotted address as inet_addr reads it, "127.1" too), a family
// option its own family alone; the other is an unknown host.
TEST(ConnectTo, AddressLiteralsAndTheFamilyOption) {
  Registration r;
  const bool ipv6 = HaveIpv6Loopback();
  Endpoint v4("127.0.0.1", Endpoint::kListening);
  Endpoint v6("::1", Endpoint::kListening);
  ASSERT_TRUE(v4.ok());
  const std::string p4 = ":" + std::to_string(v4.port());
  const std::string p6 = ":" + std::to_string(v6.port());
  struct Row {
    std::string host;
    Mode mode;
    Endpoint* reached;  // nullptr: an unknown host
  };
  const Row rows[] = {
      {"127.0.0.1" + p4, kPlain, &v4}, {"127.1" + p4, kPlain, &v4},     {"127.0.0.1" + p4, kAny, &v4},
      {"127.1" + p4, kAny, &v4},       {"127.0.0.1" + p4, kIpv4, &v4},  {"127.0.0.1" + p4, kIpv6, nullptr},
      {"[::1]" + p6, kPlain, &v6},     {"[0:0::1]" + p6, kPlain, &v6},  {"[::1]" + p6, kAny, &v6},
      {"[::1]" + p6, kIpv6, &v6},      {"[::1]" + p6, kIpv4, nullptr},
  };
  for (const Row& row : rows) {
    if (row.host.front() == '[' && !ipv6) continue;
    const std::string what = row.host + " " + Name(row.mode);
    ClearLastMessage();
    const Socket s = Open(row.host, row.mode);
    if (row.reached == nullptr) {
      EXPECT_EQ(s, kNoSocket) << what;
      EXPECT_EQ(std::string(LastMessage().text), "E2414 Error unknown host: " + row.host) << what;
    } else {
      EXPECT_STREQ(LastMessage().text, "") << what;
      ExpectConnected(s, row.reached->Accept(5000), what);
    }
    EXPECT_LT(v4.Accept(0), 0) << what << ": a connection arrived that should not";
    EXPECT_LT(v6.Accept(0), 0) << what << ": a connection arrived that should not";
  }
  if (!ipv6) GTEST_SKIP() << "IPv4 rows passed; " << kNoIpv6Loopback;
}

// A name with both an IPv6 and an IPv4 loopback address, as localhost has in
// a stock Debian 12 /etc/hosts ("::1 localhost ip6-localhost ip6-loopback").
std::string NameOfBothLoopbacks() {
  for (const char* name : {"localhost", "ip6-localhost", "localhost6"}) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) continue;
    bool v4 = false, v6 = false;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        v4 = v4 || reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
      } else if (ai->ai_family == AF_INET6) {
        v6 = v6 || IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      }
    }
    ::freeaddrinfo(found);
    if (v4 && v6) return name;
  }
  return "";
}

// The name's server listens on one family, the other refuses: family=any gets
// there whichever address the resolver gives first, a family option keeps to
// its own, the plain opens keep to IPv4.
TEST(ConnectTo, NameOfBothFamiliesReachesTheOneListening) {
  if (!HaveIpv6Loopback()) GTEST_SKIP() << kNoIpv6Loopback;
  const std::string name = NameOfBothLoopbacks();
  if (name.empty()) {
    GTEST_SKIP() << "no name here resolves to both ::1 and 127.0.0.1 (a stock Debian 12 /etc/hosts gives "
                    "localhost both; `getent ahosts localhost` shows what this machine gives it)";
  }
  Registration r;
  for (const std::string listeningOn : {"127.0.0.1", "::1"}) {
    const bool onIpv6 = listeningOn == "::1";
    Endpoint listening(listeningOn.c_str(), Endpoint::kListening);
    ASSERT_TRUE(listening.ok());
    Endpoint refusing(onIpv6 ? "127.0.0.1" : "::1", Endpoint::kRefusing, listening.port());
    ASSERT_TRUE(refusing.ok()) << "port " << listening.port() << " is taken on the other family";
    const std::string host = name + ":" + std::to_string(listening.port());
    for (Mode mode : {kAny, kIpv4, kIpv6, kPlain}) {
      const bool reaches = mode == kAny || (onIpv6 ? mode == kIpv6 : mode != kIpv6);
      const std::string what = host + " listening on " + listeningOn + ", " + Name(mode);
      ClearLastMessage();
      const Socket s = Open(host, mode);
      if (reaches) {
        ExpectConnected(s, listening.Accept(5000), what);
      } else {
        EXPECT_EQ(s, kNoSocket) << what;
        EXPECT_EQ(std::string(LastMessage().text), "E2402 Error connecting to " + host + ": Connection refused")
            << what;
      }
    }
  }
}

// Every address in turn, within one limit. Each row has one endpoint per
// address, all on one port.
TEST(ConnectToAddresses, TriesEachInTurnWithinOneLimit) {
  Registration r;
  using K = Endpoint::Kind;
  struct Row {
    std::vector<std::pair<const char*, K>> endpoints;
    int seconds;
    int reached;         // the endpoint connected to, or -1
    const char* reason;  // when none is: the error of the last one tried
  };
  const Row rows[] = {
      {{{"127.0.0.2", K::kRefusing}, {"127.0.0.1", K::kListening}}, 10, 1, nullptr},
      {{{"127.0.0.1", K::kListening}, {"127.0.0.2", K::kListening}}, 10, 0, nullptr},
      {{{"127.0.0.2", K::kRefusing}, {"127.0.0.3", K::kRefusing}}, 10, -1, "Connection refused"},
      // A silent address waits for its share of the limit, not all of it; a
      // refused one passes what is left on.
      {{{"127.0.0.2", K::kSilent}, {"127.0.0.1", K::kListening}}, 2, 1, nullptr},
      {{{"127.0.0.2", K::kSilent}, {"127.0.0.3", K::kRefusing}}, 2, -1, "Connection refused"},
      {{{"127.0.0.3", K::kRefusing}, {"127.0.0.2", K::kSilent}}, 2, -1, "Connection timed out"},
      {{{"127.0.0.1", K::kSilent}, {"127.0.0.2", K::kSilent}, {"127.0.0.3", K::kSilent}}, 2, -1,
       "Connection timed out"},
      // localhost where the server listens on one family only.
      {{{"::1", K::kRefusing}, {"127.0.0.1", K::kListening}}, 10, 1, nullptr},
      {{{"::1", K::kSilent}, {"127.0.0.1", K::kListening}}, 2, 1, nullptr},
      {{{"127.0.0.1", K::kRefusing}, {"::1", K::kListening}}, 10, 1, nullptr},
  };
  const bool ipv6 = HaveIpv6Loopback();
  bool leftOut = false;
  for (const Row& row : rows) {
    std::string what;
    bool needsIpv6 = false;
    for (const auto& [address, kind] : row.endpoints) {
      needsIpv6 = needsIpv6 || std::strchr(address, ':') != nullptr;
      what += std::string(address) + (kind == K::kListening ? " listening, " : kind == K::kSilent ? " silent, " : " refusing, ");
    }
    what += std::to_string(row.seconds) + " s";
    if (needsIpv6 && !ipv6) {
      leftOut = true;
      continue;
    }
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    std::vector<net::Address> addresses;
    for (const auto& [address, kind] : row.endpoints) {
      endpoints.push_back(
          std::make_unique<Endpoint>(address, kind, endpoints.empty() ? 0 : endpoints.front()->port()));
      ASSERT_TRUE(endpoints.back()->ok()) << what << ": cannot set up " << address;
      addresses.push_back(endpoints.back()->address());
    }
    const int before = OpenDescriptors();
    const auto start = std::chrono::steady_clock::now();
    ClearLastMessage();
    const Socket s = ConnectToAddresses("the host", addresses, endpoints.front()->port(), row.seconds);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(row.seconds) + std::chrono::milliseconds(1500))
        << what;
    if (row.reached >= 0) {
      EXPECT_STREQ(LastMessage().text, "") << what;
      ExpectConnected(s, endpoints[row.reached]->Accept(5000), what);
    } else {
      EXPECT_EQ(s, kNoSocket) << what;
      EXPECT_EQ(std::string(LastMessage().text), std::string("E2402 Error connecting to the host: ") + row.reason)
          << what;
    }
    EXPECT_EQ(OpenDescriptors(), before) << what << ": an attempt left a socket open";
    for (auto& e : endpoints) EXPECT_LT(e->Accept(0), 0) << what << ": a connection arrived that should not";
  }
  if (leftOut) GTEST_SKIP() << "rows with ::1 left out, the others passed; " << kNoIpv6Loopback;
}

TEST(Readiness, ClosedPeerIsReadableAndReceivesZeroAtOnce) {
  Registration r;
  ScriptedServer server({pwtest::Close()});
  Socket s = ConnectTo(server.host().c_str(), 25, 10);
  ASSERT_NE(s, kNoSocket);
  EXPECT_GT(WaitReadable(s, 10), 0);
  char buf[8];
  EXPECT_EQ(ReceiveWithin(s, buf, sizeof buf, 10), 0);
  EXPECT_GT(WaitWritable(s, 10), 0);
  DropSocket(s);
}

TEST(Readiness, SilentPeerTimesOut) {
  Registration r;
  ScriptedServer server({pwtest::Silence()});
  Socket s = ConnectTo(server.host().c_str(), 25, 10);
  ASSERT_NE(s, kNoSocket);
  EXPECT_EQ(WaitReadable(s, 0), -1);
  char buf[8];
  EXPECT_EQ(ReceiveWithin(s, buf, sizeof buf, 1), 0);
  EXPECT_GT(WaitWritable(s, 0), 0);
  DropSocket(s);
}

TEST(SendAll, SendsEverythingOrFails) {
  Registration r;
  ScriptedServer server({pwtest::Silence()});
  Socket s = ConnectTo(server.host().c_str(), 25, 10);
  ASSERT_NE(s, kNoSocket);
  EXPECT_EQ(SendAll(s, "", 0), 0);
  const std::string big(3 << 20, 'b');
  EXPECT_EQ(SendAll(s, big.data(), big.size()), static_cast<long>(big.size()));
  DropSocket(s);
  EXPECT_EQ(server.Received().size(), big.size());
  EXPECT_EQ(SendAll(s, "x", 1), -1);
  EXPECT_EQ(net::LastError(), 10038);
}

TEST(Registrations, LastCleanupClosesEverySocketStillOpen) {
  ScriptedServer server({pwtest::Silence()});
  SocketsStartup();
  SocketsStartup();
  Socket s = ConnectTo(server.host().c_str(), 25, 10);
  ASSERT_NE(s, kNoSocket);
  SocketsCleanup();
  EXPECT_EQ(SendAll(s, "a", 1), 1);  // one registration is still held
  SocketsCleanup();
  EXPECT_EQ(SendAll(s, "b", 1), -1);
  EXPECT_EQ(net::LastError(), 10038);
  EXPECT_EQ(server.Received(), "a");  // the server saw the connection end
  EXPECT_EQ(net::Cleanup(), -1);
  EXPECT_EQ(net::LastError(), 10093);
}

}  // namespace
