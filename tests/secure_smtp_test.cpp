// SMTP_OPENSECURE and what comes with it, against the scripted server over
// real TLS with certificates made when the test runs: STARTTLS and TLS from
// the first byte, the certificate checks (chain, dates, name, pin), the
// hostile cases (bytes injected after the go-ahead, a server that stops
// offering STARTTLS), the extensions and the security line, and the 1.0
// calls on a secure handle.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <memory>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "postwire.h"
#include "scripted_server.h"
#include "test_pki.h"

using pwtest::AwaitLine;
using pwtest::Close;
using pwtest::Reply;
using pwtest::ScriptedServer;
using pwtest::Send;
using pwtest::Silence;
using pwtest::StartTls;
using pwtest::Step;
using pwtest::Then;

namespace {

std::string LastMsg() {
  char text[1024];
  SMTP_LASTMSG(text, sizeof text);
  return text;
}

// The result is checked here so that callers can compare the text in one expression. A failed call
// is reported but does not end the test.
std::string Copy(int32_t (*call)(int32_t, char*, int32_t), int32_t h) {
  char text[1024];
  EXPECT_EQ(call(h, text, sizeof text), 0);
  return text;
}

const pwtest::TestPki& Pki() { return pwtest::SharedTestPki(); }
// The test CA is not among the system's issuers, as the row TestCaNotTrustedBySystem shows, so an
// open that should pass the chain check needs this option.
std::string TrustTestCa() { return "ca_file='" + Pki().caFile() + "'"; }

// The two EHLO answers differ in text and in extensions: STARTTLS stands only in the clear one,
// SIZE and AUTH only in the one over TLS. A client that mixed them up would fail the extension
// checks.
const std::string kEhloClear = "250-mail.test hello\r\n250-PIPELINING\r\n250 STARTTLS\r\n";
const std::string kEhloTls = "250-mail.test hello again\r\n250-PIPELINING\r\n250-SIZE 1000\r\n250 AUTH PLAIN\r\n";
// The name after EHLO is the third argument of the open call, which is example.org throughout
// these tests.
const std::string kEhloWire = "EHLO example.org\r\n";

// Greeting, EHLO in clear, STARTTLS answered, then TLS with the given
// certificate (the good leaf when empty).
std::vector<Step> UpToTls(pwtest::ServerCert cert = {}) {
  // An empty chainFile stands for "no certificate given". StartTls() then uses the one from the
  // server's TlsOptions, while StartTls(cert) overrides it for this handshake.
  return {Send("220 mail.test ready\r\n"), AwaitLine(), Send(kEhloClear), Reply("220 go ahead"),
          cert.chainFile.empty() ? StartTls() : StartTls(cert)};
}
// The EHLO step belongs here because the client must greet again once TLS is up. The steps in more
// begin with the first command after the open.
std::vector<Step> SecureAndThen(const std::vector<Step>& more) {
  return Then(Then(UpToTls(), {AwaitLine(), Send(kEhloTls)}), more);
}

// Gives the server its default certificate. With implicit true this is the one shown before the
// greeting, and with false it serves a StartTls() step without an argument.
pwtest::TlsOptions WithGoodLeaf(bool implicit = false) {
  pwtest::TlsOptions tls;
  tls.cert = Pki().good().serverCert();
  tls.implicit = implicit;
  return tls;
}

TEST(SecureOpen, StartTlsThenEhloAgainAndTheOldCallsOverTls) {
  // MAIL, RCPT and DATA are each answered after one line. The message has many lines, so the
  // script waits for the bytes of its closing dot instead of counting them.
  ScriptedServer server(SecureAndThen({Reply("250 sender ok"), Reply("250 rcpt ok"), Reply("354 go"),
                                       pwtest::AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n"),
                                       Reply("221 bye")}),
                        WithGoodLeaf());
  const int32_t h = SMTP_OPENSECURE(server.host().c_str(), "alice", "example.org", TrustTestCa().c_str());
  ASSERT_GT(h, 0) << LastMsg();
  // What was offered in clear is forgotten; only the answer over TLS counts.
  EXPECT_EQ(Copy(SMTP_EXTENSIONS, h), "PIPELINING\r\nSIZE 1000\r\nAUTH PLAIN\r\n");
  const std::string security = Copy(SMTP_SECURITY, h);
  EXPECT_EQ(security.rfind("TLSv1.3 ", 0), 0u) << security;
  EXPECT_NE(security.find("; certificate "), std::string::npos) << security;
  // ", verified" is ten characters long. The ending tells a certificate accepted by its chain from
  // one accepted by its pin, which ends in ", pinned".
  EXPECT_EQ(security.substr(security.size() - 10), ", verified") << security;
  // GETREPLY shows every reply of the open.
  char replies[1024];
  EXPECT_EQ(SMTP_GETREPLY(h, replies, sizeof replies), 0);
  // The replies are kept word for word and in order, across the change from clear text to TLS.
  EXPECT_EQ(std::string(replies), "220 mail.test ready\r\n" + kEhloClear + "220 go ahead\r\n" + kEhloTls);

  EXPECT_EQ(SMTP_SENDMAIL(h, "bob@x.test", "", "", "Over TLS", "Hello.\n.dot\n"), 0) << LastMsg();
  EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
  const std::string wire = server.Received(0);
  // The second EHLO must come after STARTTLS with nothing in between. Later commands are looked
  // for separately below.
  EXPECT_EQ(wire.rfind(kEhloWire + "STARTTLS\r\n" + kEhloWire, 0), 0u) << wire;
  // SMTP_SENDMAIL writes a space after "FROM:" and after "DATA", where SMTP_SENDMESSAGE writes
  // neither. The exact bytes are pinned here, so sharing one code path between the two calls would
  // break this check.
  EXPECT_NE(wire.find("MAIL FROM: <alice@example.org>\r\nRCPT TO:<bob@x.test>\r\nDATA \r\n"), std::string::npos);
  // The lone LFs became CRLF and the line ".dot" got a second dot. The body already ends in a line
  // end and the closing sequence brings its own, hence the empty line before the final dot.
  EXPECT_NE(wire.find("\r\n\r\nHello.\r\n..dot\r\n\r\n.\r\nQUIT\r\n"), std::string::npos) << wire;
  const pwtest::TlsRecord tls = server.Tls(0);
  EXPECT_TRUE(tls.established);
  EXPECT_EQ(tls.serverName, "") << "no server name indication for an address";
}

TEST(SecureOpen, TlsFromTheFirstByteSendsTheServerName) {
  ScriptedServer server({Send("220 mail.test ready\r\n"), AwaitLine(), Send(kEhloTls), Reply("221 bye")},
                        WithGoodLeaf(true));
  const std::string host = "localhost:" + std::to_string(server.port());
  const int32_t h = SMTP_OPENSECURE(host.c_str(), "alice", "example.org", ("security=tls " + TrustTestCa()).c_str());
  ASSERT_GT(h, 0) << LastMsg();
  EXPECT_EQ(Copy(SMTP_EXTENSIONS, h), "PIPELINING\r\nSIZE 1000\r\nAUTH PLAIN\r\n");
  EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
  // One EHLO and no STARTTLS: the session was under TLS before the first command, so there was
  // nothing to ask again.
  EXPECT_EQ(server.Received(0), kEhloWire + "QUIT\r\n");
  EXPECT_EQ(server.Tls(0).serverName, "localhost");
}

// Every way an open must fail: the result, LastMessage, what the server got,
// and that a new session works afterwards.
struct Refusal {
  const char* name;
  // Steps for the first connection. An empty script marks a row in which the client must not
  // connect at all.
  std::vector<Step> script;
  std::function<std::string()> options;  // made when the row runs: the PKI's paths
  std::string lastMessage;
  std::string wire;  // what the server received in clear (and over TLS, if any)
  // The rows below all leave this at false, so their server starts in clear.
  bool implicit = false;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// A refused step of the open reports the replies so far, cut at 80.
std::string Refused(const std::string& last) {
  // The limit counts the replies without the "E2100 " in front. Greeting and EHLO answer take 21 +
  // 51 = 72 characters, so 8 are left for the refused reply: "454 TLS not available" is cut to
  // "454 TLS " with its trailing space. A longer greeting or extension list would change the
  // expected text.
  return "E2100 " + ("220 mail.test ready\r\n" + kEhloClear + last).substr(0, 80);
}

// The certificate rows stop at STARTTLS on the wire: the client judges the certificate before it
// sends its second EHLO. ServerSilentAfterTls passes that check, so its wire has the second EHLO
// too. Most rows trust the test CA, so that the failure they expect cannot be hidden by an unknown
// issuer.
std::vector<Refusal> Refusals() {
  // The messages name the host without its port, though the client is given both.
  const std::string host = "127.0.0.1";
  const std::string upToStartTls = kEhloWire + "STARTTLS\r\n";
  auto trust = [] { return TrustTestCa(); };
  // The inner lambda captures leaf by value because it runs long after pinOf and Refusals() have
  // returned; a reference would dangle. The options it makes hold the pin alone, without a CA
  // file.
  auto pinOf = [](pwtest::TestPki::Leaf leaf) {
    return [leaf] { return "pin_sha256=" + Pki().leaf(leaf).spkiSha256; };
  };
  return {
      {"ServerStopsOfferingStartTls",
       {Send("220 mail.test ready\r\n"), AwaitLine(), Send("250-mail.test\r\n250 PIPELINING\r\n")}, trust,
       "E2502 " + host + " does not offer STARTTLS", kEhloWire},
      {"BytesInjectedAfterTheGoAhead",
       {Send("220 mail.test ready\r\n"), AwaitLine(), Send(kEhloClear), AwaitLine(),
        Send("220 go ahead\r\n250-injected\r\n"), StartTls()},
       trust, "E2500 TLS with " + host + " failed: data before handshake", upToStartTls},
      {"StartTlsRefused",
       {Send("220 mail.test ready\r\n"), AwaitLine(), Send(kEhloClear), Reply("454 TLS not available")}, trust,
       Refused("454 TLS not available\r\n"), upToStartTls},
      {"ExpiredCertificate", UpToTls(Pki().expired().serverCert()), trust,
       "E2501 Certificate of " + host + " not accepted: expired", upToStartTls},
      {"WrongName", UpToTls(Pki().wrongName().serverCert()), trust,
       "E2501 Certificate of " + host + " not accepted: name mismatch", upToStartTls},
      {"SelfSigned", UpToTls(Pki().selfSigned().serverCert()), trust,
       "E2501 Certificate of " + host + " not accepted: unknown issuer", upToStartTls},
      {"TestCaNotTrustedBySystem", UpToTls(), [] { return std::string(); },
       "E2501 Certificate of " + host + " not accepted: unknown issuer", upToStartTls},
      {"PinOfAnotherKey", UpToTls(), pinOf(pwtest::TestPki::Leaf::SelfSigned),
       "E2501 Certificate of " + host + " not accepted: pin mismatch", upToStartTls},
      {"ServerSilentAfterTls", Then(UpToTls(), {Silence()}),
       [] { return TrustTestCa() + " timeout=1"; },
       "E2511 Timed out after 1 seconds waiting for the reply to EHLO", upToStartTls + kEhloWire},
      {"BadOptionConnectsNothing", {}, [] { return std::string("security=maybe"); },
       "E2506 Bad option: security=maybe", ""},
  };
}

class SecureOpenRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(SecureOpenRefused, FailsWithItsReasonAndANewSessionWorks) {
  const Refusal& r = GetParam();
  // One answer each for the greeting command, NOOP and QUIT. SMTP_OPENMAIL must be content with a
  // single command and a plain 250, without TLS.
  const std::vector<Step> healthy{Send("220 mail.test ready\r\n"), Reply("250 hello"), Reply("250 fine"),
                                  Reply("221 bye")};
  // The scripts are used in the order of the connections: the refused open gets the first, the new
  // session the second. Received(0) therefore belongs to the refused open.
  ScriptedServer server(std::vector<std::vector<Step>>{r.script, healthy}, WithGoodLeaf(r.implicit));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SMTP_OPENSECURE(server.host().c_str(), "alice", "example.org", r.options().c_str()), -1);
  EXPECT_EQ(LastMsg(), r.lastMessage);
  // Keeps an open that waits on a server with nothing more to say from passing merely because it
  // failed in the end. The row with timeout=1 needs at least one of these seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // There is no first connection to look at in this case, so the test has to leave before
  // Received(0) and before the new session.
  if (r.script.empty()) {
    EXPECT_EQ(server.Accepted(), 0u) << "a bad option connects nothing";
    return;
  }
  EXPECT_EQ(server.Received(0), r.wire);
  // Shows that a failed open leaves nothing behind that would disturb the next handle.
  const int32_t fresh = SMTP_OPENMAIL(server.host().c_str(), "alice", "example.org");
  ASSERT_GT(fresh, 0) << LastMsg();
  EXPECT_EQ(SMTP_NOOP(fresh), 0) << LastMsg();
  EXPECT_EQ(SMTP_QUIT(fresh), 0) << LastMsg();
}

INSTANTIATE_TEST_SUITE_P(Cases, SecureOpenRefused, ::testing::ValuesIn(Refusals()),
                         [](const auto& info) { return info.param.name; });

TEST(SecureOpen, PinnedKeyIsAcceptedWhateverItsChain) {
  // The certificate is the self-signed one, not the server's default. The row SelfSigned shows the
  // same certificate refused as "unknown issuer" when only a CA file is given.
  ScriptedServer server(Then(UpToTls(Pki().selfSigned().serverCert()), {AwaitLine(), Send(kEhloTls),
                                                                        Reply("221 bye")}),
                        WithGoodLeaf());
  // The pin is the only option, so no CA file could account for the open succeeding.
  const std::string options = "pin_sha256=" + Pki().selfSigned().spkiSha256;
  const int32_t h = SMTP_OPENSECURE(server.host().c_str(), "alice", "example.org", options.c_str());
  ASSERT_GT(h, 0) << LastMsg();
  const std::string security = Copy(SMTP_SECURITY, h);
  // ", pinned" is eight characters long.
  EXPECT_EQ(security.substr(security.size() - 8), ", pinned") << security;
  EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
}

TEST(SecureOpen, OldServerWithoutEhloGetsHeloOnlyWithoutSecurity) {
  // The 502 answers EHLO, and the client then tries HELO on the same connection. The fallback is
  // exercised with security=none, where no STARTTLS offer is needed.
  ScriptedServer server({Send("220 old.test ready\r\n"), Reply("502 what?"), Reply("250 old.test"),
                         Reply("221 bye")});
  const int32_t h = SMTP_OPENSECURE(server.host().c_str(), "alice", "example.org", "security=none");
  ASSERT_GT(h, 0) << LastMsg();
  // A HELO answer lists no extensions. The call still succeeds and gives an empty string.
  EXPECT_EQ(Copy(SMTP_EXTENSIONS, h), "");
  EXPECT_EQ(Copy(SMTP_SECURITY, h), "none");
  EXPECT_EQ(SMTP_QUIT(h), 0);
  EXPECT_EQ(server.Received(0), "EHLO example.org\r\nHELO example.org\r\nQUIT\r\n");
}

// SMTP_LOGIN: the method chosen, its exact lines, and what a refusal says.
// The secret never shows in LastMessage or in the replies.
struct LoginCase {
  // One SMTP_LOGIN on an open session. Failed cases differ in how far they get: with an empty wire
  // the client refused by itself, otherwise the server did.
  const char* name;
  std::string ehlo;             // the EHLO reply over TLS
  // Holds no answer to QUIT, which is why the test does not check the result of SMTP_QUIT. An
  // empty exchange means the login must send nothing.
  std::vector<Step> exchange;   // after the open
  const char* login;
  const char* secret;
  // A null pointer leaves the choice to the library. A name is given in lower case here and goes
  // out in capitals.
  const char* mechanism;
  int32_t result;
  std::string lastMessage;
  std::string wire;             // what the login sent
  // When false the session runs with security=none, where a method that would give the password
  // away is refused.
  bool overTls = true;
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

std::vector<LoginCase> LoginCases() {
  // Offers three methods. With no mechanism named, PLAIN is taken over TLS; the rows for LOGIN and
  // CRAM-MD5 have to ask for theirs by name. The CRAM-MD5 answer is an HMAC of the challenge keyed
  // with the secret, so challenge, login, secret and expected line belong together.
  const std::string plainAndLogin = "250-mail.test\r\n250 AUTH PLAIN LOGIN CRAM-MD5\r\n";
  return {
      {"AutoTakesPlainOverTls", plainAndLogin, {Reply("235 2.7.0 ok")}, "alice", "s3cret", nullptr, 0, "",
       "AUTH PLAIN AGFsaWNlAHMzY3JldA==\r\n"},
      {"LoginAnswersTwoPrompts", plainAndLogin,
       {Reply("334 VXNlcm5hbWU6"), Reply("334 UGFzc3dvcmQ6"), Reply("235 ok")}, "alice", "s3cret", "login", 0, "",
       "AUTH LOGIN\r\nYWxpY2U=\r\nczNjcmV0\r\n"},
      {"CramMd5AnswersTheChallenge", plainAndLogin,
       {Reply("334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+"), Reply("235 ok")}, "tim",
       "tanstaaftanstaaf", "cram-md5", 0, "",
       "AUTH CRAM-MD5\r\ndGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n"},
      {"RefusedWithTheServersLine", plainAndLogin, {Reply("535 5.7.8 Authentication credentials invalid")},
       "alice", "s3cret", nullptr, -1, "E2503 Login refused: 535 5.7.8 Authentication credentials invalid",
       "AUTH PLAIN AGFsaWNlAHMzY3JldA==\r\n"},
      {"NothingInCommon", "250-mail.test\r\n250 AUTH GSSAPI NTLM\r\n", {}, "alice", "s3cret", nullptr, -1,
       "E2505 No login method in common (server offers: GSSAPI NTLM)", ""},
      {"NoPasswordInClearOverPlainTcp", plainAndLogin, {}, "alice", "s3cret", nullptr, -1,
       "E2504 Password not sent over an unencrypted connection", "", false},
      {"UnknownMechanism", plainAndLogin, {}, "alice", "s3cret", "kerberos", -1, "E2506 Bad option: kerberos", ""},
  };
}

class SecureLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(SecureLogin, SendsTheMechanismsLinesAndReports) {
  const LoginCase& c = GetParam();
  std::vector<Step> script;
  std::string options;
  if (c.overTls) {
    // UpToTls() stops right after the handshake, so the EHLO answer of the case can take the place
    // of kEhloTls.
    script = Then(UpToTls(), {AwaitLine(), Send(c.ehlo)});
    options = TrustTestCa();
  } else {
    script = {Send("220 mail.test ready\r\n"), AwaitLine(), Send(c.ehlo)};
    options = "security=none";
  }
  script = Then(script, c.exchange);
  // The certificate is given in both branches but is not used without a StartTls() step.
  ScriptedServer server(script, WithGoodLeaf());
  const int32_t h = SMTP_OPENSECURE(server.host().c_str(), "alice", "example.org", options.c_str());
  ASSERT_GT(h, 0) << LastMsg();
  EXPECT_EQ(SMTP_LOGIN(h, c.login, c.secret, c.mechanism), c.result);
  // Successful cases expect an empty message, so neither the open nor the login may leave one
  // behind.
  EXPECT_EQ(LastMsg(), c.lastMessage);
  char replies[2048];
  SMTP_GETREPLY(h, replies, sizeof replies);
  // Covers the replies only. The message is compared in full above, and the secret does reach the
  // wire in encoded form.
  EXPECT_EQ(std::string(replies).find(c.secret), std::string::npos);
  SMTP_QUIT(h);
  std::string wire = server.Received(0);
  const std::string open = c.overTls ? kEhloWire + "STARTTLS\r\n" + kEhloWire : kEhloWire;
  // Must stop the test on a mismatch, because the erase below removes as many bytes as the
  // expected opening has, whatever they are.
  ASSERT_EQ(wire.rfind(open, 0), 0u) << wire;
  wire.erase(0, open.size());
  // QUIT is six bytes with its line end. It has no step in the script, so it is cut off where it
  // was recorded and not missed where it was not.
  if (wire.size() >= 6 && wire.compare(wire.size() - 6, 6, "QUIT\r\n") == 0) wire.resize(wire.size() - 6);
  EXPECT_EQ(wire, c.wire);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecureLogin, ::testing::ValuesIn(LoginCases()),
                         [](const auto& info) { return info.param.name; });

// The server side of SCRAM-SHA-256, computed here with OpenSSL from the
// password it knows: it checks the client's proof, and signs (rightly, or
// wrongly to see that the client checks the server too).
class ScramServer {
 public:
  // One object serves one login: First() stores what Final() needs to rebuild the signed text, so
  // the two must be called in this order.
  ScramServer(std::string password, bool signRightly) : password_(std::move(password)), signRightly_(signRightly) {}

  // Takes the client's first message from the AUTH line itself. A bad line gets a 501, which makes
  // the login fail instead of stopping the server.
  std::string First(const std::string& line) {
    const std::string prefix = "AUTH SCRAM-SHA-256 ";
    if (line.rfind(prefix, 0) != 0) return "501 expected SCRAM\r\n";
    const std::string first = Decode(line.substr(prefix.size()));
    // "n,," says that the client uses no channel binding and names no other identity. These three
    // characters are cut off next, since the signed text starts after them.
    if (first.rfind("n,,", 0) != 0) return "501 bad gs2 header\r\n";
    clientFirstBare_ = first.substr(3);
    // Takes everything after ",r=" as the client's nonce, so the nonce must be the last attribute.
    // "n=user,r=abc" gives "r=abcS3rv3rN0nc3,s=...,i=4096": the server adds its own part to the
    // nonce.
    const std::size_t r = clientFirstBare_.find(",r=");
    serverFirst_ = "r=" + clientFirstBare_.substr(r + 3) + "S3rv3rN0nc3,s=" + Encode("pepper-salt") + ",i=4096";
    return "334 " + Encode(serverFirst_) + "\r\n";
  }

  // Rebuilds the proof from the password and compares it with the one received. Only then does it
  // sign, so a wrong password never gets a server signature.
  std::string Final(const std::string& line) {
    const std::string final = Decode(line);
    const std::size_t p = final.find(",p=");
    if (p == std::string::npos) return "501 no proof\r\n";
    // Both sides must use the very characters that were exchanged. The proof is left out, as it
    // depends on this text.
    const std::string authMessage = clientFirstBare_ + "," + serverFirst_ + "," + final.substr(0, p);
    unsigned char salted[32];
    // Salt and rounds must equal those announced in First(). The 11 is the length of
    // "pepper-salt", and 32 is the size of a SHA-256 result.
    PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()),
                      reinterpret_cast<const unsigned char*>("pepper-salt"), 11, 4096, EVP_sha256(), 32, salted);
    const std::string clientKey = Hmac(salted, "Client Key");
    unsigned char stored[32];
    // The signature is keyed with the hash of the client key, not with the key itself.
    SHA256(reinterpret_cast<const unsigned char*>(clientKey.data()), 32, stored);
    const std::string signature = Hmac(stored, authMessage);
    std::string expected(32, '\0');
    // The proof is the client key XORed with the signature. This server knows the password, so it
    // can compute the expected proof directly instead of recovering the key from the one received.
    for (int i = 0; i < 32; ++i) expected[i] = static_cast<char>(clientKey[i] ^ signature[i]);
    if (Decode(final.substr(p + 3)) != expected) return "535 5.7.8 proof does not match\r\n";
    const std::string serverKey = Hmac(salted, "Server Key");
    std::string serverSignature = Hmac(reinterpret_cast<const unsigned char*>(serverKey.data()), authMessage);
    // Flipping one bit keeps the length and the encoding valid, so the client can notice it only
    // by comparing the signature.
    if (!signRightly_) serverSignature[0] = static_cast<char>(serverSignature[0] ^ 1);
    // Sent as another challenge, not as success. The client has to check it and answer with an
    // empty line before the 235 comes.
    return "334 " + Encode("v=" + Encode(serverSignature)) + "\r\n";
  }

 private:
  // Reads exactly 32 bytes from key. That holds for its callers, which pass PBKDF2, SHA-256 or
  // HMAC results of that size.
  static std::string Hmac(const unsigned char* key, const std::string& data) {
    unsigned char out[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key, 32, reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
  }
  static std::string Encode(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. 32 bytes need 4 * 11 + 1 = 45, and the returned length of 44 then
    // cuts the NUL off.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  static std::string Decode(const std::string& text) {
    std::string out(text.size(), '\0');
    // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of three. 44
    // characters ending in one "=" give 33, and the correction below makes that the true 32.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Malformed text becomes an empty string, which then fails the check for "n,,", for ",p=" or
    // for the proof.
    if (n < 0) return {};
    if (!text.empty() && text.back() == '=') --n;
    if (text.size() > 1 && text[text.size() - 2] == '=') --n;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  std::string password_;
  bool signRightly_;
  std::string clientFirstBare_;
  std::string serverFirst_;
};

TEST(SecureLoginScram, ProofCheckedByTheServerAndTheServerByTheClient) {
  for (const bool signRightly : {true, false}) {
    SCOPED_TRACE(signRightly ? "server signs rightly" : "server signs wrongly");
    // Both handlers must work on the same object, as the second relies on what the first stored.
    // The shared pointer in each keeps it alive as long as the script.
    auto scram = std::make_shared<ScramServer>("pencil", signRightly);
    // PLAIN is on offer as well, so with no mechanism named this also shows that SCRAM is
    // preferred. The third handler accepts nothing but the empty line of a client content with the
    // signature.
    ScriptedServer server(
        Then(Then(UpToTls(), {AwaitLine(), Send("250-mail.test\r\n250 AUTH SCRAM-SHA-256 PLAIN\r\n")}),
             {pwtest::Answer([scram](const std::string& l) { return scram->First(l); }),
              pwtest::Answer([scram](const std::string& l) { return scram->Final(l); }),
              pwtest::Answer([](const std::string& l) { return l.empty() ? "235 2.7.0 ok\r\n" : "501 aborted\r\n"; }),
              Reply("221 bye")}),
        WithGoodLeaf());
    const int32_t h = SMTP_OPENSECURE(server.host().c_str(), "alice", "example.org", TrustTestCa().c_str());
    ASSERT_GT(h, 0) << LastMsg();
    if (signRightly) {
      EXPECT_EQ(SMTP_LOGIN(h, "user", "pencil", nullptr), 0) << LastMsg();
    } else {
      EXPECT_EQ(SMTP_LOGIN(h, "user", "pencil", nullptr), -1);
      EXPECT_EQ(LastMsg(), "E2503 Login refused: the server's signature is wrong");
    }
    SMTP_QUIT(h);
    const std::string wire = server.Received(0);
    EXPECT_NE(wire.find("AUTH SCRAM-SHA-256 "), std::string::npos);
    EXPECT_EQ(wire.find("pencil"), std::string::npos);
    // A client that accepts the signature sends an empty line and later QUIT. One that does not
    // sends "*", which cancels the exchange.
    EXPECT_NE(wire.find(signRightly ? "\r\n\r\nQUIT\r\n" : "\r\n*\r\n"), std::string::npos) << wire;
  }
}

TEST(SecureOpen, VersionNamesTheTlsLibrary) {
  char text[128];
  EXPECT_EQ(POSTWIRE_VERSION(text, sizeof text), 0);
  // Leaves the rest of the OpenSSL version open, so that another 3.x build passes too.
  EXPECT_EQ(std::string(text).rfind("Postwire 1.1.0; OpenSSL 3.", 0), 0u) << text;
}

}  // namespace
