// The TLS backend of the build, OpenSSL on Linux and SChannel on Windows (this
// one source for both, the Windows build run under Wine), through the secure
// exports against real peers over real TLS: Dovecot with ssl = required,
// aiosmtpd with STARTTLS and a login, and small servers that each show one
// certificate or one fault, all started by tests/peers/tls_backend_peers.py,
// which passes their addresses in PWTEST_TLS_* variables. Every refusal is
// asserted word for word, so both backends must say the same.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "postwire.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv((std::string("PWTEST_TLS_") + name).c_str());
  if (value == nullptr) {
    ADD_FAILURE() << "PWTEST_TLS_" << name << " is not set: run under tests/peers/tls_backend_peers.py";
    return {};
  }
  return value;
}

std::string LastMsg() {
  char text[1024];
  SMTP_LASTMSG(text, sizeof text);
  return text;
}

std::string Copy(int32_t (*call)(int32_t, char*, int32_t), int32_t h) {
  char text[4096];
  EXPECT_EQ(call(h, text, sizeof text), 0);
  return text;
}

std::string CaFile(const char* which = "CA") { return "ca_file='" + Env(which) + "'"; }

// What follows the first ';' of a security line: the certificate's part.
std::string CertificatePart(const std::string& security) {
  const std::size_t semicolon = security.find(';');
  return semicolon == std::string::npos ? security : security.substr(semicolon);
}

bool BackendIsSchannel() {
  char version[128];
  return POSTWIRE_VERSION(version, sizeof version) == 0 && std::string(version).find("SChannel") != std::string::npos;
}

// The description of a session with the good leaf of the test CA.
const std::string kGoodCertificate =
    "; certificate CN=localhost,O=Postwire tests, issuer CN=Postwire Test CA,O=Postwire tests, verified";

// A session on the good STARTTLS case server works: the check after every
// fault that a new session is not hurt by it.
void ExpectFreshSessionWorks() {
  const int32_t h = SMTP_OPENSECURE(Env("GOOD").c_str(), "alice", "example.org", CaFile().c_str());
  ASSERT_GT(h, 0) << LastMsg();
  EXPECT_EQ(SMTP_NOOP(h), 0) << LastMsg();
  EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
}

TEST(TlsBackend, DovecotOverPop3sAndStlsWithTheCaFileOrDirectory) {
  struct Way {
    const char* server;
    std::string options;
  };
  const std::vector<Way> ways = {{"POP3S", "security=tls " + CaFile()},
                                 {"POP3", "security=starttls " + CaFile()},
                                 {"POP3S", "security=tls ca_dir='" + Env("CA_DIR") + "'"}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.options);
    const int32_t h =
        POP3_OPENSECURE(Env(way.server).c_str(), Env("USER").c_str(), Env("PASSWORD").c_str(), way.options.c_str());
    ASSERT_GT(h, 0) << LastMsg();
    const std::string security = Copy(POP3_SECURITY, h);
    EXPECT_EQ(security.rfind("TLSv1.", 0), 0u) << security;
    EXPECT_EQ(CertificatePart(security), kGoodCertificate);
    EXPECT_NE(Copy(POP3_CAPABILITIES, h).find("UIDL\r\n"), std::string::npos);
    EXPECT_GE(POP3_MAILSTATUS(h), 0) << LastMsg();
    EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();
  }
}

// A message of many TLS records each way: sent through aiosmtpd after
// STARTTLS and a login, read back from Dovecot over pop3s byte for byte.
TEST(TlsBackend, LargeMessageSentAndReadBackOverTls) {
  std::string message = "From: alice@x.test\r\nTo: alice@x.test\r\nSubject: Many records\r\n\r\n";
  for (int i = 0; message.size() < 3 * 1024 * 1024; ++i) {
    message += (i % 7 == 0 ? ".line " : "line ") + std::to_string(i) + " " + std::string(i % 97, 'x') + "\r\n";
  }
  const int32_t h = SMTP_OPENSECURE(Env("SMTP").c_str(), "alice", "x.test", CaFile().c_str());
  ASSERT_GT(h, 0) << LastMsg();
  EXPECT_EQ(CertificatePart(Copy(SMTP_SECURITY, h)), kGoodCertificate);
  ASSERT_EQ(SMTP_LOGIN(h, Env("USER").c_str(), Env("PASSWORD").c_str(), nullptr), 0) << LastMsg();
  ASSERT_EQ(SMTP_SENDMESSAGE(h, "", "alice@x.test", message.c_str()), 0) << LastMsg();
  EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();

  const int32_t p = POP3_OPENSECURE(Env("POP3S").c_str(), Env("USER").c_str(), Env("PASSWORD").c_str(),
                                    ("security=tls " + CaFile()).c_str());
  ASSERT_GT(p, 0) << LastMsg();
  ASSERT_EQ(POP3_MAILSTATUS(p), 1) << LastMsg();
  ASSERT_GE(POP3_RETRIEVEMAIL(p, 1), 0) << LastMsg();
  const int32_t size = POP3_RESULTSSIZE(p);
  std::string got(static_cast<std::size_t>(size) + 1, '\0');
  ASSERT_EQ(POP3_GETRESULTS(p, got.data(), size + 1), 0);
  got.resize(static_cast<std::size_t>(size));
  EXPECT_TRUE(got == message) << "got " << got.size() << " bytes of " << message.size();
  EXPECT_EQ(POP3_DELETEMAIL(p, 1), 0) << LastMsg();
  EXPECT_EQ(POP3_QUIT(p), 0) << LastMsg();
}

// Server name indication for a name, none for an address; the security
// line names the protocol, the cipher suite and the certificate.
TEST(TlsBackend, ServerNameSentForANameOnly) {
  const std::string address = Env("GOOD_IMPLICIT");
  const std::string port = address.substr(address.find(':'));
  struct Way {
    std::string host;
    std::string sni;
  };
  for (const Way& way :
       {Way{"localhost" + port, "localhost"}, Way{address, "none"}, Way{Env("GOOD_IMPLICIT6"), "none"}}) {
    SCOPED_TRACE(way.host);
    const int32_t h = SMTP_OPENSECURE(way.host.c_str(), "alice", "example.org", ("security=tls " + CaFile()).c_str());
    ASSERT_GT(h, 0) << LastMsg();
    EXPECT_EQ(Copy(SMTP_EXTENSIONS, h), "X-SNI " + way.sni + "\r\n");
    // "TLSv1.3 TLS_AES_256_GCM_SHA384; certificate ...": the cipher suite's
    // name is the TLS library's own.
    const std::string security = Copy(SMTP_SECURITY, h);
    const std::string protocol = security.substr(0, security.find(' '));
    EXPECT_TRUE(protocol == "TLSv1.2" || protocol == "TLSv1.3") << security;
    EXPECT_GT(security.find(';'), protocol.size() + 1) << security;
    EXPECT_EQ(CertificatePart(security), kGoodCertificate);
    EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
  }
}

// A pinned key is accepted without a trust anchor for its chain: the
// self-signed RSA key, and the good leaf's EC key with no ca_file (both
// backends hash the same SubjectPublicKeyInfo, algorithm parameters and all).
TEST(TlsBackend, PinnedKeyIsAcceptedWhateverItsChain) {
  struct Way {
    const char* server;
    const char* pin;
    const char* issuer;
  };
  for (const Way& way : {Way{"SELF_SIGNED", "PIN_SELF_SIGNED", "CN=localhost,O=Postwire tests"},
                         Way{"GOOD", "PIN_GOOD", "CN=Postwire Test CA,O=Postwire tests"}}) {
    SCOPED_TRACE(way.server);
    const std::string options = "pin_sha256=" + Env(way.pin);
    const int32_t h = SMTP_OPENSECURE(Env(way.server).c_str(), "alice", "example.org", options.c_str());
    ASSERT_GT(h, 0) << LastMsg();
    EXPECT_EQ(CertificatePart(Copy(SMTP_SECURITY, h)),
              std::string("; certificate CN=localhost,O=Postwire tests, issuer ") + way.issuer + ", pinned");
    EXPECT_EQ(SMTP_NOOP(h), 0) << LastMsg();
    EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
  }
}

// Records, the handshake's among them, that reach the client a few bytes at
// a time are put together before they are read.
TEST(TlsBackend, RecordsArrivingInPiecesAreJoined) {
  const int32_t h =
      SMTP_OPENSECURE(Env("FRAGMENTED").c_str(), "alice", "example.org", ("security=tls " + CaFile()).c_str());
  ASSERT_GT(h, 0) << LastMsg();
  EXPECT_EQ(Copy(SMTP_EXTENSIONS, h), "X-SNI none\r\n");
  EXPECT_EQ(CertificatePart(Copy(SMTP_SECURITY, h)), kGoodCertificate);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SMTP_NOOP(h), 0) << LastMsg();
  EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
}

// QUIT ends the TLS session with close_notify before the connection closes:
// the server tells in the next session how the one before ended.
TEST(TlsBackend, QuitSaysCloseNotify) {
  const std::string options = "security=tls " + CaFile();
  const int32_t first = SMTP_OPENSECURE(Env("GOODBYE").c_str(), "alice", "example.org", options.c_str());
  ASSERT_GT(first, 0) << LastMsg();
  EXPECT_EQ(SMTP_NOOP(first), 0) << LastMsg();
  EXPECT_EQ(SMTP_QUIT(first), 0) << LastMsg();
  const int32_t second = SMTP_OPENSECURE(Env("GOODBYE").c_str(), "alice", "example.org", options.c_str());
  ASSERT_GT(second, 0) << LastMsg();
  EXPECT_EQ(Copy(SMTP_EXTENSIONS, second), "X-PREVIOUS-END close_notify\r\nX-SNI none\r\n");
  EXPECT_EQ(SMTP_QUIT(second), 0) << LastMsg();
}

// Every way the open must fail over TLS, with the same words on both
// backends, and a new session working afterwards.
struct Refusal {
  const char* name;
  const char* server;
  bool byName;          // localhost:port rather than 127.0.0.1:port
  std::string options;  // besides the certificate options below
  const char* trust;    // "ca": the test CA; "other": the other CA; "empty dir"; "pin:NAME"; "": none
  std::string lastMessage;
  bool prefixOnly = false;  // the reason is the TLS library's own
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

std::vector<Refusal> Refusals() {
  const std::string cert = "E2501 Certificate of 127.0.0.1 not accepted: ";
  const std::string tls = "E2500 TLS with 127.0.0.1 failed: ";
  return {
      {"Expired", "EXPIRED", false, "", "ca", cert + "expired"},
      // Two faults: the name is checked before the dates on both backends.
      {"ExpiredAndWrongName", "EXPIRED_WRONG_NAME", false, "", "ca", cert + "name mismatch"},
      {"WrongNameForAnAddress", "WRONG_NAME", false, "", "ca", cert + "name mismatch"},
      {"WrongNameForAName", "WRONG_NAME", true, "", "ca", "E2501 Certificate of localhost not accepted: name mismatch"},
      {"WrongNameForAnIpv6Address", "WRONG_NAME6", false, "", "ca",
       "E2501 Certificate of ::1 not accepted: name mismatch"},
      {"SelfSigned", "SELF_SIGNED", false, "", "ca", cert + "unknown issuer"},
      {"TestCaNotTrustedBySystem", "GOOD", false, "", "", cert + "unknown issuer"},
      {"CaFileOfAnotherCa", "GOOD", false, "", "other", cert + "unknown issuer"},
      // A directory without the CA is no error of its own: it holds no anchor.
      {"CaDirWithoutTheCa", "GOOD", false, "", "empty dir", cert + "unknown issuer"},
      {"PinOfAnotherKey", "GOOD", false, "", "pin:PIN_SELF_SIGNED", cert + "pin mismatch"},
      {"ServerSilentInTheHandshake", "SILENT_HANDSHAKE", false, "timeout=1", "ca", tls + "timed out"},
      {"ServerClosesInTheHandshake", "CLOSED_HANDSHAKE", false, "", "ca", tls + "connection closed"},
      {"ServerWithTls11AtMost", "OLD_PROTOCOL", false, "", "ca", tls, true},
  };
}

class TlsRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(TlsRefused, FailsWithItsReasonAndANewSessionWorks) {
  const Refusal& r = GetParam();
  std::string host = Env(r.server);
  if (r.byName) host = "localhost" + host.substr(host.find(':'));
  const std::string trust = r.trust;
  std::string options = r.options;
  if (trust == "ca") options += " " + CaFile();
  if (trust == "other") options += " " + CaFile("OTHER_CA");
  if (trust == "empty dir") options += " ca_dir='" + Env("EMPTY_DIR") + "'";
  if (trust.rfind("pin:", 0) == 0) options += " pin_sha256=" + Env(trust.substr(4).c_str());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SMTP_OPENSECURE(host.c_str(), "alice", "example.org", options.c_str()), -1);
  if (r.prefixOnly) {
    EXPECT_EQ(LastMsg().rfind(r.lastMessage, 0), 0u) << LastMsg();
  } else {
    EXPECT_EQ(LastMsg(), r.lastMessage);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  ExpectFreshSessionWorks();
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsRefused, ::testing::ValuesIn(Refusals()),
                         [](const auto& info) { return info.param.name; });

TEST(TlsBackend, BadCaFileConnectsNothingUsable) {
  const std::string options = "ca_file='" + Env("CA_DIR") + "/missing.pem'";
  EXPECT_EQ(SMTP_OPENSECURE(Env("GOOD").c_str(), "alice", "example.org", options.c_str()), -1);
  EXPECT_EQ(LastMsg().rfind("E2500 TLS with 127.0.0.1 failed: trust anchors not loaded (", 0), 0u) << LastMsg();
  ExpectFreshSessionWorks();
}

// A wait for a reply over TLS ends at the time limit, or at once on a cancel
// from another thread; either way the session is over and a new one works.
TEST(TlsBackend, SilentServerTimesOutAndCancelEndsTheWait) {
  const std::string host = Env("MUTE");
  {
    const int32_t h = SMTP_OPENSECURE(host.c_str(), "alice", "example.org", (CaFile() + " timeout=1").c_str());
    ASSERT_GT(h, 0) << LastMsg();
    EXPECT_EQ(SMTP_NOOP(h), -1);
    EXPECT_EQ(LastMsg(), "E2511 Timed out after 1 seconds waiting for the reply to NOOP");
    EXPECT_EQ(SMTP_NOOP(h), -1);
    EXPECT_EQ(LastMsg(), "E2305 No control connection established");
    SMTP_QUIT(h);
  }
  {
    const int32_t h = SMTP_OPENSECURE(host.c_str(), "alice", "example.org", (CaFile() + " timeout=30").c_str());
    ASSERT_GT(h, 0) << LastMsg();
    int32_t result = 0;
    std::string message;
    const auto start = std::chrono::steady_clock::now();
    std::thread waiting([&] {
      result = SMTP_NOOP(h);
      message = LastMsg();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(SMTP_CANCEL(h), 0);
    waiting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(message, "E2510 Cancelled");
    EXPECT_EQ(SMTP_NOOP(h), -1);
    EXPECT_EQ(LastMsg(), "E2305 No control connection established");
    SMTP_QUIT(h);
  }
  ExpectFreshSessionWorks();
}

// A TLS 1.2 server that asks for a renegotiation mid-session: the session
// does not go along with it. The call fails as on a connection cut (OpenSSL
// declines with a warning, which ends the server's side; SChannel's client
// ends the connection itself), and a new session works. The server has one
// cipher suite, which each backend names in its own words.
TEST(TlsBackend, RenegotiationIsRefused) {
  const int32_t h = SMTP_OPENSECURE(Env("RENEGOTIATE").c_str(), "alice", "example.org",
                                    ("security=tls timeout=5 " + CaFile()).c_str());
  ASSERT_GT(h, 0) << LastMsg();
  EXPECT_EQ(Copy(SMTP_SECURITY, h),
            std::string(BackendIsSchannel() ? "TLSv1.2 TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"
                                            : "TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384") +
                kGoodCertificate);
  EXPECT_EQ(SMTP_NOOP(h), -1);
  EXPECT_EQ(LastMsg(), "E2100 ");
  EXPECT_EQ(SMTP_NOOP(h), -1);
  EXPECT_EQ(LastMsg(), "E2305 No control connection established");
  SMTP_QUIT(h);
  ExpectFreshSessionWorks();
}

// The run in which the system's trust store holds the test CA (the second
// run of tls_backend_peers.py, which puts it there): the CA is then trusted
// with no option, and ca_file or ca_dir still replace the system's anchors
// rather than add to them.
class SystemTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PWTEST_TLS_SYSTEM_TRUSTS_CA") == nullptr) GTEST_SKIP() << "run by tls_backend_peers.py";
  }
};

TEST_F(SystemTrust, TestCaTrustedWithoutOptionsAndCaFileOrDirStillAlone) {
  const int32_t h = SMTP_OPENSECURE(Env("GOOD").c_str(), "alice", "example.org", nullptr);
  ASSERT_GT(h, 0) << LastMsg();
  EXPECT_EQ(CertificatePart(Copy(SMTP_SECURITY, h)), kGoodCertificate);
  EXPECT_EQ(SMTP_NOOP(h), 0) << LastMsg();
  EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
  for (const std::string& options : {CaFile("OTHER_CA"), "ca_dir='" + Env("EMPTY_DIR") + "'"}) {
    SCOPED_TRACE(options);
    EXPECT_EQ(SMTP_OPENSECURE(Env("GOOD").c_str(), "alice", "example.org", options.c_str()), -1);
    EXPECT_EQ(LastMsg(), "E2501 Certificate of 127.0.0.1 not accepted: unknown issuer");
  }
  EXPECT_EQ(SMTP_OPENSECURE(Env("SELF_SIGNED").c_str(), "alice", "example.org", nullptr), -1);
  EXPECT_EQ(LastMsg(), "E2501 Certificate of 127.0.0.1 not accepted: unknown issuer");
}

}  // namespace
