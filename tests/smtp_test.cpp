// The SMTP exports through the C interface of the shared library, against the
// scripted server: results, LastMessage, reply text and the exact wire bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "postwire.h"
#include "scripted_server.h"

using pwtest::AwaitBytes;
using pwtest::Close;
using pwtest::Reply;
using pwtest::ScriptedServer;
using pwtest::Send;
using pwtest::Silence;
using pwtest::Step;

namespace {

// Dialogue opens each session with the domain example.org, so this is the exact line that Wire()
// checks and then cuts off the front.
const std::string kHelo = "HELO example.org\r\n";
// The user and domain passed to SMTP_OPENMAIL, "alice" and "example.org", come back here joined by
// "@". There is a blank after the colon, which the RCPT TO lines further down do not have.
const std::string kMailFrom = "MAIL FROM: <alice@example.org>\r\n";
// What the two steps of Greeted() leave in the reply text. A step made with Reply arrives with CR
// LF added, so "250 hello" reads back as "250 hello\r\n"; Send needs its line ends spelled out.
const std::string kGreetingReplies = "220 mail.test ready\r\n250 hello\r\n";

std::string LastMsg() {
  char text[1024];
  SMTP_LASTMSG(text, sizeof text);
  return text;
}

// Asks for the text with 65536 bytes of room and expects 0, which means that nothing had to be
// left out. The unused tail of the buffer is dropped by returning through c_str().
std::string GetReply(int32_t h) {
  std::string text(1 << 16, '\0');
  EXPECT_EQ(SMTP_GETREPLY(h, text.data(), static_cast<int32_t>(text.size())), 0);
  return text.c_str();
}

// Puts the two steps that every successful open consumes in front of a test's own steps, so that a
// script starts at the first command after HELO.
std::vector<Step> Greeted(std::vector<Step> after) {
  std::vector<Step> steps{Send("220 mail.test ready\r\n"), Reply("250 hello")};
  steps.insert(steps.end(), after.begin(), after.end());
  return steps;
}

// An open session on a scripted server that greets, accepts HELO and then runs
// `after`. Wire() quits (if not yet done) and returns what the client sent
// between HELO and QUIT.
class Dialogue {
 public:
  // The check is an EXPECT because a constructor cannot use ASSERT. A failed open therefore shows
  // up with its last message, and the test goes on with handle -1.
  explicit Dialogue(std::vector<Step> after) : server_(Greeted(std::move(after))) {
    handle_ = SMTP_OPENMAIL(server_.host().c_str(), "alice", "example.org");
    EXPECT_GT(handle_, 0) << LastMsg();
  }
  // The body runs before server_ is destroyed, so the session says QUIT while its server object
  // still exists.
  ~Dialogue() { Quit(); }
  int32_t h() const { return handle_; }
  // The flag lets Wire(), a test and the destructor all call this while SMTP_QUIT goes out once.
  // The result is ignored, because on a dropped connection the call reports failure although the
  // session ends.
  void Quit() {
    if (open_) SMTP_QUIT(handle_);
    open_ = false;
  }
  // Waits until the server's script has ended the connection.
  void WaitServerDone() { server_.Received(); }
  // Quitting comes first because Received() waits for the connection to end. QUIT is cut off only
  // where it is the tail, since a connection that broke earlier may never have carried it; the
  // size test keeps size() - 6 from wrapping around on short input.
  std::string Wire() {
    Quit();
    std::string all = server_.Received();
    EXPECT_EQ(all.substr(0, kHelo.size()), kHelo);
    all.erase(0, kHelo.size());
    if (all.size() >= 6 && all.compare(all.size() - 6, 6, "QUIT\r\n") == 0) all.resize(all.size() - 6);
    return all;
  }

 private:
  ScriptedServer server_;
  int32_t handle_ = -1;
  bool open_ = true;
};

// ---------------------------------------------------------------- opening

TEST(SmtpOpen, GreetsWithHeloAndKeepsBothReplies) {
  Dialogue d({});
  EXPECT_EQ(LastMsg(), "");
  // The reply code belongs to the last reply, 250 for HELO, while the reply text holds the
  // greeting and the HELO answer together.
  EXPECT_EQ(SMTP_REPLYCODE(d.h()), 250);
  EXPECT_EQ(GetReply(d.h()), kGreetingReplies);
  EXPECT_EQ(GetReply(d.h()), kGreetingReplies) << "reading the reply does not clear it";
  EXPECT_EQ(d.Wire(), "");
}

TEST(SmtpOpen, MultiLineGreetingIsReadWhole) {
  // A "220-" line announces another one and "220 " ends the reply. Were the client to stop after
  // the first line, "220-second" would be taken for the answer to HELO and the open would not end
  // with "250 hi".
  ScriptedServer server(std::vector<Step>{Send("220-first\r\n220-second\r\n220 last\r\n"),
                                          Reply("250 hi")});
  int32_t h = SMTP_OPENMAIL(server.host().c_str(), "", "");
  ASSERT_GT(h, 0);
  EXPECT_EQ(GetReply(h), "220-first\r\n220-second\r\n220 last\r\n250 hi\r\n");
  SMTP_QUIT(h);
  EXPECT_EQ(server.Received(), "HELO \r\nQUIT\r\n") << "an empty domain gives HELO and CR LF";
}

struct OpenFailure {
  const char* name;
  // Here the script is the whole conversation including the greeting, and wire likewise includes
  // HELO. The cases of SmtpOperation start after both.
  std::vector<Step> script;
  std::string lastMessage;
  std::string wire;
};

class SmtpOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(SmtpOpenFailure, RegistersNothingAndLeavesTheReport) {
  const auto& c = GetParam();
  ScriptedServer server(c.script);
  EXPECT_EQ(SMTP_OPENMAIL(server.host().c_str(), "alice", "example.org"), -1);
  EXPECT_EQ(LastMsg(), c.lastMessage);
  EXPECT_EQ(server.Received(), c.wire) << "the connection must be closed";
  // E2000 shows that the failed open left no session behind: with any session open, a wrong handle
  // gives E1200 instead. The check therefore relies on earlier tests having quit theirs.
  EXPECT_EQ(SMTP_NOOP(1), -1);
  EXPECT_EQ(LastMsg(), "E2000 There is no opened handle");
}

// Up to the greeting a failure is E2104 and nothing has been sent. Once HELO is out it is E2100
// followed by all reply text so far, so "220 hi" and "501 bad domain" both appear. If the server
// closes after HELO, the greeting alone is left in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpOpenFailure,
    ::testing::Values(
        OpenFailure{"GreetingRefused", {Send("554 go away\r\n")},
                    "E2104 Error establishing session with mail server", ""},
        OpenFailure{"ClosedBeforeGreeting", {Close()},
                    "E2104 Error establishing session with mail server", ""},
        OpenFailure{"GreetingCutMidLine", {Send("220 hal"), Close()},
                    "E2104 Error establishing session with mail server", ""},
        OpenFailure{"HeloRefused", {Send("220 hi\r\n"), Reply("501 bad domain")},
                    "E2100 220 hi\r\n501 bad domain\r\n", kHelo},
        OpenFailure{"HeloAnsweredWithUnusableLine", {Send("220 hi\r\n"), Reply("")},
                    "E2100 220 hi\r\n\r\n", kHelo},
        OpenFailure{"HeloAnsweredWithGarbage", {Send("220 hi\r\n"), Reply("xyz")},
                    "E2100 220 hi\r\nxyz\r\n", kHelo},
        OpenFailure{"ClosedAfterHelo", {Send("220 hi\r\n"), pwtest::AwaitLine(), Close()},
                    "E2100 220 hi\r\n", kHelo}),
    [](const auto& info) { return info.param.name; });

TEST(SmtpOpen, RefusedConnectionNamesHostAndReason) {
  const std::string host = "127.0.0.1:" + std::to_string(pwtest::UnusedPort());
  EXPECT_EQ(SMTP_OPENMAIL(host.c_str(), "alice", "example.org"), -1);
  EXPECT_EQ(LastMsg(), "E2402 Error connecting to " + host + ": Connection refused");
}

TEST(SmtpOpen, LineBreakInDomainOrUserIsRefusedBeforeConnecting) {
  // The script would accept a session, so the refusals must come from the client itself.
  // Accepted() staying at 0 proves that both arguments are checked before a connection is made.
  ScriptedServer server(std::vector<Step>{Send("220 hi\r\n"), Reply("250 hi")});
  EXPECT_EQ(SMTP_OPENMAIL(server.host().c_str(), "alice", "example.org\r\nMAIL FROM:<x>"), -1);
  EXPECT_EQ(LastMsg(), "E2105 Line break not allowed in domain");
  EXPECT_EQ(SMTP_OPENMAIL(server.host().c_str(), "al\nice", "example.org"), -1);
  EXPECT_EQ(LastMsg(), "E2105 Line break not allowed in user name");
  EXPECT_EQ(server.Accepted(), 0u);
}

// ------------------------------------------------------- single operations

struct OpCase {
  const char* name;
  std::vector<Step> script;              // after the greeting and HELO
  std::function<int32_t(int32_t)> call;  // returns the result of the call under test
  int32_t result;
  std::string lastMessage;
  std::string wire;
  std::string reply;  // SMTP_GETREPLY afterwards
};

class SmtpOperation : public ::testing::TestWithParam<OpCase> {};

TEST_P(SmtpOperation, ResultReportAndWire) {
  const auto& c = GetParam();
  Dialogue d(c.script);
  // The order of the checks matters. The last message is read before GetReply(), because
  // SMTP_GETREPLY is an export that can set a message of its own, and Wire() comes last because it
  // ends the session and voids the handle.
  EXPECT_EQ(c.call(d.h()), c.result);
  EXPECT_EQ(LastMsg(), c.lastMessage);
  EXPECT_EQ(GetReply(d.h()), c.reply);
  EXPECT_EQ(d.Wire(), c.wire);
}

int32_t From(int32_t h) { return SMTP_FROM(h); }
// MAIL FROM accepted, then the call.
std::function<int32_t(int32_t)> AfterFrom(std::function<int32_t(int32_t)> call) {
  // The callable is captured by value because the returned function is stored in an OpCase and
  // runs long after the argument is gone.
  return [call](int32_t h) {
    EXPECT_EQ(SMTP_FROM(h), 0);
    return call(h);
  };
}
// MAIL FROM and DATA accepted, then the call.
std::function<int32_t(int32_t)> InData(std::function<int32_t(int32_t)> call) {
  // Nesting inside AfterFrom gives the order SMTP_FROM, SMTP_OPENDATA, call. The script must
  // supply a reply for the first two, which is what DataOkThen() does.
  return AfterFrom([call](int32_t h) {
    EXPECT_EQ(SMTP_OPENDATA(h), 0);
    return call(h);
  });
}
const std::vector<Step> kFromOk{Reply("250 sender ok")};
std::vector<Step> FromOkThen(std::vector<Step> more) {
  std::vector<Step> steps = kFromOk;
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}
// Yields "250 sender ok", "354 go ahead" and then the given steps. No recipient is involved: the
// client leaves it to the server to refuse DATA without one, so these tests can skip SMTP_TO.
std::vector<Step> DataOkThen(std::vector<Step> more) {
  return FromOkThen([&] {
    std::vector<Step> steps{Reply("354 go ahead")};
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  }());
}

// Calls made in the wrong state or with a line break are refused without sending, so their wire
// stops at the earlier commands. Their expected reply is empty even after an accepted MAIL FROM: a
// new call drops the reply text of the one before. Where data ends, the script waits for the bytes
// of the terminator rather than for a line, since the text before it may hold line ends of its
// own.
INSTANTIATE_TEST_SUITE_P(
    Transaction, SmtpOperation,
    ::testing::Values(
        OpCase{"FromAccepted", kFromOk, From, 0, "", kMailFrom, "250 sender ok\r\n"},
        OpCase{"FromRefused", {Reply("550 not you")}, From, -1, "E2100 550 not you\r\n", kMailFrom,
               "550 not you\r\n"},
        OpCase{"FromInSenderState", kFromOk, AfterFrom(From), -1, "E2103 Command out of sync.",
               kMailFrom, ""},
        OpCase{"ToWholeStringCommaIncluded", FromOkThen({Reply("250 ok")}),
               AfterFrom([](int32_t h) { return SMTP_TO(h, "bob@x.test,carol@x.test"); }), 0, "",
               kMailFrom + "RCPT TO:<bob@x.test,carol@x.test>\r\n", "250 ok\r\n"},
        OpCase{"ToRefused", FromOkThen({Reply("550 no such user")}),
               AfterFrom([](int32_t h) { return SMTP_TO(h, "nobody"); }), -1,
               "E2100 550 no such user\r\n", kMailFrom + "RCPT TO:<nobody>\r\n",
               "550 no such user\r\n"},
        OpCase{"ToBeforeFrom", {}, [](int32_t h) { return SMTP_TO(h, "bob"); }, -1,
               "E2103 Command out of sync.", "", ""},
        OpCase{"ToWithLineBreak", kFromOk,
               AfterFrom([](int32_t h) { return SMTP_TO(h, "bob>\r\nRSET"); }), -1,
               "E2105 Line break not allowed in address", kMailFrom, ""},
        OpCase{"OpenDataBeforeFrom", {}, SMTP_OPENDATA, -1, "E2103 Command out of sync.", "", ""},
        OpCase{"OpenDataRefusedKeepsSenderState",
               FromOkThen({Reply("503 need recipients"), Reply("250 ok")}),
               AfterFrom([](int32_t h) {
                 // A refused DATA must not lose the transaction. The SMTP_TO that follows is
                 // accepted without a second MAIL FROM, which would fail with E2103 if the state
                 // had changed.
                 EXPECT_EQ(SMTP_OPENDATA(h), -1);
                 EXPECT_EQ(LastMsg(), "E2101 Error openning DATA channel. 503 need recipients\r\n");
                 return SMTP_TO(h, "bob");
               }),
               0, "", kMailFrom + "DATA \r\nRCPT TO:<bob>\r\n", "250 ok\r\n"},
        OpCase{"WriteDataDoublesOnlyALeadingDot", DataOkThen({}),
               InData([](int32_t h) {
                 // Doubling looks at the first byte of the piece, not at line starts inside it.
                 // The empty piece sends nothing, "a\r\n.b" goes out unchanged, and ".c\r\n"
                 // becomes "..c\r\n", which gives "a\r\n.b..c\r\n" on the wire.
                 EXPECT_EQ(SMTP_WRITEDATA(h, ""), 0);
                 EXPECT_EQ(SMTP_WRITEDATA(h, "a\r\n.b"), 0);
                 return SMTP_WRITEDATA(h, ".c\r\n");
               }),
               0, "", kMailFrom + "DATA \r\na\r\n.b..c\r\n", ""},
        OpCase{"WriteRawDataSendsOneLine", DataOkThen({}),
               InData([](int32_t h) {
                 // Unlike SMTP_WRITEDATA, this call ends each piece with CR LF, so the empty
                 // string sends an empty line and ".x" goes out as "..x\r\n".
                 EXPECT_EQ(SMTP_WRITERAWDATA(h, ""), 0);
                 return SMTP_WRITERAWDATA(h, ".x");
               }),
               0, "", kMailFrom + "DATA \r\n\r\n..x\r\n", ""},
        OpCase{"WriteDataOutsideData", kFromOk, AfterFrom([](int32_t h) {
                 return SMTP_WRITEDATA(h, "x");
               }),
               -1, "E2103 Command out of sync.", kMailFrom, ""},
        OpCase{"CloseDataAccepted", DataOkThen({AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n")}),
               InData(SMTP_CLOSEDATA), 0, "", kMailFrom + "DATA \r\n\r\n.\r\n", "250 queued\r\n"},
        OpCase{"CloseDataRefusedGivesTheClass",
               DataOkThen({AwaitBytes("\r\n.\r\n"), Send("451 try later\r\n"), Reply("250 ok")}),
               InData([](int32_t h) {
                 // A refusal returns the first digit of the reply code, 4 for 451, so callers
                 // cannot test for -1 alone. A reply without a usable code gives -1, as the next
                 // case shows.
                 EXPECT_EQ(SMTP_CLOSEDATA(h), 4);
                 EXPECT_EQ(LastMsg(), "E2102 Mail DATA failed. 451 try later\r\n");
                 return SMTP_FROM(h);  // back in the ready state
               }),
               0, "", kMailFrom + "DATA \r\n\r\n.\r\n" + kMailFrom, "250 ok\r\n"},
        OpCase{"CloseDataWithUnusableReplyIsFailure",
               DataOkThen({AwaitBytes("\r\n.\r\n"), Send("\r\n")}), InData(SMTP_CLOSEDATA), -1,
               "E2102 Mail DATA failed. \r\n", kMailFrom + "DATA \r\n\r\n.\r\n", "\r\n"},
        OpCase{"CloseDataOutsideData", {}, SMTP_CLOSEDATA, -1, "E2103 Command out of sync.", "",
               ""},
        OpCase{"AbortRefusedStillResets", FromOkThen({Reply("500 what"), Reply("250 ok")}),
               AfterFrom([](int32_t h) {
                 // The state is reset even though the server refused RSET: the next SMTP_FROM is
                 // sent and accepted, where in the sender state it would fail with E2103.
                 EXPECT_EQ(SMTP_ABORT(h), -1);
                 EXPECT_EQ(LastMsg(), "E2100 500 what\r\n");
                 return SMTP_FROM(h);
               }),
               0, "", kMailFrom + "RSET\r\n" + kMailFrom, "250 ok\r\n"},
        OpCase{"AbortAccepted", {Reply("250 reset")},
               [](int32_t h) {
                 // RSET goes to the server even when no transaction is open. Returning the reply
                 // code makes 250 the expected result of the case.
                 EXPECT_EQ(SMTP_ABORT(h), 0);
                 return SMTP_REPLYCODE(h);
               },
               250, "", "RSET\r\n", "250 reset\r\n"},
        OpCase{"NoopLeavesLastMessageEmpty", {Reply("250 ok")}, SMTP_NOOP, 0, "", "NOOP\r\n",
               "250 ok\r\n"},
        OpCase{"NoopRefused", {Reply("421 closing")}, SMTP_NOOP, -1, "E2100 421 closing\r\n",
               "NOOP\r\n", "421 closing\r\n"}),
    [](const auto& info) { return info.param.name; });

// VRFY, EXPN and HELP copy the reply out whatever it says.
struct QueryCase {
  const char* name;
  // The exports for the three commands share this signature: handle, argument, buffer, buffer
  // size.
  std::function<int32_t(int32_t, const char*, char*, int32_t)> call;
  const char* argument;
  std::string reply;
  std::string lastMessage;
  std::string wire;
};

class SmtpQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(SmtpQuery, CopiesTheReplyOut) {
  const auto& c = GetParam();
  // The reply is sent raw, not with Reply, because it may span several lines and brings its own
  // line ends.
  Dialogue d({pwtest::AwaitLine(), Send(c.reply)});
  char buffer[256];
  // The result is 0 even for a refusal. Callers have to look at the last message or the reply code
  // to tell.
  EXPECT_EQ(c.call(d.h(), c.argument, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), c.reply);
  EXPECT_EQ(LastMsg(), c.lastMessage);
  char tiny[4];
  // The return value counts the bytes that did not fit. Four bytes hold three characters and the
  // terminating zero, so "550 unknown\r\n", 13 bytes long, returns 10 and leaves "550" in the
  // buffer.
  EXPECT_EQ(SMTP_GETREPLY(d.h(), tiny, sizeof tiny), static_cast<int32_t>(c.reply.size()) - 3);
  EXPECT_EQ(std::string(tiny), c.reply.substr(0, 3));
  EXPECT_EQ(d.Wire(), c.wire);
}

// The three calls differ in how they report a refusal: a 550 to VRFY leaves the last message
// empty, while EXPN and HELP set E2100 with the reply text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpQuery,
    ::testing::Values(
        QueryCase{"VerifyRefusedReportsNothing", SMTP_VERIFY, "bob", "550 unknown\r\n", "",
                  "VRFY bob\r\n"},
        QueryCase{"VerifyAccepted", SMTP_VERIFY, "bob", "250 Bob <bob@x.test>\r\n", "",
                  "VRFY bob\r\n"},
        QueryCase{"ExpandRefusedReports", SMTP_EXPAND, "list", "550 no lists\r\n",
                  "E2100 550 no lists\r\n", "EXPN list\r\n"},
        QueryCase{"ExpandMultiLine", SMTP_EXPAND, "list", "250-a@x\r\n250 b@x\r\n", "",
                  "EXPN list\r\n"},
        QueryCase{"HelpWithoutTopicKeepsTheBlank", SMTP_HELP, "", "214-help\r\n214 end\r\n", "",
                  "HELP \r\n"},
        QueryCase{"HelpRefused", SMTP_HELP, "x", "502 no help\r\n", "E2100 502 no help\r\n",
                  "HELP x\r\n"}),
    [](const auto& info) { return info.param.name; });

TEST(SmtpQuery, LineBreakInArgumentIsRefused) {
  Dialogue d({});
  // An argument refused by the client returns -1 and leaves the caller's buffer as it was. CR LF,
  // a lone LF and a lone CR each count as a line break.
  char buffer[64] = "untouched";
  EXPECT_EQ(SMTP_VERIFY(d.h(), "bob\r\nRSET", buffer, sizeof buffer), -1);
  EXPECT_EQ(LastMsg(), "E2105 Line break not allowed in name");
  EXPECT_EQ(SMTP_EXPAND(d.h(), "a\nb", buffer, sizeof buffer), -1);
  EXPECT_EQ(LastMsg(), "E2105 Line break not allowed in name");
  EXPECT_EQ(SMTP_HELP(d.h(), "a\rb", buffer, sizeof buffer), -1);
  EXPECT_EQ(LastMsg(), "E2105 Line break not allowed in topic");
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(d.Wire(), "");
}

TEST(SmtpQuery, FailedSendOfVerifyIsReportedAsSuch) {
  Dialogue d({pwtest::Reset()});
  d.WaitServerDone();  // the reset has reached the client: the next write fails
  char buffer[64] = "untouched";
  // Even a failed send returns 0 and empties the buffer, so the last message is what tells it from
  // a real answer. The message quotes the command with its CR LF, and the reply code is -1,
  // against 0 when the command went out but no reply came.
  EXPECT_EQ(SMTP_VERIFY(d.h(), "bob", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(LastMsg(), "E2303 Error sending \"VRFY bob\r\n\", possible connection severed");
  EXPECT_EQ(SMTP_REPLYCODE(d.h()), -1);
}

TEST(SmtpQuery, NoopOnDroppedConnection) {
  // After an orderly close the first write can still succeed, unlike after a reset. The failure
  // then shows as a missing reply: E2100 with no text behind it and reply code 0.
  Dialogue d({Close()});
  d.WaitServerDone();
  EXPECT_EQ(SMTP_NOOP(d.h()), -1);
  EXPECT_EQ(LastMsg(), "E2100 ");
  EXPECT_EQ(SMTP_REPLYCODE(d.h()), 0);
}

// ------------------------------------------------------------ message data

struct DataCase {
  const char* name;
  std::string text;
  std::string wire;  // between "DATA \r\n" and the end of data
};

class SmtpMailData : public ::testing::TestWithParam<DataCase> {};

TEST_P(SmtpMailData, LineEndsAreMadeCrLfThenDotsStuffed) {
  const auto& c = GetParam();
  Dialogue d(DataOkThen({AwaitBytes("\r\n.\r\n"), Send("250 taken\r\n")}));
  // SMTP_MAILDATA needs the sender state and does the rest itself: DATA, the text and the
  // terminator. That is why SMTP_OPENDATA is not called and both replies, 354 and 250, end up in
  // one reply text.
  EXPECT_EQ(SMTP_FROM(d.h()), 0);
  EXPECT_EQ(SMTP_MAILDATA(d.h(), c.text.c_str()), 0);
  EXPECT_EQ(LastMsg(), "");
  EXPECT_EQ(GetReply(d.h()), "354 go ahead\r\n250 taken\r\n");
  // The terminator brings its own CR LF whether or not the text ended with one. "Hello\r\n" is
  // therefore sent as "Hello\r\n\r\n.\r\n", with an empty line at the end.
  EXPECT_EQ(d.Wire(), kMailFrom + "DATA \r\n" + c.wire + "\r\n.\r\n");
}

// Line ends have to be settled before dots are doubled, because a dot after a bare LF or CR
// becomes the start of a line. In "x\n.\n" the dot would otherwise go out alone on its line and
// end the message early. CR LF counts as one break but LF CR as two, so "a\n\rb" gains an empty
// line.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpMailData,
    ::testing::Values(
        DataCase{"Plain", "Hello\r\nWorld", "Hello\r\nWorld"},
        DataCase{"Empty", "", ""},
        DataCase{"EndsWithCrLf", "Hello\r\n", "Hello\r\n"},
        DataCase{"FirstAndSecondLineDotted", ".one\r\n.two\r\nthree", "..one\r\n..two\r\nthree"},
        DataCase{"RunOfDotsGainsOne", "..x\r\n...\r\n.", "...x\r\n....\r\n.."},
        DataCase{"DotInsideLineUntouched", "a.b\r\n x.\r\n", "a.b\r\n x.\r\n"},
        DataCase{"BareLf", "a\nb\n.c\n", "a\r\nb\r\n..c\r\n"},
        DataCase{"BareCr", "a\rb\r.c", "a\r\nb\r\n..c"},
        DataCase{"CrCrLf", "a\r\r\nb", "a\r\n\r\nb"},
        DataCase{"LfCr", "a\n\rb", "a\r\n\r\nb"},
        DataCase{"SmugglingAttemptIsStuffed", "x\n.\nMAIL FROM:<evil>\r\n",
                 "x\r\n..\r\nMAIL FROM:<evil>\r\n"}),
    [](const auto& info) { return info.param.name; });

TEST(SmtpMailData, LargeTextWithManyDotLinesArrivesWhole) {
  std::string text, expected;
  for (int i = 0; i < 200000; ++i) {
    text += (i % 2 ? ".line " : "line ") + std::to_string(i) + "\n";
    expected += (i % 2 ? "..line " : "line ") + std::to_string(i) + "\r\n";
  }
  Dialogue d(DataOkThen({AwaitBytes("\r\n.\r\n"), Send("250 taken\r\n")}));
  EXPECT_EQ(SMTP_FROM(d.h()), 0);
  EXPECT_EQ(SMTP_MAILDATA(d.h(), text.c_str()), 0);
  EXPECT_EQ(d.Wire(), kMailFrom + "DATA \r\n" + expected + "\r\n.\r\n");
}

// The text is scanned in blocks of bytes and copied in runs that cross the
// send blocks: line ends and dots must be found wherever they fall.
TEST(SmtpMailData, LineEndsAndDotsAreFoundAtEveryOffset) {
  struct Text {
    std::string text, wire;
  };
  std::vector<Text> cases;
  // Every line length from 0 to 40 with each kind of line end, dotted or not,
  // so breaks and dots land at every position within a block of the scan.
  Text offsets;
  for (int length = 0; length <= 40; ++length) {
    // A line ended by a lone CR is followed by "x" or ".", so that CR cannot merge with an LF into
    // a single break.
    for (const char* end : {"\r\n", "\n", "\r"}) {
      for (bool dot : {false, true}) {
        // The letter changes with the length, so bytes copied from the wrong place show up as a
        // difference instead of passing as equal.
        const std::string body(static_cast<std::size_t>(length), static_cast<char>('a' + length % 26));
        offsets.text += (dot ? "." : "x") + body + end;
        offsets.wire += (dot ? ".." : "x") + body + "\r\n";
      }
    }
  }
  cases.push_back(offsets);
  // Runs of unchanged lines longer than a send block, ended by a bare LF, a
  // bare CR and a dotted line.
  Text longRuns;
  // Each run is made of 38-byte lines and stops at 307230 bytes, the first multiple of 38 not
  // below 300 * 1024. As 38 is no power of two, line ends drift against blocks of such sizes.
  for (const char* brk : {"\n", "\r", "\r\n.x\r\n"}) {
    std::string run;
    while (run.size() < 300 * 1024) run += "0123456789abcdefghijklmnopqrstuvwxyz\r\n";
    longRuns.text += run + "tail" + brk;
    // The dotted break gains one dot; either bare break becomes CR LF.
    longRuns.wire += run + "tail" + (std::string(brk) == "\r\n.x\r\n" ? "\r\n..x\r\n" : "\r\n");
  }
  cases.push_back(longRuns);
  for (const Text& c : cases) {
    Dialogue d(DataOkThen({AwaitBytes("\r\n.\r\n"), Send("250 taken\r\n")}));
    EXPECT_EQ(SMTP_FROM(d.h()), 0);
    EXPECT_EQ(SMTP_MAILDATA(d.h(), c.text.c_str()), 0);
    const std::string wire = d.Wire();
    const std::string expected = kMailFrom + "DATA \r\n" + c.wire + "\r\n.\r\n";
    std::size_t at = 0;
    while (at < wire.size() && at < expected.size() && wire[at] == expected[at]) ++at;
    // EXPECT_TRUE with an offset keeps a failure readable: EXPECT_EQ would print both strings,
    // which run to nearly a million bytes for the long runs.
    EXPECT_TRUE(wire == expected) << "first difference at byte " << at << " of " << expected.size();
  }
}

TEST(SmtpMailData, RefusedDataStopsBeforeTheText) {
  Dialogue d(FromOkThen({Reply("554 no")}));
  EXPECT_EQ(SMTP_FROM(d.h()), 0);
  EXPECT_EQ(SMTP_MAILDATA(d.h(), "text"), -1);
  EXPECT_EQ(LastMsg(), "E2101 Error openning DATA channel. 554 no\r\n");
  EXPECT_EQ(d.Wire(), kMailFrom + "DATA \r\n");
}

TEST(SmtpMailData, RefusedEndOfDataIsFailure) {
  Dialogue d(DataOkThen({AwaitBytes("\r\n.\r\n"), Send("554 spam\r\n")}));
  EXPECT_EQ(SMTP_FROM(d.h()), 0);
  // A refused end of data gives -1 here, not the reply class that SMTP_CLOSEDATA returns, and the
  // message also carries the 354 that came first.
  EXPECT_EQ(SMTP_MAILDATA(d.h(), "text"), -1);
  EXPECT_EQ(LastMsg(), "E2102 Mail DATA failed. 354 go ahead\r\n554 spam\r\n");
}

// ---------------------------------------------------------- one-call send

class SmtpSendMail : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Date line is in local time, and the test works out its own copy in the same process. A
    // fixed zone keeps the two alike, and tzset() is needed because localtime_r() need not reread
    // TZ by itself.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

std::string DateLineNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char line[64];
  // Fields are padded with blanks, not zeros, and the time has no separators. 09:05:07 on 4 March
  // 2024 gives "Date: 3 4 2024  9 5 7".
  std::snprintf(line, sizeof line, "Date: %d %d %d %2d%2d%2d\r\n", t.tm_mon + 1, t.tm_mday,
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return line;
}

std::vector<Step> Accept(int replies) {
  std::vector<Step> steps;
  // The number in each reply makes the collected reply text show which answers were read and in
  // what order.
  for (int i = 0; i < replies; ++i) steps.push_back(Reply("250 ok " + std::to_string(i)));
  return steps;
}

TEST_F(SmtpSendMail, ComposesTheHeaderAndNamesEveryRecipient) {
  std::vector<Step> script = Accept(6);  // MAIL FROM and five recipients
  script.push_back(Reply("354 go"));
  script.push_back(AwaitBytes("\r\n.\r\n"));
  script.push_back(Send("250 queued\r\n"));
  Dialogue d(script);
  // The second may change during the send, so the line is computed before and after the call and
  // the wire may match either one.
  const std::string before = DateLineNow();
  EXPECT_EQ(SMTP_SENDMAIL(d.h(), "bob@x.test,carol@x.test", "dave@x.test", "eve@x.test, fay@x.test",
                          "Greetings", ".hidden\nbody"),
            0);
  const std::string after = DateLineNow();
  EXPECT_EQ(LastMsg(), "");
  EXPECT_EQ(GetReply(d.h()),
            "250 ok 0\r\n250 ok 1\r\n250 ok 2\r\n250 ok 3\r\n250 ok 4\r\n250 ok 5\r\n354 go\r\n"
            "250 queued\r\n");
  const std::string wire = d.Wire();
  // All three lists end up as RCPT TO commands, in the order to, CC, BCC. The BCC addresses appear
  // here but not in the header below, and the blank after the comma stays part of the address.
  const std::string envelope = kMailFrom +
                               "RCPT TO:<bob@x.test>\r\nRCPT TO:<carol@x.test>\r\n"
                               "RCPT TO:<dave@x.test>\r\nRCPT TO:<eve@x.test>\r\n"
                               "RCPT TO:< fay@x.test>\r\nDATA \r\n";
  const std::string rest =
      "Subject: Greetings\r\nTo: bob@x.test,carol@x.test\r\nCC: dave@x.test\r\n\r\n"
      "..hidden\r\nbody\r\n.\r\n";
  EXPECT_TRUE(wire == envelope + before + rest || wire == envelope + after + rest) << wire;
}

struct ListCase {
  const char* name;
  const char* to;
  std::vector<std::string> rcpts;
};

class SmtpRecipientList : public ::testing::TestWithParam<ListCase> {};

TEST_P(SmtpRecipientList, SplitsAtCommasAsWritten) {
  const auto& c = GetParam();
  // One reply for MAIL FROM and one for each expected recipient. If the list were split
  // differently, the 354 would answer the wrong command and the send would fail.
  std::vector<Step> script = Accept(1 + static_cast<int>(c.rcpts.size()));
  script.push_back(Reply("354 go"));
  script.push_back(AwaitBytes("\r\n.\r\n"));
  script.push_back(Send("250 queued\r\n"));
  Dialogue d(script);
  EXPECT_EQ(SMTP_SENDMAIL(d.h(), c.to, "", "", "s", "b"), 0);
  std::string expected = kMailFrom;
  for (const auto& r : c.rcpts) expected += "RCPT TO:<" + r + ">\r\n";
  expected += "DATA \r\n";
  const std::string wire = d.Wire();
  // Only the part up to DATA is compared as a whole, because the Date line that follows changes
  // with the clock.
  EXPECT_EQ(wire.substr(0, expected.size()), expected);
  // With an empty CC list there is no CC line at all: the blank line comes straight after To,
  // which repeats the list as it was given.
  EXPECT_NE(wire.find("\r\nTo: " + std::string(c.to) + "\r\n\r\nb\r\n.\r\n"), std::string::npos);
}

// A comma separates only when something stands before it; a remainder that starts with a comma is
// taken whole. "a,,b,c" gives "a" and leaves ",b,c", which becomes one recipient. A comma at the
// end leaves nothing, so no empty recipient follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpRecipientList,
    ::testing::Values(ListCase{"One", "bob", {"bob"}},
                      ListCase{"BareComma", "a,b", {"a", "b"}},
                      ListCase{"BlankAfterComma", "a, b", {"a", " b"}},
                      ListCase{"TrailingComma", "a,b,", {"a", "b"}},
                      ListCase{"LeadingComma", ",a,b", {",a,b"}},
                      ListCase{"TwoCommas", "a,,b,c", {"a", ",b,c"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SmtpSendMail, EmptyToListSendsNoRecipientAndFailsAtData) {
  // The client does not refuse an empty list itself. It goes from MAIL FROM to DATA, and the
  // failure is the server's 503.
  Dialogue d({Reply("250 ok"), Reply("503 no recipients")});
  EXPECT_EQ(SMTP_SENDMAIL(d.h(), "", "", "", "", ""), -1);
  EXPECT_EQ(LastMsg(), "E2101 Error openning DATA channel. 250 ok\r\n503 no recipients\r\n");
  EXPECT_EQ(d.Wire(), kMailFrom + "DATA \r\n");
}

TEST_F(SmtpSendMail, RefusedRecipientStopsTheListAndTheNextSendResetsFirst) {
  // The first three replies serve the first send, which stops at "b" and never names "c". The rest
  // serve the second send, which finds the transaction still open and so begins with RSET.
  Dialogue d({Reply("250 ok"), Reply("250 a"), Reply("550 b"), Reply("250 reset"),
              Reply("250 ok"), Reply("250 c"), Reply("354 go"), AwaitBytes("\r\n.\r\n"),
              Send("250 queued\r\n")});
  EXPECT_EQ(SMTP_SENDMAIL(d.h(), "a,b,c", "", "", "s", "b"), -1);
  EXPECT_EQ(LastMsg(), "E2100 250 ok\r\n250 a\r\n550 b\r\n");
  EXPECT_EQ(SMTP_SENDMAIL(d.h(), "c", "", "", "s", "b"), 0);
  // The 11 characters are the length of "250 reset\r\n": the answer to the automatic RSET comes
  // first in the reply text of the second send.
  EXPECT_EQ(GetReply(d.h()).substr(0, 11), "250 reset\r\n");
  const std::string wire = d.Wire();
  const std::string expected = kMailFrom + "RCPT TO:<a>\r\nRCPT TO:<b>\r\nRSET\r\n" + kMailFrom +
                               "RCPT TO:<c>\r\nDATA \r\n";
  EXPECT_EQ(wire.substr(0, expected.size()), expected);
}

TEST_F(SmtpSendMail, OpenMessageIsResetNotEnded) {
  // The 550 stops the send right after MAIL FROM, so the wire shows what happens to the open
  // message: RSET follows DATA, with no end-of-data dot between them.
  Dialogue d({Reply("250 ok"), Reply("354 go"), Reply("250 reset"), Reply("550 no")});
  EXPECT_EQ(SMTP_FROM(d.h()), 0);
  EXPECT_EQ(SMTP_OPENDATA(d.h()), 0);
  EXPECT_EQ(SMTP_SENDMAIL(d.h(), "a", "", "", "s", "b"), -1);
  EXPECT_EQ(d.Wire(), kMailFrom + "DATA \r\nRSET\r\n" + kMailFrom);
}

TEST_F(SmtpSendMail, LineBreaksInListsAndSubjectAreRefusedBeforeAnythingIsSent) {
  // These replies are enough for one message. The refused calls must use none of them, or the
  // accepted send at the end would run out of script.
  Dialogue d({Reply("250 ok"), Reply("250 ok"), Reply("354 go"), AwaitBytes("\r\n.\r\n"),
              Send("250 queued\r\n")});
  struct Case {
    const char *to, *cc, *bcc, *subject, *what;
  };
  // A subject may hold CR LF only when a blank or tab follows it. CR LF at the very end is
  // refused, and so is a bare LF or CR even with a blank behind it.
  for (const Case& c : {Case{"a\r\nRSET", "", "", "s", "address"},
                        Case{"a", "b\n", "", "s", "address"},
                        Case{"a", "", "\rc", "s", "address"},
                        Case{"a", "", "", "s\r\nBcc: evil", "subject"},
                        Case{"a", "", "", "s\r\n", "subject"},
                        Case{"a", "", "", "s\n more", "subject"},
                        Case{"a", "", "", "s\r more", "subject"}}) {
    EXPECT_EQ(SMTP_SENDMAIL(d.h(), c.to, c.cc, c.bcc, c.subject, "b"), -1) << c.subject;
    EXPECT_EQ(LastMsg(), std::string("E2105 Line break not allowed in ") + c.what);
  }
  // A folded subject is a header line continued, not a new one.
  EXPECT_EQ(SMTP_SENDMAIL(d.h(), "a", "", "", "long\r\n subject\r\n\tthird", "b"), 0);
  const std::string wire = d.Wire();
  EXPECT_EQ(wire.substr(0, kMailFrom.size()), kMailFrom);
  EXPECT_NE(wire.find("\r\nSubject: long\r\n subject\r\n\tthird\r\nTo: a\r\n\r\n"),
            std::string::npos);
}

// ------------------------------------------------------------------ quit

TEST(SmtpQuit, SilentServerIsTakenAsClosed) {
  ScriptedServer server(Greeted({Silence()}));
  int32_t h = SMTP_OPENMAIL(server.host().c_str(), "alice", "example.org");
  ASSERT_GT(h, 0);
  EXPECT_EQ(SMTP_QUIT(h), 0);
  EXPECT_EQ(LastMsg(), "I2304 Session closed successfully");
  EXPECT_EQ(server.Received(), kHelo + "QUIT\r\n");
  EXPECT_EQ(SMTP_NOOP(h), -1);
}

TEST(SmtpQuit, DroppedConnectionStillEndsTheSession) {
  ScriptedServer server(Greeted({Close()}));
  int32_t h = SMTP_OPENMAIL(server.host().c_str(), "alice", "example.org");
  ASSERT_GT(h, 0);
  server.Received();  // the server has closed
  EXPECT_EQ(SMTP_QUIT(h), -1);
  EXPECT_EQ(LastMsg(), "E2100 ");
  EXPECT_EQ(SMTP_NOOP(h), -1);
  EXPECT_EQ(LastMsg(), "E2000 There is no opened handle");
}

// ----------------------------------------------------------------- frame

TEST(SmtpFrame, HandleExportsWithoutSessionReportE2000) {
  // These are the exports that take a handle. Opening, the version and the last message work
  // without a session and are left out.
  const std::vector<std::function<int32_t()>> calls = {
      [] { return SMTP_ABORT(1); },
      [] { return SMTP_CLOSEDATA(1); },
      [] { char b[8]; return SMTP_EXPAND(1, "x", b, 8); },
      [] { return SMTP_FROM(1); },
      [] { char b[8]; return SMTP_GETREPLY(1, b, 8); },
      [] { char b[8]; return SMTP_HELP(1, "x", b, 8); },
      [] { return SMTP_MAILDATA(1, "x"); },
      [] { return SMTP_NOOP(1); },
      [] { return SMTP_OPENDATA(1); },
      [] { return SMTP_QUIT(1); },
      [] { return SMTP_REPLYCODE(1); },
      [] { return SMTP_SENDMAIL(1, "a", "", "", "s", "b"); },
      [] { return SMTP_TO(1, "a"); },
      [] { char b[8]; return SMTP_VERIFY(1, "x", b, 8); },
      [] { return SMTP_WRITEDATA(1, "x"); },
      [] { return SMTP_WRITERAWDATA(1, "x"); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(call(), -1);
    EXPECT_EQ(LastMsg(), "E2000 There is no opened handle");
  }
}

TEST(SmtpFrame, EachHandleReachesItsOwnSessionAndQuitHandlesStayVoid) {
  Dialogue first({Reply("250 first")});
  // The second session has two replies because it is used again after the first one has quit, to
  // show that ending one session leaves the other alone.
  Dialogue second({Reply("250 second"), Reply("250 again")});
  EXPECT_NE(first.h(), second.h());
  EXPECT_EQ(SMTP_NOOP(second.h()), 0);
  EXPECT_EQ(GetReply(second.h()), "250 second\r\n");
  EXPECT_EQ(SMTP_NOOP(first.h()), 0);
  EXPECT_EQ(GetReply(first.h()), "250 first\r\n");
  const int32_t quit = first.h();
  first.Quit();
  // The second session is still open, so these handles give E1200 rather than E2000. The list
  // holds a handle that has ended, zero, a negative one and the largest int32_t.
  for (int32_t h : {quit, 0, -1, 0x7fffffff}) {
    EXPECT_EQ(SMTP_NOOP(h), -1);
    EXPECT_EQ(LastMsg(), "E1200 Invalid handle");
  }
  EXPECT_EQ(SMTP_NOOP(second.h()), 0);
  // A new session never gets the value of one that has ended.
  Dialogue third({});
  EXPECT_NE(third.h(), quit);
  // Handles keep rising: the third is greater than the second although the first one's value was
  // free again.
  EXPECT_GT(third.h(), second.h());
}

TEST(SmtpFrame, VersionAndLastMessageNeedNoSession) {
  EXPECT_EQ(SMTP_NOOP(5), -1);
  EXPECT_EQ(SMTP_VERSION(), 100);
  EXPECT_EQ(LastMsg(), "E2000 There is no opened handle") << "SMTP_VERSION changes nothing";
  char pop3[1024];
  // Both LASTMSG exports read the same message, so the failure of an SMTP call can be fetched
  // through the POP3 one.
  EXPECT_EQ(POP3_LASTMSG(pop3, sizeof pop3), 0);
  EXPECT_STREQ(pop3, "E2000 There is no opened handle");
  char small[6];
  // The message is 31 characters long. Six bytes hold "E2000" and the terminating zero, so 26
  // characters are left over.
  EXPECT_EQ(SMTP_LASTMSG(small, sizeof small), 26);
  EXPECT_STREQ(small, "E2000");
}

TEST(SmtpFrame, CopyOutWithoutRoomWritesNothing) {
  Dialogue d({});
  // With no room the result is the full length, 32 here, so a caller can ask for the size first. A
  // size of 0 or less writes nothing, not even the terminating zero; a size of 1 writes just that
  // zero.
  EXPECT_EQ(SMTP_GETREPLY(d.h(), nullptr, 0), static_cast<int32_t>(kGreetingReplies.size()));
  char guard[2] = {'#', '#'};
  EXPECT_EQ(SMTP_GETREPLY(d.h(), guard, 0), static_cast<int32_t>(kGreetingReplies.size()));
  EXPECT_EQ(SMTP_GETREPLY(d.h(), guard, -1), static_cast<int32_t>(kGreetingReplies.size()));
  EXPECT_EQ(SMTP_GETREPLY(d.h(), guard, 1), static_cast<int32_t>(kGreetingReplies.size()));
  EXPECT_EQ(guard[0], '\0');
  EXPECT_EQ(guard[1], '#');
  // The result is 0 because the calls before it succeeded and left the last message empty.
  EXPECT_EQ(SMTP_LASTMSG(nullptr, 0), 0);
}

// Waits out the 10-second reply limit once: a silent server is "no reply".
TEST(SmtpSlow, SilentServerEndsTheWaitAtTheLimit) {
  Dialogue d({Silence()});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SMTP_NOOP(d.h()), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(LastMsg(), "E2100 ");
  EXPECT_EQ(SMTP_REPLYCODE(d.h()), 0);
  // The lower bound sits a second below the limit to allow for timer rounding; the upper one is
  // wide so that a busy machine does not fail the test.
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(60)) << "the wait must end";
}

// A server that stops taking data mid-message: the send gives up after the
// send limit instead of blocking for ever. (Each case waits out the limit.)
TEST(SmtpSlow, PieceToAServerThatStoppedReadingFails) {
  Dialogue d(DataOkThen({pwtest::Stall()}));
  EXPECT_EQ(SMTP_FROM(d.h()), 0);
  EXPECT_EQ(SMTP_OPENDATA(d.h()), 0);
  // 64 MiB is meant to be far more than the socket buffers on both sides can take, so the send has
  // to block once the server stops reading.
  const std::string piece(64 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SMTP_WRITEDATA(d.h(), piece.c_str()), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(LastMsg(), "E2306 Error on socket: Connection timed out");
  // A socket whose send timed out is never used again (on Windows its state
  // is undefined): the next piece and the end of data fail at once.
  const auto after = std::chrono::steady_clock::now();
  // The session itself still exists, so the error is E2305 about its connection and not one about
  // the handle.
  EXPECT_EQ(SMTP_WRITEDATA(d.h(), "more"), -1);
  EXPECT_EQ(LastMsg(), "E2305 No control connection established");
  EXPECT_EQ(SMTP_CLOSEDATA(d.h()), -1);
  EXPECT_EQ(LastMsg(), "E2305 No control connection established");
  EXPECT_LT(std::chrono::steady_clock::now() - after, std::chrono::seconds(2));
}

TEST(SmtpSlow, MessageToAServerThatStoppedReadingFails) {
  Dialogue d(DataOkThen({pwtest::Stall()}));
  EXPECT_EQ(SMTP_FROM(d.h()), 0);
  const std::string text(64 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SMTP_MAILDATA(d.h(), text.c_str()), -1);
  // The send limit, and no wait for a final reply after it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The 354 is the last thing the server said, so the message holds that reply and nothing for the
  // text that failed.
  EXPECT_EQ(LastMsg(), "E2102 Mail DATA failed. 354 go ahead\r\n");
  const auto after = std::chrono::steady_clock::now();
  EXPECT_EQ(SMTP_SENDMAIL(d.h(), "bob@x.test", "", "", "again", "text"), -1);
  EXPECT_EQ(LastMsg(), "E2305 No control connection established");
  // QUIT has no connection left to use and fails at once. The destructor of Dialogue calls it once
  // more and ignores the result.
  EXPECT_EQ(SMTP_QUIT(d.h()), -1);
  EXPECT_EQ(LastMsg(), "E2305 No control connection established");
  EXPECT_LT(std::chrono::steady_clock::now() - after, std::chrono::seconds(2));
}

TEST(SmtpFrame, SessionsInDifferentThreadsKeepTheirOwnLastMessage) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int round = 0; round < 20; ++round) {
        // Each thread has its own code, 500 to 507. If the last message were shared between
        // threads, one of them could read another's code and the comparison below would fail.
        const std::string code = std::to_string(500 + t);
        Dialogue d({Reply(code + " refused")});
        EXPECT_EQ(SMTP_NOOP(d.h()), -1);
        EXPECT_EQ(LastMsg(), "E2100 " + code + " refused\r\n");
      }
    });
  }
  // Each thread must be joined before the vector goes, because destroying a thread that is still
  // joinable ends the program.
  for (auto& th : threads) th.join();
}

}  // namespace
