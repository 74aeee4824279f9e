// What the Winsock layer must do beyond the C interface suites: the library's
// exit (WEP 0) gives up every registration, and a call waiting on a session's
// socket in another thread returns at once instead of at the reply limit.
#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
