// WEP(0), the library's exit, with sessions still open: their sockets are
// released (the servers see the connections end, the descriptors are
// closed), the calls on their handles fail at once, and what is done with
// the library afterwards still works. Every test runs in a process of its
// own (as CTest runs them), so the exit leaves no other test behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "postwire.h"
#include "scripted_server.h"

using pwtest::Reply;
using pwtest::ScriptedServer;
using pwtest::Send;
using pwtest::Silence;
using pwtest::Step;

namespace {

using Clock = std::chrono::steady_clock;

std::string LastMsg() {
  char text[1024];
  SMTP_LASTMSG(text, sizeof text);
  return text;
}

// Descriptors this process has open.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory stream itself
}

const std::vector<Step> kSmtpOpen{Send("220 ready\r\n"), Reply("250 hello"), Silence()};
const std::vector<Step> kPop3Open{Send("+OK ready\r\n"), Reply("+OK"), Reply("+OK in"), Silence()};
const std::vector<Step> kSmtpWorking{Send("220 ready\r\n"), Reply("250 hello"), Reply("250 fine"),
                                     Reply("221 bye")};

TEST(Wep, ExitWithSessionsOpenReleasesTheirSockets) {
  ScriptedServer smtpServer(kSmtpOpen);
  ScriptedServer pop3Server(kPop3Open);
  const int before = OpenDescriptors();
  const int32_t smtp = SMTP_OPENMAIL(smtpServer.host().c_str(), "alice", "example.org");
  const int32_t pop3 = POP3_OPENMAIL(pop3Server.host().c_str(), "alice", "pw");
  ASSERT_GT(smtp, 0);
  ASSERT_GT(pop3, 0);
  // The client's two sockets and the servers' two.
  ASSERT_EQ(OpenDescriptors(), before + 4);

  EXPECT_EQ(WEP(0), 1);
  // Both servers see their connection end without a QUIT.
  EXPECT_EQ(smtpServer.Received(0, 5000), "HELO example.org\r\n");
  EXPECT_EQ(pop3Server.Received(0, 5000), "USER alice\r\nPASS pw\r\n");
  EXPECT_EQ(OpenDescriptors(), before) << "the sockets' descriptors are closed";

  // The sessions are still registered but have no connection: their calls
  // fail at once instead of waiting for a reply.
  const auto start = Clock::now();
  EXPECT_EQ(SMTP_NOOP(smtp), -1);
  EXPECT_EQ(LastMsg(), "E2100 ");
  EXPECT_EQ(POP3_MAILSTATUS(pop3), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // That first failure closed them: QUIT sends nothing and still ends them.
  EXPECT_EQ(SMTP_QUIT(smtp), -1);
  EXPECT_EQ(LastMsg(), "E2305 No control connection established");
  EXPECT_EQ(POP3_QUIT(pop3), -1);
  EXPECT_EQ(LastMsg(), "E2305 No control connection established");
  EXPECT_EQ(SMTP_NOOP(smtp), -1);
  EXPECT_EQ(LastMsg(), "E2000 There is no opened handle");
  EXPECT_EQ(OpenDescriptors(), before);
}

// A session opened after the exit belongs to no earlier registration: ending
// the sessions that were open at the exit must not close its socket.
TEST(Wep, SessionOpenedAfterTheExitOutlivesTheOlderOnes) {
  ScriptedServer oldServer(kSmtpOpen);
  ScriptedServer oldPop3Server(kPop3Open);
  ScriptedServer newServer(kSmtpWorking);
  const int32_t old = SMTP_OPENMAIL(oldServer.host().c_str(), "alice", "example.org");
  const int32_t oldPop3 = POP3_OPENMAIL(oldPop3Server.host().c_str(), "alice", "pw");
  ASSERT_GT(old, 0);
  ASSERT_GT(oldPop3, 0);
  EXPECT_EQ(WEP(0), 1);

  const int32_t fresh = SMTP_OPENMAIL(newServer.host().c_str(), "alice", "example.org");
  ASSERT_GT(fresh, 0) << LastMsg();
  EXPECT_EQ(SMTP_QUIT(old), 0);
  EXPECT_EQ(POP3_QUIT(oldPop3), 0);
  EXPECT_EQ(SMTP_NOOP(fresh), 0) << LastMsg();
  EXPECT_EQ(SMTP_QUIT(fresh), 0) << LastMsg();
  EXPECT_EQ(newServer.Received(0), "HELO example.org\r\nNOOP\r\nQUIT\r\n");
}

}  // namespace
