// Checks the test-support code against real sockets and real processes, so
// that a failing client test points at the client and not at its harness.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "scripted_server.h"

#ifndef PWTEST_PEERS_DIR
#error "PWTEST_PEERS_DIR must point at tests/peers"
#endif

namespace pwtest {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A plain blocking client socket. Reads and writes give up after 20 s, so a
// broken server fails the test instead of hanging it.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket: "s + std::strerror(errno));
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      connectErrno_ = errno;
    }
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int connectErrno() const { return connectErrno_; }

  void Write(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("send: "s + std::strerror(errno));
      off += static_cast<size_t>(n);
    }
  }

  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  void CloseNow() {
    close(fd_);
    fd_ = -1;
  }

  // One line including its CRLF.
  std::string ReadLine() {
    size_t pos;
    while ((pos = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill()) throw std::runtime_error("connection ended inside a line: " + buf_);
    }
    std::string line = buf_.substr(0, pos + 2);
    buf_.erase(0, pos + 2);
    return line;
  }

  // An SMTP reply, all lines of it.
  std::string ReadReply() {
    std::string reply;
    for (;;) {
      std::string line = ReadLine();
      reply += line;
      if (line.size() < 4 || line[3] != '-') return reply;
    }
  }

  std::string ReadToEof() {
    while (Fill()) {
    }
    std::string all;
    all.swap(buf_);
    return all;
  }

  // Reads and drops data until the stream ends: 0 for EOF, else the errno.
  int EndErrno() {
    char tmp[65536];
    for (;;) {
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return 0;
      if (n < 0 && errno != EINTR) return errno;
    }
  }

  // True if nothing arrives for ms milliseconds. Used only to check that the
  // server holds back; a slow machine can make it pass, never fail.
  bool QuietFor(int ms) {
    if (!buf_.empty()) return false;
    pollfd pfd{fd_, POLLIN, 0};
    return poll(&pfd, 1, ms) == 0;
  }

 private:
  bool Fill() {
    char tmp[65536];
    for (;;) {
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      throw std::runtime_error("recv: "s + std::strerror(errno));
    }
  }

  int fd_ = -1;
  int connectErrno_ = 0;
  std::string buf_;
};

// Every byte value, with CR, LF and NUL in awkward places.
std::string BinaryPayload(size_t size) {
  std::string s;
  for (size_t i = 0; i < size; ++i) s.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  s.insert(0, "\0\r\n.\r\n\n\r\0"s);
  return s;
}

bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 10000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ---------------------------------------------------------------------------
// ScriptedServer

TEST(ScriptedServer, RepliesOnlyToCompleteLinesInOrder) {
  ScriptedServer server({Send("220 ready\r\n"), Reply("250 one"), Reply("250 two"),
                         Reply("250 three"), Close()});
  Client c(server.port());
  EXPECT_EQ(c.ReadLine(), "220 ready\r\n");

  // A line arriving in pieces is answered only once its CRLF is complete.
  c.Write("HE");
  EXPECT_TRUE(c.QuietFor(100));
  c.Write("LO\r");
  EXPECT_TRUE(c.QuietFor(100));
  c.Write("\n");
  EXPECT_EQ(c.ReadLine(), "250 one\r\n");

  // Two pipelined lines get one reply each, in order.
  c.Write("B\r\nC\r\n");
  EXPECT_EQ(c.ReadLine(), "250 two\r\n");
  EXPECT_EQ(c.ReadLine(), "250 three\r\n");
  EXPECT_EQ(c.ReadToEof(), "");
  EXPECT_EQ(server.Received(), "HELO\r\nB\r\nC\r\n");
}

struct DataCase {
  const char* name;
  std::vector<std::string> pieces;  // written one by one; the reply may come only after the last
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class AwaitBytesTest : public ::testing::TestWithParam<DataCase> {};

TEST_P(AwaitBytesTest, AnswersOnlyAfterTheMarker) {
  ScriptedServer server({Reply("354 go"), AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n"),
                         Reply("221 bye"), Close()});
  Client c(server.port());
  c.Write("DATA\r\n");
  EXPECT_EQ(c.ReadLine(), "354 go\r\n");
  const auto& pieces = GetParam().pieces;
  std::string sent = "DATA\r\n";
  for (size_t i = 0; i < pieces.size(); ++i) {
    c.Write(pieces[i]);
    sent += pieces[i];
    if (i + 1 < pieces.size()) {
      EXPECT_TRUE(c.QuietFor(50)) << "replied early, after piece " << i;
    }
  }
  EXPECT_EQ(c.ReadLine(), "250 queued\r\n");
  c.Write("QUIT\r\n");
  EXPECT_EQ(c.ReadLine(), "221 bye\r\n");
  EXPECT_EQ(server.Received(), sent + "QUIT\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AwaitBytesTest,
    ::testing::Values(DataCase{"OneWrite", {"x\r\n..y\r\n.\r\n"}},
                      // Right after "DATA\r\n" a lone ".\r\n" ends an empty body.
                      DataCase{"EmptyBody", {".\r\n"}},
                      DataCase{"MarkerSplit", {"x\r\n", "\r", "\n.", "\r", "\n"}},
                      DataCase{"NearMiss", {"a\r\n.x\r\n", "\r\n.\r\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SplitCase {
  const char* name;
  size_t piece;
  int pauseMs;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SendSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SendSplitTest, DeliversExactBytes) {
  const std::string payload = BinaryPayload(5000);
  ScriptedServer server({Send(payload), SendSplit(payload, GetParam().piece, GetParam().pauseMs),
                         Close()});
  Client c(server.port());
  std::string got = c.ReadToEof();
  EXPECT_EQ(got.size(), 2 * payload.size());
  EXPECT_TRUE(got == payload + payload);
}

INSTANTIATE_TEST_SUITE_P(Cases, SendSplitTest,
                         ::testing::Values(SplitCase{"Whole", 0, 0}, SplitCase{"Bytewise", 1, 0},
                                           SplitCase{"UnevenWithPauses", 333, 2},
                                           SplitCase{"PieceLargerThanData", 100000, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptedServer, RecordsClientBytesExactly) {
  ScriptedServer server({Silence()});
  const std::string blob = BinaryPayload(70000) + "<end of blob>";
  Client c(server.port());
  c.Write(blob);
  ASSERT_TRUE(server.WaitReceived("<end of blob>"));
  EXPECT_TRUE(server.ReceivedSoFar() == blob);
  c.ShutdownWrite();
  std::string got = server.Received();
  EXPECT_EQ(got.size(), blob.size());
  EXPECT_TRUE(got == blob);
  EXPECT_EQ(c.ReadToEof(), "");  // the server closed its side after our EOF
}

// Both sides write a lot before reading anything. The server must keep
// reading while it sends, or both block on full buffers and the client's
// send times out.
TEST(ScriptedServer, KeepsReadingWhileSending) {
  const std::string down(32 << 20, 'd');
  const std::string up(32 << 20, 'u');
  ScriptedServer server({Send(down), Close()});
  Client c(server.port());
  c.Write(up);
  EXPECT_EQ(c.ReadToEof().size(), down.size());
  EXPECT_EQ(server.Received().size(), up.size());
}

struct EndCase {
  const char* name;
  Step step;
  int expectedErrno;  // 0 = orderly EOF
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ConnectionEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(ConnectionEndTest, ClientSeesTheRightEnd) {
  ScriptedServer server({Send("220 hi\r\n"), AwaitLine(), GetParam().step});
  Client c(server.port());
  EXPECT_EQ(c.ReadLine(), "220 hi\r\n");
  c.Write("QUIT\r\n");
  EXPECT_EQ(c.EndErrno(), GetParam().expectedErrno);
  EXPECT_EQ(server.Received(), "QUIT\r\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionEndTest,
                         ::testing::Values(EndCase{"Close", Close(), 0},
                                           EndCase{"Reset", Reset(), ECONNRESET}),
                         [](const auto& info) { return std::string(info.param.name); });

// The client gives up in the middle of an await: the script ends there and
// the connection counts as ended well before Received() would give up.
TEST(ScriptedServer, ClientCloseEndsPendingAwait) {
  for (const Step& await : {AwaitLine(), AwaitBytes("\r\n.\r\n"), Reply("250 never")}) {
    ScriptedServer server({await, Send("250 never\r\n"), Pause(60000)});
    {
      Client c(server.port());
      c.Write("partial");
      ASSERT_TRUE(server.WaitReceived("partial"));
    }
    auto start = Clock::now();
    EXPECT_EQ(server.Received(0, 30000), "partial");
    EXPECT_LT(MsSince(start), 10000);
  }
}

struct StopCase {
  const char* name;
  std::function<std::vector<Step>()> script;  // built when run, not at registration
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class DestructorTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(DestructorTest, StopsPromptlyMidScript) {
  auto server = std::make_unique<ScriptedServer>(GetParam().script());
  Client c(server->port());
  ASSERT_TRUE(WaitUntil([&] { return server->Accepted() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the script get going
  auto start = Clock::now();
  server.reset();
  EXPECT_LT(MsSince(start), 5000);
  // The socket was closed, so the client's read ends instead of timing out.
  int end = c.EndErrno();
  EXPECT_TRUE(end == 0 || end == ECONNRESET) << std::strerror(end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DestructorTest,
    ::testing::Values(
        StopCase{"Silence", [] { return std::vector<Step>{Send("220\r\n"), Silence()}; }},
        StopCase{"Pause", [] { return std::vector<Step>{Pause(60000), Send("late\r\n")}; }},
        StopCase{"AwaitLine", [] { return std::vector<Step>{AwaitLine()}; }},
        StopCase{"AwaitBytes", [] { return std::vector<Step>{AwaitBytes("\r\n.\r\n")}; }},
        StopCase{"SendSplit", [] { return std::vector<Step>{SendSplit("abcdef", 1, 60000)}; }},
        // The client never reads, so this send blocks on a full buffer.
        StopCase{"BlockedSend",
                 [] { return std::vector<Step>{Send(std::string(64 << 20, 'x'))}; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptedServer, SuccessiveConnectionsRunTheirOwnScripts) {
  ScriptedServer server(std::vector<std::vector<Step>>{
      {Send("220 first\r\n"), Reply("221 a"), Close()},
      {Send("220 second\r\n"), Silence()},
  });
  {
    Client a(server.port());
    EXPECT_EQ(a.ReadLine(), "220 first\r\n");
    a.Write("QUIT\r\n");
    EXPECT_EQ(a.ReadLine(), "221 a\r\n");
    EXPECT_EQ(a.ReadToEof(), "");
  }
  {
    Client b(server.port());
    EXPECT_EQ(b.ReadLine(), "220 second\r\n");
    b.Write("hello");
  }
  {
    Client extra(server.port());  // no script left: closed at once
    EXPECT_EQ(extra.EndErrno(), 0);
  }
  EXPECT_EQ(server.Accepted(), 3u);
  EXPECT_EQ(server.Received(0), "QUIT\r\n");
  EXPECT_EQ(server.Received(1), "hello");
  EXPECT_EQ(server.Received(2), "");
}

TEST(ScriptedServer, WaitsGiveUpAndReturnWhatCame) {
  ScriptedServer server({Silence()});
  Client c(server.port());
  c.Write("abc");
  ASSERT_TRUE(server.WaitReceived("abc"));
  EXPECT_FALSE(server.WaitReceived("zzz", 0, 100));
  EXPECT_EQ(server.Received(0, 100), "abc");  // still open: gives up, returns what it has
  EXPECT_EQ(server.Received(7, 100), "");     // no such connection
}

TEST(UnusedPort, RefusesConnections) {
  Client c(UnusedPort());
  EXPECT_EQ(c.connectErrno(), ECONNREFUSED);
}

// ---------------------------------------------------------------------------
// PeerProcess

std::string StartFailure(std::vector<std::string> argv, int timeoutMs = 20000) {
  try {
    PeerProcess p(std::move(argv), timeoutMs);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(PeerProcess, ExplainsPeersThatFailToStart) {
  std::string early = StartFailure({"sh", "-c", "echo starting; echo bad-config >&2; exit 3"});
  EXPECT_NE(early.find("starting"), std::string::npos) << early;
  EXPECT_NE(early.find("bad-config"), std::string::npos) << early;

  std::string missing = StartFailure({"/nonexistent/peer"});
  EXPECT_NE(missing.find("/nonexistent/peer"), std::string::npos) << missing;

  std::string notOnPath = StartFailure({"pwtest-no-such-program"});
  EXPECT_NE(notOnPath.find("pwtest-no-such-program"), std::string::npos) << notOnPath;

  auto start = Clock::now();
  std::string slow = StartFailure({"sh", "-c", "echo PORTS 1; echo xPORT 2; sleep 30"}, 300);
  EXPECT_NE(slow.find("no PORT line"), std::string::npos) << slow;
  EXPECT_NE(slow.find("PORTS 1"), std::string::npos) << slow;
  EXPECT_LT(MsSince(start), 10000);
}

bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  // Orphans may linger as zombies where nothing reaps them.
  std::string stat;
  try {
    stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::runtime_error&) {
    return true;
  }
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// The peer leaves a background child behind; stopping the peer must take the
// whole group down, also when the group ignores SIGTERM.
TEST(PeerProcess, StopsTheWholeGroup) {
  for (std::string prelude : {"", "trap '' TERM; "}) {
    TempDir dir;
    std::string pidFile = dir.path() + "/child.pid";
    pid_t child = 0;
    {
      PeerProcess p({"sh", "-c", prelude + "sleep 1000 & echo $! > " + pidFile +
                                     "; echo PORT 4242; wait"});
      EXPECT_EQ(p.port(), 4242);
      EXPECT_EQ(p.host(), "127.0.0.1:4242");
      child = static_cast<pid_t>(std::stol(ReadFile(pidFile)));
      ASSERT_FALSE(ProcessGone(child));
    }
    EXPECT_TRUE(WaitUntil([&] { return ProcessGone(child); })) << "prelude: " << prelude;
  }
}

// Output after the PORT line is drained, so the peer never stalls on stdout.
TEST(PeerProcess, DrainsOutputAfterPortLine) {
  TempDir dir;
  std::string done = dir.path() + "/done";
  PeerProcess p({"sh", "-c",
                 "echo PORT 1; head -c 4000000 /dev/zero; echo; touch " + done + "; sleep 1000"});
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(done); }, 20000));
}

TEST(TempDir, RemovesItsTree) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    std::filesystem::create_directories(path + "/a/b");
    { std::ofstream(path + "/a/b/f") << "x"; }
    EXPECT_EQ(ListDir(path), std::vector<std::string>{"a"});
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// ---------------------------------------------------------------------------
// maildir_smtpd.py, driven by hand over a raw socket

class MaildirSmtpd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PythonCanImport("aiosmtpd")) GTEST_SKIP() << kSystemPython << " cannot import aiosmtpd";
    mail_ = dir_.path() + "/mail";
    peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        kSystemPython, PWTEST_PEERS_DIR "/maildir_smtpd.py", "--maildir", mail_, "--port", "0"});
  }

  std::string Command(Client& c, const std::string& line) {
    c.Write(line + "\r\n");
    return c.ReadReply();
  }

  TempDir dir_;
  std::string mail_;
  std::unique_ptr<PeerProcess> peer_;
};

TEST_F(MaildirSmtpd, StoresExactBytesAndEnvelopePerRecipient) {
  // As sent on the wire (dot-stuffed) and as it must be stored.
  const std::string wire =
      "Subject: t\r\n\r\nline1\r\n..leading dot\r\nbare\nlf\r\nbare\rcr\r\n8bit \xe9 nul \0 x\r\n"s;
  const std::string stored =
      "Subject: t\r\n\r\nline1\r\n.leading dot\r\nbare\nlf\r\nbare\rcr\r\n8bit \xe9 nul \0 x\r\n"s;
  std::string big;
  while (big.size() < (2u << 20)) big += std::string(76, 'A') + "\r\n";

  Client c(peer_->port());
  EXPECT_EQ(c.ReadReply().substr(0, 4), "220 ");
  EXPECT_EQ(Command(c, "HELO client.test").substr(0, 4), "250 ");
  EXPECT_EQ(Command(c, "MAIL FROM:<a@x.test>").substr(0, 4), "250 ");
  EXPECT_EQ(Command(c, "RCPT TO:<b@y.test>").substr(0, 4), "250 ");
  EXPECT_EQ(Command(c, "RCPT TO:<c@y.test>").substr(0, 4), "250 ");
  EXPECT_EQ(Command(c, "DATA").substr(0, 4), "354 ");
  c.Write(wire + ".\r\n");
  EXPECT_EQ(c.ReadReply(), "250 OK\r\n");
  // A second, larger message in the same session.
  EXPECT_EQ(Command(c, "MAIL FROM:<>").substr(0, 4), "250 ");
  EXPECT_EQ(Command(c, "RCPT TO:<d@y.test>").substr(0, 4), "250 ");
  EXPECT_EQ(Command(c, "DATA").substr(0, 4), "354 ");
  c.Write(big + ".\r\n");
  EXPECT_EQ(c.ReadReply(), "250 OK\r\n");
  EXPECT_EQ(Command(c, "QUIT").substr(0, 4), "221 ");

  auto names = ListDir(mail_ + "/new");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(ReadFile(mail_ + "/new/" + names[0]) == stored);
  EXPECT_TRUE(ReadFile(mail_ + "/new/" + names[1]) == stored);
  EXPECT_TRUE(ReadFile(mail_ + "/new/" + names[2]) == big);
  EXPECT_TRUE(ListDir(mail_ + "/tmp").empty());

  std::vector<std::string> envelopes;
  for (const auto& n : names) envelopes.push_back(ReadFile(mail_ + "/envelopes/" + n + ".json"));
  auto has = [](const std::string& json, const std::string& part) {
    return json.find(part) != std::string::npos;
  };
  for (int i : {0, 1}) {
    EXPECT_TRUE(has(envelopes[i], R"("mail_from": "a@x.test")")) << envelopes[i];
    EXPECT_TRUE(has(envelopes[i], R"("rcpt_tos": ["b@y.test", "c@y.test"])")) << envelopes[i];
    EXPECT_TRUE(has(envelopes[i], R"("helo": "client.test")")) << envelopes[i];
  }
  EXPECT_TRUE(has(envelopes[0], R"("rcpt": "b@y.test")")) << envelopes[0];
  EXPECT_TRUE(has(envelopes[1], R"("rcpt": "c@y.test")")) << envelopes[1];
  EXPECT_TRUE(has(envelopes[2], R"("mail_from": "<>")")) << envelopes[2];
  EXPECT_TRUE(has(envelopes[2], R"("rcpt_tos": ["d@y.test"])")) << envelopes[2];
  EXPECT_TRUE(has(envelopes[2], "\"size\": " + std::to_string(big.size()))) << envelopes[2];
}

}  // namespace
}  // namespace pwtest
