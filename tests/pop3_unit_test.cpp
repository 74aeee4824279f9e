// The POP3 session on one end of a socketpair: reply judging, numbers of a
// reply line, the collection of multi-line responses, and the header fields
// of a retrieved message.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "pop3.h"
#include "status.h"

using namespace postwire;

namespace {

// Drives a Pop3Session over one end of a local socket pair while the test plays the server on the
// other end. Most tests queue the scripted reply bytes first and then call the session, so one
// thread is enough; the 8 MiB case needs a second one for writing. Reply history, results and
// connection state live in the session and carry over from call to call, which is why table-driven
// cases build a fresh pair per row. Error texts are read through LastMessage(), outside the
// session, right after the call that failed.
class Pop3Pair {
 public:
  Pop3Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    // fds[0] is handed to the session while fds[1] stays with this class. Attaching in kStateReady
    // lets a test start with commands at once, with no greeting or login to script.
    session_.AttachSocket(net::Adopt(fds[0]), kStateReady);
  }
  ~Pop3Pair() { ClosePeer(); }
  void Write(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to an end the session has closed into a failed check rather than
    // a SIGPIPE that kills the test program. A failed ASSERT leaves this function but not the
    // calling test.
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void ClosePeer() {
    if (peer_ >= 0) ::close(peer_);
    // The reset makes a second call harmless: the destructor closes again after tests that closed
    // the peer themselves, and by then the number could belong to another descriptor.
    peer_ = -1;
  }
  std::string ReadAvailable() {
    std::string out;
    char buf[4096];
    // MSG_DONTWAIT ends the loop with -1 once the queue is empty, and a closed session end gives
    // 0, so the call returns what was sent so far without blocking.
    for (ssize_t n; (n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, n);
    return out;
  }
  // The session's results after collecting `response` (a "." line is added).
  const std::string& Collect(const std::string& response) {
    // The response has to be empty or end in CRLF. Otherwise the dot would join its last line and
    // the collection would go on waiting for an end.
    Write(response + ".\r\n");
    session_.CollectLines();
    return session_.results();
  }
  Pop3Session& session() { return session_; }

 private:
  Pop3Session session_;
  int peer_ = -1;
};

// The result is 2 for a positive reply and 0 for any other complete line, an empty one included;
// -1 is kept for the case where no line arrives.
TEST(Pop3ReadReply, PositiveOnlyForUpperCaseOk) {
  struct Case {
    std::string line;
    int result;
  };
  for (const Case& c : {Case{"+OK ready\r\n", 2}, Case{"+OK\r\n", 2}, Case{"+ok ready\r\n", 0},
                        Case{"-ERR busy\r\n", 0}, Case{"\r\n", 0}, Case{"+O\r\n", 0},
                        Case{"garbage\r\n", 0}}) {
    // replyText() accumulates lines, so a pair shared between cases would hold the earlier replies
    // too.
    Pop3Pair pair;
    pair.Write(c.line);
    EXPECT_EQ(pair.session().ReadReply(), c.result) << c.line;
    EXPECT_EQ(pair.session().replyLine(), c.line);
    EXPECT_EQ(pair.session().replyText(), c.line);
    EXPECT_EQ(pair.session().replyCode(), 0) << "the POP3 reader never sets the code";
  }
}

TEST(Pop3ReadReply, NoLineLeavesTheHistoryAlone) {
  Pop3Pair pair;
  pair.Write("+OK one\r\n+OK tw");
  // Bytes sent before the close stay readable, so the first reply arrives whole and the second
  // ends in the middle of "+OK tw". That fragment reaches neither the reply line nor the history.
  pair.ClosePeer();
  EXPECT_EQ(pair.session().ReadReply(), 2);
  EXPECT_EQ(pair.session().ReadReply(), -1);
  EXPECT_EQ(pair.session().replyLine(), "");
  EXPECT_EQ(pair.session().replyText(), "+OK one\r\n");
}

// With one blank both numbers come from the same word, so "+OK 5" gives 5 and 5. In "+OK  7" the
// first blank is followed by another, which makes the count 0 while the size is still 7. Words
// that are no number give 0, and values beyond 32 bits are clamped: 99999999999 becomes
// 2147483647.
TEST(Pop3Numbers, CountAndSizeOfTheReplyLine) {
  struct Case {
    std::string line;
    int32_t count;
    int32_t size;
  };
  for (const Case& c : {Case{"+OK 2 320\r\n", 2, 320}, Case{"+OK 120 octets\r\n", 120, 0},
                        Case{"+OK 5\r\n", 5, 5}, Case{"+OK message follows\r\n", 0, 0},
                        Case{"+OK\r\n", 0, 0}, Case{"+OK  7\r\n", 0, 7},
                        Case{"+OK 3 1200\r\n", 3, 1200}, Case{"+OK 40000 70000\r\n", 40000, 70000},
                        Case{"+OK 2147483647 1\r\n", 2147483647, 1},
                        Case{"+OK 99999999999 99999999999\r\n", 2147483647, 2147483647},
                        Case{"+OK -5 -99999999999\r\n", -5, INT32_MIN},
                        Case{"+OK\t+9 x\r\n", 9, 0}}) {
    Pop3Pair pair;
    pair.Write(c.line);
    ASSERT_EQ(pair.session().ReadReply(), 2);
    EXPECT_EQ(pair.session().ParseCount(), c.count) << c.line;
    EXPECT_EQ(pair.session().ParseSize(), c.size) << c.line;
  }
}

TEST(Pop3Commands, LineEndsRightAfterTheCommand) {
  Pop3Pair pair;
  // Both replies wait in the socket before a command goes out, so sending a command must not
  // discard pending input. LIST 3 takes the first line and returns its count 1, NOOP takes the
  // second.
  pair.Write("+OK 1 2\r\n+OK\r\n");
  EXPECT_EQ(pair.session().CountCommand("LIST 3"), 1);
  EXPECT_EQ(pair.session().PlainCommand("NOOP"), 0);
  EXPECT_EQ(pair.ReadAvailable(), "LIST 3\r\nNOOP\r\n");
}

TEST(Pop3Commands, RefusalIsToldApartFromAZeroCount) {
  Pop3Pair pair;
  pair.Write("+OK 0\r\n-ERR no\r\n+OK -1\r\n");
  EXPECT_EQ(pair.session().CountCommand("STAT"), 0);
  EXPECT_EQ(pair.session().CountCommand("STAT"), std::nullopt);
  // The history is not cleared between commands, so the refusal's message also carries the
  // accepted reply before it.
  EXPECT_EQ(std::string(LastMessage().text), "E2100 +OK 0\r\n-ERR no\r\n");
  // A count of -1 is a legal result here, so callers have to test for nullopt and not for a
  // negative number.
  EXPECT_EQ(pair.session().CountCommand("STAT"), -1);
}

TEST(Pop3Commands, WithoutConnectionSendsNothingButEmptiesTheResults) {
  Pop3Pair pair;
  pair.Write("1 2\r\n.\r\n");
  pair.session().CollectLines();
  // Results must be filled at this point, or finding them empty after the failed command would
  // prove nothing.
  ASSERT_EQ(pair.session().results(), "1 2\r\n");
  pair.session().Close();
  EXPECT_EQ(pair.session().PlainCommand("NOOP"), -1);
  EXPECT_STREQ(LastMessage().text, "E2305 No control connection established");
  EXPECT_EQ(pair.session().results(), "");
  EXPECT_EQ(pair.session().CollectLines(), -1);
  // This covers everything sent since the pair was made: neither Close() nor the refused NOOP
  // wrote a byte.
  EXPECT_EQ(pair.ReadAvailable(), "");
}

TEST(Pop3Quit, RefusedQuitReportsOnlyItsReply) {
  Pop3Pair pair;
  pair.Write("-ERR not now\r\n");  // already waiting when QUIT goes out
  pair.session().ClearReply();
  EXPECT_EQ(pair.session().Quit(), -1);
  EXPECT_EQ(std::string(LastMessage().text), "E2100 -ERR not now\r\n");
}

struct CollectCase {
  const char* name;
  // A std::string because NulByteKept holds a zero byte, at which a plain C string would end.
  std::string response;  // without the final "." line
  std::string results;
  int32_t lines;
};

class Pop3Collect : public ::testing::TestWithParam<CollectCase> {};

TEST_P(Pop3Collect, UnstuffsAndStopsAtTheDotLine) {
  const auto& c = GetParam();
  Pop3Pair pair;
  // The reply behind the dot line shows where the collection stopped: reading too far would
  // swallow it, stopping early would leave response lines in its place.
  pair.Write(c.response + ".\r\n+OK next\r\n");
  EXPECT_EQ(pair.session().CollectLines(), c.lines);
  EXPECT_EQ(pair.session().results(), c.results);
  EXPECT_EQ(pair.session().ReadReply(), 2) << "the \".\" line is consumed, nothing after it";
  EXPECT_EQ(pair.session().replyLine(), "+OK next\r\n");
}

// One leading dot is removed from a line that is not the lone dot, so "..." becomes ".." and ".x."
// becomes "x.", its last dot kept. Lines end at CRLF, which makes "a\nb" a single line. The case
// names become part of the test names and so must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pop3Collect,
    ::testing::Values(
        CollectCase{"Listing", "1 120\r\n2 200\r\n", "1 120\r\n2 200\r\n", 2},
        CollectCase{"OnlyTheDotLine", "", "", 0},
        CollectCase{"StuffedLines", "..sig\r\n...\r\n.x.\r\n", ".sig\r\n..\r\nx.\r\n", 3},
        CollectCase{"EmptyLinesKept", "a\r\n\r\n\r\nb\r\n", "a\r\n\r\n\r\nb\r\n", 4},
        CollectCase{"BareLfInsideALine", "a\nb\r\n", "a\nb\r\n", 1},
        CollectCase{"NulByteKept", std::string("a\0b\r\n", 5), std::string("a\0b\r\n", 5), 1},
        CollectCase{"DotSpaceIsNotTheEnd", ". \r\nz\r\n", " \r\nz\r\n", 2}),
    [](const auto& info) { return info.param.name; });

// The two complete lines are dropped together with the cut one, so a caller never sees a partial
// response as results.
TEST(Pop3Collect, CloseInTheMiddleIsSeveredAndKeepsNothing) {
  Pop3Pair pair;
  pair.Write("line one\r\nline two\r\nline thr");
  pair.ClosePeer();
  EXPECT_EQ(pair.session().CollectLines(), -1);
  EXPECT_STREQ(LastMessage().text, "E2301 Connection Severed by server");
  EXPECT_EQ(pair.session().results(), "");
  EXPECT_FALSE(pair.session().connected());
  EXPECT_EQ(pair.session().state(), kStateClosed);
}

// The bound on the results, lowered so that the edges are cheap to reach:
// results of exactly the bound are whole; one byte more (a long line, a
// stuffed line or one line too many) is W0302, nothing kept, the connection
// closed so the rest of the response is never read as a reply.
TEST(Pop3Collect, ResultsBoundHoldsExactlyAndNoMore) {
  struct Case {
    const char* name;
    std::string response;  // complete, "." line included
    int32_t lines;         // -1: over the bound
  };
  auto lines = [](int n, const std::string& one) {
    std::string s;
    for (int i = 0; i < n; ++i) s += one;
    return s;
  };
  const std::string ten = "12345678\r\n";  // 10 bytes
  // The bound counts bytes after unstuffing: nine lines make 90, and "..2345678" with its CRLF is
  // 11 bytes on the wire but 10 in the results, exactly 100. "123456789" with CRLF makes 101. The
  // endless line has no dot line behind it, so the bound alone ends that collection.
  for (const Case& c : {
           Case{"ExactlyTheBound", lines(10, ten) + ".\r\n", 10},
           Case{"StuffedLineAtTheBound", lines(9, ten) + "..2345678\r\n.\r\n", 10},
           Case{"OneLineTooMany", lines(11, ten) + ".\r\n", -1},
           Case{"OneByteOver", lines(9, ten) + "123456789\r\n.\r\n", -1},
           Case{"OneEndlessLine", std::string(4096, 'x'), -1},
       }) {
    SCOPED_TRACE(c.name);
    Pop3Pair pair;
    pair.session().set_resultLimit(100);
    pair.Write(c.response);
    pair.Write("+OK next\r\n");
    EXPECT_EQ(pair.session().CollectLines(), c.lines);
    if (c.lines >= 0) {
      EXPECT_EQ(pair.session().results().size(), 100u);
      EXPECT_EQ(pair.session().ReadReply(), 2);
    } else {
      EXPECT_STREQ(LastMessage().text, "W0302 Internal buffer not big enough, reply truncated");
      EXPECT_EQ(pair.session().results(), "");
      EXPECT_FALSE(pair.session().connected());
      EXPECT_EQ(pair.session().ReadReply(), -1) << "nothing more is read";
      EXPECT_EQ(pair.session().PlainCommand("NOOP"), -1);
      EXPECT_STREQ(LastMessage().text, "E2305 No control connection established");
    }
  }
}

TEST(Pop3Collect, BigMessageOfShortLinesArrivesWhole) {
  // 8 MiB in 4-byte lines, some of them stuffed, fed in uneven writes.
  Pop3Pair pair;
  std::string wire, expected;
  for (int i = 0; wire.size() < (8u << 20); ++i) {
    const std::string line = (i % 3 == 0) ? ".." + std::to_string(i % 10) : "ab" + std::to_string(i % 10);
    // Lines are 5 bytes on the wire, and every third one starts with a stuffed dot that the
    // expected text lacks: "..3" arrives as ".3".
    wire += line + "\r\n";
    expected += (i % 3 == 0 ? line.substr(1) : line) + "\r\n";
  }
  // The text is far larger than a socket buffer, so writing it all before collecting would block
  // forever.
  std::thread writer([&] {
    // 65521 leaves a remainder of 1 when divided by 5, so the cuts move through the line from
    // write to write and also fall between CR and LF and between the two dots.
    for (size_t at = 0; at < wire.size(); at += 65521) pair.Write(wire.substr(at, 65521));
    pair.Write(".\r\n");
  });
  pair.session().CollectLines(wire.size());
  writer.join();
  EXPECT_EQ(pair.session().results().size(), expected.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes; the size check before
  // it gives the useful number.
  EXPECT_TRUE(pair.session().results() == expected);
}

// ---------------------------------------------------------- header fields

const std::string kMessage = "From: alpha\r\nTo: beta\r\n\r\nHello\r\n";

struct FieldCase {
  const char* name;
  std::string message;
  // The name includes its colon and blank, and the match covers them: "From:alpha" is not found by
  // "From: ".
  const char* field;
  std::string value;
};

class Pop3Field : public ::testing::TestWithParam<FieldCase> {};

TEST_P(Pop3Field, ValueAndFullLength) {
  const auto& c = GetParam();
  Pop3Pair pair;
  pair.Collect(c.message);
  char buffer[256];
  // The filler exposes a missing terminator. An absent field must also write one, since its
  // expected value is the empty string.
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(pair.session().ExtractField(c.field, buffer, sizeof buffer),
            static_cast<int32_t>(c.value.size()));
  EXPECT_EQ(std::string(buffer), c.value);
}

// A line starting with a blank continues the field, and CRLF plus its blanks shrink to one blank.
// Repeated fields are joined by CRLF and a blank, but only once the value so far is not empty: "a"
// then "" gives "a\r\n ", while "" then "b" gives just "b". The search stops at the first empty
// line, and without a header block nothing is found.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pop3Field,
    ::testing::Values(
        FieldCase{"From", kMessage, "From: ", "alpha"},
        FieldCase{"To", kMessage, "To: ", "beta"},
        FieldCase{"Absent", kMessage, "Subject: ", ""},
        FieldCase{"CaseIgnored", "from: alpha\r\nCc: x\r\n\r\n", "From: ", "alpha"},
        FieldCase{"CcMatchesCC", "from: alpha\r\nCc: x\r\n\r\n", "CC: ", "x"},
        FieldCase{"Folded", "Subject: Hello\r\n World\r\n\r\nb\r\n", "Subject: ", "Hello World"},
        FieldCase{"FoldedManyBlanks", "Subject: Hello\r\n   World\r\n\r\n", "Subject: ",
                  "Hello World"},
        FieldCase{"TabLineDoesNotContinue", "Subject: Hello\r\n\tWorld\r\n\r\n", "Subject: ",
                  "Hello"},
        FieldCase{"Repeated", "To: a\r\nTo: b\r\n\r\n", "To: ", "a\r\n b"},
        FieldCase{"RepeatedAfterEmpty", "To: \r\nTo: b\r\n\r\n", "To: ", "b"},
        FieldCase{"EmptyThenFilled", "To: a\r\nTo: \r\n\r\n", "To: ", "a\r\n "},
        FieldCase{"NameAtLineStartOnly", "Reply-To: x\r\n\r\n", "To: ", ""},
        FieldCase{"NeedsTheBlank", "From:alpha\r\n\r\n", "From: ", ""},
        FieldCase{"BlanksAfterTheNameStay", "Subject:   three\r\n\r\n", "Subject: ", "  three"},
        FieldCase{"BodyIsNotSearched", "To: a\r\n\r\nFrom: mallory\r\n", "From: ", ""},
        FieldCase{"NoHeaderBlock", "\r\n\r\nFrom: x\r\n", "From: ", ""},
        FieldCase{"ListingHasNoHeader", "1 120\r\n2 200\r\n", "From: ", ""}),
    [](const auto& info) { return info.param.name; });

TEST(Pop3HeaderBlock, HeaderAndBodyWithFullLengths) {
  Pop3Pair pair;
  pair.Collect(kMessage);
  char buffer[64];
  // 13 bytes for the From line and 10 for the To line. The empty line between header and body
  // belongs to neither part.
  EXPECT_EQ(pair.session().CopyHeaderBlock(buffer, sizeof buffer), 23);
  EXPECT_STREQ(buffer, "From: alpha\r\nTo: beta\r\n");
  EXPECT_EQ(pair.session().CopyMessageBody(buffer, sizeof buffer), 7);
  EXPECT_STREQ(buffer, "Hello\r\n");
  char small[10];
  // Nine characters and the terminator fit, yet the full 23 is returned, so a result not below the
  // buffer size means the text was cut.
  EXPECT_EQ(pair.session().CopyHeaderBlock(small, sizeof small), 23);
  EXPECT_STREQ(small, "From: alp");
}

TEST(Pop3HeaderBlock, NoEmptyLineLeavesTheBufferUntouched) {
  for (const std::string& message : {std::string("\r\n\r\nbody\r\n"), std::string("1 120\r\n")}) {
    Pop3Pair pair;
    pair.Collect(message);
    char buffer[8] = "#######";
    EXPECT_EQ(pair.session().CopyHeaderBlock(buffer, sizeof buffer), 0);
    EXPECT_EQ(pair.session().CopyMessageBody(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "#######");
  }
}

TEST(Pop3HeaderBlock, EmptyBodyGivesAnEmptyTerminatedText) {
  Pop3Pair pair;
  pair.Collect("Subject: x\r\n\r\n");
  char buffer[8] = "#######";
  // The result is 0 as for a message without a header block, but here the terminator is written.
  // Only the buffer tells the two apart.
  EXPECT_EQ(pair.session().CopyMessageBody(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
}

TEST(RestAfterFirstLine, FollowsTheFirstLineEnd) {
  EXPECT_EQ(RestAfterFirstLine("a\r\nb\r\n"), "b\r\n");
  // An empty first line counts as having no rest, although "b" follows its end.
  EXPECT_EQ(RestAfterFirstLine("\r\nb"), "");
  EXPECT_EQ(RestAfterFirstLine("no end"), "");
  EXPECT_EQ(RestAfterFirstLine("a\r\n"), "");
}

}  // namespace
