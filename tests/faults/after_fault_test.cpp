// What a session does after a reply that went wrong, through the C interface
// on the scripted server, one row per kind of fault: a reply that comes too
// late, a response cut off before its "." line, an endless response, a reply
// trickled in byte by byte, a refused login. Each row asserts the call's
// result and LastMessage, what the server received (so nothing went out after
// the fault), the next call on the same handle, QUIT (which ends the session,
// whose handle is then void), and that a new session then works.
//
// The rows that wait out the 10-second limit run side by side in threads
// (sessions of different threads are independent).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "postwire.h"
#include "scripted_server.h"

using pwtest::AwaitLine;
using pwtest::Close;
using pwtest::Pause;
using pwtest::Repeat;
using pwtest::Reply;
using pwtest::ScriptedServer;
using pwtest::Send;
using pwtest::SendSplit;
using pwtest::Silence;
using pwtest::Step;
using pwtest::Then;

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

std::string LastMsg() {
  char text[1024];
  SMTP_LASTMSG(text, sizeof text);
  return text;
}

const std::string kNoConnection = "E2305 No control connection established";
const std::string kNoSession = "E2104 Error establishing session with mail server";
const std::string kSevered = "E2301 Connection Severed by server";
const std::string kTooBig = "W0302 Internal buffer not big enough, reply truncated";
const std::string kAsItWas = "(LastMessage as it was)";
const std::string kPop3Login = "USER alice\r\nPASS s3cret\r\n";
const std::string kSmtpStart = "HELO example.org\r\nMAIL FROM: <alice@example.org>\r\n";

std::vector<Step> Greeted(const std::vector<Step>& more) {
  return Then({Send("220 mail.test ready\r\n"), Reply("250 hello"), Reply("250 sender ok")}, more);
}
std::vector<Step> LoggedIn(const std::vector<Step>& more) {
  return Then({Send("+OK ready\r\n"), Reply("+OK"), Reply("+OK logged in")}, more);
}

enum class Protocol { kSmtp, kPop3 };

struct Row {
  const char* name;
  Protocol protocol;
  std::vector<Step> script;
  // Opens the session (the handle, or -1) and makes the call under test.
  std::function<int32_t(const std::string& host, int32_t* handle)> call;
  int32_t result;
  std::string lastMessage;  // kAsItWas: the call leaves it alone
  std::string results;      // POP3_GETRESULTS afterwards
  double atMost;        // seconds the call may take
  std::string wire;     // every byte the server received on that connection
  // The next call on the handle, and what it must give.
  std::function<int32_t(int32_t)> next;
  int32_t nextResult = -1;
  std::string nextMessage = kNoConnection;
  bool slow = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

int32_t Quit(Protocol p, int32_t h) { return p == Protocol::kSmtp ? SMTP_QUIT(h) : POP3_QUIT(h); }
int32_t Noop(Protocol p, int32_t h) { return p == Protocol::kSmtp ? SMTP_NOOP(h) : POP3_NOOP(h); }

std::string Results(int32_t h) {
  const int32_t size = POP3_RESULTSSIZE(h);
  if (size < 0) return "(no results: " + LastMsg() + ")";
  std::string text(static_cast<size_t>(size) + 1, '\0');
  EXPECT_EQ(POP3_GETRESULTS(h, text.data(), size + 1), 0);
  text.resize(static_cast<size_t>(size));
  return text;
}

// SMTP: open, MAIL FROM, then the call.
std::function<int32_t(const std::string&, int32_t*)> AfterFrom(std::function<int32_t(int32_t)> call) {
  return [call](const std::string& host, int32_t* h) {
    *h = SMTP_OPENMAIL(host.c_str(), "alice", "example.org");
    EXPECT_GT(*h, 0) << LastMsg();
    EXPECT_EQ(SMTP_FROM(*h), 0) << LastMsg();
    return call(*h);
  };
}
// POP3: log in, then the call.
std::function<int32_t(const std::string&, int32_t*)> AfterLogin(std::function<int32_t(int32_t)> call) {
  return [call](const std::string& host, int32_t* h) {
    *h = POP3_OPENMAIL(host.c_str(), "alice", "s3cret");
    EXPECT_GT(*h, 0) << LastMsg();
    return call(*h);
  };
}
// POP3: a login after another session's QUIT left "I2304 Session closed
// successfully" behind.
int32_t LoginAfterAQuit(const std::string& host, int32_t* h) {
  ScriptedServer earlier(LoggedIn({Silence()}));
  const int32_t other = POP3_OPENMAIL(earlier.host().c_str(), "alice", "s3cret");
  EXPECT_GT(other, 0);
  EXPECT_EQ(POP3_QUIT(other), 0);
  EXPECT_EQ(LastMsg(), "I2304 Session closed successfully");
  *h = POP3_OPENMAIL(host.c_str(), "alice", "s3cret");
  return *h;
}

std::string Listing(int lines) {
  std::string s;
  for (int i = 1; i <= lines; ++i) s += std::to_string(i) + " 5\r\n";
  return s;
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  // A late reply is never the answer to the next command: the RCPT's limit
  // passes, the "250" that comes after it is not read as the answer to the
  // next RCPT (which the server would refuse), because the session is gone.
  {
    Row r{"LateRcptReplyIsNotTheNextAnswer", Protocol::kSmtp,
          Greeted({AwaitLine(), Pause(12000), Send("250 late ok\r\n"), Reply("550 no such user")}),
          AfterFrom([](int32_t h) { return SMTP_TO(h, "bob@x.test"); }), -1, "E2100 ", "", 13.0,
          kSmtpStart + "RCPT TO:<bob@x.test>\r\n",
          [](int32_t h) { return SMTP_TO(h, "carol@x.test"); }};
    r.slow = true;
    rows.push_back(r);
  }
  // A message stalled past the limit: no partial message, and the message
  // text that comes later ("+OK ..." is anyone's to send) is never taken for
  // the reply to DELE.
  {
    Row r{"StalledMessageIsNotReadAsTheNextReply", Protocol::kPop3,
          LoggedIn({AwaitLine(), Send("+OK 60 octets\r\nSubject: x\r\n\r\nfirst line\r\n"), Pause(11000),
                    Send("+OK all deleted\r\n.\r\n"), Reply("-ERR no such message")}),
          AfterLogin([](int32_t h) { return POP3_RETRIEVEMAIL(h, 1); }), -1, kSevered, "", 13.0,
          kPop3Login + "RETR 1\r\n", [](int32_t h) { return POP3_DELETEMAIL(h, 1); }};
    r.slow = true;
    rows.push_back(r);
  }
  // Cut off before the "." line: a failure, not the server's size claim.
  rows.push_back({"MessageCutOffBeforeItsEnd", Protocol::kPop3,
                  LoggedIn({AwaitLine(), Send("+OK 40 octets\r\nSubject: x\r\n\r\nbody\r\n"), Close()}),
                  AfterLogin([](int32_t h) { return POP3_RETRIEVEMAIL(h, 1); }), -1, kSevered, "", 5.0,
                  kPop3Login + "RETR 1\r\n", [](int32_t h) { return POP3_MAILSTATUS(h); }});
  rows.push_back({"ListingCutOffBeforeItsEnd", Protocol::kPop3,
                  LoggedIn({AwaitLine(), Send("+OK 3\r\n1 5\r\n2 5\r\n"), Close()}),
                  AfterLogin(POP3_LISTMAILS), -1, kSevered, "", 5.0, kPop3Login + "LIST\r\n",
                  [](int32_t h) { return POP3_RETRIEVEMAIL(h, 1); }});
  // A greeting trickled one byte every 3 seconds: the limit is for the line.
  {
    Row r{"TrickledGreetingEndsAtTheLimit", Protocol::kSmtp,
          {SendSplit("220 mail.test ready\r\n", 1, 3000)},
          [](const std::string& host, int32_t* h) {
            *h = SMTP_OPENMAIL(host.c_str(), "alice", "example.org");
            return *h;
          },
          -1, kNoSession, "", 13.0, "", nullptr};
    r.slow = true;
    rows.push_back(r);
  }
  // Lines that each come within the limit never fail, however long the
  // whole response takes (12 seconds here).
  {
    Row r{"SlowListingWithinTheLimitPerLine", Protocol::kPop3,
          LoggedIn({AwaitLine(), Send("+OK 4\r\n"), SendSplit(Listing(4) + ".\r\n", 5, 3000),
                    Reply("+OK")}),
          AfterLogin(POP3_LISTMAILS), 4, kAsItWas, Listing(4), 17.0,
          kPop3Login + "LIST\r\nNOOP\r\n", [](int32_t h) { return POP3_NOOP(h); }};
    r.nextResult = 0;
    r.nextMessage = "";  // as POP3_GETRESULTS left it
    r.slow = true;
    rows.push_back(r);
  }
  // A refused login says why, whatever LastMessage held before.
  rows.push_back({"WrongPasswordSaysSo", Protocol::kPop3,
                  {Send("+OK ready\r\n"), Reply("+OK"), Reply("-ERR [AUTH] Authentication failed.")},
                  LoginAfterAQuit, -1, "E2100 -ERR [AUTH] Authentication failed.\r\n", "", 5.0, kPop3Login,
                  nullptr});
  rows.push_back({"RefusingGreetingSaysSo", Protocol::kPop3, {Send("-ERR too busy\r\n")}, LoginAfterAQuit, -1,
                  kNoSession, "", 5.0, "", nullptr});
  return rows;
}

// A well-behaved second connection.
std::vector<Step> Healthy(Protocol p) {
  if (p == Protocol::kSmtp) {
    return {Send("220 mail.test ready\r\n"), Reply("250 hello"), Reply("250 fine"), Reply("221 bye")};
  }
  return LoggedIn({Reply("+OK 1 42"), Reply("+OK bye")});
}

void RunRow(const Row& row) {
  SCOPED_TRACE(row.name);
  ScriptedServer server(std::vector<std::vector<Step>>{row.script, Healthy(row.protocol)});
  SMTP_NOOP(0);  // a status line of its own: the POP3 commands keep it on success
  const std::string mark = LastMsg();
  int32_t h = -1;
  const auto start = Clock::now();
  EXPECT_EQ(row.call(server.host(), &h), row.result);
  const Seconds took = Clock::now() - start;
  EXPECT_EQ(LastMsg(), row.lastMessage == kAsItWas ? mark : row.lastMessage);
  EXPECT_LT(took.count(), row.atMost);

  if (row.next) {
    ASSERT_GT(h, 0);
    if (row.protocol == Protocol::kPop3) {
      EXPECT_EQ(Results(h), row.results);
    }
    const auto again = Clock::now();
    EXPECT_EQ(row.next(h), row.nextResult);
    EXPECT_EQ(LastMsg(), row.nextMessage);
    if (row.nextResult != 0) {
      // Nothing was sent or read; QUIT ends the session all the same.
      EXPECT_LT(Seconds(Clock::now() - again).count(), 1.0);
      EXPECT_EQ(Quit(row.protocol, h), -1);
      EXPECT_EQ(LastMsg(), kNoConnection);
    } else {
      EXPECT_EQ(Quit(row.protocol, h), 0) << LastMsg();
    }
    EXPECT_EQ(Noop(row.protocol, h), -1);
    const std::string text = LastMsg();
    EXPECT_TRUE(text == "E1200 Invalid handle" || text == "E2000 There is no opened handle") << text;
  } else {
    EXPECT_EQ(h, -1) << "no session for a failed open";
  }
  std::string sent = server.Received(0);
  if (row.nextResult == 0 && sent.size() >= 6 && sent.compare(sent.size() - 6, 6, "QUIT\r\n") == 0) {
    sent.resize(sent.size() - 6);
  }
  EXPECT_EQ(sent, row.wire);

  if (row.protocol == Protocol::kSmtp) {
    const int32_t fresh = SMTP_OPENMAIL(server.host().c_str(), "alice", "example.org");
    ASSERT_GT(fresh, 0) << LastMsg();
    EXPECT_EQ(SMTP_NOOP(fresh), 0) << LastMsg();
    EXPECT_EQ(SMTP_QUIT(fresh), 0) << LastMsg();
  } else {
    const int32_t fresh = POP3_OPENMAIL(server.host().c_str(), "alice", "s3cret");
    ASSERT_GT(fresh, 0) << LastMsg();
    EXPECT_EQ(POP3_MAILSTATUS(fresh), 1) << LastMsg();
    EXPECT_EQ(POP3_QUIT(fresh), 0) << LastMsg();
  }
}

std::vector<Row> Only(bool slow) {
  std::vector<Row> kept;
  for (Row& r : Rows()) {
    if (r.slow == slow) kept.push_back(std::move(r));
  }
  return kept;
}

class AfterFault : public ::testing::TestWithParam<Row> {};
TEST_P(AfterFault, ResultWireNextCallQuitAndNewSession) { RunRow(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Rows, AfterFault, ::testing::ValuesIn(Only(false)),
                         [](const auto& info) { return info.param.name; });

// A host that never answers the connect: the listener's queue is full, so
// the system drops the SYNs and would retry for about two minutes.
void ConnectToAFullQueueEndsAtTheLimit() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  const auto start = Clock::now();
  EXPECT_EQ(SMTP_OPENMAIL(host.c_str(), "alice", "example.org"), -1);
  const Seconds took = Clock::now() - start;
  EXPECT_EQ(LastMsg(), "E2402 Error connecting to " + host + ": Connection timed out");
  EXPECT_LT(took.count(), 13.0);
  ::close(filler);
  ::close(listener);
}

TEST(AfterFaultSlow, EveryRowThatWaitsOutTheLimit) {
  std::vector<std::thread> threads;
  for (const Row& row : Only(true)) threads.emplace_back([row] { RunRow(row); });
  threads.emplace_back(ConnectToAFullQueueEndsAtTheLimit);
  for (auto& t : threads) t.join();
}

// An endless listing stops at the 1 GiB bound on the results instead of
// taking all memory; the memory is given back. (Heavy: 1 GiB crosses the
// loopback; left out under valgrind and ThreadSanitizer.)
TEST(AfterFaultHuge, EndlessListingStopsAtTheBound) {
  std::string block;
  while (block.size() < (1u << 20)) block += "12345 678\r\n";
  Row row{"EndlessListing", Protocol::kPop3, LoggedIn({AwaitLine(), Send("+OK\r\n"), Repeat(block)}),
          AfterLogin(POP3_LISTMAILS), -1, kTooBig, "", 120.0, kPop3Login + "LIST\r\n",
          [](int32_t h) { return POP3_NOOP(h); }};
  [[maybe_unused]] const long before = pwtest::ResidentBytes();
  RunRow(row);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer keeps freed memory resident
  EXPECT_LT(pwtest::ResidentBytes() - before, 64L << 20) << "the results of the failed listing were given back";
#endif
}

}  // namespace
