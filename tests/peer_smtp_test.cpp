// End to end through a real SMTP server (aiosmtpd) that stores every message
// byte for byte: what the server received is what the caller meant.
#include <gtest/gtest.h>

#include <string>

#include "peer_process.h"
#include "postwire.h"

namespace {

std::string LastMsg() {
  char text[1024];
  SMTP_LASTMSG(text, sizeof text);
  return text;
}

class AiosmtpdPeer : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, so the tests can use peer_ without a null
  // check. They pass peer_->host() as the whole server address, because port 0 leaves the choice
  // of port to the peer's side.
  void SetUp() override {
    if (!pwtest::PythonCanImport("aiosmtpd")) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    peer_ = std::make_unique<pwtest::PeerProcess>(std::vector<std::string>{
        pwtest::kSystemPython, std::string(PWTEST_PEERS_DIR) + "/maildir_smtpd.py", "--maildir",
        dir_.path() + "/Maildir", "--port", "0"});
  }
  std::vector<std::string> Delivered() { return pwtest::ListDir(dir_.path() + "/Maildir/new"); }
  std::string Message(const std::string& name) {
    return pwtest::ReadFile(dir_.path() + "/Maildir/new/" + name);
  }
  std::string Envelope(const std::string& name) {
    return pwtest::ReadFile(dir_.path() + "/Maildir/envelopes/" + name + ".json");
  }

  // Declared before peer_ so that it is destroyed after it: the server process object goes first,
  // then the directory it writes into.
  pwtest::TempDir dir_;
  std::unique_ptr<pwtest::PeerProcess> peer_;
};

TEST_F(AiosmtpdPeer, OneCallSendDeliversTheComposedMessage) {
  // tzset makes the C library take up the new TZ, and the change holds for the rest of the
  // process.
  setenv("TZ", "UTC", 1);
  tzset();
  int32_t h = SMTP_OPENMAIL(peer_->host().c_str(), "alice", "example.org");
  ASSERT_GT(h, 0) << LastMsg();
  char reply[512];
  ASSERT_EQ(SMTP_GETREPLY(h, reply, sizeof reply), 0);
  EXPECT_EQ(std::string(reply).substr(0, 4), "220 ");

  const char* body = "First line\n.starts with a dot\n..two dots\r\nbare\rcr\nlast";
  ASSERT_EQ(SMTP_SENDMAIL(h, "bob@x.test,carol@x.test", "dave@x.test", "eve@x.test", "Hello",
                          body),
            0)
      << LastMsg();
  EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();

  const auto names = Delivered();
  // Two To addresses, one CC and one BCC make four copies.
  ASSERT_EQ(names.size(), 4u) << "one copy per recipient";
  const std::string message = Message(names[0]);
  const std::size_t headerEnd = message.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos);
  // The +2 keeps the line end of the last header line, so the search below still matches if CC
  // comes last.
  const std::string header = message.substr(0, headerEnd + 2);
  EXPECT_EQ(header.substr(0, 6), "Date: ");
  EXPECT_NE(header.find("\r\nSubject: Hello\r\nTo: bob@x.test,carol@x.test\r\nCC: dave@x.test\r\n"),
            std::string::npos)
      << header;
  EXPECT_EQ(header.find("eve@"), std::string::npos) << "bcc never enters the header";
  // LF, CRLF and a lone CR each arrive as CRLF, and the unfinished last line gains one.
  // "bare\rcr\nlast" thus becomes three lines, while leading dots arrive as they were given.
  EXPECT_EQ(message.substr(headerEnd + 4),
            "First line\r\n.starts with a dot\r\n..two dots\r\nbare\r\ncr\r\nlast\r\n");
  for (const auto& name : names) EXPECT_EQ(Message(name), message);
  const std::string envelope = Envelope(names[0]);
  EXPECT_NE(envelope.find("\"alice@example.org\""), std::string::npos) << envelope;
  for (const char* rcpt : {"bob@x.test", "carol@x.test", "dave@x.test", "eve@x.test"}) {
    EXPECT_NE(envelope.find(std::string("\"") + rcpt + "\""), std::string::npos) << rcpt;
  }
}

TEST_F(AiosmtpdPeer, StepByStepSendAndQueries) {
  int32_t h = SMTP_OPENMAIL(peer_->host().c_str(), "alice", "example.org");
  ASSERT_GT(h, 0) << LastMsg();
  EXPECT_EQ(SMTP_NOOP(h), 0);
  char text[1024];
  EXPECT_EQ(SMTP_HELP(h, "", text, sizeof text), 0);
  EXPECT_EQ(std::string(text).substr(0, 4), "250 ") << text;
  EXPECT_EQ(SMTP_VERIFY(h, "bob", text, sizeof text), 0);
  // 252 means the server will not confirm the user but would accept mail for it, so SMTP_VERIFY
  // counts it as success.
  EXPECT_EQ(SMTP_REPLYCODE(h), 252) << text;
  EXPECT_EQ(SMTP_FROM(h), 0) << LastMsg();
  EXPECT_EQ(SMTP_TO(h, "bob@x.test"), 0) << LastMsg();
  EXPECT_EQ(SMTP_OPENDATA(h), 0) << LastMsg();
  // Raw lines are passed without line ends and arrive with CRLF; the empty one below becomes the
  // blank line that ends the header.
  EXPECT_EQ(SMTP_WRITERAWDATA(h, "Subject: step by step"), 0);
  EXPECT_EQ(SMTP_WRITERAWDATA(h, ""), 0);
  EXPECT_EQ(SMTP_WRITERAWDATA(h, ".dotted"), 0);
  EXPECT_EQ(SMTP_WRITEDATA(h, "no line end"), 0);
  EXPECT_EQ(SMTP_CLOSEDATA(h), 0) << LastMsg();
  // The message is already accepted at this point, so the abort must not remove it: one delivery
  // is still expected.
  EXPECT_EQ(SMTP_ABORT(h), 0);
  EXPECT_EQ(SMTP_QUIT(h), 0);
  const auto names = Delivered();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(Message(names[0]), "Subject: step by step\r\n\r\n.dotted\r\nno line end\r\n");
}

}  // namespace
