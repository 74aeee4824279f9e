// Checks the TLS side of the test support (the certificates of TestPki and
// the scripted server's TLS) with a plain OpenSSL client, so that a failing
// TLS test of the library points at the library and not at its harness.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "scripted_server.h"
#include "test_pki.h"

namespace pwtest {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// A client write to a server that has reset the connection must fail, not
// kill the test program.
const bool kSigpipeIgnored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

std::string Hex(const unsigned char* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kHex[data[i] >> 4];
    hex += kHex[data[i] & 0xF];
  }
  return hex;
}

// A blocking client on 127.0.0.1 that speaks in clear, then TLS once
// StartTls() succeeds. Reads and writes give up after 20 s.
class TlsClient {
 public:
  explicit TlsClient(uint16_t port) {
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
      throw std::runtime_error("connect: "s + std::strerror(errno));
    }
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Handshakes trusting only caFile, checking `host` (a DNS name, also sent as
  // the server name, or an IP literal) against the certificate. With
  // requireValid a certificate that fails verification ends the handshake;
  // without, the verdict is only noted (verifyResult()).
  bool StartTls(const std::string& caFile, const std::string& host, bool requireValid) {
    if (!buf_.empty()) throw std::runtime_error("clear bytes left before the handshake: " + buf_);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr || SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) {
      throw std::runtime_error("client context");
    }
    SSL_CTX_set_verify(ctx_, requireValid ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    in6_addr any;
    bool literal = inet_pton(AF_INET, host.c_str(), &any) == 1 ||
                   inet_pton(AF_INET6, host.c_str(), &any) == 1;
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set1_host(ssl_, host.c_str());
      SSL_set_tlsext_host_name(ssl_, host.c_str());
    }
    ERR_clear_error();
    return SSL_connect(ssl_) == 1;
  }

  long verifyResult() const { return SSL_get_verify_result(ssl_); }

  // SHA-256 of the SubjectPublicKeyInfo as it is encoded in the certificate
  // the server presented.
  std::string PeerPin() const {
    X509* cert = SSL_get0_peer_certificate(ssl_);
    if (cert == nullptr) return "";
    unsigned char* der = nullptr;
    int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdSize = 0;
    EVP_Digest(der, static_cast<size_t>(size), md, &mdSize, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return Hex(md, mdSize);
  }

  void Write(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      if (ssl_ != nullptr) {
        size_t n = 0;
        if (SSL_write_ex(ssl_, data.data() + off, data.size() - off, &n) != 1) {
          throw std::runtime_error("SSL_write failed");
        }
        off += n;
      } else {
        ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("send: "s + std::strerror(errno));
        off += static_cast<size_t>(n);
      }
    }
  }

  // One line including its CRLF, in clear or over TLS.
  std::string ReadLine() {
    size_t pos;
    while ((pos = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill()) throw std::runtime_error("connection ended inside a line: " + buf_);
    }
    std::string line = buf_.substr(0, pos + 2);
    buf_.erase(0, pos + 2);
    return line;
  }

  std::string ReadToEnd() {
    while (Fill()) {
    }
    std::string all;
    all.swap(buf_);
    return all;
  }

  // How the TLS stream ended (after ReadToEnd): SSL_ERROR_ZERO_RETURN for
  // close_notify, SSL_ERROR_SYSCALL with endErrno() for a reset.
  int endError() const { return endError_; }
  int endErrno() const { return endErrno_; }

  void SendCloseNotify() { SSL_shutdown(ssl_); }

 private:
  bool Fill() {
    char tmp[65536];
    if (ssl_ != nullptr) {
      size_t n = 0;
      errno = 0;
      if (SSL_read_ex(ssl_, tmp, sizeof tmp, &n) == 1) {
        buf_.append(tmp, n);
        return true;
      }
      endErrno_ = errno;
      endError_ = SSL_get_error(ssl_, 0);
      return false;
    }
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
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
  int endError_ = 0;
  int endErrno_ = 0;
};

const TestPki& Pki() { return SharedTestPki(); }

// ---------------------------------------------------------------------------
// The leaves as a client sees them: each one's verdict, and its pin.

struct LeafCase {
  const char* name;
  TestPki::Leaf leaf;
  long verdict;  // X509_V_OK or the verification error for host "localhost"
};

void PrintTo(const LeafCase& c, std::ostream* os) { *os << c.name; }

class LeafTest : public ::testing::TestWithParam<LeafCase> {};

TEST_P(LeafTest, VerdictAndPin) {
  const PkiLeaf& leaf = Pki().leaf(GetParam().leaf);
  const long verdict = GetParam().verdict;
  const std::vector<Step> script = {StartTls(leaf.serverCert()), Send("220 ready\r\n"),
                                    Reply("221 bye"), Close()};
  ScriptedServer server(std::vector<std::vector<Step>>{script, script});

  // A client that insists on a valid certificate.
  {
    TlsClient c(server.port());
    EXPECT_EQ(c.StartTls(Pki().caFile(), "localhost", true), verdict == X509_V_OK);
    EXPECT_EQ(c.verifyResult(), verdict) << X509_verify_cert_error_string(c.verifyResult());
    if (verdict == X509_V_OK) {
      EXPECT_EQ(c.ReadLine(), "220 ready\r\n");
      c.Write("QUIT\r\n");
      EXPECT_EQ(c.ReadLine(), "221 bye\r\n");
    }
  }
  // Refused, the connection ends cleanly on the server: the script stops,
  // the reason is kept, and nothing counts as received.
  auto start = Clock::now();
  EXPECT_EQ(server.Received(0), verdict == X509_V_OK ? "QUIT\r\n" : "");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  TlsRecord tls = server.Tls(0);
  EXPECT_EQ(tls.established, verdict == X509_V_OK);
  if (verdict != X509_V_OK) {
    EXPECT_NE(tls.failure.find("alert"), std::string::npos) << tls.failure;
  }

  // A client that only looks: the same verdict, and the key is the pinned one.
  TlsClient c(server.port());
  ASSERT_TRUE(c.StartTls(Pki().caFile(), "localhost", false));
  EXPECT_EQ(c.verifyResult(), verdict);
  EXPECT_EQ(c.PeerPin(), leaf.spkiSha256);
  for (TestPki::Leaf other : {TestPki::Leaf::Good, TestPki::Leaf::Expired,
                              TestPki::Leaf::WrongName, TestPki::Leaf::SelfSigned}) {
    if (other != GetParam().leaf) {
      EXPECT_NE(Pki().leaf(other).spkiSha256, leaf.spkiSha256);
    }
  }
  EXPECT_EQ(c.ReadLine(), "220 ready\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeafTest,
    ::testing::Values(LeafCase{"Good", TestPki::Leaf::Good, X509_V_OK},
                      LeafCase{"Expired", TestPki::Leaf::Expired, X509_V_ERR_CERT_HAS_EXPIRED},
                      LeafCase{"WrongName", TestPki::Leaf::WrongName,
                               X509_V_ERR_HOSTNAME_MISMATCH},
                      LeafCase{"SelfSigned", TestPki::Leaf::SelfSigned,
                               X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The scripted server over TLS

// Implicit TLS: every name and address of the good leaf verifies, the server
// records the server name asked for, the plaintext sent, and both ends see
// the other's close_notify.
TEST(TlsScriptedServer, ImplicitTlsVerifiesEveryNameAndAddress) {
  const std::vector<std::string> hosts = {"localhost", "127.0.0.1", "127.0.0.2", "::1"};
  const std::vector<Step> script = {Send("220 ready\r\n"), Reply("250 ok"), Close()};
  ScriptedServer server(std::vector<std::vector<Step>>(hosts.size(), script),
                        TlsOptions{Pki().good().serverCert(), true});
  for (size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(hosts[i]);
    {
      TlsClient c(server.port());
      ASSERT_TRUE(c.StartTls(Pki().caFile(), hosts[i], true))
          << X509_verify_cert_error_string(c.verifyResult());
      EXPECT_EQ(c.ReadLine(), "220 ready\r\n");
      c.Write("EHLO " + hosts[i] + "\r\n");
      EXPECT_EQ(c.ReadLine(), "250 ok\r\n");
      EXPECT_EQ(c.ReadToEnd(), "");
      EXPECT_EQ(c.endError(), SSL_ERROR_ZERO_RETURN);
      c.SendCloseNotify();
    }
    EXPECT_EQ(server.Received(i), "EHLO " + hosts[i] + "\r\n");
    TlsRecord tls = server.Tls(i);
    EXPECT_TRUE(tls.established);
    EXPECT_EQ(tls.failure, "");
    EXPECT_EQ(tls.version, "TLSv1.3");
    EXPECT_EQ(tls.serverName, i == 0 ? "localhost" : "");
    EXPECT_TRUE(tls.closeNotify);
  }
}

struct StartTlsCase {
  const char* name;
  int pauseMs;  // between the go-ahead and the handshake: the client's hello arrives meanwhile
};

void PrintTo(const StartTlsCase& c, std::ostream* os) { *os << c.name; }

class StartTlsTest : public ::testing::TestWithParam<StartTlsCase> {};

// The record holds exactly what the client sent in clear and then inside
// TLS, a body spanning many records included, and never the handshake.
TEST_P(StartTlsTest, RecordsThePlaintextBeforeAndAfter) {
  std::string body;
  for (size_t i = 0; i < 200000; ++i) body.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  body += "\r\n.\r\n";
  ScriptedServer server({Send("220 hi\r\n"), Reply("250 STARTTLS"), AwaitLine(),
                         Send("220 go ahead\r\n"), Pause(GetParam().pauseMs), StartTls(),
                         Reply("250 again"), Reply("354 go"), AwaitBytes("\r\n.\r\n"),
                         Send("250 queued\r\n")},
                        TlsOptions{Pki().good().serverCert()});
  {
    TlsClient c(server.port());
    EXPECT_EQ(c.ReadLine(), "220 hi\r\n");
    c.Write("EHLO a\r\n");
    EXPECT_EQ(c.ReadLine(), "250 STARTTLS\r\n");
    c.Write("STARTTLS\r\n");
    EXPECT_EQ(c.ReadLine(), "220 go ahead\r\n");
    ASSERT_TRUE(c.StartTls(Pki().caFile(), "localhost", true));
    c.Write("EHLO b\r\n");
    EXPECT_EQ(c.ReadLine(), "250 again\r\n");
    c.Write("DATA\r\n");
    EXPECT_EQ(c.ReadLine(), "354 go\r\n");
    c.Write(body);
    EXPECT_EQ(c.ReadLine(), "250 queued\r\n");
    c.SendCloseNotify();
  }
  std::string got = server.Received();
  std::string want = "EHLO a\r\nSTARTTLS\r\nEHLO b\r\nDATA\r\n" + body;
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_TRUE(server.Tls().closeNotify);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartTlsTest,
                         ::testing::Values(StartTlsCase{"AtOnce", 0},
                                           StartTlsCase{"HelloWhilePaused", 150}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply injected after the go-ahead reaches the client in clear, ahead of
// the handshake; a client that ignores it still gets TLS after it.
TEST(TlsScriptedServer, InjectedReplyArrivesInClear) {
  ScriptedServer server({Send("220 hi\r\n"), AwaitLine(), Send("220 go ahead\r\n250 injected\r\n"),
                         StartTls(), Reply("250 over tls"), Close()},
                        TlsOptions{Pki().good().serverCert()});
  TlsClient c(server.port());
  EXPECT_EQ(c.ReadLine(), "220 hi\r\n");
  c.Write("STARTTLS\r\n");
  EXPECT_EQ(c.ReadLine(), "220 go ahead\r\n");
  EXPECT_EQ(c.ReadLine(), "250 injected\r\n");
  ASSERT_TRUE(c.StartTls(Pki().caFile(), "localhost", true));
  c.Write("NOOP\r\n");
  EXPECT_EQ(c.ReadLine(), "250 over tls\r\n");
  EXPECT_EQ(server.Received(), "STARTTLS\r\nNOOP\r\n");
}

// Both sides write a lot before reading: the server must keep reading its
// TLS input while its own records wait for room.
TEST(TlsScriptedServer, KeepsReadingWhileSending) {
  const std::string down(8 << 20, 'd');
  const std::string up(8 << 20, 'u');
  ScriptedServer server({Send(down), Close()}, TlsOptions{Pki().good().serverCert(), true});
  TlsClient c(server.port());
  ASSERT_TRUE(c.StartTls(Pki().caFile(), "localhost", true));
  c.Write(up);
  EXPECT_EQ(c.ReadToEnd().size(), down.size());
  EXPECT_EQ(server.Received().size(), up.size());
}

struct TlsEndCase {
  const char* name;
  Step step;
  int sslError;    // what the client's read ends with
  int errnoValue;  // with SSL_ERROR_SYSCALL
};

void PrintTo(const TlsEndCase& c, std::ostream* os) { *os << c.name; }

class TlsEndTest : public ::testing::TestWithParam<TlsEndCase> {};

TEST_P(TlsEndTest, ClientSeesTheRightEnd) {
  ScriptedServer server({Send("220 hi\r\n"), AwaitLine(), GetParam().step},
                        TlsOptions{Pki().good().serverCert(), true});
  TlsClient c(server.port());
  ASSERT_TRUE(c.StartTls(Pki().caFile(), "localhost", true));
  EXPECT_EQ(c.ReadLine(), "220 hi\r\n");
  c.Write("QUIT\r\n");
  EXPECT_EQ(c.ReadToEnd(), "");
  EXPECT_EQ(c.endError(), GetParam().sslError);
  if (GetParam().sslError == SSL_ERROR_SYSCALL) {
    EXPECT_EQ(c.endErrno(), GetParam().errnoValue);
  }
  EXPECT_EQ(server.Received(), "QUIT\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsEndTest,
    ::testing::Values(TlsEndCase{"Close", Close(), SSL_ERROR_ZERO_RETURN, 0},
                      TlsEndCase{"Reset", Reset(), SSL_ERROR_SYSCALL, ECONNRESET}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that speaks in clear to implicit TLS fails the handshake; the
// script ends, the reason is kept, the clear bytes are not taken for
// plaintext, and a silent client does not keep the server from stopping.
TEST(TlsScriptedServer, FailedOrPendingHandshakeEndsCleanly) {
  {
    ScriptedServer server({Send("220 never\r\n")}, TlsOptions{Pki().good().serverCert(), true});
    TlsClient c(server.port());
    c.Write("EHLO x\r\n" + std::string(600, 'x') + "\r\n");
    std::string answer = c.ReadToEnd();  // an alert at most, never the script's reply
    EXPECT_EQ(answer.find("220 never"), std::string::npos);
    EXPECT_EQ(server.Received(), "");
    TlsRecord tls = server.Tls();
    EXPECT_FALSE(tls.established);
    EXPECT_NE(tls.failure, "");
  }
  auto server = std::make_unique<ScriptedServer>(std::vector<Step>{Send("220 never\r\n")},
                                                 TlsOptions{Pki().good().serverCert(), true});
  TlsClient c(server->port());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the handshake is waiting
  auto start = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(c.ReadToEnd(), "");
}

TEST(TlsScriptedServer, RefusesUnusableCertificatesUpFront) {
  auto make = [](std::vector<Step> script, TlsOptions tls) { ScriptedServer s(script, tls); };
  EXPECT_THROW(make({StartTls()}, {}), std::runtime_error);  // no certificate at all
  EXPECT_THROW(make({Send("x")}, {{"/nonexistent.crt", "/nonexistent.key"}, true}),
               std::runtime_error);
  // A key that is not the certificate's.
  EXPECT_THROW(make({StartTls({Pki().good().certFile, Pki().expired().keyFile})}, {}),
               std::runtime_error);
}

// ---------------------------------------------------------------------------
// TestPki

TEST(TestPki, WritesItsFilesAndRemovesThem) {
  std::string dir;
  {
    TestPki pki;
    dir = pki.dir();
    EXPECT_EQ(ReadFile(pki.caFile()), pki.caPem());
    for (TestPki::Leaf which : {TestPki::Leaf::Good, TestPki::Leaf::Expired,
                                TestPki::Leaf::WrongName, TestPki::Leaf::SelfSigned}) {
      const PkiLeaf& leaf = pki.leaf(which);
      EXPECT_EQ(ReadFile(leaf.certFile), leaf.certPem);
      EXPECT_EQ(ReadFile(leaf.chainFile), leaf.chainPem);
      EXPECT_EQ(ReadFile(leaf.keyFile), leaf.keyPem);
      EXPECT_EQ(leaf.keyPem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
      EXPECT_EQ(leaf.spkiSha256.size(), 64u);
      EXPECT_EQ(leaf.spkiSha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_EQ(pki.good().chainPem, pki.good().certPem + pki.caPem());
    // Fresh keys each time.
    EXPECT_NE(pki.good().spkiSha256, SharedTestPki().good().spkiSha256);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace pwtest
