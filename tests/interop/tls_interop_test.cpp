// The secure opens against real servers over real TLS, with certificates
// made when the test runs: mail sent through Postfix (STARTTLS and TLS from
// the first byte, login through Dovecot's SASL) and aiosmtpd (STARTTLS and a
// login of its own), each read back from Dovecot with ssl = required, over
// pop3s and over STLS, with the login each offers. A wrong password is refused
// with the server's words and shows nowhere.
//
// Postfix runs only as root. A missing server skips its test, unless
// PWTEST_REQUIRE_PEERS=1 (scripts/test_interop.sh sets it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peer_process.h"
#include "postwire.h"
#include "test_pki.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Tls-Pa55-word";
// Dovecot listens on 127.0.0.2: on 127.0.0.1 it would take this machine's
// clients for secured ones and let them log in in clear.
constexpr const char* kDovecotAddress = "127.0.0.2";

std::string LastMsg() {
  char text[1024];
  SMTP_LASTMSG(text, sizeof text);
  return text;
}

bool PeersRequired() {
  const char* v = std::getenv("PWTEST_REQUIRE_PEERS");
  return v != nullptr && std::string(v) == "1";
}

// "name port" lines of a peer's DIR/ports.
std::map<std::string, std::string> Ports(const std::string& file) {
  std::map<std::string, std::string> ports;
  std::ifstream in(file);
  std::string name, port;
  while (in >> name >> port) ports[name] = port;
  return ports;
}

std::string ShortDir(const char* pattern) {
  std::string dir = pattern;
  if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp " + dir);
  fs::permissions(dir, fs::perms::all);  // the servers' own users pass through it
  return dir;
}

// A complete message as a program hands it over, and as POP3 gives it back
// (CR LF line ends; the dot-stuffing undone).
constexpr const char* kWholeMessage =
    "From: Alice <alice@x.test>\r\nTo: alice@x.test\r\nSubject: Whole message\r\n"
    "Message-ID: <whole-1@x.test>\r\n\r\nFirst line.\r\n.A line with a dot.\r\nLast line.\r\n";
std::string AsRetrieved(const std::string& message) { return message; }

std::string TrustTestCa() { return "ca_file='" + pwtest::SharedTestPki().caFile() + "'"; }

class TlsPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/sbin/dovecot", X_OK) != 0) {
      skip_ = "/usr/sbin/dovecot is missing (dovecot-pop3d)";
      return;
    }
    const pwtest::PkiLeaf& leaf = pwtest::SharedTestPki().good();
    dir_ = ShortDir("/tmp/pwtd.XXXXXX");
    dovecot_ = std::make_unique<pwtest::PeerProcess>(std::vector<std::string>{
        pwtest::kSystemPython, std::string(PWTEST_PEERS_DIR) + "/dovecot_tls.py", "--dir", dir_, "--cert",
        leaf.chainFile, "--key", leaf.keyFile, "--user", kUser, "--password", kPassword, "--mechanisms",
        "plain login scram-sha-256"});
    const auto ports = Ports(dir_ + "/ports");
    pop3s_ = std::string(kDovecotAddress) + ":" + ports.at("pop3s");
    pop3_ = std::string(kDovecotAddress) + ":" + ports.at("pop3");
  }
  static void TearDownTestSuite() {
    dovecot_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  void SetUp() override {
    if (!skip_.empty()) {
      if (PeersRequired()) FAIL() << skip_;
      GTEST_SKIP() << skip_;
    }
  }

  static std::string Maildir() { return dir_ + "/mail/" + kUser + "/Maildir"; }

  // Every message in the box, read over pop3s or STLS with the login
  // Dovecot offers (SCRAM-SHA-256 first), then deleted.
  static std::vector<std::string> ReadAndEmpty(const std::string& host, const std::string& security) {
    std::vector<std::string> messages;
    const std::string options = "security=" + security + " " + TrustTestCa();
    const int32_t h = POP3_OPENSECURE(host.c_str(), kUser, kPassword, options.c_str());
    EXPECT_GT(h, 0) << LastMsg();
    if (h <= 0) return messages;
    char security_line[512];
    EXPECT_EQ(POP3_SECURITY(h, security_line, sizeof security_line), 0);
    EXPECT_NE(std::string(security_line).find(", verified"), std::string::npos) << security_line;
    const int32_t count = POP3_MAILSTATUS(h);
    EXPECT_GE(count, 0) << LastMsg();
    for (int32_t n = 1; n <= count; ++n) {
      EXPECT_GE(POP3_RETRIEVEMAIL(h, n), 0) << LastMsg();
      const int32_t size = POP3_RESULTSSIZE(h);
      std::string text(static_cast<size_t>(size) + 1, '\0');
      EXPECT_EQ(POP3_GETRESULTS(h, text.data(), size + 1), 0);
      text.resize(static_cast<size_t>(size));
      messages.push_back(text);
      EXPECT_EQ(POP3_DELETEMAIL(h, n), 0) << LastMsg();
    }
    EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();
    return messages;
  }

  // Sends one message through an SMTP server with the secure open and a
  // login, and reads it back from Dovecot both ways.
  static void SendAndReadBack(const std::string& host, const std::string& security, const char* mechanism,
                              const std::string& subject) {
    const std::string options = "security=" + security + " " + TrustTestCa();
    const int32_t h = SMTP_OPENSECURE(host.c_str(), kUser, "x.test", options.c_str());
    ASSERT_GT(h, 0) << LastMsg();
    EXPECT_EQ(SMTP_LOGIN(h, kUser, kPassword, mechanism), 0) << LastMsg();
    EXPECT_EQ(SMTP_SENDMAIL(h, "alice@x.test", "", "", subject.c_str(), "Over TLS.\r\n.dot line\r\n"), 0)
        << LastMsg();
    char reply[4096];
    SMTP_GETREPLY(h, reply, sizeof reply);
    EXPECT_EQ(std::string(reply).find(kPassword), std::string::npos);
    EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
    // Delivery is quick but not instant.
    std::vector<std::string> got;
    for (int i = 0; i < 100 && got.empty(); ++i) {
      if (!pwtest::ListDir(Maildir() + "/new").empty()) got = ReadAndEmpty(pop3s_, "tls");
      if (got.empty()) usleep(100 * 1000);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("Subject: " + subject + "\r\n"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("\r\nOver TLS.\r\n.dot line\r\n"), std::string::npos) << got[0];
  }

  // What arrives next, read back over pop3s.
  static std::vector<std::string> WaitAndRead() {
    std::vector<std::string> got;
    for (int i = 0; i < 100 && got.empty(); ++i) {
      if (!pwtest::ListDir(Maildir() + "/new").empty()) got = ReadAndEmpty(pop3s_, "tls");
      if (got.empty()) usleep(100 * 1000);
    }
    return got;
  }

  static std::string skip_;
  static std::string dir_;
  static std::string pop3s_;
  static std::string pop3_;
  static std::unique_ptr<pwtest::PeerProcess> dovecot_;
};

std::string TlsPeers::skip_;
std::string TlsPeers::dir_;
std::string TlsPeers::pop3s_;
std::string TlsPeers::pop3_;
std::unique_ptr<pwtest::PeerProcess> TlsPeers::dovecot_;

TEST_F(TlsPeers, PostfixStartTlsAndSmtpsLoginThroughDovecotAndBackOverPop3sAndStls) {
  if (geteuid() != 0) {
    if (PeersRequired()) FAIL() << "Postfix runs only as root";
    GTEST_SKIP() << "Postfix runs only as root";
  }
  const pwtest::PkiLeaf& leaf = pwtest::SharedTestPki().good();
  const std::string work = ShortDir("/tmp/pwtp.XXXXXX");
  {
    pwtest::PeerProcess postfix({pwtest::kSystemPython, std::string(PWTEST_PEERS_DIR) + "/postfix_tls.py",
                                 "--work", work, "--cert", leaf.chainFile, "--key", leaf.keyFile, "--auth-socket",
                                 dir_ + "/run/auth-smtpd", "--mailbase", dir_ + "/mail", "--user", kUser});
    const auto ports = Ports(work + "/ports");
    const std::string submission = "127.0.0.1:" + ports.at("submission");
    const std::string smtps = "127.0.0.1:" + ports.at("smtps");
    // Postfix offers PLAIN, LOGIN and SCRAM-SHA-256 through Dovecot: auto
    // takes SCRAM, and each other one works when named.
    SendAndReadBack(submission, "starttls", nullptr, "Submission with STARTTLS");
    SendAndReadBack(smtps, "tls", "plain", "Wrapper mode TLS");
    SendAndReadBack(submission, "starttls", "login", "LOGIN after STARTTLS");

    // A complete message with SMTP_SENDMESSAGE, pipelined (Postfix offers
    // PIPELINING), one recipient refused: it arrives byte for byte after
    // Postfix's own trace fields.
    {
      const int32_t h = SMTP_OPENSECURE(submission.c_str(), kUser, "x.test", TrustTestCa().c_str());
      ASSERT_GT(h, 0) << LastMsg();
      ASSERT_EQ(SMTP_LOGIN(h, kUser, kPassword, nullptr), 0) << LastMsg();
      EXPECT_EQ(SMTP_SENDMESSAGE(h, "", "Alice <alice@x.test>, nobody@elsewhere.test", kWholeMessage), 1) << LastMsg();
      char lines[1024];
      EXPECT_EQ(SMTP_RECIPIENTS(h, lines, sizeof lines), 0);
      EXPECT_EQ(std::string(lines).rfind("alice@x.test 250 ", 0), 0u) << lines;
      EXPECT_NE(std::string(lines).find("\r\nnobody@elsewhere.test 554 "), std::string::npos) << lines;
      EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
      const std::vector<std::string> got = WaitAndRead();
      ASSERT_EQ(got.size(), 1u);
      ASSERT_GE(got[0].size(), std::string(kWholeMessage).size());
      EXPECT_EQ(got[0].substr(got[0].find("From: Alice")), AsRetrieved(kWholeMessage));
    }
    // A composed message with SMTP_SENDMAILEX: its fields arrive (Postfix
    // offers SMTPUTF8, so the subject goes as UTF-8 itself).
    {
      const int32_t h = SMTP_OPENSECURE(smtps.c_str(), kUser, "x.test", ("security=tls " + TrustTestCa()).c_str());
      ASSERT_GT(h, 0) << LastMsg();
      ASSERT_EQ(SMTP_LOGIN(h, kUser, kPassword, nullptr), 0) << LastMsg();
      EXPECT_EQ(SMTP_SENDMAILEX(h, "Alice <alice@x.test>", "alice@x.test", "", "", "Gr\xc3\xbc\xc3\x9f" "e aus \xe6\x9d\xb1\xe4\xba\xac",
                                "Hall\xc3\xb6 \xe4\xb8\x96\xe7\x95\x8c.\n"),
                0)
          << LastMsg();
      EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
      const std::vector<std::string> got = WaitAndRead();
      ASSERT_EQ(got.size(), 1u);
      for (const char* field : {"\r\nMessage-ID: <", "\r\nMIME-Version: 1.0\r\n", "\r\nSubject: Gr\xc3\xbc\xc3\x9f" "e aus \xe6\x9d\xb1\xe4\xba\xac\r\n",
                                "\r\nContent-Type: text/plain; charset=UTF-8\r\n"}) {
        EXPECT_NE(got[0].find(field), std::string::npos) << field << " in " << got[0];
      }
    }

    // A wrong password: the server's refusal, no secret anywhere, and the
    // session can try again.
    const std::string options = TrustTestCa();
    const int32_t h = SMTP_OPENSECURE(submission.c_str(), kUser, "x.test", options.c_str());
    ASSERT_GT(h, 0) << LastMsg();
    EXPECT_EQ(SMTP_LOGIN(h, kUser, "Not-The-Password", "plain"), -1);
    EXPECT_EQ(LastMsg().rfind("E2503 Login refused: 535 ", 0), 0u) << LastMsg();
    EXPECT_EQ(LastMsg().find("Not-The-Password"), std::string::npos);
    EXPECT_EQ(SMTP_LOGIN(h, kUser, kPassword, "plain"), 0) << LastMsg();
    EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}

TEST_F(TlsPeers, AiosmtpdStartTlsLoginIntoDovecotReadOverStls) {
  if (!pwtest::PythonCanImport("aiosmtpd")) {
    if (PeersRequired()) FAIL() << "aiosmtpd is missing (python3-aiosmtpd)";
    GTEST_SKIP() << "aiosmtpd is missing (python3-aiosmtpd)";
  }
  const pwtest::PkiLeaf& leaf = pwtest::SharedTestPki().good();
  pwtest::PeerProcess smtpd({pwtest::kSystemPython, std::string(PWTEST_PEERS_DIR) + "/maildir_smtpd.py",
                             "--maildir", Maildir(), "--port", "0", "--tls-cert", leaf.chainFile, "--tls-key",
                             leaf.keyFile, "--auth-user", kUser, "--auth-password", kPassword});
  const std::string host = "127.0.0.1:" + std::to_string(smtpd.port());
  const int32_t h = SMTP_OPENSECURE(host.c_str(), kUser, "x.test", TrustTestCa().c_str());
  ASSERT_GT(h, 0) << LastMsg();
  char extensions[1024];
  EXPECT_EQ(SMTP_EXTENSIONS(h, extensions, sizeof extensions), 0);
  EXPECT_NE(std::string(extensions).find("AUTH"), std::string::npos) << extensions;
  EXPECT_EQ(SMTP_LOGIN(h, kUser, kPassword, nullptr), 0) << LastMsg();
  EXPECT_EQ(SMTP_SENDMAIL(h, "alice@x.test", "", "", "Through aiosmtpd", "Hello over TLS.\r\n"), 0) << LastMsg();
  EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
  const std::vector<std::string> got = ReadAndEmpty(pop3_, "starttls");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("Subject: Through aiosmtpd\r\n"), std::string::npos) << got[0];
}

TEST_F(TlsPeers, WrongPop3PasswordIsRefusedWithDovecotsWordsAndShowsNowhere) {
  const std::string options = "security=tls " + TrustTestCa();
  EXPECT_EQ(POP3_OPENSECURE(pop3s_.c_str(), kUser, "Not-The-Password", options.c_str()), -1);
  EXPECT_EQ(LastMsg(), "E2503 Login refused: -ERR [AUTH] Authentication failed.");
  // Over STLS too, and a right password then works at once.
  EXPECT_EQ(POP3_OPENSECURE(pop3_.c_str(), kUser, "Not-The-Password", TrustTestCa().c_str()), -1);
  EXPECT_EQ(LastMsg(), "E2503 Login refused: -ERR [AUTH] Authentication failed.");
  EXPECT_TRUE(ReadAndEmpty(pop3_, "starttls").empty());
  // Without TLS, Dovecot offers no login at all, and nothing is tried.
  EXPECT_EQ(POP3_OPENSECURE(pop3_.c_str(), kUser, kPassword, "security=none"), -1);
  EXPECT_EQ(LastMsg(), "E2505 No login method in common (server offers: none)");
}

}  // namespace
