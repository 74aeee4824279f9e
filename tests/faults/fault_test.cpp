// Fault injection: a scripted server that closes, resets or goes silent at
// each step of an SMTP and a POP3 dialogue, also in the middle of a line and
// of a multi-line response. Each row asserts the call's result and
// LastMessage, that the call returned within the limits (at once for a
// close or reset, after the 10-second reply limit for silence), that the
// session's connection is then closed (the next call fails at once with
// E2305 and sends nothing, QUIT still ends the session), and that a new
// session then works.
//
// The rows with silence each wait out the reply limit once; they run side
// by side in threads (sessions of different threads are independent), so
// they cost about ten seconds together.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "postwire.h"
#include "scripted_server.h"

using pwtest::AwaitBytes;
using pwtest::AwaitLine;
using pwtest::Close;
using pwtest::Reply;
using pwtest::Reset;
using pwtest::ScriptedServer;
using pwtest::Send;
using pwtest::Silence;
using pwtest::Step;
using pwtest::Then;

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// The POP3 rows read their status text through this SMTP call too. Read it on the thread that made
// the call under test and before any other call: later calls leave texts of their own, and the
// rows compare the whole string.
std::string LastMsg() {
  char text[1024];
  SMTP_LASTMSG(text, sizeof text);
  return text;
}

// What the faulted call must take: a close or reset is seen at once, silence
// ends with the 10-second reply limit (and not much later).
enum class Timing { kPrompt, kReplyLimit };

// The bounds sit around the 10-second limit. A kPrompt call that waits it out even once takes more
// than 9.0 and fails. For silence, 9.5 tolerates a wait that ends slightly early, and 40 tolerates
// a busy machine but not a call that waits out the limit four times over.
void ExpectTiming(Timing timing, Seconds took) {
  if (timing == Timing::kPrompt) {
    EXPECT_LT(took.count(), 9.0) << "a dropped connection must not wait for the reply limit";
  } else {
    EXPECT_GE(took.count(), 9.5) << "the reply limit is 10 seconds";
    EXPECT_LT(took.count(), 40.0) << "the wait must end";
  }
}

// The handle names no session any more (E2000 when no other session of the
// protocol is open, E1200 when one is, as with the rows run side by side).
void ExpectVoid(int32_t result) {
  // The call passed as the argument has finished before this body starts, so LastMsg below reads
  // the line which that call left. Another library call in between would replace it.
  EXPECT_EQ(result, -1);
  const std::string text = LastMsg();
  EXPECT_TRUE(text == "E1200 Invalid handle" || text == "E2000 There is no opened handle") << text;
}

// What happens after the faulted call.
enum class After {
  kNoHandle,  // the call was the open: no session was registered
  // Here the handle is still known: calls on it fail with E2305 rather than E1200 or E2000, and it
  // takes a QUIT to make it void.
  kClosed,    // the session is registered without a connection
  kVoid,      // the call was QUIT: the handle is void
};

// Expected while the handle is still registered but its connection is gone. ExpectVoid looks for
// two different texts, so the message tells a closed session from a void handle.
const std::string kNoConnection = "E2305 No control connection established";

// ====================================================================== SMTP

const std::string kReady = "220 mail.test ready\r\n";
// The server's half of SMTP_OPENMAIL: the greeting, then the answer to HELO. The steps in more
// begin with whatever the client sends next.
std::vector<Step> Greeted(const std::vector<Step>& more) {
  return Then({Send(kReady), Reply("250 hello")}, more);
}
std::vector<Step> FromOk(const std::vector<Step>& more) { return Greeted(Then({Reply("250 sender ok")}, more)); }
// The helpers nest, so DataOk({X}) plays the greeting, the answers to HELO, MAIL, RCPT and DATA,
// and then X. The client side has to keep in step: FromOk goes with From, and DataOk with InData.
std::vector<Step> DataOk(const std::vector<Step>& more) {
  return FromOk(Then({Reply("250 rcpt ok"), Reply("354 go ahead")}, more));
}

// Carries the handle out of a row's call, whose return value is already taken by the result of the
// faulted command. RunSmtpRow needs both: the result to compare, the handle to probe the session
// afterwards.
struct SmtpContext {
  ScriptedServer& server;
  // Stays -1 until an open stores its own result here, which is also the value a failed open must
  // leave for After::kNoHandle.
  int32_t handle = -1;
};

struct SmtpRow {
  const char* name;
  std::vector<Step> script;
  // Opens (or not) and makes the faulted call; returns its result.
  std::function<int32_t(SmtpContext&)> call;
  int32_t result;
  // Compared in full, so it includes the trailing space after a bare code ("E2100 ") and the line
  // ends of quoted replies.
  std::string lastMessage;
  Timing timing;
  After after;
};

// Opens the session, then runs the steps before the faulted one untimed.
std::function<int32_t(SmtpContext&)> Opened(std::function<void(int32_t)> before,
                                            std::function<int32_t(int32_t)> faulted) {
  // Both functions are captured by copy because the row keeps this lambda long after Opened has
  // returned and its parameters are gone.
  return [before, faulted](SmtpContext& c) {
    c.handle = SMTP_OPENMAIL(c.server.host().c_str(), "alice", "example.org");
    // EXPECT rather than ASSERT, since a failed ASSERT returns without a value and this lambda
    // must return an int32_t. After a failed open the remaining steps therefore still run, on
    // handle -1, and add failures of their own.
    EXPECT_GT(c.handle, 0) << LastMsg();
    before(c.handle);
    return faulted(c.handle);
  };
}
void Nothing(int32_t) {}
void From(int32_t h) { EXPECT_EQ(SMTP_FROM(h), 0) << LastMsg(); }
void FromTo(int32_t h) {
  From(h);
  EXPECT_EQ(SMTP_TO(h, "bob@x.test"), 0) << LastMsg();
}
// Leaves the session in the middle of the message text: one header line is written and the end of
// data is not yet sent. CloseData then produces the "\r\n.\r\n" that the EndOfData scripts wait
// for before they inject their fault.
void InData(int32_t h) {
  FromTo(h);
  EXPECT_EQ(SMTP_OPENDATA(h), 0) << LastMsg();
  EXPECT_EQ(SMTP_WRITERAWDATA(h, "Subject: fault"), 0);
}
int32_t OpenOnly(SmtpContext& c) {
  c.handle = SMTP_OPENMAIL(c.server.host().c_str(), "alice", "example.org");
  return c.handle;
}
int32_t CloseData(int32_t h) { return SMTP_CLOSEDATA(h); }
// The same command that FromTo sends as preparation, here in the one-argument shape that Opened
// takes for the faulted call. The Rcpt rows pair it with From, so that the RCPT under test is the
// first one.
int32_t Rcpt(int32_t h) { return SMTP_TO(h, "bob@x.test"); }
// QUIT once the script has ended the connection.
std::function<int32_t(SmtpContext&)> QuitAfterTheServerEnded() {
  return [](SmtpContext& c) {
    c.handle = SMTP_OPENMAIL(c.server.host().c_str(), "alice", "example.org");
    EXPECT_GT(c.handle, 0) << LastMsg();
    // The returned text is dropped; the call is here for its wait. Without it QUIT could go out
    // before the server's close or reset, and the row could meet the case of QuitSilent, where a
    // QUIT with no reply waiting succeeds.
    c.server.Received(0);
    return SMTP_QUIT(c.handle);
  };
}

// POP3 logins expect this text for a lost answer to USER or PASS as well, not just for a missing
// greeting. An SMTP open that fails at HELO reports E2100 with the replies received so far
// instead.
const std::string kNoGreeting = "E2104 Error establishing session with mail server";
// Both DATA texts are prefixes: complete reply lines received for the failed step follow the final
// space. With no complete line, as in DataCutMidLine where just "35" arrives, the prefix stands
// alone.
const std::string kDataOpenFailed = "E2101 Error openning DATA channel. ";
const std::string kDataFailed = "E2102 Mail DATA failed. ";
// A message big enough to be still going out when the server drops.
const std::string kBigText(4 << 20, 'x');

// A row's script is the server's side and its call the client's side of the same dialogue, so the
// two must be changed together. Names become test names in googletest: they have to be unique
// within the suite and made of letters and digits.
std::vector<SmtpRow> SmtpRows() {
  // An unfinished line is left out of the expected text while the complete ones before it stay. In
  // RcptCutMidMultiLine the server sends "250-first\r\n250-sec" and closes, and the row expects
  // "E2100 250-first\r\n". The result is still -1, because a 250 continuation line without its
  // last line is not an acceptance.
  return {
      // ---- open: greeting
      {"GreetingClosed", {Close()}, OpenOnly, -1, kNoGreeting, Timing::kPrompt, After::kNoHandle},
      {"GreetingReset", {Reset()}, OpenOnly, -1, kNoGreeting, Timing::kPrompt, After::kNoHandle},
      {"GreetingCutMidLine", {Send("220 mail.te"), Close()}, OpenOnly, -1, kNoGreeting,
       Timing::kPrompt, After::kNoHandle},
      {"GreetingCutMidMultiLine", {Send("220-first\r\n220-sec"), Close()}, OpenOnly, -1, kNoGreeting,
       Timing::kPrompt, After::kNoHandle},
      {"GreetingSilent", {Silence()}, OpenOnly, -1, kNoGreeting, Timing::kReplyLimit,
       After::kNoHandle},
      // ---- open: HELO
      {"HeloClosed", {Send(kReady), AwaitLine(), Close()}, OpenOnly, -1, "E2100 " + kReady,
       Timing::kPrompt, After::kNoHandle},
      {"HeloReset", {Send(kReady), AwaitLine(), Reset()}, OpenOnly, -1, "E2100 " + kReady,
       Timing::kPrompt, After::kNoHandle},
      {"HeloCutMidMultiLine", {Send(kReady), AwaitLine(), Send("250-hello\r\n250-SI"), Close()},
       OpenOnly, -1, "E2100 " + kReady + "250-hello\r\n", Timing::kPrompt, After::kNoHandle},
      {"HeloSilentMidMultiLine", {Send(kReady), AwaitLine(), Send("250-hello\r\n"), Silence()},
       OpenOnly, -1, "E2100 " + kReady + "250-hello\r\n", Timing::kReplyLimit, After::kNoHandle},
      // ---- MAIL FROM
      {"MailClosed", Greeted({AwaitLine(), Close()}), Opened(Nothing, SMTP_FROM), -1, "E2100 ",
       Timing::kPrompt, After::kClosed},
      {"MailReset", Greeted({AwaitLine(), Reset()}), Opened(Nothing, SMTP_FROM), -1, "E2100 ",
       Timing::kPrompt, After::kClosed},
      {"MailCutMidLine", Greeted({AwaitLine(), Send("250 sen"), Close()}), Opened(Nothing, SMTP_FROM),
       -1, "E2100 ", Timing::kPrompt, After::kClosed},
      {"MailSilent", Greeted({Silence()}), Opened(Nothing, SMTP_FROM), -1, "E2100 ",
       Timing::kReplyLimit, After::kClosed},
      // ---- RCPT TO
      {"RcptClosed", FromOk({AwaitLine(), Close()}), Opened(From, Rcpt), -1, "E2100 ",
       Timing::kPrompt, After::kClosed},
      {"RcptReset", FromOk({AwaitLine(), Reset()}), Opened(From, Rcpt), -1, "E2100 ",
       Timing::kPrompt, After::kClosed},
      {"RcptCutMidMultiLine", FromOk({AwaitLine(), Send("250-first\r\n250-sec"), Close()}),
       Opened(From, Rcpt), -1, "E2100 250-first\r\n", Timing::kPrompt, After::kClosed},
      // ---- DATA
      {"DataClosed", FromOk({Reply("250 rcpt ok"), AwaitLine(), Close()}),
       Opened(FromTo, SMTP_OPENDATA), -1, kDataOpenFailed, Timing::kPrompt, After::kClosed},
      {"DataReset", FromOk({Reply("250 rcpt ok"), AwaitLine(), Reset()}),
       Opened(FromTo, SMTP_OPENDATA), -1, kDataOpenFailed, Timing::kPrompt, After::kClosed},
      {"DataCutMidLine", FromOk({Reply("250 rcpt ok"), AwaitLine(), Send("35"), Close()}),
       Opened(FromTo, SMTP_OPENDATA), -1, kDataOpenFailed, Timing::kPrompt, After::kClosed},
      {"DataSilent", FromOk({Reply("250 rcpt ok"), Silence()}), Opened(FromTo, SMTP_OPENDATA), -1,
       kDataOpenFailed, Timing::kReplyLimit, After::kClosed},
      // ---- the message text and the end of data
      {"TextClosedAfter354", FromOk({Reply("250 rcpt ok"), Reply("354 go ahead"), Close()}),
       Opened(FromTo, [](int32_t h) { return SMTP_MAILDATA(h, kBigText.c_str()); }), -1,
       kDataFailed + "354 go ahead\r\n", Timing::kPrompt, After::kClosed},
      {"TextResetMidway", FromOk({Reply("250 rcpt ok"), Reply("354 go ahead"), AwaitBytes("xxxxxxxx"),
                                  Reset()}),
       Opened(FromTo, [](int32_t h) { return SMTP_MAILDATA(h, kBigText.c_str()); }), -1,
       kDataFailed + "354 go ahead\r\n", Timing::kPrompt, After::kClosed},
      {"EndOfDataClosed", DataOk({AwaitBytes("\r\n.\r\n"), Close()}), Opened(InData, CloseData), -1,
       kDataFailed, Timing::kPrompt, After::kClosed},
      {"EndOfDataReset", DataOk({AwaitBytes("\r\n.\r\n"), Reset()}), Opened(InData, CloseData), -1,
       kDataFailed, Timing::kPrompt, After::kClosed},
      {"EndOfDataCutMidMultiLine",
       DataOk({AwaitBytes("\r\n.\r\n"), Send("250-queued\r\n250 as 1"), Close()}),
       Opened(InData, CloseData), -1, kDataFailed + "250-queued\r\n", Timing::kPrompt, After::kClosed},
      {"EndOfDataSilent", DataOk({AwaitBytes("\r\n.\r\n"), Silence()}), Opened(InData, CloseData), -1,
       kDataFailed, Timing::kReplyLimit, After::kClosed},
      // ---- QUIT
      {"QuitAfterClose", Greeted({Close()}), QuitAfterTheServerEnded(), -1, "E2100 ", Timing::kPrompt,
       After::kVoid},
      {"QuitAfterReset", Greeted({Reset()}), QuitAfterTheServerEnded(), -1, "E2100 ", Timing::kPrompt,
       After::kVoid},
      {"QuitAfterCutReply", Greeted({Send("221 by"), Close()}), QuitAfterTheServerEnded(), -1,
       "E2100 ", Timing::kPrompt, After::kVoid},
      // The written shortcut: no reply waiting right after QUIT is success.
      {"QuitSilent", Greeted({Silence()}), Opened(Nothing, SMTP_QUIT), 0,
       "I2304 Session closed successfully", Timing::kPrompt, After::kVoid},
  };
}

// Test names show the row's name, not its bytes.
void PrintTo(const SmtpRow& row, std::ostream* os) { *os << row.name; }

// A well-behaved second connection: the new session must work as usual.
const std::vector<Step> kHealthySmtp{Send(kReady), Reply("250 hello"), Reply("250 fine"),
                                     Reply("221 bye")};

void RunSmtpRow(const SmtpRow& row) {
  // Puts the row's name on each failure below. The silent rows need this most, as they share a
  // single test and run at the same time.
  SCOPED_TRACE(row.name);
  // Scripts are used in order of connection: the first connection gets the fault, the second the
  // healthy dialogue. The index in Received(0) and Received(1) counts the same way, so a row's
  // call must connect exactly once.
  ScriptedServer server(std::vector<std::vector<Step>>{row.script, kHealthySmtp});
  SmtpContext c{server};
  // The clock covers the whole of row.call, the open and any preparing commands included. A
  // kPrompt row therefore needs prompt answers to those as well to stay under 9 seconds.
  const auto start = Clock::now();
  EXPECT_EQ(row.call(c), row.result);
  const Seconds took = Clock::now() - start;
  EXPECT_EQ(LastMsg(), row.lastMessage);
  ExpectTiming(row.timing, took);

  switch (row.after) {
    case After::kNoHandle:
      EXPECT_EQ(c.handle, -1);
      break;
    case After::kClosed: {
      // The baseline for the ReceivedSoFar check at the end of this case. It has to be taken
      // before the calls below; taken after them, it would already contain anything they had
      // wrongly sent.
      const std::string sent = server.Received(0);
      const auto again = Clock::now();
      char reply[64];
      const int32_t h = c.handle;
      // Ten calls, several of them out of place in the dialogue, such as SMTP_CLOSEDATA with no
      // DATA open. All must give E2305, so the missing connection has to be noticed ahead of any
      // complaint about order or arguments. A new command that needs the connection belongs in
      // this list.
      for (const auto& call : std::vector<std::function<int32_t()>>{
               [h] { return SMTP_NOOP(h); }, [h] { return SMTP_FROM(h); },
               [h] { return SMTP_TO(h, "bob@x.test"); }, [h] { return SMTP_OPENDATA(h); },
               [h] { return SMTP_WRITEDATA(h, "text"); }, [h] { return SMTP_CLOSEDATA(h); },
               [h] { return SMTP_MAILDATA(h, "text"); }, [h] { return SMTP_ABORT(h); },
               [h] { return SMTP_SENDMAIL(h, "bob@x.test", "", "", "s", "text"); },
               [&] { return SMTP_VERIFY(h, "bob", reply, sizeof reply); }}) {
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(LastMsg(), kNoConnection);
      }
      // QUIT has to come after the loop: it makes the handle void, and from then on calls report
      // E1200 or E2000 instead of E2305. It returns -1 here and yet ends the session, which the
      // ExpectVoid below confirms.
      EXPECT_EQ(SMTP_QUIT(c.handle), -1);
      EXPECT_EQ(LastMsg(), kNoConnection);
      // One bound for the ten calls and QUIT together. A single call that waited out the 10-second
      // limit would already exceed the 9 seconds.
      ExpectTiming(Timing::kPrompt, Clock::now() - again);
      ExpectVoid(SMTP_NOOP(c.handle));
      EXPECT_EQ(server.ReceivedSoFar(0), sent) << "nothing was sent after the fault";
      break;
    }
    case After::kVoid:
      // The row's own call was the QUIT, so no second one is made. The handle must be void whether
      // that QUIT returned 0, as in QuitSilent, or -1, as in QuitAfterClose.
      ExpectVoid(SMTP_NOOP(c.handle));
      break;
  }

  const int32_t fresh = SMTP_OPENMAIL(server.host().c_str(), "alice", "example.org");
  // ASSERT, because the checks that follow mean nothing without a session; the row ends here if
  // the open fails.
  ASSERT_GT(fresh, 0) << LastMsg();
  // Shows that the old handle's number is not given out again at once, so a caller still holding
  // it does not reach the new session. For After::kNoHandle the old value is -1 and this holds
  // trivially.
  EXPECT_NE(fresh, c.handle);
  EXPECT_EQ(SMTP_NOOP(fresh), 0) << LastMsg();
  EXPECT_EQ(SMTP_QUIT(fresh), 0) << LastMsg();
  // The exact bytes show that the new session starts afresh, with nothing left over from the
  // broken one ahead of HELO. They match the three replies that follow the greeting in
  // kHealthySmtp.
  EXPECT_EQ(server.Received(1), "HELO example.org\r\nNOOP\r\nQUIT\r\n");
}

// ====================================================================== POP3

const std::string kHistory = "+OK ready\r\n+OK\r\n+OK logged in\r\n";
// The three lines sent here are the ones kHistory spells out, and the Refused rows expect them
// back in LastMessage. Change both together.
std::vector<Step> LoggedIn(const std::vector<Step>& more) {
  return Then({Send("+OK ready\r\n"), Reply("+OK"), Reply("+OK logged in")}, more);
}
// A refused POP3 command reports the start of the session's reply history.
std::string Refused(const std::string& history) { return "E2100 " + history.substr(0, 80); }

struct Pop3Context {
  ScriptedServer& server;
  int32_t handle = -1;
};

struct Pop3Row {
  const char* name;
  std::vector<Step> script;
  std::function<int32_t(Pop3Context&)> call;
  int32_t result;
  std::string lastMessage;  // kMark: the call leaves it as it was
  Timing timing;
  After after;
};

const std::string kMark = "(as it was)";

int32_t Login(Pop3Context& c) {
  c.handle = POP3_OPENMAIL(c.server.host().c_str(), "alice", "s3cret");
  return c.handle;
}
// POP3 needs no preparing function as Opened does: after the login, STAT, LIST, RETR and QUIT can
// each be the first command.
std::function<int32_t(Pop3Context&)> LoggedInThen(std::function<int32_t(int32_t)> faulted) {
  return [faulted](Pop3Context& c) {
    c.handle = POP3_OPENMAIL(c.server.host().c_str(), "alice", "s3cret");
    EXPECT_GT(c.handle, 0) << LastMsg();
    return faulted(c.handle);
  };
}
int32_t Retr(int32_t h) { return POP3_RETRIEVEMAIL(h, 1); }
std::function<int32_t(Pop3Context&)> Pop3QuitAfterTheServerEnded() {
  return [](Pop3Context& c) {
    c.handle = POP3_OPENMAIL(c.server.host().c_str(), "alice", "s3cret");
    EXPECT_GT(c.handle, 0) << LastMsg();
    // Waits for the script to end, as in the SMTP version, so that QUIT meets a connection that is
    // already closed or reset.
    c.server.Received(0);
    return POP3_QUIT(c.handle);
  };
}

// Expected once a multi-line response has begun but its "." line does not come. If not even the
// status line arrives, the report is Refused instead: compare ListCutMidMultiLine with ListClosed.
const std::string kSevered = "E2301 Connection Severed by server";

std::vector<Pop3Row> Pop3Rows() {
  // The history is 31 characters, so the cut at 80 in Refused leaves it whole, and these rows
  // expect "E2100 " followed by all three login replies. The unfinished "+OK 2 3" of
  // StatCutMidLine adds nothing to it.
  const std::string h = kHistory;
  return {
      // ---- login: greeting, USER, PASS; no answer is no session
      {"GreetingClosed", {Close()}, Login, -1, kNoGreeting, Timing::kPrompt, After::kNoHandle},
      {"GreetingCutMidLine", {Send("+OK rea"), Close()}, Login, -1, kNoGreeting, Timing::kPrompt,
       After::kNoHandle},
      {"GreetingSilent", {Silence()}, Login, -1, kNoGreeting, Timing::kReplyLimit, After::kNoHandle},
      {"UserClosed", {Send("+OK ready\r\n"), AwaitLine(), Close()}, Login, -1, kNoGreeting,
       Timing::kPrompt, After::kNoHandle},
      {"UserReset", {Send("+OK ready\r\n"), AwaitLine(), Reset()}, Login, -1, kNoGreeting,
       Timing::kPrompt, After::kNoHandle},
      {"PassCutMidLine", {Send("+OK ready\r\n"), Reply("+OK"), AwaitLine(), Send("+OK log"), Close()},
       Login, -1, kNoGreeting, Timing::kPrompt, After::kNoHandle},
      {"PassReset", {Send("+OK ready\r\n"), Reply("+OK"), AwaitLine(), Reset()}, Login, -1,
       kNoGreeting, Timing::kPrompt, After::kNoHandle},
      {"PassSilent", {Send("+OK ready\r\n"), Reply("+OK"), Silence()}, Login, -1, kNoGreeting,
       Timing::kReplyLimit, After::kNoHandle},
      // ---- STAT
      {"StatClosed", LoggedIn({AwaitLine(), Close()}), LoggedInThen(POP3_MAILSTATUS), -1, Refused(h),
       Timing::kPrompt, After::kClosed},
      {"StatReset", LoggedIn({AwaitLine(), Reset()}), LoggedInThen(POP3_MAILSTATUS), -1, Refused(h),
       Timing::kPrompt, After::kClosed},
      {"StatCutMidLine", LoggedIn({AwaitLine(), Send("+OK 2 3"), Close()}),
       LoggedInThen(POP3_MAILSTATUS), -1, Refused(h), Timing::kPrompt, After::kClosed},
      {"StatSilent", LoggedIn({Silence()}), LoggedInThen(POP3_MAILSTATUS), -1, Refused(h),
       Timing::kReplyLimit, After::kClosed},
      // ---- LIST: a listing without its "." line is no listing
      {"ListClosed", LoggedIn({AwaitLine(), Close()}), LoggedInThen(POP3_LISTMAILS), -1, Refused(h),
       Timing::kPrompt, After::kClosed},
      {"ListCutMidMultiLine", LoggedIn({AwaitLine(), Send("+OK 3\r\n1 5\r\n2 6\r\n3"), Close()}),
       LoggedInThen(POP3_LISTMAILS), -1, kSevered, Timing::kPrompt, After::kClosed},
      {"ListResetMidMultiLine", LoggedIn({AwaitLine(), Send("+OK 3\r\n1 5\r\n"), Reset()}),
       LoggedInThen(POP3_LISTMAILS), -1, kSevered, Timing::kPrompt, After::kClosed},
      {"ListSilentMidMultiLine", LoggedIn({AwaitLine(), Send("+OK 2\r\n1 5\r\n"), Silence()}),
       LoggedInThen(POP3_LISTMAILS), -1, kSevered, Timing::kReplyLimit, After::kClosed},
      // ---- RETR: nor is a message without it
      {"RetrClosed", LoggedIn({AwaitLine(), Close()}), LoggedInThen(Retr), -1, Refused(h),
       Timing::kPrompt, After::kClosed},
      {"RetrCutMidMessageLine",
       LoggedIn({AwaitLine(), Send("+OK 40 octets\r\nSubject: x\r\n\r\n..dotted\r\nhal"), Close()}),
       LoggedInThen(Retr), -1, kSevered, Timing::kPrompt, After::kClosed},
      {"RetrResetMidMessage", LoggedIn({AwaitLine(), Send("+OK 40\r\nSubject: x\r\n"), Reset()}),
       LoggedInThen(Retr), -1, kSevered, Timing::kPrompt, After::kClosed},
      {"RetrSilentMidMessage", LoggedIn({AwaitLine(), Send("+OK 40\r\nSubject: x\r\n\r\nbo"), Silence()}),
       LoggedInThen(Retr), -1, kSevered, Timing::kReplyLimit, After::kClosed},
      // ---- QUIT
      {"QuitAfterClose", LoggedIn({Close()}), Pop3QuitAfterTheServerEnded(), -1, "E2100 ",
       Timing::kPrompt, After::kVoid},
      {"QuitAfterReset", LoggedIn({Reset()}), Pop3QuitAfterTheServerEnded(), -1, "E2100 ",
       Timing::kPrompt, After::kVoid},
      {"QuitSilent", LoggedIn({Silence()}), LoggedInThen(POP3_QUIT), 0,
       "I2304 Session closed successfully", Timing::kPrompt, After::kVoid},
  };
}

// googletest finds this through the argument's type, so it must stay in the same namespace as
// Pop3Row.
void PrintTo(const Pop3Row& row, std::ostream* os) { *os << row.name; }

// The two replies after the login answer the STAT and the QUIT at the end of RunPop3Row; the 1 in
// "+OK 1 42" is the message count expected there.
const std::vector<Step> kHealthyPop3 = LoggedIn({Reply("+OK 1 42"), Reply("+OK bye")});

// The reported size leaves out the terminating zero, so the buffer is one byte longer and is cut
// back afterwards. Size 0 gives a one-byte buffer and returns "". A negative size returns a text
// in parentheses, which cannot equal an expected "" and shows the reason in the failure output.
std::string Results(int32_t h) {
  const int32_t size = POP3_RESULTSSIZE(h);
  if (size < 0) return "(no results: " + LastMsg() + ")";
  std::string text(static_cast<size_t>(size) + 1, '\0');
  EXPECT_EQ(POP3_GETRESULTS(h, text.data(), size + 1), 0);
  text.resize(static_cast<size_t>(size));
  return text;
}

void RunPop3Row(const Pop3Row& row) {
  SCOPED_TRACE(row.name);
  ScriptedServer server(std::vector<std::vector<Step>>{row.script, kHealthyPop3});
  Pop3Context c{server};
  SMTP_NOOP(0);  // a known status line, whatever else is open
  const std::string mark = LastMsg();
  const auto start = Clock::now();
  EXPECT_EQ(row.call(c), row.result);
  const Seconds took = Clock::now() - start;
  EXPECT_EQ(LastMsg(), row.lastMessage == kMark ? mark : row.lastMessage);
  ExpectTiming(row.timing, took);

  switch (row.after) {
    case After::kNoHandle:
      EXPECT_EQ(c.handle, -1);
      break;
    case After::kClosed: {
      // What was kept stays readable: the replies, and no partial results.
      EXPECT_EQ(Results(c.handle), "");
      // The same baseline as in RunSmtpRow. The results were read before this point because QUIT
      // further down makes the handle void, and with it the way to reach them.
      const std::string sent = server.Received(0);
      const auto again = Clock::now();
      const int32_t h = c.handle;
      // Eight calls that must fail without a connection, some with a message number and some
      // without. POP3_RESULTSSIZE and POP3_GETRESULTS are not among them: Results has just used
      // both successfully on this closed session.
      for (const auto& call : std::vector<std::function<int32_t()>>{
               [h] { return POP3_NOOP(h); }, [h] { return POP3_MAILSTATUS(h); },
               [h] { return POP3_LISTMAILS(h); }, [h] { return POP3_GETMAILSIZE(h, 1); },
               [h] { return POP3_RETRIEVEMAIL(h, 1); }, [h] { return POP3_DELETEMAIL(h, 1); },
               [h] { return POP3_LASTMAILREAD(h); }, [h] { return POP3_RESETMAIL(h); }}) {
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(LastMsg(), kNoConnection);
      }
      EXPECT_EQ(POP3_QUIT(c.handle), -1);
      EXPECT_EQ(LastMsg(), kNoConnection);
      ExpectTiming(Timing::kPrompt, Clock::now() - again);
      ExpectVoid(POP3_NOOP(c.handle));
      EXPECT_EQ(server.ReceivedSoFar(0), sent) << "nothing was sent after the fault";
      break;
    }
    case After::kVoid:
      ExpectVoid(POP3_NOOP(c.handle));
      break;
  }

  const int32_t fresh = POP3_OPENMAIL(server.host().c_str(), "alice", "s3cret");
  ASSERT_GT(fresh, 0) << LastMsg();
  EXPECT_NE(fresh, c.handle);
  EXPECT_EQ(POP3_MAILSTATUS(fresh), 1) << LastMsg();
  EXPECT_EQ(POP3_QUIT(fresh), 0) << LastMsg();
  // Login, STAT and QUIT and nothing else: no command of the failed session is repeated on the new
  // connection.
  EXPECT_EQ(server.Received(1), "USER alice\r\nPASS s3cret\r\nSTAT\r\nQUIT\r\n");
}

// ===================================================================== tests

template <class Row>
std::vector<Row> Only(std::vector<Row> rows, Timing timing) {
  // The rows come in by value, so the matching ones can be moved out with their scripts instead of
  // copied. Their order is kept.
  std::vector<Row> kept;
  for (auto& r : rows) {
    if (r.timing == timing) kept.push_back(std::move(r));
  }
  return kept;
}

// The fixture holds no state. RunSmtpRow creates its own server and session for each row, which is
// also what lets rows run in parallel threads.
class SmtpFault : public ::testing::TestWithParam<SmtpRow> {};
TEST_P(SmtpFault, ResultReportNextCallAndNewSession) { RunSmtpRow(GetParam()); }
// Prompt rows become one test each. Rows marked kReplyLimit are left out here and picked up by the
// SilentServer test, so a new row is placed by its timing alone. QuitSilent is prompt despite its
// silent server and runs here.
INSTANTIATE_TEST_SUITE_P(Steps, SmtpFault, ::testing::ValuesIn(Only(SmtpRows(), Timing::kPrompt)),
                         [](const auto& info) { return info.param.name; });

class Pop3Fault : public ::testing::TestWithParam<Pop3Row> {};
TEST_P(Pop3Fault, ResultReportNextCallAndNewSession) { RunPop3Row(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Steps, Pop3Fault, ::testing::ValuesIn(Only(Pop3Rows(), Timing::kPrompt)),
                         [](const auto& info) { return info.param.name; });

// Every row with a silent server, side by side.
TEST(SilentServer, EveryStepEndsAtTheReplyLimit) {
  // Ten rows wait out the limit, five for each protocol; one after another they would take about
  // 100 seconds.
  std::vector<std::thread> threads;
  for (const SmtpRow& row : Only(SmtpRows(), Timing::kReplyLimit)) {
    // The row is captured by copy because the vector returned by Only lives just until its loop
    // ends, while the thread goes on using the row for about ten seconds.
    threads.emplace_back([row] { RunSmtpRow(row); });
  }
  for (const Pop3Row& row : Only(Pop3Rows(), Timing::kReplyLimit)) {
    threads.emplace_back([row] { RunPop3Row(row); });
  }
  // Every thread must be joined before the vector goes away, since destroying a joinable
  // std::thread terminates the program. It also keeps the failures of all rows inside this test.
  for (auto& t : threads) t.join();
}

}  // namespace
