// What the Winsock layer must do beyond the C interface suites: the library's
// exit (WEP 0) gives up every registration, a call waiting on a session's
// socket in another thread returns at once instead of at the reply limit, a
// connect that gets no answer ends at the session's limit, and an IPv6
// literal is reached over an IPv6 socket.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "postwire.h"
#include "scripted_server.h"

namespace {

TEST(WinsockLayer, LibraryExitEndsACallWaitingInAnotherThread) {
  pwtest::ScriptedServer server(std::vector<pwtest::Step>{
      pwtest::Send("220 hi\r\n"), pwtest::Reply("250 hello"), pwtest::Silence()});
  const int32_t h = SMTP_OPENMAIL(server.host().c_str(), "alice", "example.org");
  ASSERT_GT(h, 0);
  const auto start = std::chrono::steady_clock::now();
  auto noop = std::async(std::launch::async, [h] { return SMTP_NOOP(h); });
  ASSERT_TRUE(server.WaitReceived("NOOP\r\n"));
  // Most often the call is inside select by now; if not, it finds its socket
  // gone. Either way it must end well before the 10-second reply limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(WEP(0), 1);
  EXPECT_EQ(noop.get(), -1);
  // The server sees the connection end (Received waits for that).
  EXPECT_EQ(server.Received(0, 20000), "HELO example.org\r\nNOOP\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // The socket is gone: the session fails at once and sends nothing.
  EXPECT_EQ(SMTP_NOOP(h), -1);
  SMTP_QUIT(h);
  EXPECT_EQ(SMTP_NOOP(h), -1);
  char text[128];
  SMTP_LASTMSG(text, sizeof text);
  EXPECT_STREQ(text, "E2000 There is no opened handle");
}

// A listener whose queue is full: the system drops the connect's SYNs and
// would retry for about two minutes.
TEST(WinsockLayer, ConnectWithoutAnswerEndsAtTheLimit) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  SOCKET filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SMTP_OPENMAIL(host.c_str(), "alice", "example.org"), -1);
  const auto took = std::chrono::steady_clock::now() - start;
  char text[256];
  SMTP_LASTMSG(text, sizeof text);
  EXPECT_EQ(std::string(text), "E2402 Error connecting to " + host + ": Connection timed out");
  EXPECT_LT(took, std::chrono::seconds(15));
  closesocket(filler);
  closesocket(listener);
  WSACleanup();
}

// An IPv6 literal is reached over an IPv6 socket, by either form of open; once
// nothing listens there the refusal is reported as for IPv4. The peer is just
// big enough for an open and its QUIT: a greeting, then a reply to each line
// (HELO or EHLO, then QUIT), for two connections.
TEST(WinsockLayer, Ipv6LiteralOpensAndItsRefusalIsReported) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET listener = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr.s6_addr[15] = 1;  // ::1
  int len = sizeof sa;
  if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (listener != INVALID_SOCKET) closesocket(listener);
    WSACleanup();
    GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  }
  const std::string host = "[::1]:" + std::to_string(ntohs(sa.sin6_port));
  std::thread peer([listener] {
    for (int conn = 0; conn < 2; ++conn) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(listener, &ready);
      timeval limit{15, 0};
      if (select(0, &ready, nullptr, nullptr, &limit) != 1) return;
      SOCKET c = accept(listener, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      const char* replies[] = {"220 hi\r\n", "250 hello\r\n", "221 bye\r\n"};
      for (int i = 0; i < 3; ++i) {
        char ch = 0;
        while (i > 0 && recv(c, &ch, 1, 0) == 1 && ch != '\n') {
        }
        send(c, replies[i], static_cast<int>(std::strlen(replies[i])), 0);
      }
      closesocket(c);
    }
  });
  char text[256];
  const int32_t plain = SMTP_OPENMAIL(host.c_str(), "alice", "example.org");
  SMTP_LASTMSG(text, sizeof text);
  EXPECT_GT(plain, 0) << text;
  if (plain > 0) {
    EXPECT_EQ(SMTP_QUIT(plain), 0);
  }
  const int32_t extended = SMTP_OPENSECURE(host.c_str(), "alice", "example.org", "security=none family=ipv6");
  SMTP_LASTMSG(text, sizeof text);
  EXPECT_GT(extended, 0) << text;
  if (extended > 0) {
    EXPECT_EQ(SMTP_QUIT(extended), 0);
  }
  peer.join();
  closesocket(listener);
  // Nothing listens there any more: refused at once, and said so.
  EXPECT_EQ(SMTP_OPENMAIL(host.c_str(), "alice", "example.org"), -1);
  SMTP_LASTMSG(text, sizeof text);
  EXPECT_EQ(std::string(text), "E2402 Error connecting to " + host + ": Connection refused");
  // An IPv6 literal is no host for an open kept to IPv4.
  EXPECT_EQ(SMTP_OPENSECURE(host.c_str(), "alice", "example.org", "security=none family=ipv4"), -1);
  SMTP_LASTMSG(text, sizeof text);
  EXPECT_EQ(std::string(text), "E2414 Error unknown host: " + host);
  WSACleanup();
}

}  // namespace
