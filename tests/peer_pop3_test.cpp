// End to end through a real POP3 server: a private Dovecot serving Maildirs
// that the tests fill. Sizes and texts are checked against the stored files,
// so what comes back is what the server holds, byte for byte.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "peer_process.h"
#include "postwire.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Pw-alice-7731";
constexpr const char* kEmptyUser = "bob";
constexpr const char* kEmptyPassword = "Pw-bob-5519";

std::string LastMsg() {
  char text[4096];
  POP3_LASTMSG(text, sizeof text);
  return text;
}

// Bare LF made CR LF; CR LF pairs stay as they are.
std::string Crlf(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// What RETR brings back for a stored file: CR LF line ends, and a final
// CR LF when the file lacks one.
std::string AsRetrieved(const std::string& stored) {
  std::string text = Crlf(stored);
  if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) text += "\r\n";
  return text;
}

// The whole of a copy-out text, growing the buffer by what did not fit.
template <class Call>
std::string CopyOut(Call&& call) {
  std::vector<char> buffer(256);
  for (int round = 0; round < 8; ++round) {
    int32_t rest = call(buffer.data(), static_cast<int32_t>(buffer.size()));
    if (rest == 0) return buffer.data();
    if (rest < 0) {
      ADD_FAILURE() << "copy-out returned " << rest << ": " << LastMsg();
      return {};
    }
    buffer.assign(buffer.size() + static_cast<std::size_t>(rest), '\0');
  }
  ADD_FAILURE() << "copy-out never fitted";
  return {};
}

std::string Reply(int32_t h) {
  return CopyOut([h](char* b, int32_t n) { return POP3_GETREPLY(h, b, n); });
}

// The results, sized with POP3_RESULTSSIZE.
std::string Results(int32_t h) {
  const int32_t size = POP3_RESULTSSIZE(h);
  if (size < 0) {
    ADD_FAILURE() << "POP3_RESULTSSIZE " << size;
    return {};
  }
  std::string buffer(static_cast<std::size_t>(size) + 1, '\x7f');
  EXPECT_EQ(POP3_GETRESULTS(h, buffer.data(), size + 1), 0);
  EXPECT_EQ(buffer[static_cast<std::size_t>(size)], '\0') << "terminator";
  buffer.resize(static_cast<std::size_t>(size));
  return buffer;
}

std::size_t LineCount(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++n;
  return n;
}

using HeaderCall = int32_t (*)(int32_t, char*, int32_t);

// One header call into a buffer of `size` bytes prefilled with 'x': the
// result and the buffer up to its first zero (all of it if none).
struct HeaderOut {
  int32_t result;
  std::string text;
};

HeaderOut CallHeader(HeaderCall call, int32_t h, std::size_t size) {
  std::vector<char> buffer(size, 'x');
  int32_t result = call(h, buffer.data(), static_cast<int32_t>(size));
  std::string text(buffer.begin(), buffer.end());
  text.resize(std::min(text.size(), text.find('\0')));
  return {result, text};
}

// A header call with room for anything the results could hold.
HeaderOut CallHeader(HeaderCall call, int32_t h) {
  return CallHeader(call, h, static_cast<std::size_t>(POP3_RESULTSSIZE(h)) + 1);
}

// A Maildir Dovecot serves. Messages go to tmp and are renamed into new, so
// Dovecot never sees half a file; as root they are handed to nobody, the user
// Dovecot reads the mail as.
class Mailbox {
 public:
  explicit Mailbox(std::string maildir) : maildir_(std::move(maildir)) {}
  const std::string& path() const { return maildir_; }

  void Deliver(const std::string& bytes) {
    static int sequence = 0;
    ++sequence;
    // The leading number is a time stamp to Dovecot, which numbers new
    // messages in its order.
    const std::string name = std::to_string(1700000000 + sequence) + ".M" + std::to_string(sequence) +
                             "P" + std::to_string(getpid()) + ".pwtest";
    const std::string tmp = maildir_ + "/tmp/" + name;
    {
      std::ofstream out(tmp, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      ASSERT_TRUE(out.good()) << tmp;
    }
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      ASSERT_EQ(chown(tmp.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << tmp;
    }
    ASSERT_EQ(std::rename(tmp.c_str(), (maildir_ + "/new/" + name).c_str()), 0) << name;
  }

  // Every message and every file Dovecot or another peer left; the three
  // directories stay, with their owner.
  void Clear() {
    for (const auto& entry : fs::directory_iterator(maildir_)) {
      const std::string name = entry.path().filename();
      if (name == "tmp" || name == "new" || name == "cur") {
        for (const auto& file : fs::directory_iterator(entry.path())) fs::remove_all(file.path());
      } else {
        fs::remove_all(entry.path());
      }
    }
  }

 private:
  std::string maildir_;
};

// One Dovecot with a user whose mailbox the tests fill and a user whose
// mailbox stays empty. Its directory is short: Dovecot's sockets live in it.
class DovecotServer {
 public:
  DovecotServer() {
    char dir[] = "/tmp/pwdv.XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp /tmp/pwdv.XXXXXX failed");
    dir_ = dir;  // dovecot_pop3.py opens it to Dovecot's own users
    try {
      peer_ = std::make_unique<pwtest::PeerProcess>(std::vector<std::string>{
          pwtest::kSystemPython, std::string(PWTEST_PEERS_DIR) + "/dovecot_pop3.py", "--dir", dir_,
          "--user", kUser, "--password", kPassword, "--user2", kEmptyUser, "--password2",
          kEmptyPassword});
    } catch (...) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      throw;
    }
  }
  ~DovecotServer() {
    peer_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  std::string host() const { return peer_->host(); }
  std::string Maildir(const std::string& user) const { return dir_ + "/mail/" + user + "/Maildir"; }
  std::string Log() const {
    try {
      return pwtest::ReadFile(dir_ + "/dovecot.log");
    } catch (const std::exception&) {
      return "(no dovecot.log)";
    }
  }

 private:
  std::string dir_;
  std::unique_ptr<pwtest::PeerProcess> peer_;
};

// One server for the suite; each test starts from two empty mailboxes.
class DovecotPop3Peer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(kDovecot, X_OK) != 0) return;
    try {
      server_ = new DovecotServer();
    } catch (const std::exception& e) {
      startError_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (access(kDovecot, X_OK) != 0) GTEST_SKIP() << kDovecot << " is missing (dovecot-pop3d)";
    ASSERT_NE(server_, nullptr) << "Dovecot did not start: " << startError_;
    box_ = std::make_unique<Mailbox>(server_->Maildir(kUser));
    box_->Clear();
    Mailbox(server_->Maildir(kEmptyUser)).Clear();
  }

  void TearDown() override {
    if (HasFailure() && server_ != nullptr) {
      std::string log = server_->Log();
      if (log.size() > 3000) log = log.substr(log.size() - 3000);
      std::cerr << "dovecot.log (tail):\n" << log << "\n";
    }
  }

  int32_t Open(const char* user = kUser, const char* password = kPassword) {
    int32_t h = POP3_OPENMAIL(server_->host().c_str(), user, password);
    EXPECT_GT(h, 0) << "POP3_OPENMAIL " << user << ": " << LastMsg();
    return h;
  }

  static DovecotServer* server_;
  static std::string startError_;
  std::unique_ptr<Mailbox> box_;
};

DovecotServer* DovecotPop3Peer::server_ = nullptr;
std::string DovecotPop3Peer::startError_;

// Three small messages: CR LF ends, bare LF ends, and no final line end.
const std::vector<std::string> kThree = {
    "Subject: one\r\nFrom: a@example.org\r\n\r\nfirst\r\n",
    "Subject: two\nFrom: a@example.org\n\nsecond\nwith bare LF\n",
    "Subject: three\r\n\r\nno final line end",
};

TEST_F(DovecotPop3Peer, LoginStatusAndReplyHistory) {
  std::size_t total = 0;
  for (const auto& m : kThree) {
    box_->Deliver(m);
    total += Crlf(m).size();
  }
  int32_t h = Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(POP3_MAILSTATUS(h), 3) << LastMsg();

  const std::string reply = Reply(h);
  EXPECT_EQ(LineCount(reply), 4u) << reply;
  EXPECT_EQ(reply.rfind("+OK Dovecot", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n+OK\r\n+OK Logged in.\r\n+OK 3 " + std::to_string(total) + "\r\n"),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find(kPassword), std::string::npos) << "the password never enters the history";
  EXPECT_EQ(LastMsg().find(kPassword), std::string::npos);

  EXPECT_EQ(POP3_NOOP(h), 0) << LastMsg();
  // LAST is the highest message number retrieved in this session.
  EXPECT_EQ(POP3_LASTMAILREAD(h), 0) << LastMsg();
  ASSERT_GT(POP3_RETRIEVEMAIL(h, 2), 0) << LastMsg();
  EXPECT_EQ(POP3_LASTMAILREAD(h), 2) << LastMsg();
  ASSERT_GT(POP3_RETRIEVEMAIL(h, 1), 0) << LastMsg();
  EXPECT_EQ(POP3_LASTMAILREAD(h), 2) << LastMsg();

  EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();
  EXPECT_EQ(POP3_MAILSTATUS(h), -1) << "the handle is void after QUIT";
}

TEST_F(DovecotPop3Peer, ListingAndSizesAreDovecots) {
  std::string listing;
  for (std::size_t i = 0; i < kThree.size(); ++i) {
    box_->Deliver(kThree[i]);
    listing += std::to_string(i + 1) + " " + std::to_string(Crlf(kThree[i]).size()) + "\r\n";
  }
  int32_t h = Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(POP3_LISTMAILS(h), 3) << LastMsg();
  EXPECT_EQ(Results(h), listing);
  EXPECT_EQ(POP3_RESULTSSIZE(h), static_cast<int32_t>(listing.size()));

  for (int32_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(POP3_GETMAILSIZE(h, n), static_cast<int32_t>(Crlf(kThree[n - 1]).size())) << n;
  }
  EXPECT_EQ(POP3_GETMAILSIZE(h, 9), -1);
  EXPECT_EQ(LastMsg().rfind("E2100 ", 0), 0u) << LastMsg();
  EXPECT_EQ(POP3_GETMAILSIZE(h, 0), -1);
  EXPECT_EQ(LastMsg(), "E1201 Syntax: pop3_GetMailSize requires mail message number > 0");

  // A refusal leaves the session in step with the server.
  EXPECT_EQ(POP3_MAILSTATUS(h), 3) << LastMsg();
  EXPECT_EQ(POP3_LISTMAILS(h), 3) << LastMsg();
  EXPECT_EQ(Results(h), listing);
  EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();
}

TEST_F(DovecotPop3Peer, RetrieveGivesTheStoredMessageBack) {
  // Lines Dovecot has to dot-stuff, a lone "." that must not end the
  // message early, and the three kinds of line end.
  const std::vector<std::string> stored = {
      "Subject: dots\r\n\r\n.starts with a dot\r\n..two dots\r\n.\r\n...\r\nafter\r\n",
      "Subject: bare LF\n\n.dot\n..\n\nlast\n",
      "Subject: no end\r\n\r\n.\r\nlast",
  };
  for (const auto& m : stored) box_->Deliver(m);
  int32_t h = Open();
  ASSERT_GT(h, 0);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1));
    const int32_t n = static_cast<int32_t>(i + 1);
    EXPECT_EQ(POP3_RETRIEVEMAIL(h, n), static_cast<int32_t>(Crlf(stored[i]).size())) << LastMsg();
    const std::string expected = AsRetrieved(stored[i]);
    EXPECT_EQ(POP3_RESULTSSIZE(h), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(Results(h), expected);
  }
  // The session is still in step: the next command reads its own reply.
  EXPECT_EQ(POP3_MAILSTATUS(h), 3) << LastMsg();
  EXPECT_EQ(POP3_RETRIEVEMAIL(h, 4), -1);
  EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();
}

TEST_F(DovecotPop3Peer, RetrieveSeveralMebibytes) {
  std::string message = "Subject: big\r\n\r\n";
  const std::string filler(79, 'x');
  for (int line = 0; message.size() < 5u * 1024 * 1024; ++line) {
    if (line % 997 == 0) {
      message += ".\r\n";
    } else if (line % 13 == 0) {
      message += "." + std::to_string(line) + filler.substr(0, 79 - std::to_string(line).size()) + "\r\n";
    } else {
      message += std::to_string(line % 10) + filler + "\r\n";
    }
  }
  message += "end\r\n";
  box_->Deliver(message);
  int32_t h = Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(POP3_RETRIEVEMAIL(h, 1), static_cast<int32_t>(message.size())) << LastMsg();
  ASSERT_EQ(POP3_RESULTSSIZE(h), static_cast<int32_t>(message.size()));
  const std::string got = Results(h);
  ASSERT_EQ(got.size(), message.size());
  EXPECT_TRUE(got == message) << "first difference at byte "
                              << std::mismatch(got.begin(), got.end(), message.begin()).first - got.begin();
  EXPECT_EQ(POP3_NOOP(h), 0) << LastMsg();
  EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();
}

TEST_F(DovecotPop3Peer, HeaderFieldsOfTheRetrievedMessage) {
  const std::string header =
      "Return-Path: <alice@example.org>\r\n"
      "X-Original-To: wrong@example.org\r\n"
      "From: Alice Example <alice@example.org>\r\n"
      "To: bob@example.net,\r\n"
      " carol@example.net\r\n"
      "cc: dave@example.net\r\n"
      "Subject: Quarterly figures\r\n"
      " for the north\r\n"
      "   region\r\n"
      "Date: Tue, 21 Nov 2023 10:00:00 +0000\r\n"
      "Message-ID: <q3@example.org>\r\n";
  const std::string body = "Figures attached.\r\n.dotted line\r\nTo: not-a-header@example.org\r\n";
  box_->Deliver(header + "\r\n" + body);
  // No subject and no date; two CC fields; header names only in the body.
  const std::string second =
      "From: eve@example.org\r\nCc: one@example.org\r\nTo: bob@example.net\r\n"
      "CC: two@example.org\r\n\r\nSubject: in the body\r\nDate: in the body\r\n";
  box_->Deliver(second);

  int32_t h = Open();
  ASSERT_GT(h, 0);
  ASSERT_GT(POP3_RETRIEVEMAIL(h, 1), 0) << LastMsg();
  struct Case {
    const char* name;
    HeaderCall call;
    std::string expected;
  };
  const std::vector<Case> first = {
      {"From", POP3_GETMAILFROM, "Alice Example <alice@example.org>"},
      {"To", POP3_GETMAILTO, "bob@example.net, carol@example.net"},
      {"CC", POP3_GETMAILCC, "dave@example.net"},
      {"Subject", POP3_GETMAILSUBJECT, "Quarterly figures for the north region"},
      {"Date", POP3_GETMAILDATE, "Tue, 21 Nov 2023 10:00:00 +0000"},
      {"header", POP3_GETMAILHEADER, header},
      {"text", POP3_GETMAILTEXT, body},
  };
  for (const auto& c : first) {
    const HeaderOut out = CallHeader(c.call, h);
    EXPECT_EQ(out.text, c.expected) << c.name;
    EXPECT_EQ(out.result, static_cast<int32_t>(c.expected.size())) << c.name;
  }
  // A small buffer gets the start; the result is still the full length.
  const HeaderOut cut = CallHeader(POP3_GETMAILSUBJECT, h, 10);
  EXPECT_EQ(cut.text, "Quarterly");
  EXPECT_EQ(cut.result, static_cast<int32_t>(first[3].expected.size()));

  ASSERT_GT(POP3_RETRIEVEMAIL(h, 2), 0) << LastMsg();
  const std::vector<Case> other = {
      {"From", POP3_GETMAILFROM, "eve@example.org"},
      {"To", POP3_GETMAILTO, "bob@example.net"},
      {"CC", POP3_GETMAILCC, "one@example.org\r\n two@example.org"},
      {"Subject", POP3_GETMAILSUBJECT, ""},
      {"Date", POP3_GETMAILDATE, ""},
  };
  for (const auto& c : other) {
    const HeaderOut out = CallHeader(c.call, h);
    EXPECT_EQ(out.text, c.expected) << c.name;
    EXPECT_EQ(out.result, static_cast<int32_t>(c.expected.size())) << c.name;
  }

  // A listing holds no header block: header and text leave the buffer alone.
  ASSERT_EQ(POP3_LISTMAILS(h), 2) << LastMsg();
  for (HeaderCall call : {POP3_GETMAILHEADER, POP3_GETMAILTEXT}) {
    const HeaderOut out = CallHeader(call, h, 16);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.text, std::string(16, 'x'));
  }
  EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();
}

TEST_F(DovecotPop3Peer, EmptyMailbox) {
  box_->Deliver(kThree[0]);  // in the other user's mailbox
  int32_t h = Open(kEmptyUser, kEmptyPassword);
  ASSERT_GT(h, 0);
  EXPECT_EQ(POP3_MAILSTATUS(h), 0) << LastMsg();
  EXPECT_EQ(POP3_LISTMAILS(h), 0) << LastMsg();
  EXPECT_EQ(POP3_RESULTSSIZE(h), 0);
  EXPECT_EQ(Results(h), "");
  // The listing's end line was read with it, not left for the next command.
  EXPECT_EQ(POP3_MAILSTATUS(h), 0) << LastMsg();
  EXPECT_EQ(POP3_RETRIEVEMAIL(h, 1), -1);
  EXPECT_EQ(POP3_NOOP(h), 0) << LastMsg();
  EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();
}

// The subjects of the messages in the mailbox now, in order.
std::vector<std::string> Subjects(int32_t h) {
  std::vector<std::string> subjects;
  const int32_t count = POP3_MAILSTATUS(h);
  for (int32_t n = 1; n <= count; ++n) {
    EXPECT_GT(POP3_RETRIEVEMAIL(h, n), 0) << LastMsg();
    subjects.push_back(CallHeader(POP3_GETMAILSUBJECT, h).text);
  }
  return subjects;
}

TEST_F(DovecotPop3Peer, DeletedMessageIsGoneAfterQuit) {
  for (const auto& m : kThree) box_->Deliver(m);
  int32_t h = Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(POP3_DELETEMAIL(h, 2), 0) << LastMsg();
  EXPECT_EQ(POP3_RETRIEVEMAIL(h, 2), -1) << "a message marked for deletion";
  EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();

  h = Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(Subjects(h), (std::vector<std::string>{"one", "three"}));
  // 0 names the first message.
  EXPECT_EQ(POP3_DELETEMAIL(h, 0), 0) << LastMsg();
  EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();

  h = Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(Subjects(h), (std::vector<std::string>{"three"}));
  EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();
}

TEST_F(DovecotPop3Peer, ResetKeepsMarkedMessages) {
  for (const auto& m : kThree) box_->Deliver(m);
  int32_t h = Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(POP3_DELETEMAIL(h, 2), 0) << LastMsg();
  EXPECT_EQ(POP3_DELETEMAIL(h, 3), 0) << LastMsg();
  EXPECT_EQ(POP3_RESETMAIL(h), 0) << LastMsg();
  EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();

  h = Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(Subjects(h), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();
}

// Sent with SMTP into the Maildir Dovecot serves, read back with POP3.
TEST_F(DovecotPop3Peer, SmtpToPop3RoundTrip) {
  if (!pwtest::PythonCanImport("aiosmtpd")) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  // aiosmtpd keeps its envelopes in Maildir/envelopes, which Dovecot skips.
  // As root its files belong to root, mode 0644: Dovecot (as nobody) reads
  // them and moves them along in the directories nobody owns.
  pwtest::PeerProcess smtpd({pwtest::kSystemPython, std::string(PWTEST_PEERS_DIR) + "/maildir_smtpd.py",
                             "--maildir", box_->path(), "--port", "0"});
  int32_t s = SMTP_OPENMAIL(smtpd.host().c_str(), "carol", "example.org");
  ASSERT_GT(s, 0) << LastMsg();
  const std::string body = "Hello Alice,\n.a line with a dot\n..and two\n\nregards\nlast line";
  ASSERT_EQ(SMTP_SENDMAIL(s, kUser, "dave@example.org", "", "Round trip", body.c_str()), 0) << LastMsg();
  EXPECT_EQ(SMTP_QUIT(s), 0) << LastMsg();
  ASSERT_EQ(pwtest::ListDir(box_->path() + "/envelopes").size(), 2u) << "one copy per recipient";
  const auto delivered = pwtest::ListDir(box_->path() + "/new");
  ASSERT_EQ(delivered.size(), 2u);
  const std::string stored = pwtest::ReadFile(box_->path() + "/new/" + delivered[0]);
  ASSERT_EQ(stored.rfind("Date: ", 0), 0u) << stored;
  const std::string date = stored.substr(6, stored.find("\r\n") - 6);

  int32_t h = Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(POP3_MAILSTATUS(h), 2) << LastMsg();
  ASSERT_GT(POP3_RETRIEVEMAIL(h, 1), 0) << LastMsg();
  EXPECT_EQ(CallHeader(POP3_GETMAILSUBJECT, h).text, "Round trip");
  EXPECT_EQ(CallHeader(POP3_GETMAILTO, h).text, kUser);
  EXPECT_EQ(CallHeader(POP3_GETMAILCC, h).text, "dave@example.org");
  EXPECT_EQ(CallHeader(POP3_GETMAILDATE, h).text, date);
  EXPECT_EQ(CallHeader(POP3_GETMAILTEXT, h).text, AsRetrieved(body));
  EXPECT_EQ(Results(h), AsRetrieved(stored));
  EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();
}

// A failed login makes Dovecot slow down the following ones from the same
// address, so this runs on a server of its own.
TEST(DovecotPop3PeerLogin, WrongPasswordFailsWithoutShowingIt) {
  if (access(kDovecot, X_OK) != 0) GTEST_SKIP() << kDovecot << " is missing (dovecot-pop3d)";
  DovecotServer server;
  const std::string wrong = "Wr0ng-Secret-4242";

  // Refused before anything goes out.
  const std::string broken = std::string(kPassword) + "\r\nSTAT";
  EXPECT_EQ(POP3_OPENMAIL(server.host().c_str(), kUser, broken.c_str()), -1);
  EXPECT_EQ(LastMsg().rfind("E2105 ", 0), 0u) << LastMsg();
  EXPECT_EQ(LastMsg().find(kPassword), std::string::npos) << LastMsg();

  EXPECT_EQ(POP3_OPENMAIL(server.host().c_str(), kUser, wrong.c_str()), -1);
  // Dovecot's own refusal, so the user learns the password was wrong.
  EXPECT_EQ(LastMsg(), "E2100 -ERR [AUTH] Authentication failed.\r\n");
  for (auto lastMsg : {POP3_LASTMSG, SMTP_LASTMSG}) {
    const std::string text = CopyOut([lastMsg](char* b, int32_t n) { return lastMsg(b, n); });
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
  }
}

}  // namespace
