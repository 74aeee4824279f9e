// The session engine on one end of a socketpair: the test writes the server's
// bytes into the other end and reads what the client sent.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "registry.h"
#include "session.h"
#include "postwire.h"
#include "status.h"

using namespace postwire;

namespace {

// Drives SmtpSession and its helpers through replies, line buffering, commands, closing and
// library release. Pair joins two sockets: one is handed to the session, already in the wanted
// state, and the test plays the server on the other. Short exchanges are written before the
// session reads, in one thread, while long ones need a writer thread because a full socket blocks
// the sender. Such a thread must be joined before its Pair goes away, since it uses the peer's
// descriptor.
class Pair {
 public:
  explicit Pair(int state = kStateReady) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    session_.AttachSocket(net::Adopt(fds[0]), state);
  }
  ~Pair() {
    if (peer_ >= 0) ::close(peer_);
  }
  void Write(const std::string& bytes) {
    // A short write would leave the session waiting for bytes that never come, so the full length
    // is required.
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // For writers that may outlive the reader's interest: no assertion, no SIGPIPE.
  void WriteIgnoringFailure(const std::string& bytes) {
    ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void ClosePeer() {
    ::close(peer_);
    // Marks the descriptor as gone, so the destructor does not close the same number a second
    // time.
    peer_ = -1;
  }
  std::string ReadAvailable() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      // Ends both when nothing more has arrived and when the other end is closed, so the result is
      // what was there at the time of the call.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // True when the client's end has been closed (end of file within 5 s).
  bool PeerSeesEnd() {
    // Waiting with a limit turns a connection that was never closed into a failed check instead of
    // a hanging test.
    pollfd p{peer_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char c;
    return ::recv(peer_, &c, 1, 0) == 0;
  }
  SmtpSession& session() { return session_; }

 private:
  SmtpSession session_{"alice", "example.org"};
  int peer_ = -1;
};

struct ReplyCase {
  const char* name;
  std::string bytes;   // what the server sends, then it closes
  // In the table this is the reply code divided by 100: 250 gives 2, while 25 and -50 give 0. It
  // is -1 when no usable reply came.
  int result;
  // Separates two kinds of -1 above: the code is -1 when the line had no number and 0 when the
  // connection ended before the reply did.
  int replyCode;
  std::string replyText;
};

class ReadReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReadReplyTest, ReadsOneReply) {
  const ReplyCase& c = GetParam();
  Pair pair;
  pair.Write(c.bytes);
  // Bytes already written stay readable after the close. What the close adds is an end, so a case
  // with an unfinished reply returns instead of waiting.
  pair.ClosePeer();
  EXPECT_EQ(pair.session().ReadReply(), c.result);
  EXPECT_EQ(pair.session().replyCode(), c.replyCode);
  EXPECT_EQ(pair.session().replyText(), c.replyText);
}

// In NestedWait, 354-b opens a wait inside the one for 250, so "250 c" does not end the reply;
// "354 d" ends the inner wait and "250 e" the outer. NulByteKept gives its length, 9, because the
// literal would otherwise stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReadReplyTest,
    ::testing::Values(
        ReplyCase{"OneLine", "250 ok\r\n", 2, 250, "250 ok\r\n"},
        ReplyCase{"ThreeLines", "250-a\r\n250-b\r\n250 c\r\n", 2, 250, "250-a\r\n250-b\r\n250 c\r\n"},
        ReplyCase{"OnlyTheFirstReply", "250 a\r\n251 b\r\n", 2, 250, "250 a\r\n"},
        ReplyCase{"ContinuationThenClose", "250-a\r\n", -1, 0, "250-a\r\n"},
        ReplyCase{"ThreeLetters", "abc\r\n", -1, -1, "abc\r\n"},
        ReplyCase{"EmptyLine", "\r\n", 0, 0, "\r\n"},
        ReplyCase{"TwoDigits", "25\r\n", 0, 25, "25\r\n"},
        ReplyCase{"LeadingBlank", " 25 x\r\n", 0, 25, " 25 x\r\n"},
        ReplyCase{"Signed", "-50 x\r\n", 0, -50, "-50 x\r\n"},
        ReplyCase{"OtherCodeKeptWhileWaiting", "250-a\r\n451 x\r\n250 c\r\n", 2, 250,
                  "250-a\r\n451 x\r\n250 c\r\n"},
        ReplyCase{"NestedWait", "250-a\r\n354-b\r\n250 c\r\n354 d\r\n250 e\r\n", 2, 250,
                  "250-a\r\n354-b\r\n250 c\r\n354 d\r\n250 e\r\n"},
        ReplyCase{"LastReadingGivesTheResult", "250-a\r\n\r\n250 c\r\n", 2, 250,
                  "250-a\r\n\r\n250 c\r\n"},
        ReplyCase{"NoNumberContinuationWaitsForNoNumber", "abc-x\r\n250 y\r\nxyz\r\n", -1, -1,
                  "abc-x\r\n250 y\r\nxyz\r\n"},
        ReplyCase{"UnfinishedLine", "250 ok", -1, 0, ""},
        ReplyCase{"BareLfIsNotALineEnd", "250 a\nb\r\n", 2, 250, "250 a\nb\r\n"},
        ReplyCase{"NulByteKept", std::string("250 a\0b\r\n", 9), 2, 250,
                  std::string("250 a\0b\r\n", 9)}),
    [](const auto& info) { return info.param.name; });

TEST(ReadReplyLimits, ManyContinuationLinesWithChangingCodesEndAsNoReply) {
  // 200000 continuation lines with changing codes: the reader neither
  // recurses nor buffers beyond the reply bound.
  Pair pair;
  // At 7 bytes a line this is 1,400,000 bytes, which may not fit in the socket, so the writing
  // happens beside the reading.
  std::thread writer([&] {
    std::string chunk;
    for (int i = 0; i < 200000; ++i) chunk += std::to_string(200 + i % 100) + "-x\r\n";
    pair.WriteIgnoringFailure(chunk);
  });
  EXPECT_EQ(pair.session().ReadReply(), -1);
  EXPECT_EQ(pair.session().replyCode(), 0);
  EXPECT_LE(pair.session().replyText().size(), kMaxReplyBytes);
  pair.session().Close();  // the writer's last bytes are refused
  // The join comes after Close, because a writer still blocked on a full socket is released only
  // when the session's end is gone.
  writer.join();
}

TEST(ReadReplyLimits, OneLineBeyondTheBoundEndsAsNoReply) {
  Pair pair;
  std::thread writer([&] {
    pair.WriteIgnoringFailure("250 " + std::string(kMaxReplyBytes + 10, 'x') + "\r\n");
  });
  EXPECT_EQ(pair.session().ReadReply(), -1);
  EXPECT_EQ(pair.session().replyCode(), 0);
  // Nothing of the oversized line is kept, unlike the continuation lines of the test above, where
  // text up to the bound may remain.
  EXPECT_EQ(pair.session().replyText(), "");
  EXPECT_FALSE(pair.session().connected()) << "the rest of the line is never read as a reply";
  pair.session().Close();
  writer.join();
}

TEST(ReadReplyLimits, ReplyFillingTheBoundExactlyClosesTheConnection) {
  // Continuation lines of exactly the bound, then the line that would end
  // them: the reply is over, and so is the connection, so that line is never
  // read as the next reply.
  Pair pair;
  const std::string line = "250-" + std::string(58, 'x') + "\r\n";  // 64 bytes
  std::string reply;
  while (reply.size() < kMaxReplyBytes) reply += line;
  // Holds only if the bound is a multiple of the 64-byte line; otherwise the loop above would
  // overshoot and the test would miss the exact case.
  ASSERT_EQ(reply.size(), kMaxReplyBytes);
  std::thread writer([&] { pair.WriteIgnoringFailure(reply + "250 end\r\n"); });
  EXPECT_EQ(pair.session().ReadReply(), -1);
  EXPECT_FALSE(pair.session().connected());
  EXPECT_EQ(pair.session().state(), kStateClosed);
  // Empties the stored reply, so that any text found below could only have come from the second
  // ReadReply.
  pair.session().ClearReply();
  EXPECT_EQ(pair.session().ReadReply(), -1);
  EXPECT_EQ(pair.session().replyText(), "");
  writer.join();
}

// The line reader on its own, over a plain stream: the lines it hands out
// without a receive lie back to back (the collector copies such runs as one
// block), and the unfinished rest stays pending for the next receive.
TEST(LineReader, BufferedLinesLieBackToBackUntilTheNextReceive) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  PlainStream stream(net::Adopt(fds[0]));
  LineReader reader;
  const std::string wire = "a\r\nb\nb\r\n\r\nc\rc\r\nunfini";
  ASSERT_EQ(::write(fds[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  // A deadline keeps a reader that misses a line end from blocking the test for good.
  const Deadline soon = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string_view first;
  ASSERT_EQ(reader.Read(stream, SIZE_MAX, soon, &first), LineReader::End::kLine);
  EXPECT_EQ(first, "a\r\n");
  // Points just past the first line, where the next one must begin. The addresses are compared
  // below, not only the contents, since equal text could also come from a copy.
  const char* next = first.data() + first.size();
  for (std::string_view expected : {"b\nb\r\n", "\r\n", "c\rc\r\n"}) {
    std::string_view line;
    // Next takes a line only from what is already buffered and returns false when no complete one
    // is there.
    ASSERT_TRUE(reader.Next(SIZE_MAX, &line));
    EXPECT_EQ(line, expected);
    EXPECT_EQ(line.data(), next) << "a buffered line starts where the one before ended";
    next = line.data() + line.size();
  }
  std::string_view line;
  EXPECT_FALSE(reader.Next(SIZE_MAX, &line));
  // These are the 6 bytes of "unfini", which the following write completes.
  EXPECT_EQ(reader.pending(), 6u);
  ASSERT_EQ(::write(fds[1], "shed\r\n", 6), 6);
  ASSERT_EQ(reader.Read(stream, SIZE_MAX, soon, &line), LineReader::End::kLine);
  EXPECT_EQ(line, "unfinished\r\n");
  // Too long, complete or not: dropped, and nothing is left pending.
  ASSERT_EQ(::write(fds[1], "0123456789\r\n0123456789", 22), 22);
  // The first line has 12 bytes with its CR LF and the second 10 with no end yet; both exceed the
  // limit of 8.
  EXPECT_EQ(reader.Read(stream, 8, soon, &line), LineReader::End::kTooLong);
  EXPECT_EQ(reader.Read(stream, 8, soon, &line), LineReader::End::kTooLong);
  EXPECT_EQ(reader.pending(), 0u);
  ::close(fds[1]);
  EXPECT_EQ(reader.Read(stream, SIZE_MAX, soon, &line), LineReader::End::kEnded);
}

TEST(ReadLine, TwoLinesInOneReceiveNeedOneReceive) {
  Pair pair;
  pair.Write("a\r\nb\r\n");
  EXPECT_EQ(pair.session().ReadLine(), "a\r\n");
  // The peer stays open and silent: the second line must come from the buffer.
  EXPECT_EQ(pair.session().ReadLine(), "b\r\n");
}

TEST(ReadLine, LineSplitOverReceivesComesWhole) {
  Pair pair;
  std::thread writer([&] {
    pair.Write("25");
    // The pauses make it likely that each piece is received alone. The pieces are cut so that even
    // CR and LF arrive apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.Write("0 o");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.Write("k\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.Write("\nnext");
  });
  EXPECT_EQ(pair.session().ReadLine(), "250 ok\r\n");
  writer.join();
  pair.ClosePeer();
  EXPECT_EQ(pair.session().ReadLine(), "");  // "next" never completed
}

TEST(ReadLine, ManyShortLinesAcrossReceivesKeepOrder) {
  Pair pair;
  std::string all;
  for (int i = 0; i < 50000; ++i) all += "line " + std::to_string(i) + "\r\n";
  std::thread writer([&] {
    // Pieces of 777 bytes do not match the line lengths, so many lines begin in one write and end
    // in the next.
    for (size_t at = 0; at < all.size(); at += 777) pair.Write(all.substr(at, 777));
    pair.ClosePeer();
  });
  std::string got;
  // A complete line includes its CR LF and so is never empty; the empty result comes once the peer
  // has closed. Each line is appended before the next ReadLine call.
  for (std::string_view line; !(line = pair.session().ReadLine(SIZE_MAX)).empty();) got += line;
  writer.join();
  EXPECT_EQ(got, all);
}

TEST(SendCommand, WithoutConnectionReportsE2305) {
  SmtpSession session("alice", "example.org");
  // Clears the old status, so the text checked below must come from this call.
  ClearLastMessage();
  EXPECT_EQ(session.SendCommand("NOOP\r\n"), -1);
  EXPECT_EQ(session.replyCode(), -1);
  EXPECT_STREQ(LastMessage().text, "E2305 No control connection established");
}

TEST(SendCommand, AfterCloseReportsE2305) {
  Pair pair;
  pair.session().Close();
  EXPECT_EQ(pair.session().state(), kStateClosed);
  EXPECT_FALSE(pair.session().connected());
  EXPECT_EQ(pair.session().SendCommand("NOOP\r\n"), -1);
  EXPECT_STREQ(LastMessage().text, "E2305 No control connection established");
}

TEST(SendCommand, FailedSendShowsTheCommandButNeverThePassword) {
  for (std::string command : {"NOOP\r\n", "PASS secret\r\n"}) {
    Pair pair;
    // With the peer gone the send itself fails, which is the path that puts the command into the
    // message.
    pair.ClosePeer();
    EXPECT_EQ(pair.session().SendCommand(command), -1);
    EXPECT_EQ(pair.session().replyCode(), -1);
    const std::string shown = command.rfind("PASS ", 0) == 0 ? "PASS ****\r\n" : command;
    EXPECT_EQ(std::string(LastMessage().text),
              "E2303 Error sending \"" + shown + "\", possible connection severed");
    EXPECT_EQ(std::string(LastMessage().text).find("secret"), std::string::npos);
  }
}

TEST(SendCommand, QuitWithoutWaitingReplyIsTakenAsClosed) {
  Pair pair;
  // The server stays silent here, and the expected outcome is still success, with code 250 set
  // although no reply was read.
  EXPECT_EQ(pair.session().SendCommand("QUIT\r\n"), 2);
  EXPECT_EQ(pair.session().replyCode(), 250);
  EXPECT_STREQ(LastMessage().text, "I2304 Session closed successfully");
  EXPECT_EQ(pair.ReadAvailable(), "QUIT\r\n");
}

TEST(SendCommand, QuitWithReplyWaitingReadsIt) {
  Pair pair;
  // Written before QUIT is sent, so the reply is already waiting when the session looks for one.
  pair.Write("221 bye\r\n");
  EXPECT_EQ(pair.session().SendCommand("QUIT\r\n"), 2);
  EXPECT_EQ(pair.session().replyCode(), 221);
  EXPECT_EQ(pair.session().replyText(), "221 bye\r\n");
}

TEST(Receive, TakesAtMostSizeMinusOneAndTerminates) {
  Pair pair;
  pair.Write("abcdef");
  char buffer[4] = {'x', 'x', 'x', 'x'};
  // A size of 1 has room for the terminator alone, and the buffer is expected to stay untouched,
  // as the 'x' shows. With size 4, three bytes and the terminator fit, and "def" is left for a
  // later call.
  EXPECT_EQ(pair.session().Receive(buffer, 1), 0);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(pair.session().Receive(buffer, 4), 3);
  EXPECT_STREQ(buffer, "abc");
  pair.ClosePeer();
  char rest[16];
  EXPECT_EQ(pair.session().Receive(rest, sizeof rest), 3);
  EXPECT_STREQ(rest, "def");
  EXPECT_EQ(pair.session().Receive(rest, sizeof rest), 0);
}

TEST(Close, DropsTheSocketOnce) {
  Pair pair;
  // Kept from before Close, because afterwards the session no longer knows the socket. Dropping
  // this old handle again must fail.
  const Socket s = pair.session().socket();
  pair.session().Close();
  EXPECT_EQ(pair.session().socket(), kNoSocket);
  ClearLastMessage();
  EXPECT_FALSE(DropSocket(s));
  EXPECT_STREQ(LastMessage().text, "E2306 Error on socket: Descriptor is not a socket");
}

TEST(DateLine, FieldsAreMonthDayYearThenTwoWideTime) {
  struct Case {
    int year, mon, mday, hour, min, sec;
    const char* line;
  };
  // Hour, minute and second are each padded to two places with a blank and joined without
  // separators: 9, 7 and 45 give " 9", " 7" and "45".
  const Case cases[] = {{1997, 3, 5, 9, 7, 45, "Date: 3 5 1997  9 745\r\n"},
                        {1996, 12, 31, 14, 30, 5, "Date: 12 31 1996 1430 5\r\n"},
                        {2026, 1, 1, 0, 0, 0, "Date: 1 1 2026  0 0 0\r\n"}};
  for (const auto& c : cases) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so 1997 and 3 are stored as 97 and 2.
    t.tm_year = c.year - 1900;
    t.tm_mon = c.mon - 1;
    t.tm_mday = c.mday;
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    t.tm_sec = c.sec;
    EXPECT_EQ(FormatDateLine(t), c.line);
  }
}

TEST(Wep, BeepsOnceForAnUnknownCodeAndAlwaysReturnsOne) {
  // The count is compared with its value at the start, so beeps from earlier tests do not matter.
  const int before = BeepCount();
  EXPECT_EQ(WEP(1), 1);
  EXPECT_EQ(BeepCount(), before);
  EXPECT_EQ(WEP(2), 1);
  EXPECT_EQ(BeepCount(), before + 1);
}

TEST(Wep, FreeingTheLibraryReleasesTheSocketsOfOpenSessions) {
  Pair a, b;
  // Counts the registrations of the whole process, so sessions from earlier tests must have given
  // theirs back.
  EXPECT_EQ(net::Registrations(), 2);
  EXPECT_EQ(WEP(0), 1);
  EXPECT_EQ(net::Registrations(), 0);
  // Both peers see their connection end, and the sessions' sockets are gone
  // rather than pointing at whatever descriptor the process opens next: the
  // exchange fails at once, with nothing sent.
  for (Pair* p : {&a, &b}) {
    EXPECT_TRUE(p->PeerSeesEnd());
    EXPECT_EQ(p->session().SendCommand("NOOP\r\n"), -1);
    // Differs from the -1 that a session without a connection reports, so this checks a separate
    // path.
    EXPECT_EQ(p->session().replyCode(), 0);
  }
}

}  // namespace
