// SMTP_CANCEL / POP3_CANCEL and the progress counters, from another thread
// while a call waits on the server, and with no call in progress: the
// waiting call ends at once with E2510, later calls fail with E2305 and send
// nothing, QUIT ends the session, and a new session works.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "postwire.h"
#include "scripted_server.h"

using pwtest::AwaitLine;
using pwtest::Reply;
using pwtest::ScriptedServer;
using pwtest::Send;
using pwtest::SendSplit;
using pwtest::Silence;
using pwtest::Step;

namespace {

using Clock = std::chrono::steady_clock;

// Also serves the POP3 tests, since both families of calls report through the same last message.
// It has to run on the thread that made the failing call.
std::string LastMsg() {
  char text[1024];
  SMTP_LASTMSG(text, sizeof text);
  return text;
}

struct Outcome {
  int32_t result;
  std::string lastMessage;
  double seconds;
};

// Runs call on its own thread (LastMessage is per thread) and returns what it
// gave, once it has.
template <class Call>
std::future<Outcome> InThread(Call call) {
  // The future from std::async waits for its thread when destroyed, so a test that leaves early on
  // a failed ASSERT still blocks until the call has returned.
  return std::async(std::launch::async, [call] {
    const auto start = Clock::now();
    const int32_t result = call();
    // Braced initialisers are evaluated left to right, so the message is fetched right after the
    // call, on the same thread, and the clock is read last.
    return Outcome{result, LastMsg(), std::chrono::duration<double>(Clock::now() - start).count()};
  });
}

TEST(Cancel, EndsAWaitingSmtpCallAndTheSessionThen) {
  // Two scripted sessions: the first goes silent after the greeting so that NOOP stays unanswered,
  // the second serves the fresh connection made after the cancel.
  ScriptedServer server(std::vector<std::vector<Step>>{
      {Send("220 ready\r\n"), Reply("250 hello"), Silence()},
      {Send("220 ready\r\n"), Reply("250 hello"), Reply("250 fine"), Reply("221 bye")}});
  const int32_t h = SMTP_OPENMAIL(server.host().c_str(), "alice", "example.org");
  ASSERT_GT(h, 0) << LastMsg();
  auto noop = InThread([h] { return SMTP_NOOP(h); });
  // Cancelling before NOOP has gone out would test the idle case, which ends in E2305 instead of
  // E2510. Waiting for the bytes at the server rules that out.
  ASSERT_TRUE(server.WaitReceived("NOOP\r\n"));
  EXPECT_EQ(SMTP_CANCEL(h), 0);
  const Outcome waited = noop.get();
  EXPECT_EQ(waited.result, -1);
  EXPECT_EQ(waited.lastMessage, "E2510 Cancelled");
  EXPECT_LT(waited.seconds, 5.0) << "the 10-second limit must not be waited out";
  EXPECT_EQ(SMTP_NOOP(h), -1);
  EXPECT_EQ(LastMsg(), "E2305 No control connection established");
  // QUIT fails because the connection is already gone, yet it still releases the handle, as the
  // next check shows.
  EXPECT_EQ(SMTP_QUIT(h), -1);
  EXPECT_EQ(SMTP_CANCEL(h), -1) << "the handle is gone";
  // Neither the second NOOP nor QUIT appears, which proves that nothing was sent after the cancel.
  EXPECT_EQ(server.Received(0), "HELO example.org\r\nNOOP\r\n");
  const int32_t fresh = SMTP_OPENMAIL(server.host().c_str(), "alice", "example.org");
  ASSERT_GT(fresh, 0) << LastMsg();
  EXPECT_EQ(SMTP_NOOP(fresh), 0) << LastMsg();
  EXPECT_EQ(SMTP_QUIT(fresh), 0) << LastMsg();
}

TEST(Cancel, WithoutACallInProgressTheNextCallSendsNothing) {
  ScriptedServer server({Send("+OK ready\r\n"), Reply("+OK"), Reply("+OK in"), Silence()});
  const int32_t h = POP3_OPENMAIL(server.host().c_str(), "alice", "s3cret");
  ASSERT_GT(h, 0) << LastMsg();
  EXPECT_EQ(POP3_CANCEL(h), 0);
  EXPECT_EQ(POP3_MAILSTATUS(h), -1);
  // No call was waiting, so no E2510 is reported; the next call just finds the connection closed.
  EXPECT_EQ(LastMsg(), "E2305 No control connection established");
  EXPECT_EQ(POP3_QUIT(h), -1);
  EXPECT_EQ(server.Received(0), "USER alice\r\nPASS s3cret\r\n");
  EXPECT_EQ(POP3_CANCEL(h), -1);
  EXPECT_EQ(POP3_PROGRESS(h), -1);
}

TEST(Cancel, ProgressGrowsDuringARetrievalThatIsThenCancelled) {
  // A 64 MiB message that comes in 1 MiB pieces every 30 ms: progress is
  // watched from here, then the retrieval is cancelled part way.
  std::string message;
  for (int i = 0; message.size() < (64u << 20); ++i) message += "line " + std::to_string(i) + "\r\n";
  // At 1 MiB per 30 ms the 64 pieces take about 1.9 seconds, which leaves time to cancel while
  // data is still arriving.
  ScriptedServer server({Send("+OK ready\r\n"), Reply("+OK"), Reply("+OK in"), AwaitLine(),
                         Send("+OK " + std::to_string(message.size()) + " octets\r\n"),
                         SendSplit(message + ".\r\n", 1 << 20, 30)});
  const int32_t h = POP3_OPENMAIL(server.host().c_str(), "alice", "s3cret");
  ASSERT_GT(h, 0) << LastMsg();
  auto retr = InThread([h] { return POP3_RETRIEVEMAIL(h, 1); });
  int32_t seen = 0;
  // Polls until 8 MiB (8388608 bytes) have been counted, about 8 pieces in. The 500 rounds of 20
  // ms cap the wait at roughly 10 seconds if progress stalls.
  for (int i = 0; i < 500 && seen < (8 << 20); ++i) {
    const int32_t now = POP3_PROGRESS(h);
    // Since seen starts at 0, this also catches a -1 for an invalid handle.
    EXPECT_GE(now, seen) << "progress never goes back";
    seen = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(seen, 8 << 20);
  // Confirms that the message is still incomplete, so the cancel below interrupts a running
  // transfer.
  EXPECT_LT(seen, static_cast<int32_t>(message.size()));
  EXPECT_EQ(POP3_CANCEL(h), 0);
  const Outcome got = retr.get();
  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(got.lastMessage, "E2510 Cancelled");
  EXPECT_EQ(POP3_RESULTSSIZE(h), 0) << "no partial message";
  EXPECT_EQ(POP3_QUIT(h), -1);
}

TEST(Progress, CountsTheMessageDataOfTheLatestSend) {
  const std::string text(100000, 'x');
  // The final 250 is held back until the end-of-data bytes arrive, so MAILDATA can succeed only
  // after the whole text was sent.
  ScriptedServer server({Send("220 ready\r\n"), Reply("250 hello"), Reply("250 ok"), Reply("250 ok"),
                         Reply("354 go"), pwtest::AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n"), Reply("221 bye")});
  const int32_t h = SMTP_OPENMAIL(server.host().c_str(), "alice", "example.org");
  ASSERT_GT(h, 0) << LastMsg();
  EXPECT_EQ(SMTP_PROGRESS(h), 0);
  EXPECT_EQ(SMTP_FROM(h), 0);
  EXPECT_EQ(SMTP_TO(h, "bob@x.test"), 0);
  EXPECT_EQ(SMTP_MAILDATA(h, text.c_str()), 0) << LastMsg();
  // The text has no line end of its own, so CR LF, dot, CR LF follow it: 100000 + 5 = 100005
  // bytes.
  EXPECT_EQ(SMTP_PROGRESS(h), static_cast<int32_t>(text.size() + 5)) << "the text and its end of data";
  EXPECT_EQ(SMTP_QUIT(h), 0);
  EXPECT_EQ(SMTP_PROGRESS(h), -1);
}

}  // namespace
