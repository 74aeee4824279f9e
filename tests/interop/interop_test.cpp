// The SMTP exports against three real SMTP servers (aiosmtpd, a private
// Postfix, a private Exim), each delivering into the Maildirs of a private
// Dovecot; every message is read back with the POP3 exports and compared byte
// for byte with what the caller meant. Where the servers answer differently,
// the answers are asserted per server (the table in README.md).
//
// Each server runs as its own CTest entry (--gtest_filter=*/<server>). A
// missing server skips its entry, unless PWTEST_REQUIRE_PEERS=1 (set by
// scripts/test_interop.sh), which makes it a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <ostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "postwire.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr const char* kPostfixMaster = "/usr/lib/postfix/sbin/master";
// The two mailboxes: every recipient of the tests is one of these users at
// x.test or example.org.
constexpr const char* kAlice = "alice";
constexpr const char* kAlicePassword = "Pw-alice-3317";
constexpr const char* kBob = "bob";
constexpr const char* kBobPassword = "Pw-bob-8802";

std::string LastMsg() {
  char text[1024];
  SMTP_LASTMSG(text, sizeof text);
  return text;
}

std::string GetReply(int32_t h) {
  std::string text(1 << 16, '\0');
  EXPECT_EQ(SMTP_GETREPLY(h, text.data(), static_cast<int32_t>(text.size())), 0);
  return text.c_str();
}

bool PeersRequired() {
  const char* v = std::getenv("PWTEST_REQUIRE_PEERS");
  return v != nullptr && std::string(v) == "1";
}

std::string EximBinary() {
  const char* v = std::getenv("PWTEST_EXIM");
  return v != nullptr && *v != '\0' ? v : PWTEST_EXIM_DEFAULT;
}

// A short directory that the servers' unprivileged users can pass through.
std::string MakeShortDir(const char* pattern) {
  std::string buf = pattern;
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp " + buf);
  chmod(buf.c_str(), 0755);
  return buf;
}

// ---------------------------------------------------------------- servers

// One private Dovecot serving the two users' Maildirs under DIR/mail.
class Dovecot {
 public:
  Dovecot() : dir_(MakeShortDir("/tmp/pwiv.XXXXXX")) {
    peer_ = std::make_unique<pwtest::PeerProcess>(std::vector<std::string>{
        pwtest::kSystemPython, std::string(PWTEST_PEERS_DIR) + "/dovecot_pop3.py", "--dir", dir_,
        "--user", kAlice, "--password", kAlicePassword, "--user2", kBob, "--password2",
        kBobPassword});
  }
  ~Dovecot() {
    peer_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string host() const { return peer_->host(); }
  std::string mailbase() const { return dir_ + "/mail"; }
  std::string Maildir(const std::string& user) const { return mailbase() + "/" + user + "/Maildir"; }
  // Every message either user has (new or seen), nothing else.
  size_t Stored() const {
    size_t n = 0;
    for (const char* user : {kAlice, kBob}) {
      for (const char* sub : {"/new", "/cur"}) n += pwtest::ListDir(Maildir(user) + sub).size();
    }
    return n;
  }
  void Clear() const {
    for (const char* user : {kAlice, kBob}) {
      for (const char* sub : {"/new", "/cur", "/tmp"}) {
        for (const auto& e : fs::directory_iterator(Maildir(user) + sub)) fs::remove_all(e.path());
      }
    }
  }

 private:
  std::string dir_;
  std::unique_ptr<pwtest::PeerProcess> peer_;
};

struct ServerKind {
  std::string name;
  // Header lines the server puts in front of a delivered message.
  std::set<std::string> traceFields;
  // Copies go to one Maildir (aiosmtpd's sink) rather than one per user.
  bool oneMaildir;
};

void PrintTo(const ServerKind& kind, std::ostream* os) { *os << kind.name; }

const ServerKind kAiosmtpd{"aiosmtpd", {}, true};
const ServerKind kPostfix{"postfix", {"Return-Path", "X-Original-To", "Delivered-To", "Received"}, false};
const ServerKind kExim{"exim", {"Received"}, false};

// Why a server cannot run here, or "" when it can.
std::string Unavailable(const ServerKind& kind) {
  if (access(kDovecot, X_OK) != 0) return std::string(kDovecot) + " is missing (dovecot-pop3d)";
  if (kind.name == "aiosmtpd" && !pwtest::PythonCanImport("aiosmtpd")) return "python3-aiosmtpd is missing";
  if (kind.name == "postfix" && access(kPostfixMaster, X_OK) != 0) return "postfix is not installed";
  if (kind.name == "exim" && access(EximBinary().c_str(), X_OK) != 0) {
    return "no Exim binary at " + EximBinary() + " (scripts/test_interop.sh unpacks one)";
  }
  return "";
}

class SmtpServer {
 public:
  SmtpServer(const ServerKind& kind, const Dovecot& dovecot) {
    std::vector<std::string> argv;
    if (kind.name == "aiosmtpd") {
      argv = {pwtest::kSystemPython, std::string(PWTEST_PEERS_DIR) + "/maildir_smtpd.py", "--maildir",
              dovecot.Maildir(kAlice), "--port", "0"};
    } else {
      work_ = MakeShortDir("/tmp/pwim.XXXXXX");
      argv = {pwtest::kSystemPython, PWTEST_INTEROP_DIR "/mta.py", kind.name, "--work", work_,
              "--mailbase", dovecot.mailbase(), "--user", kAlice, "--user", kBob, "--exim",
              EximBinary()};
    }
    peer_ = std::make_unique<pwtest::PeerProcess>(argv, 60000);
  }
  ~SmtpServer() {
    peer_.reset();
    if (!work_.empty()) {
      std::error_code ec;
      fs::remove_all(work_, ec);
    }
  }
  std::string host() const { return peer_->host(); }
  std::string Log() const {
    std::string text = peer_->StderrTail();
    for (const char* name : {"/maillog", "/log/mainlog", "/log/paniclog"}) {
      try {
        std::string log = pwtest::ReadFile(work_ + name);
        text += std::string("\n--- ") + name + "\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
      } catch (const std::exception&) {
      }
    }
    return text;
  }

 private:
  std::string work_;
  std::unique_ptr<pwtest::PeerProcess> peer_;
};

// The servers of this process, started once and stopped at exit.
struct Servers {
  std::unique_ptr<Dovecot> dovecot;
  std::map<std::string, std::unique_ptr<SmtpServer>> smtp;
  std::string error;
};
Servers& TheServers() {
  static Servers servers;
  return servers;
}

class StopServers : public ::testing::Environment {
 public:
  void TearDown() override {
    TheServers().smtp.clear();
    TheServers().dovecot.reset();
  }
};
const auto* const kStopServers = ::testing::AddGlobalTestEnvironment(new StopServers);

// ------------------------------------------------------------------ helpers

// The date line the one-call send writes for a call made now.
std::string DateLineNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char line[64];
  std::snprintf(line, sizeof line, "Date: %d %d %d %2d%2d%2d\r\n", t.tm_mon + 1, t.tm_mday,
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return line;
}

// Every message of a mailbox, read with the POP3 exports (RETR) in order,
// then deleted.
std::vector<std::string> RetrieveAll(const std::string& host, const char* user, const char* password) {
  std::vector<std::string> messages;
  const int32_t h = POP3_OPENMAIL(host.c_str(), user, password);
  EXPECT_GT(h, 0) << "POP3_OPENMAIL " << user << ": " << LastMsg();
  if (h <= 0) return messages;
  const int32_t count = POP3_MAILSTATUS(h);
  EXPECT_GE(count, 0) << LastMsg();
  for (int32_t n = 1; n <= count; ++n) {
    const int32_t octets = POP3_RETRIEVEMAIL(h, n);
    EXPECT_GT(octets, 0) << LastMsg();
    const int32_t size = POP3_RESULTSSIZE(h);
    std::string text(static_cast<size_t>(size) + 1, '\0');
    EXPECT_EQ(POP3_GETRESULTS(h, text.data(), size + 1), 0);
    text.resize(static_cast<size_t>(size));
    EXPECT_EQ(static_cast<int32_t>(text.size()), octets) << "RETR's octet count is the message";
    messages.push_back(text);
    // Dovecot removes it at QUIT, before it answers: the next test starts
    // from an empty mailbox without racing Dovecot's own renames.
    EXPECT_EQ(POP3_DELETEMAIL(h, n), 0) << LastMsg();
  }
  EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();
  return messages;
}

// Checks that `retrieved` is `meant` with only the server's trace header lines
// in front of it.
void ExpectDeliveredAsMeant(const std::string& retrieved, const std::string& meant,
                            const ServerKind& kind) {
  ASSERT_GE(retrieved.size(), meant.size()) << retrieved;
  const std::string tail = retrieved.substr(retrieved.size() - meant.size());
  ASSERT_TRUE(tail == meant) << "delivered:\n" << retrieved << "\nmeant:\n" << meant;
  const std::string prefix = retrieved.substr(0, retrieved.size() - meant.size());
  size_t at = 0;
  while (at < prefix.size()) {
    const size_t end = prefix.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "unfinished line in front of the message: " << prefix;
    const std::string line = prefix.substr(at, end - at);
    if (line[0] != ' ' && line[0] != '\t') {
      const std::string name = line.substr(0, line.find(':'));
      EXPECT_TRUE(kind.traceFields.count(name) == 1)
          << kind.name << " put \"" << line << "\" in front of the message";
    }
    at = end + 2;
  }
}

// ------------------------------------------------------------------ fixture

class SmtpInterop : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    const ServerKind& kind = GetParam();
    const std::string why = Unavailable(kind);
    if (!why.empty()) {
      if (PeersRequired()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    Servers& s = TheServers();
    try {
      if (!s.dovecot) s.dovecot = std::make_unique<Dovecot>();
      if (!s.smtp[kind.name]) s.smtp[kind.name] = std::make_unique<SmtpServer>(kind, *s.dovecot);
    } catch (const std::exception& e) {
      FAIL() << kind.name << " did not start: " << e.what();
    }
    dovecot_ = s.dovecot.get();
    server_ = s.smtp[kind.name].get();
    dovecot_->Clear();
  }
  void TearDown() override {
    if (HasFailure() && server_ != nullptr) std::cerr << GetParam().name << " log:\n" << server_->Log() << "\n";
  }

  int32_t Open() {
    const int32_t h = SMTP_OPENMAIL(server_->host().c_str(), "carol", "example.org");
    EXPECT_GT(h, 0) << LastMsg();
    return h;
  }

  // Waits until `copies` messages are stored (deliveries behind a 250 may
  // still be under way), then reads both mailboxes back over POP3.
  std::vector<std::string> ReadBack(size_t copies) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (dovecot_->Stored() < copies && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(dovecot_->Stored(), copies);
    std::vector<std::string> all = RetrieveAll(dovecot_->host(), kAlice, kAlicePassword);
    const std::vector<std::string> bobs = RetrieveAll(dovecot_->host(), kBob, kBobPassword);
    // A server that routes per user puts half of the tests' copies in each
    // mailbox; aiosmtpd's sink keeps them all in alice's.
    if (GetParam().oneMaildir) {
      EXPECT_EQ(bobs.size(), 0u);
    }
    all.insert(all.end(), bobs.begin(), bobs.end());
    EXPECT_EQ(all.size(), copies);
    if (all.size() != copies) {
      for (const auto& m : all) std::cerr << "--- read back:\n" << m;
    }
    return all;
  }

  Dovecot* dovecot_ = nullptr;
  SmtpServer* server_ = nullptr;
};

// A body that would be read wrongly if sent as written: leading dots, a lone
// dot line (the end of data for a careless server), bare LF and bare CR.
const std::string kAwkwardBody =
    "First line\n.starts with a dot\n..two dots\n.\nafter a lone dot\r\nbare\rcr\n\n...\nlast";
// What the caller meant: the same lines, every line end CR LF, and the final
// CR LF that ends the data.
const std::string kAwkwardMeant =
    "First line\r\n.starts with a dot\r\n..two dots\r\n.\r\nafter a lone dot\r\nbare\r\ncr\r\n\r\n"
    "...\r\nlast\r\n";

TEST_P(SmtpInterop, OneCallSendToCcAndBccListsArrivesAsMeant) {
  const int32_t h = Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(GetReply(h).substr(0, 4), "220 ");
  const char* to = "alice@x.test,bob@x.test";
  const char* cc = "alice@example.org";
  const char* bcc = "bob@example.org";
  const std::string before = DateLineNow();
  ASSERT_EQ(SMTP_SENDMAIL(h, to, cc, bcc, "Interop check", kAwkwardBody.c_str()), 0) << LastMsg();
  const std::string after = DateLineNow();
  EXPECT_EQ(LastMsg(), "");
  EXPECT_EQ(SMTP_REPLYCODE(h), 250);
  EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();

  const std::string rest = std::string("Subject: Interop check\r\nTo: ") + to + "\r\nCC: " + cc +
                           "\r\n\r\n" + kAwkwardMeant;
  const auto messages = ReadBack(4);  // one copy per recipient, bcc included
  for (const auto& m : messages) {
    const std::string& date = m.find(before + rest) != std::string::npos ? before : after;
    // The bcc address is in no header line of the message itself.
    ExpectDeliveredAsMeant(m, date + rest, GetParam());
  }
}

TEST_P(SmtpInterop, StepByStepSendArrivesAsWritten) {
  const int32_t h = Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(SMTP_FROM(h), 0) << LastMsg();
  EXPECT_EQ(SMTP_TO(h, "alice@x.test"), 0) << LastMsg();
  EXPECT_EQ(SMTP_TO(h, "bob@example.org"), 0) << LastMsg();
  EXPECT_EQ(SMTP_OPENDATA(h), 0) << LastMsg();
  EXPECT_EQ(SMTP_REPLYCODE(h), 354);
  EXPECT_EQ(SMTP_WRITERAWDATA(h, "Subject: step by step"), 0);
  EXPECT_EQ(SMTP_WRITERAWDATA(h, ""), 0);
  EXPECT_EQ(SMTP_WRITERAWDATA(h, ".a line that starts with a dot"), 0);
  EXPECT_EQ(SMTP_WRITEDATA(h, "one line "), 0);
  EXPECT_EQ(SMTP_WRITEDATA(h, "in three "), 0);
  EXPECT_EQ(SMTP_WRITEDATA(h, "pieces\r\n"), 0);
  EXPECT_EQ(SMTP_WRITEDATA(h, ".."), 0);
  EXPECT_EQ(SMTP_WRITEDATA(h, "\r\nno line end"), 0);
  EXPECT_EQ(SMTP_CLOSEDATA(h), 0) << LastMsg();
  EXPECT_EQ(SMTP_REPLYCODE(h), 250);
  // A second transaction on the same session.
  EXPECT_EQ(SMTP_MAILDATA(h, "x"), -1) << "DATA before MAIL FROM is out of sync";
  EXPECT_EQ(LastMsg(), "E2103 Command out of sync.");
  EXPECT_EQ(SMTP_FROM(h), 0) << LastMsg();
  EXPECT_EQ(SMTP_TO(h, "bob@x.test"), 0) << LastMsg();
  EXPECT_EQ(SMTP_MAILDATA(h, ("Subject: whole\n\n" + kAwkwardBody).c_str()), 0) << LastMsg();
  EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();

  const std::string first =
      "Subject: step by step\r\n\r\n.a line that starts with a dot\r\none line in three pieces\r\n"
      "..\r\nno line end\r\n";
  const std::string second = "Subject: whole\r\n\r\n" + kAwkwardMeant;
  const auto messages = ReadBack(3);
  size_t firsts = 0, seconds = 0;
  for (const auto& m : messages) {
    if (m.find("step by step") != std::string::npos) {
      ExpectDeliveredAsMeant(m, first, GetParam());
      ++firsts;
    } else {
      ExpectDeliveredAsMeant(m, second, GetParam());
      ++seconds;
    }
  }
  EXPECT_EQ(firsts, 2u);
  EXPECT_EQ(seconds, 1u);
}

TEST_P(SmtpInterop, QueriesAndResetKeepTheSessionInStep) {
  const int32_t h = Open();
  ASSERT_GT(h, 0);
  EXPECT_EQ(SMTP_NOOP(h), 0) << LastMsg();
  EXPECT_EQ(SMTP_REPLYCODE(h), 250);
  char text[2048];
  // Whatever each server answers (see the table), the reply is copied out
  // whole and the next command reads its own reply.
  for (auto query : {SMTP_VERIFY, SMTP_EXPAND, SMTP_HELP}) {
    EXPECT_EQ(query(h, "alice@x.test", text, sizeof text), 0);
    EXPECT_EQ(std::string(text), GetReply(h));
    EXPECT_GE(SMTP_REPLYCODE(h), 200);
    EXPECT_EQ(SMTP_NOOP(h), 0) << LastMsg();
  }
  EXPECT_EQ(SMTP_FROM(h), 0) << LastMsg();
  EXPECT_EQ(SMTP_TO(h, "alice@x.test"), 0) << LastMsg();
  EXPECT_EQ(SMTP_ABORT(h), 0) << LastMsg();
  EXPECT_EQ(SMTP_REPLYCODE(h), 250);
  // After RSET nothing of the aborted transaction is delivered.
  EXPECT_EQ(SMTP_FROM(h), 0) << LastMsg();
  EXPECT_EQ(SMTP_TO(h, "bob@x.test"), 0) << LastMsg();
  EXPECT_EQ(SMTP_MAILDATA(h, "Subject: after reset\r\n\r\nbody"), 0) << LastMsg();
  EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
  const auto messages = ReadBack(1);
  ASSERT_EQ(messages.size(), 1u);
  ExpectDeliveredAsMeant(messages[0], "Subject: after reset\r\n\r\nbody\r\n", GetParam());
}

// ------------------------------------------------- where the servers differ

struct Difference {
  const char* dialogue;
  // The call under test on an open session; returns its result.
  std::function<int32_t(int32_t)> call;
  // The result and SMTP_REPLYCODE per server.
  std::map<std::string, std::pair<int32_t, int32_t>> answers;
};

int32_t Query(decltype(SMTP_VERIFY) query, int32_t h, const char* arg) {
  char text[2048];
  return query(h, arg, text, sizeof text);
}

const std::vector<Difference>& Differences() {
  static const std::vector<Difference> rows = {
      {"HELP", [](int32_t h) { return Query(SMTP_HELP, h, ""); },
       {{"aiosmtpd", {0, 250}}, {"postfix", {0, 500}}, {"exim", {0, 214}}}},
      {"VRFY alice@x.test (a mailbox)", [](int32_t h) { return Query(SMTP_VERIFY, h, "alice@x.test"); },
       {{"aiosmtpd", {0, 252}}, {"postfix", {0, 252}}, {"exim", {0, 252}}}},
      {"VRFY nobody@x.test (no such mailbox)",
       [](int32_t h) { return Query(SMTP_VERIFY, h, "nobody@x.test"); },
       {{"aiosmtpd", {0, 252}}, {"postfix", {0, 550}}, {"exim", {0, 252}}}},
      {"VRFY alice (no domain)", [](int32_t h) { return Query(SMTP_VERIFY, h, "alice"); },
       {{"aiosmtpd", {0, 252}}, {"postfix", {0, 554}}, {"exim", {0, 501}}}},
      {"EXPN alice", [](int32_t h) { return Query(SMTP_EXPAND, h, "alice"); },
       {{"aiosmtpd", {0, 502}}, {"postfix", {0, 500}}, {"exim", {0, 550}}}},
      {"DATA before RCPT", [](int32_t h) {
         EXPECT_EQ(SMTP_FROM(h), 0) << LastMsg();
         return SMTP_OPENDATA(h);
       },
       {{"aiosmtpd", {-1, 503}}, {"postfix", {-1, 554}}, {"exim", {-1, 503}}}},
      {"RCPT TO:<> (empty address)", [](int32_t h) {
         EXPECT_EQ(SMTP_FROM(h), 0) << LastMsg();
         return SMTP_TO(h, "");
       },
       {{"aiosmtpd", {0, 250}}, {"postfix", {-1, 501}}, {"exim", {-1, 501}}}},
      {"RCPT TO:< alice@x.test> (blank inside the brackets)", [](int32_t h) {
         EXPECT_EQ(SMTP_FROM(h), 0) << LastMsg();
         return SMTP_TO(h, " alice@x.test");
       },
       {{"aiosmtpd", {0, 250}}, {"postfix", {0, 250}}, {"exim", {0, 250}}}},
      {"RCPT TO:<nobody@x.test> (no such mailbox)", [](int32_t h) {
         EXPECT_EQ(SMTP_FROM(h), 0) << LastMsg();
         return SMTP_TO(h, "nobody@x.test");
       },
       {{"aiosmtpd", {0, 250}}, {"postfix", {-1, 550}}, {"exim", {-1, 550}}}},
      {"RCPT TO:<bob@elsewhere.test> (relaying)", [](int32_t h) {
         EXPECT_EQ(SMTP_FROM(h), 0) << LastMsg();
         return SMTP_TO(h, "bob@elsewhere.test");
       },
       {{"aiosmtpd", {0, 250}}, {"postfix", {-1, 554}}, {"exim", {-1, 550}}}},
      {"bare LF in raw data (SMTP_WRITEDATA \"a\\nb\")", [](int32_t h) {
         EXPECT_EQ(SMTP_FROM(h), 0) << LastMsg();
         EXPECT_EQ(SMTP_TO(h, "bob@x.test"), 0) << LastMsg();
         EXPECT_EQ(SMTP_OPENDATA(h), 0) << LastMsg();
         EXPECT_EQ(SMTP_WRITEDATA(h, "Subject: raw\r\n\r\na\nb"), 0);
         return SMTP_CLOSEDATA(h);
       },
       {{"aiosmtpd", {0, 250}}, {"postfix", {5, 550}}, {"exim", {0, 250}}}},
  };
  return rows;
}

TEST_P(SmtpInterop, RepliesWhereServersDiffer) {
  for (const Difference& row : Differences()) {
    SCOPED_TRACE(row.dialogue);
    const auto& expected = row.answers.at(GetParam().name);
    const int32_t h = Open();
    ASSERT_GT(h, 0);
    EXPECT_EQ(row.call(h), expected.first) << LastMsg();
    EXPECT_EQ(SMTP_REPLYCODE(h), expected.second) << GetReply(h);
    // Whatever was refused, the session goes on.
    EXPECT_EQ(SMTP_ABORT(h), 0) << LastMsg();
    EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
  }
  // Only the raw-data row may have delivered (one copy, where accepted).
  const size_t raw = Differences().back().answers.at(GetParam().name).first == 0 ? 1 : 0;
  const auto messages = ReadBack(raw);
  // aiosmtpd stores the bare LF as it came (Dovecot makes it CR LF on the way
  // out); Exim turns it into a blank; Postfix refused the message.
  const std::string body = GetParam().name == "exim" ? "a b\r\n" : "a\r\nb\r\n";
  for (const auto& m : messages) ExpectDeliveredAsMeant(m, "Subject: raw\r\n\r\n" + body, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Servers, SmtpInterop, ::testing::Values(kAiosmtpd, kPostfix, kExim),
                         [](const auto& info) { return info.param.name; });

}  // namespace
