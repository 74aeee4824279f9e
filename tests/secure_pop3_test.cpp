// POP3_OPENSECURE against the scripted server over real TLS: STLS and CAPA
// asked again, the choice of the login method and its exact bytes, the
// refusals, and the calls of 1.0 on a secure handle.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "postwire.h"
#include "scripted_server.h"
#include "test_pki.h"

using pwtest::AwaitLine;
using pwtest::Reply;
using pwtest::ScriptedServer;
using pwtest::Send;
using pwtest::StartTls;
using pwtest::Step;
using pwtest::Then;

namespace {

// Gtest evaluates what is streamed after a check only when that check fails, so the << LastMsg()
// in these tests reads the library's reason at the moment of failure and costs nothing otherwise.
std::string LastMsg() {
  char text[1024];
  POP3_LASTMSG(text, sizeof text);
  return text;
}

// Takes any call of the shape (handle, buffer, size), such as POP3_CAPABILITIES or POP3_SECURITY.
// The ASSERT macros need a void function, so a non-zero result is recorded here and the calling
// test goes on.
std::string Copy(int32_t (*call)(int32_t, char*, int32_t), int32_t h) {
  char text[1024];
  EXPECT_EQ(call(h, text, sizeof text), 0);
  return text;
}

const pwtest::TestPki& Pki() { return pwtest::SharedTestPki(); }
// The path stands in single quotes inside the option string. Callers put further options in front,
// parted by a space.
std::string Trust() { return "ca_file='" + Pki().caFile() + "'"; }

// With implicit true the handshake comes before the greeting, so the script has no StartTls() step
// and the client needs security=tls. With false the script itself must say where TLS begins.
pwtest::TlsOptions GoodLeaf(bool implicit = false) {
  pwtest::TlsOptions tls;
  tls.cert = Pki().good().serverCert();
  tls.implicit = implicit;
  return tls;
}

// Differs from kCapaTls on purpose: it has STLS but no SASL line. A login by AUTH PLAIN therefore
// proves that the client used the second list, not this one.
const std::string kCapaClear = "+OK\r\nSTLS\r\nUSER\r\n.\r\n";
const std::string kCapaTls = "+OK\r\nUSER\r\nSASL PLAIN\r\nUIDL\r\n.\r\n";

// Greeting, CAPA, STLS, TLS, CAPA again.
std::vector<Step> UpToLogin(const std::string& greeting = "+OK ready\r\n") {
  // Reply() waits for a line and answers with one line, adding the line end. The CAPA answers have
  // several lines, so they take an AwaitLine() and a Send() that carries its own line ends.
  // StartTls() must follow the go-ahead directly, and the AwaitLine() after it takes the CAPA sent
  // over TLS.
  return {Send(greeting), AwaitLine(), Send(kCapaClear), Reply("+OK begin TLS"), StartTls(), AwaitLine(),
          Send(kCapaTls)};
}

TEST(SecurePop3, StlsCapaAgainSaslPlainAndTheOldCallsOverTls) {
  ScriptedServer server(Then(UpToLogin(), {Reply("+OK logged in"), Reply("+OK 2 320"), AwaitLine(),
                                           Send("+OK 5 octets\r\nab\r\n.\r\n"), Reply("+OK bye")}),
                        GoodLeaf());
  const int32_t h = POP3_OPENSECURE(server.host().c_str(), "alice", "s3cret", Trust().c_str());
  ASSERT_GT(h, 0) << LastMsg();
  // The status line and the closing dot are left out, and STLS from the clear list is gone.
  EXPECT_EQ(Copy(POP3_CAPABILITIES, h), "USER\r\nSASL PLAIN\r\nUIDL\r\n");
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
  // cipher open.
  EXPECT_EQ(Copy(POP3_SECURITY, h).rfind("TLSv1.3 ", 0), 0u);
  EXPECT_EQ(POP3_MAILSTATUS(h), 2) << LastMsg();
  // The 5 is the figure in the server's +OK line.
  EXPECT_EQ(POP3_RETRIEVEMAIL(h, 1), 5) << LastMsg();
  EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();
  // Received() joins what came in clear and what came over TLS, which is why CAPA stands there
  // twice.
  EXPECT_EQ(server.Received(0),
            "CAPA\r\nSTLS\r\nCAPA\r\nAUTH PLAIN AGFsaWNlAHMzY3JldA==\r\nSTAT\r\nRETR 1\r\nQUIT\r\n");
}

// A time limit names what it ran out on, and the session is then closed: the
// rest of the message is never read as the reply to the next command.
TEST(SecurePop3, MessageStalledPastTheLimitNamesItAndClosesTheSession) {
  // The pause is longer than the client's limit of one second. The text after it contains "+OK all
  // deleted", which a client still reading this connection would take as a good answer to its
  // DELE.
  ScriptedServer server({Send("+OK ready\r\n"), AwaitLine(), Send("+OK\r\nSASL PLAIN\r\n.\r\n"),
                         Reply("+OK logged in"), AwaitLine(), Send("+OK 100 octets\r\nSubject: x\r\n"),
                         pwtest::Pause(3000), Send("\r\n+OK all deleted\r\n.\r\n"), Reply("-ERR no such message")},
                        GoodLeaf(true));
  const int32_t h =
      POP3_OPENSECURE(server.host().c_str(), "alice", "s3cret", ("security=tls timeout=1 " + Trust()).c_str());
  ASSERT_GT(h, 0) << LastMsg();
  EXPECT_EQ(POP3_RETRIEVEMAIL(h, 1), -1);
  EXPECT_EQ(LastMsg(), "E2511 Timed out after 1 seconds waiting for the rest of message 1");
  // The part of the message that did arrive is not kept as a result.
  EXPECT_EQ(POP3_RESULTSSIZE(h), 0);
  // Fails without sending anything: the wire checked below ends at RETR, with neither DELE nor
  // QUIT.
  EXPECT_EQ(POP3_DELETEMAIL(h, 1), -1);
  EXPECT_EQ(LastMsg(), "E2305 No control connection established");
  EXPECT_EQ(POP3_QUIT(h), -1);
  EXPECT_EQ(server.Received(0), "CAPA\r\nAUTH PLAIN AGFsaWNlAHMzY3JldA==\r\nRETR 1\r\n");
}

// A greeting trickled a byte at a time over TLS fails at the limit, not at
// the end of the trickle.
TEST(SecurePop3, TrickledGreetingOverTlsEndsAtTheLimit) {
  // The 36 bytes come one by one, 300 ms apart, so the whole line takes over ten seconds. No
  // single gap comes near the limit of 2 seconds, so a limit that started again with each read
  // would not end this open.
  ScriptedServer server({pwtest::SendSplit("+OK a greeting that takes its time\r\n", 1, 300)}, GoodLeaf(true));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(POP3_OPENSECURE(server.host().c_str(), "alice", "s3cret", ("security=tls timeout=2 " + Trust()).c_str()),
            -1);
  // Five seconds leave room for the handshake and a slow machine above the limit of 2, yet stay
  // well below the ten seconds of the full trickle.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(LastMsg(), "E2511 Timed out after 2 seconds waiting for the greeting");
}

// One login attempt. The field ok decides what is compared: lastMessage counts only in rows that
// fail, while wire is compared in all of them.
struct LoginRow {
  const char* name;
  std::vector<Step> script;
  std::string options;  // Trust() is added to every row
  // Must agree with options: true goes with security=tls, false with security=none or with the
  // STLS exchange in the script.
  bool implicit;
  int32_t ok;  // 1: a handle; 0: -1
  std::string lastMessage;
  std::string wire;
};

// Gtest finds this by argument-dependent lookup, so it must stay in the namespace of LoginRow.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const LoginRow& r, std::ostream* os) { *os << r.name; }

// Rows that succeed end their script with an answer to QUIT, since the test closes the session.
// Rows that fail have no QUIT on the wire. In UserPassHeldBackOverPlainTcp the greeting has no
// timestamp, so APOP is out and the client stops after CAPA.
std::vector<LoginRow> LoginRows() {
  // The APOP digest in the first row is the MD5 of this timestamp, angle brackets included,
  // followed by the password. Greeting, password and digest can only be changed together.
  const std::string apopGreeting = "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n";
  return {
      // Without TLS, no CAPA and a timestamp: APOP (the password never goes).
      {"ApopWhenNothingBetterOverPlainTcp",
       {Send(apopGreeting), Reply("-ERR no CAPA"), Reply("+OK maildrop locked"), Reply("+OK bye")},
       "security=none", false, 1, "", "CAPA\r\nAPOP mrose c4c9334bac560ecc979e58001b3e22fb\r\nQUIT\r\n"},
      // USER/PASS over plain TCP only when allowed.
      {"UserPassHeldBackOverPlainTcp", {Send("+OK ready\r\n"), Reply("-ERR no CAPA")}, "security=none", false, 0,
       "E2504 Password not sent over an unencrypted connection", "CAPA\r\n"},
      {"UserPassWhenAllowed",
       {Send("+OK ready\r\n"), Reply("-ERR no CAPA"), Reply("+OK"), Reply("+OK in"), Reply("+OK bye")},
       "security=none allow_plaintext_password=yes", false, 1, "", "CAPA\r\nUSER mrose\r\nPASS tanstaaf\r\nQUIT\r\n"},
      // One method, and the refusal as the server said it.
      {"RefusedLoginIsTheAnswer",
       {Send("+OK ready\r\n"), AwaitLine(), Send("+OK\r\nSASL PLAIN\r\nUSER\r\n.\r\n"),
        Reply("-ERR [AUTH] Authentication failed.")},
       "security=tls", true, 0, "E2503 Login refused: -ERR [AUTH] Authentication failed.",
       "CAPA\r\nAUTH PLAIN AG1yb3NlAHRhbnN0YWFm\r\n"},
      {"RefusalEchoingThePasswordHidesIt",
       {Send("+OK ready\r\n"), AwaitLine(), Send("+OK\r\nUSER\r\n.\r\n"), Reply("+OK"),
        Reply("-ERR tanstaaf is wrong")},
       "security=tls", true, 0, "E2503 Login refused: -ERR **** is wrong", "CAPA\r\nUSER mrose\r\nPASS tanstaaf\r\n"},
      {"StlsNotOffered", {Send("+OK ready\r\n"), AwaitLine(), Send("+OK\r\nUSER\r\n.\r\n")}, "", false, 0,
       "E2502 127.0.0.1 does not offer STARTTLS", "CAPA\r\n"},
      {"BytesInjectedAfterStls",
       {Send("+OK ready\r\n"), AwaitLine(), Send(kCapaClear), AwaitLine(), Send("+OK begin TLS\r\n+OK injected\r\n"),
        StartTls()},
       "", false, 0, "E2500 TLS with 127.0.0.1 failed: data before handshake", "CAPA\r\nSTLS\r\n"},
      {"NothingInCommon",
       {Send("+OK ready\r\n"), AwaitLine(), Send("+OK\r\nSASL GSSAPI\r\n.\r\n")}, "security=tls", true, 0,
       "E2505 No login method in common (server offers: GSSAPI)", "CAPA\r\n"},
  };
}

class SecurePop3Login : public ::testing::TestWithParam<LoginRow> {};

TEST_P(SecurePop3Login, ChoosesOneMethodAndSaysWhy) {
  const LoginRow& r = GetParam();
  ScriptedServer server(r.script, GoodLeaf(r.implicit));
  // Rows with empty options give a string that begins with a space, so the option parser has to
  // skip leading blanks.
  const std::string options = r.options + " " + Trust();
  POP3_LASTMSG(nullptr, 0);
  const int32_t h = POP3_OPENSECURE(server.host().c_str(), "mrose", "tanstaaf", options.c_str());
  if (r.ok) {
    ASSERT_GT(h, 0) << LastMsg();
    EXPECT_EQ(POP3_QUIT(h), 0) << LastMsg();
  } else {
    EXPECT_EQ(h, -1);
    EXPECT_EQ(LastMsg(), r.lastMessage);
  }
  // Compared on both paths, after QUIT or the failed open, so a second login method tried after a
  // refusal would show up here.
  EXPECT_EQ(server.Received(0), r.wire);
}

// Gtest accepts only letters, digits and underscores in these names and wants them unique, so each
// row's name has to be written like an identifier.
INSTANTIATE_TEST_SUITE_P(Cases, SecurePop3Login, ::testing::ValuesIn(LoginRows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
