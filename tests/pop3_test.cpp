// The POP3 exports through the C interface of the shared library, against the
// scripted server: results, LastMessage, reply history, results text and the
// exact wire bytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "postwire.h"
#include "scripted_server.h"

using pwtest::AwaitLine;
using pwtest::Close;
using pwtest::Reply;
using pwtest::ScriptedServer;
using pwtest::Send;
using pwtest::Silence;
using pwtest::Step;

namespace {

const std::string kLogin = "USER alice\r\nPASS s3cret\r\n";
// Must match the three replies that LoggedIn scripts, since the expected histories and refusal
// texts are built on it.
const std::string kHistory = "+OK ready\r\n+OK\r\n+OK logged in\r\n";

std::string LastMsg() {
  char text[1024];
  POP3_LASTMSG(text, sizeof text);
  return text;
}

// Puts a known status line into LastMessage (no SMTP session is open).
void MarkLastMessage() {
  // SMTP and POP3 calls share one LastMessage, so a failing SMTP call can plant a text there for a
  // later POP3 call to keep or replace.
  SMTP_NOOP(1);
  ASSERT_EQ(LastMsg(), "E2000 There is no opened handle");
}
// POP3 calls report the same text when no POP3 session is open, so it proves "left alone" only
// while a mailbox is open or when the call is expected to succeed.
const std::string kMark = "E2000 There is no opened handle";

// Needs an open handle, as the size is used unchecked. The extra byte holds the terminator and is
// cut off again by length, not by searching for NUL, so NUL bytes inside a message survive the
// comparison.
std::string Results(int32_t h) {
  const int32_t size = POP3_RESULTSSIZE(h);
  std::string text(static_cast<size_t>(size) + 1, '\0');
  EXPECT_EQ(POP3_GETRESULTS(h, text.data(), size + 1), 0);
  text.resize(static_cast<size_t>(size));
  return text;
}

// Returning through c_str() drops the unused rest of the 64 KiB buffer.
std::string History(int32_t h) {
  std::string text(1 << 16, '\0');
  EXPECT_EQ(POP3_GETREPLY(h, text.data(), static_cast<int32_t>(text.size())), 0);
  return text.c_str();
}

// Puts the greeting and the answers to USER and PASS in front, so a test scripts only what follows
// the login.
std::vector<Step> LoggedIn(std::vector<Step> after) {
  std::vector<Step> steps{Send("+OK ready\r\n"), Reply("+OK"), Reply("+OK logged in")};
  steps.insert(steps.end(), after.begin(), after.end());
  return steps;
}

// An open mailbox on a scripted server; Wire() quits and returns what the
// client sent after the login, QUIT excluded.
class Mailbox {
 public:
  // A constructor cannot use ASSERT, so a failed login is recorded and the test goes on with a
  // handle that is not positive.
  explicit Mailbox(std::vector<Step> after) : server_(LoggedIn(std::move(after))) {
    handle_ = POP3_OPENMAIL(server_.host().c_str(), "alice", "s3cret");
    EXPECT_GT(handle_, 0) << LastMsg();
  }
  ~Mailbox() { Quit(); }
  int32_t h() const { return handle_; }
  // Quits at most once, whether called by Wire, the destructor or both. A test that calls
  // POP3_QUIT itself leaves open_ set, so one more quit follows on the dead handle and its result
  // is ignored.
  void Quit() {
    if (open_) POP3_QUIT(handle_);
    open_ = false;
  }
  void WaitServerDone() { server_.Received(); }
  // Quits first so that the conversation is over before the received bytes are read. A session
  // that sent STAT yields "STAT\r\n" once the login in front and the QUIT behind are removed.
  std::string Wire() {
    Quit();
    std::string all = server_.Received();
    EXPECT_EQ(all.substr(0, kLogin.size()), kLogin);
    all.erase(0, kLogin.size());
    // QUIT is missing when the script closed the connection earlier, so it is removed only if
    // present. The size check keeps the subtraction from wrapping on short input.
    if (all.size() >= 6 && all.compare(all.size() - 6, 6, "QUIT\r\n") == 0) all.resize(all.size() - 6);
    return all;
  }

 private:
  ScriptedServer server_;
  int32_t handle_ = -1;
  bool open_ = true;
};

// ----------------------------------------------------------------- login

TEST(Pop3Open, LogsInWithUserAndPassAndKeepsLastMessage) {
  MarkLastMessage();
  Mailbox box({});
  EXPECT_EQ(LastMsg(), kMark) << "POP3_OPENMAIL does not empty LastMessage";
  EXPECT_EQ(History(box.h()), kHistory);
  EXPECT_EQ(box.Wire(), "");
}

// One failed login: wire holds all bytes the client sent before giving up, and name becomes the
// suffix of the test name.
struct LoginFailure {
  const char* name;
  std::vector<Step> script;
  std::string wire;
  std::string lastMessage;
};

// Expected when the greeting is not a "+OK" or the connection drops during login. A refused USER
// or PASS is reported as E2100 with the server's reply instead.
const std::string kNoSession = "E2104 Error establishing session with mail server";

class Pop3LoginFailure : public ::testing::TestWithParam<LoginFailure> {};

TEST_P(Pop3LoginFailure, ClosesAndRegistersNothing) {
  const auto& c = GetParam();
  ScriptedServer server(c.script);
  MarkLastMessage();
  EXPECT_EQ(POP3_OPENMAIL(server.host().c_str(), "alice", "s3cret"), -1);
  EXPECT_EQ(server.Received(), c.wire) << "the connection must be closed";
  EXPECT_EQ(LastMsg(), c.lastMessage) << "a refused login says why";
  // E2000 rather than E1200 shows that no POP3 session exists at all, so the failed login left
  // nothing registered.
  EXPECT_EQ(POP3_NOOP(1), -1);
  EXPECT_EQ(LastMsg(), "E2000 There is no opened handle");
}

// The status is case sensitive, so "+ok" fails. A refusal quotes only the refusing reply, not the
// earlier history, with every occurrence of the password replaced by "****". The quote stops at 80
// characters: "-ERR " takes 5, which leaves 75 of the 100 n's and no line end.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pop3LoginFailure,
    ::testing::Values(
        LoginFailure{"GreetingErr", {Send("-ERR server busy\r\n")}, "", kNoSession},
        LoginFailure{"GreetingLowerCase", {Send("+ok ready\r\n")}, "", kNoSession},
        LoginFailure{"ClosedBeforeGreeting", {Close()}, "", kNoSession},
        LoginFailure{"UserRefused", {Send("+OK hi\r\n"), Reply("-ERR who")}, "USER alice\r\n",
                     "E2100 -ERR who\r\n"},
        LoginFailure{"ClosedAfterUser", {Send("+OK hi\r\n"), AwaitLine(), Close()}, "USER alice\r\n",
                     kNoSession},
        LoginFailure{"PassRefused", {Send("+OK hi\r\n"), Reply("+OK"), Reply("-ERR [AUTH] no")},
                     kLogin, "E2100 -ERR [AUTH] no\r\n"},
        LoginFailure{"PassRefusalEchoesThePassword",
                     {Send("+OK hi\r\n"), Reply("+OK"), Reply("-ERR PASS s3cret: s3cret is wrong")},
                     kLogin, "E2100 -ERR PASS ****: **** is wrong\r\n"},
        LoginFailure{"LongRefusalIsCut",
                     {Send("+OK hi\r\n"), Reply("+OK"), Reply("-ERR " + std::string(100, 'n'))}, kLogin,
                     "E2100 -ERR " + std::string(75, 'n')},
        LoginFailure{"ClosedAfterPass",
                     {Send("+OK hi\r\n"), Reply("+OK"), AwaitLine(), Close()}, kLogin, kNoSession}),
    [](const auto& info) { return info.param.name; });

TEST(Pop3Open, RefusedConnectionNamesHostAndReason) {
  // The port belongs to the host string, so the expected message contains it too.
  const std::string host = "127.0.0.1:" + std::to_string(pwtest::UnusedPort());
  EXPECT_EQ(POP3_OPENMAIL(host.c_str(), "alice", "s3cret"), -1);
  EXPECT_EQ(LastMsg(), "E2402 Error connecting to " + host + ": Connection refused");
}

TEST(Pop3Open, LineBreakInUserOrPasswordIsRefusedBeforeConnecting) {
  ScriptedServer server(LoggedIn({}));
  // Sent as it stands, this name would put a DELE command of its own on the wire. The password
  // below shows that a lone LF is refused as well.
  EXPECT_EQ(POP3_OPENMAIL(server.host().c_str(), "alice\r\nDELE 1", "pw"), -1);
  EXPECT_EQ(LastMsg(), "E2105 Line break not allowed in user name");
  EXPECT_EQ(POP3_OPENMAIL(server.host().c_str(), "alice", "pw\nDELE 1"), -1);
  EXPECT_EQ(LastMsg(), "E2105 Line break not allowed in password");
  // The report must not repeat any of the rejected password.
  EXPECT_EQ(LastMsg().find("pw"), std::string::npos);
  // No accepted connection proves that both checks run before the connect.
  EXPECT_EQ(server.Accepted(), 0u);
}

// -------------------------------------------------------------- commands

struct CommandCase {
  const char* name;
  std::vector<Step> script;  // after the login
  // Takes the session handle. Exports with no other parameter are listed directly; the rest are
  // wrapped in a lambda that fixes the message number.
  std::function<int32_t(int32_t)> call;
  int32_t result;
  std::string wire;
  std::string results;
  std::string lastMessage;  // kMark when the call must leave it as it was
};

class Pop3Command : public ::testing::TestWithParam<CommandCase> {};

// The order matters: LastMessage is read before Results, because POP3_GETRESULTS empties it, and
// Wire comes last because it ends the session.
TEST_P(Pop3Command, ResultWireResultsAndReport) {
  const auto& c = GetParam();
  Mailbox box(c.script);
  MarkLastMessage();
  EXPECT_EQ(c.call(box.h()), c.result);
  EXPECT_EQ(LastMsg(), c.lastMessage);
  EXPECT_EQ(Results(box.h()), c.results);
  EXPECT_EQ(box.Wire(), c.wire);
}

// A refused command quotes the first 80 characters of the whole reply history, not just the last
// reply. The login replies take 31 of them, which leaves 49 for what follows.
std::string Refused(const std::string& reply) { return "E2100 " + (kHistory + reply).substr(0, 80); }

// The result is the first number after "+OK", capped at 2147483647 and 0 if there is none; Size
// takes the second, so "+OK 3 1200" gives 1200. Message numbers below 1 become 1 for RETR and
// DELE, but POP3_GETMAILSIZE refuses 0 without sending anything. Multi-line replies lose one
// leading dot per line, so "..sig" becomes ".sig", and end at a lone dot. If the connection drops
// before that dot, the call returns -1 and keeps no partial text. The NUL case gives explicit
// lengths because a plain literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pop3Command,
    ::testing::Values(
        CommandCase{"Status", {Reply("+OK 2 320")}, POP3_MAILSTATUS, 2, "STAT\r\n", "", kMark},
        CommandCase{"StatusRefused", {Reply("-ERR locked")}, POP3_MAILSTATUS, -1, "STAT\r\n", "",
                    Refused("-ERR locked\r\n")},
        CommandCase{"StatusOver16Bits", {Reply("+OK 40000 1")}, POP3_MAILSTATUS, 40000, "STAT\r\n",
                    "", kMark},
        CommandCase{"StatusSaturates", {Reply("+OK 99999999999 1")}, POP3_MAILSTATUS, 2147483647,
                    "STAT\r\n", "", kMark},
        CommandCase{"StatusWithoutNumber", {Reply("+OK message follows")}, POP3_MAILSTATUS, 0,
                    "STAT\r\n", "", kMark},
        CommandCase{"List", {Reply("+OK 2 messages (320 octets)"), Send("1 120\r\n2 200\r\n.\r\n")},
                    POP3_LISTMAILS, 2, "LIST\r\n", "1 120\r\n2 200\r\n", kMark},
        CommandCase{"ListEmptyMailbox", {Reply("+OK 0 messages"), Send(".\r\n")}, POP3_LISTMAILS, 0,
                    "LIST\r\n", "", kMark},
        CommandCase{"ListNegativeNumberStillCollects", {Reply("+OK -1"), Send("1 5\r\n.\r\n")},
                    POP3_LISTMAILS, -1, "LIST\r\n", "1 5\r\n", kMark},
        CommandCase{"ListRefusedCollectsNothing", {Reply("-ERR no"), Send("1 5\r\n.\r\n")},
                    POP3_LISTMAILS, -1, "LIST\r\n", "", Refused("-ERR no\r\n")},
        CommandCase{"ListCutShortIsNoListing",
                    {Reply("+OK 3"), Send("1 5\r\n2 6\r\n3"), Close()}, POP3_LISTMAILS, -1,
                    "LIST\r\n", "", "E2301 Connection Severed by server"},
        CommandCase{"Size", {Reply("+OK 3 1200")}, [](int32_t h) { return POP3_GETMAILSIZE(h, 3); },
                    1200, "LIST 3\r\n", "", kMark},
        CommandCase{"SizeOfZeroSendsNothing", {},
                    [](int32_t h) { return POP3_GETMAILSIZE(h, 0); }, -1, "", "",
                    "E1201 Syntax: pop3_GetMailSize requires mail message number > 0"},
        CommandCase{"SizeWithZeroCountIsFailureWithoutReport", {Reply("+OK 0 5")},
                    [](int32_t h) { return POP3_GETMAILSIZE(h, 4); }, -1, "LIST 4\r\n", "", kMark},
        CommandCase{"SizeRefused", {Reply("-ERR There's no message 9.")},
                    [](int32_t h) { return POP3_GETMAILSIZE(h, 9); }, -1, "LIST 9\r\n", "",
                    Refused("-ERR There's no message 9.\r\n")},
        CommandCase{"Retrieve", {Reply("+OK 120 octets"), Send("Subject: x\r\n\r\n..sig\r\n...\r\n.\r\n")},
                    [](int32_t h) { return POP3_RETRIEVEMAIL(h, 12); }, 120, "RETR 12\r\n",
                    "Subject: x\r\n\r\n.sig\r\n..\r\n", kMark},
        CommandCase{"RetrieveZeroNamesTheFirst", {Reply("+OK 1"), Send(".\r\n")},
                    [](int32_t h) { return POP3_RETRIEVEMAIL(h, 0); }, 1, "RETR 1\r\n", "", kMark},
        CommandCase{"RetrieveNegativeNamesTheFirst", {Reply("+OK 1"), Send(".\r\n")},
                    [](int32_t h) { return POP3_RETRIEVEMAIL(h, -5); }, 1, "RETR 1\r\n", "", kMark},
        CommandCase{"RetrieveWithoutSize", {Reply("+OK message follows"), Send("a\r\n.\r\n")},
                    [](int32_t h) { return POP3_RETRIEVEMAIL(h, 2); }, 0, "RETR 2\r\n", "a\r\n",
                    kMark},
        CommandCase{"RetrieveCutShortIsNoMessage", {Reply("+OK 99"), Send("a\r\nb\r\nc"), Close()},
                    [](int32_t h) { return POP3_RETRIEVEMAIL(h, 2); }, -1, "RETR 2\r\n", "",
                    "E2301 Connection Severed by server"},
        CommandCase{"RetrieveKeepsNulBytes", {Reply("+OK 5"), Send(std::string("a\0b\r\n.\r\n", 8))},
                    [](int32_t h) { return POP3_RETRIEVEMAIL(h, 1); }, 5, "RETR 1\r\n",
                    std::string("a\0b\r\n", 5), kMark},
        CommandCase{"Delete", {Reply("+OK Marked to be deleted.")},
                    [](int32_t h) { return POP3_DELETEMAIL(h, 2); }, 0, "DELE 2\r\n", "", kMark},
        CommandCase{"DeleteZeroNamesTheFirst", {Reply("+OK")},
                    [](int32_t h) { return POP3_DELETEMAIL(h, 0); }, 0, "DELE 1\r\n", "", kMark},
        CommandCase{"DeleteRefused", {Reply("-ERR no")},
                    [](int32_t h) { return POP3_DELETEMAIL(h, 7); }, -1, "DELE 7\r\n", "",
                    Refused("-ERR no\r\n")},
        CommandCase{"Last", {Reply("+OK 5")}, POP3_LASTMAILREAD, 5, "LAST\r\n", "", kMark},
        CommandCase{"Reset", {Reply("+OK")}, POP3_RESETMAIL, 0, "RSET\r\n", "", kMark},
        CommandCase{"Noop", {Reply("+OK")}, POP3_NOOP, 0, "NOOP\r\n", "", kMark},
        CommandCase{"NoopGarbage", {Reply("what?")}, POP3_NOOP, -1, "NOOP\r\n", "",
                    Refused("what?\r\n")}),
    [](const auto& info) { return info.param.name; });

TEST(Pop3Command, ListingIsConsumedSoTheNextReplyIsRight) {
  // If the lone dot stayed unread, STAT would take it for its own reply. The history below also
  // shows that only status lines are recorded, not listing lines.
  Mailbox box({Reply("+OK 0 messages"), Send(".\r\n"), Reply("+OK 0 0")});
  EXPECT_EQ(POP3_LISTMAILS(box.h()), 0);
  EXPECT_EQ(POP3_MAILSTATUS(box.h()), 0);
  EXPECT_EQ(History(box.h()), kHistory + "+OK 0 messages\r\n+OK 0 0\r\n");
}

TEST(Pop3Command, EveryCommandEmptiesTheResultsButSizeZeroKeepsThem) {
  Mailbox box({Reply("+OK 2"), Send("1 120\r\n2 200\r\n.\r\n"), Reply("+OK")});
  EXPECT_EQ(POP3_LISTMAILS(box.h()), 2);
  // Two lines of 7 bytes each, line ends included.
  EXPECT_EQ(POP3_RESULTSSIZE(box.h()), 14);
  // Refused before anything is sent, so the listing stays and the last scripted reply is still
  // there for NOOP.
  EXPECT_EQ(POP3_GETMAILSIZE(box.h(), -3), -1);
  EXPECT_EQ(Results(box.h()), "1 120\r\n2 200\r\n");
  EXPECT_EQ(POP3_NOOP(box.h()), 0);
  EXPECT_EQ(POP3_RESULTSSIZE(box.h()), 0);
}

TEST(Pop3Command, LargeMessageCountsAndArrivesWhole) {
  std::string message;
  // Just over 3 MiB of numbered lines, so a lost, repeated or swapped piece changes the text.
  for (int i = 0; message.size() < (3u << 20); ++i) message += "line " + std::to_string(i) + "\r\n";
  const std::string octets = std::to_string(message.size());
  Mailbox box({Reply("+OK " + octets + " octets"), Send(message + ".\r\n")});
  EXPECT_EQ(POP3_RETRIEVEMAIL(box.h(), 1), static_cast<int32_t>(message.size()));
  EXPECT_EQ(POP3_RESULTSSIZE(box.h()), static_cast<int32_t>(message.size()));
  // A plain comparison, so that a failure does not print megabytes of text.
  EXPECT_TRUE(Results(box.h()) == message);
}

// UIDL, TOP and any header field: the wire, the results and what the
// header calls then read.
TEST(Pop3Command, UidlListingAndOneId) {
  Mailbox box({Reply("+OK"), Send("1 uid-a\r\n2 uid-b\r\n.\r\n"), Reply("+OK 2 uid-b"), Reply("-ERR no such message")});
  char text[64];
  // Number 0 asks for the whole listing, which ends at a lone dot. A positive number gets a single
  // status line, of which only the id is returned.
  EXPECT_EQ(POP3_UIDL(box.h(), 0, text, sizeof text), 0) << LastMsg();
  EXPECT_STREQ(text, "1 uid-a\r\n2 uid-b\r\n");
  EXPECT_EQ(POP3_UIDL(box.h(), 2, text, sizeof text), 0) << LastMsg();
  EXPECT_STREQ(text, "uid-b");
  EXPECT_EQ(POP3_UIDL(box.h(), 7, text, sizeof text), -1);
  EXPECT_EQ(LastMsg().rfind("E2100 ", 0), 0u) << LastMsg();
  EXPECT_EQ(box.Wire(), "UIDL\r\nUIDL 2\r\nUIDL 7\r\n");
}

TEST(Pop3Command, TopGivesTheHeaderAndTheFirstBodyLines) {
  // X-Mailer is folded over two lines; reading it joins them into "Test tool", 9 characters, and
  // the field name matches in any case.
  const std::string header = "From: a@x.test\r\nX-Mailer: Test\r\n tool\r\nSubject: hi\r\n\r\n";
  Mailbox box({Reply("+OK"), Send(header + "one\r\n\r\n.three\r\n.\r\n"), Reply("+OK"), Send(header + ".\r\n"),
               Reply("+OK"), Send(header + "cut"), Close()});
  // The scripted "+OK" carries no number, so the 3 cannot come from the status line as it does for
  // RETR.
  EXPECT_EQ(POP3_TOP(box.h(), 1, 3), 3) << LastMsg();
  char text[64];
  EXPECT_EQ(POP3_GETMAILSUBJECT(box.h(), text, sizeof text), 2);
  EXPECT_STREQ(text, "hi");
  EXPECT_EQ(POP3_GETMAILFIELD(box.h(), "x-mailer", text, sizeof text), 9);
  EXPECT_STREQ(text, "Test tool");
  // A missing field is not an error: the result is 0 and the buffer is emptied.
  EXPECT_EQ(POP3_GETMAILFIELD(box.h(), "X-Missing", text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(POP3_GETMAILFIELD(box.h(), "X-Mailer\r\nBcc", text, sizeof text), -1);
  EXPECT_EQ(LastMsg(), "E2105 Line break not allowed in name");
  // 5 + 2 + 7 bytes. The line sent as ".three" loses its dot, since one leading dot is removed
  // from any line that is not the lone end dot.
  EXPECT_EQ(POP3_GETMAILTEXT(box.h(), text, sizeof text), 14);
  EXPECT_STREQ(text, "one\r\n\r\nthree\r\n");
  EXPECT_EQ(POP3_TOP(box.h(), 2, 0), 0) << LastMsg();
  EXPECT_EQ(POP3_TOP(box.h(), 3, 5), -1);
  EXPECT_EQ(LastMsg(), "E2301 Connection Severed by server");
  EXPECT_EQ(POP3_RESULTSSIZE(box.h()), 0);
  // Only the TOP commands were sent, so the header and text calls read the collected results
  // without asking the server.
  EXPECT_EQ(box.Wire(), "TOP 1 3\r\nTOP 2 0\r\nTOP 3 5\r\n");
}

TEST(Pop3Command, HistoryGrowsFromTheGreetingAndShowsInRefusals) {
  Mailbox box({Reply("+OK 2 320"), Reply("-ERR no such message")});
  EXPECT_EQ(POP3_MAILSTATUS(box.h()), 2);
  EXPECT_EQ(History(box.h()), kHistory + "+OK 2 320\r\n");
  EXPECT_EQ(POP3_DELETEMAIL(box.h(), 3), -1);
  // 31 + 11 + 22 = 64 characters, below the limit of 80, so the history appears uncut and the
  // earlier successful STAT reply is part of the refusal.
  EXPECT_EQ(LastMsg(), Refused("+OK 2 320\r\n-ERR no such message\r\n"));
}

TEST(Pop3Command, ListingCutOffAfterManyLinesLeavesNothingBehind) {
  // 16 MiB of listing lines, then the server closes without the "." line:
  // no partial listing is kept, and the memory it took is given back.
  std::string lines;
  for (int i = 0; lines.size() < (16u << 20); ++i) lines += std::to_string(i) + " 100\r\n";
  Mailbox box({Reply("+OK 99"), Send(lines), Close()});
  // Taken after the test's own 16 MiB string exists, so that string is not counted as growth.
  // Sanitizer builds skip the check that uses it, hence maybe_unused.
  [[maybe_unused]] const long before = pwtest::ResidentBytes();
  EXPECT_EQ(POP3_LISTMAILS(box.h()), -1);
  EXPECT_EQ(LastMsg(), "E2301 Connection Severed by server");
  EXPECT_EQ(POP3_RESULTSSIZE(box.h()), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // sanitizers keep memory resident
  // Allows growth by the size of the listing plus 16 MiB, about 32 MiB in all.
  EXPECT_LT(pwtest::ResidentBytes() - before, static_cast<long>(lines.size() + (16 << 20)));
#endif
}

// ------------------------------------------------------------------ quit

TEST(Pop3Quit, SilentServerIsTakenAsClosed) {
  Mailbox box({Silence()});
  // Getting no answer to QUIT still counts as success, and the handle is gone afterwards.
  EXPECT_EQ(POP3_QUIT(box.h()), 0);
  EXPECT_EQ(LastMsg(), "I2304 Session closed successfully");
  EXPECT_EQ(POP3_NOOP(box.h()), -1);
  EXPECT_EQ(LastMsg(), "E2000 There is no opened handle");
}

TEST(Pop3Quit, DroppedConnectionStillEndsTheSession) {
  // This second session stays open so that the ended handle is reported as E1200; with no POP3
  // session left the report would be E2000.
  ScriptedServer other(LoggedIn({Silence()}));
  const int32_t keep = POP3_OPENMAIL(other.host().c_str(), "alice", "s3cret");
  ASSERT_GT(keep, 0);
  Mailbox box({Close()});
  // Lets the server finish its script, including the close, before QUIT is tried; otherwise the
  // outcome would depend on timing.
  box.WaitServerDone();
  const int32_t h = box.h();
  EXPECT_EQ(POP3_QUIT(h), -1);
  EXPECT_EQ(LastMsg(), "E2100 ") << "the reply text holds only what QUIT read";
  EXPECT_EQ(POP3_NOOP(h), -1);
  EXPECT_EQ(LastMsg(), "E1200 Invalid handle");
  EXPECT_EQ(POP3_QUIT(keep), 0);
}

// ---------------------------------------------------------------- frame

TEST(Pop3Frame, HandleExportsWithoutSessionReportE2000) {
  char b[8];
  // Handle 1 is refused only because no POP3 session is open, so this test relies on earlier ones
  // in the same process having closed theirs.
  const std::vector<std::function<int32_t()>> calls = {
      [] { return POP3_DELETEMAIL(1, 1); },        [&] { return POP3_GETMAILHEADER(1, b, 8); },
      [] { return POP3_GETMAILSIZE(1, 1); },       [&] { return POP3_GETMAILTEXT(1, b, 8); },
      [&] { return POP3_GETREPLY(1, b, 8); },      [&] { return POP3_GETRESULTS(1, b, 8); },
      [] { return POP3_LASTMAILREAD(1); },         [] { return POP3_LISTMAILS(1); },
      [] { return POP3_MAILSTATUS(1); },           [] { return POP3_NOOP(1); },
      [] { return POP3_QUIT(1); },                 [] { return POP3_RESETMAIL(1); },
      [] { return POP3_RESULTSSIZE(1); },          [] { return POP3_RETRIEVEMAIL(1, 1); },
      [&] { return POP3_GETMAILFROM(1, b, 8); },   [&] { return POP3_GETMAILTO(1, b, 8); },
      [&] { return POP3_GETMAILSUBJECT(1, b, 8); }, [&] { return POP3_GETMAILDATE(1, b, 8); },
      [&] { return POP3_GETMAILCC(1, b, 8); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(call(), -1);
    EXPECT_EQ(LastMsg(), "E2000 There is no opened handle");
  }
}

TEST(Pop3Frame, HandlesOfTheOtherProtocolAreInvalid) {
  ScriptedServer smtpServer(std::vector<Step>{Send("220 hi\r\n"), Reply("250 hi")});
  const int32_t smtp = SMTP_OPENMAIL(smtpServer.host().c_str(), "a", "b");
  ASSERT_GT(smtp, 0);
  EXPECT_EQ(POP3_NOOP(smtp), -1);
  EXPECT_EQ(LastMsg(), "E2000 There is no opened handle") << "SMTP sessions do not count";
  // Opening a POP3 session changes the report for the same SMTP handle from E2000 to E1200: the
  // first means no session of this protocol, the second a handle that is not one of them.
  Mailbox box({});
  EXPECT_EQ(POP3_NOOP(smtp), -1);
  EXPECT_EQ(LastMsg(), "E1200 Invalid handle");
  EXPECT_EQ(SMTP_NOOP(box.h()), -1);
  EXPECT_EQ(LastMsg(), "E1200 Invalid handle");
  // Ends the SMTP session, because MarkLastMessage in later tests needs none to be open.
  SMTP_QUIT(smtp);
}

TEST(Pop3Frame, CopyingCallsEmptyLastMessageCommandsDoNot) {
  Mailbox box({Reply("+OK"), Reply("+OK 1"), Send("From: alpha\r\nTo: beta\r\n\r\nHello\r\n.\r\n")});
  MarkLastMessage();
  EXPECT_EQ(POP3_NOOP(box.h()), 0);
  // Asking for the size copies no text and leaves LastMessage alone, unlike POP3_GETRESULTS below.
  EXPECT_EQ(POP3_RESULTSSIZE(box.h()), 0);
  EXPECT_EQ(LastMsg(), kMark);
  char buffer[64];
  EXPECT_EQ(POP3_GETRESULTS(box.h(), buffer, sizeof buffer), 0);
  EXPECT_EQ(LastMsg(), "");

  EXPECT_EQ(POP3_RETRIEVEMAIL(box.h(), 1), 1);
  // The lambdas give all these exports one signature. Each returns the length of its text, and an
  // absent field gives 0 and an empty string.
  const std::vector<std::pair<std::function<int32_t(char*, int32_t)>, std::string>> fields = {
      {[&](char* b, int32_t n) { return POP3_GETMAILHEADER(box.h(), b, n); },
       "From: alpha\r\nTo: beta\r\n"},
      {[&](char* b, int32_t n) { return POP3_GETMAILTEXT(box.h(), b, n); }, "Hello\r\n"},
      {[&](char* b, int32_t n) { return POP3_GETMAILFROM(box.h(), b, n); }, "alpha"},
      {[&](char* b, int32_t n) { return POP3_GETMAILTO(box.h(), b, n); }, "beta"},
      {[&](char* b, int32_t n) { return POP3_GETMAILSUBJECT(box.h(), b, n); }, ""},
      {[&](char* b, int32_t n) { return POP3_GETMAILDATE(box.h(), b, n); }, ""},
      {[&](char* b, int32_t n) { return POP3_GETMAILCC(box.h(), b, n); }, ""},
  };
  for (const auto& [call, text] : fields) {
    // Set again on each pass, because the call before has emptied it.
    MarkLastMessage();
    EXPECT_EQ(call(buffer, sizeof buffer), static_cast<int32_t>(text.size()));
    EXPECT_EQ(std::string(buffer), text);
    EXPECT_EQ(LastMsg(), "");
  }
  char small[10];
  // The result is the full length, 13 + 10 = 23, even though only 9 characters and the terminator
  // fit, so a caller can tell that the text was cut.
  EXPECT_EQ(POP3_GETMAILHEADER(box.h(), small, sizeof small), 23);
  EXPECT_STREQ(small, "From: alp");
}

}  // namespace
