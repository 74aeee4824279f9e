// The transport routines against real loopback sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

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

TEST(ConnectTo, RefusedConnectionNamesHostAndReason) {
  Registration r;
  const std::string host = "127.0.0.1:" + std::to_string(pwtest::UnusedPort());
  EXPECT_EQ(ConnectTo(host.c_str(), 25, 10), kNoSocket);
  EXPECT_EQ(std::string(LastMessage().text),
            "E2402 Error connecting to " + host + ": Connection refused");
}

TEST(ConnectTo, UnresolvableOrMalformedHostIsUnknown) {
  Registration r;
  for (const char* host : {"nonexistent.invalid", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                           "127.0.0.1:25x", "127.0.0.1:-1", "127.0.0.1:123456", "", ":25",
                           "::1", "[::1", "[::1]x", "[::1]:", "[127.0.0.1]:25",
                           // well formed, but the sockets are IPv4 only
                           "[::1]:2525"}) {
    ClearLastMessage();
    EXPECT_EQ(ConnectTo(host, 25, 10), kNoSocket) << host;
    EXPECT_EQ(std::string(LastMessage().text), std::string("E2414 Error unknown host: ") + host);
  }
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
