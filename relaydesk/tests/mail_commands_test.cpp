// The Mail commands driven by a recording UI, with the real library against
// the scripted server: library calls in order, the Log byte for byte, what the
// dialogs and boxes show, and the cuts of the fixed buffers.
#include "mail_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime_message.h"
#include "password_store.h"
#include "peer_process.h"
#include "profile.h"
#include "scripted_server.h"
#include "settings.h"

using namespace relaydesk;
using pwtest::AwaitBytes;
using pwtest::AwaitLine;
using pwtest::Reply;
using pwtest::ScriptedServer;
using pwtest::Send;
using pwtest::Silence;
using pwtest::Step;

namespace {

// Records every effect; UpdateData moves the six form fields between the
// "controls" and the fields as the view does.
class RecordingUi : public MailUi {
 public:
  // The reference must be the same ViewFields object that MailCommands works on. UpdateData then
  // changes the fields the command reads, and the tests can look at both sides.
  explicit RecordingUi(ViewFields& fields) : fields_(fields) {}
  void BeginWaitCursor() override { events.push_back("wait on"); }
  void EndWaitCursor() override { events.push_back("wait off"); }
  // The direction matters: true overwrites the fields from the controls, false overwrites the
  // controls from the fields. Text a test puts in a field before a command is therefore lost if
  // the matching control holds something else, because the commands save first.
  void UpdateData(bool save) override {
    events.push_back(save ? "controls to fields" : "fields to controls");
    // This local move is not std::move: it copies one string in the direction chosen by save and
    // leaves the source intact.
    auto move = [save](std::string& control, std::string& field) {
      if (save) field = control; else control = field;
    };
    move(controls.m_strBcc, fields_.m_strBcc);
    move(controls.m_strCc, fields_.m_strCc);
    move(controls.m_strLog, fields_.m_strLog);
    move(controls.m_strSubject, fields_.m_strSubject);
    move(controls.m_strTo, fields_.m_strTo);
    move(controls.m_strMailText, fields_.m_strMailText);
  }
  void MessageBox(const std::string& text, const std::string& caption) override {
    // Caption and text are joined into one event, so a test can compare a whole box as "box Send:
    // ..." and also check its place among the other effects.
    events.push_back("box " + caption + ": " + text);
  }
  void ShowResult(const std::string& text) override { events.push_back("result: " + text); }
  // An empty optional stands for a user who dismissed the question. The event is recorded either
  // way, so a test can see that the question came before the wait cursor.
  std::optional<int16_t> AskMailNumber() override {
    events.push_back("ask number");
    return number;
  }
  void ShowMessage(const MailMessageFields& m) override {
    shown = m;
    events.push_back("viewer");
  }
  void Progress(const std::string& text) override { progress.push_back(text); }
  void SessionChanged(int32_t handle, bool pop3) override {
    // A handle above zero means the session is open, anything else that it is gone. With pop3
    // true, handle 5 would record "pop3 open" and handle 0 "pop3 gone".
    sessions.push_back(handle > 0 ? (pop3 ? "pop3 open" : "smtp open") : (pop3 ? "pop3 gone" : "smtp gone"));
    // Giving up here happens inside the command's own call, as soon as it reports the open
    // session, so the test needs no second thread to cancel a running command.
    if (handle > 0 && cancelOnOpen) cancelled = true;
  }
  bool Cancelled() const override { return cancelled; }
  // Failures have a list of their own and add nothing to events, so the exact event lists in the
  // tests do not show them and they must be checked apart.
  void Failed(const std::string& status) override { failures.push_back(status); }
  void Advanced(int done, int total) override {
    advanced.push_back(std::to_string(done) + "/" + std::to_string(total));
    // The test is for equality with the count done so far: 1 cancels after the first message. The
    // default of -1 matches no count of messages, so it leaves the command running.
    if (cancelAtAdvance == done) cancelled = true;
  }

  // Held apart from the fields on purpose: a command that forgot to load or store the form would
  // leave the two copies different, and the tests would show it.
  ViewFields controls;  // what the form's controls hold
  std::optional<int16_t> number;
  MailMessageFields shown;
  std::vector<std::string> events;
  std::vector<std::string> progress;
  std::vector<std::string> sessions;
  std::vector<std::string> failures;
  std::vector<std::string> advanced;
  int cancelAtAdvance = -1;   // the user gives up after this many messages
  bool cancelOnOpen = false;  // the user gives up as soon as the session is open
  // Nothing in this class sets it back to false. A test that runs another command after a
  // cancelled one must clear it first, or that command starts out cancelled.
  bool cancelled = false;

 private:
  ViewFields& fields_;
};

constexpr std::time_t k5Mar1997 = 857552865;  // 1997-03-05 09:07:45 UTC

class MailCommandsTest : public ::testing::Test {
 protected:
  // The clock is passed in as a function that returns a fixed time, which makes the Date line of a
  // composed message the same on each run and lets a test compare the wire byte for byte.
  MailCommandsTest()
      : profile_(dir_.path() + "/Relaydesk.ini"),
        passwords_(profile_, dir_.path() + "/keys"),
        ui_(fields_),
        commands_(fields_, ui_, profile_, passwords_, [] { return k5Mar1997; }) {}

  // Writes a plain account for both protocols; a test passes an empty host for the side it does
  // not use. A second call overwrites the hosts, which is how one test moves on to another server.
  // The POP3 password goes through the store and not into the mail section here.
  void Settings(const std::string& smtpHost, const std::string& pop3Host) {
    profile_.WriteString(kMailSection, kSmtpHostKey, smtpHost);
    profile_.WriteString(kMailSection, kPop3HostKey, pop3Host);
    profile_.WriteString(kMailSection, kDomainKey, "example.org");
    profile_.WriteString(kMailSection, kSmtpIdKey, "alice");
    profile_.WriteString(kMailSection, kPop3IdKey, "alice");
    passwords_.Write("pop-secret");
  }
  // Fills the controls and not the fields, as typing would; the command has to fetch the text with
  // UpdateData(true). Cc is left as it was, so tests that need it set it themselves.
  void Compose(std::string to, std::string subject, std::string text) {
    ui_.controls.m_strTo = std::move(to);
    ui_.controls.m_strSubject = std::move(subject);
    ui_.controls.m_strMailText = std::move(text);
  }
  // Index 2 is used often below: "wait on" and "controls to fields" come first, so a box or a
  // result is the third event of a command that asks for no number.
  std::vector<std::string> Events() const { return ui_.events; }

  // The order of these members matters, since C++ constructs them in the order declared. The
  // profile needs the directory's path, the password store needs the profile, and the commands
  // need all that stands above them. Destruction runs backwards, so the directory outlives the
  // objects that use its files.
  pwtest::TempDir dir_;
  Profile profile_;
  PasswordStore passwords_;
  ViewFields fields_;
  RecordingUi ui_;
  MailCommands commands_;
};

// The server speaks first with 220, then answers HELO with 250. Send texts carry their own line
// end while Reply texts leave it out.
const std::vector<Step> kSmtpGreeting{Send("220 mail.test ready\r\n"), Reply("250 hello")};
std::vector<Step> Smtp(std::vector<Step> after) {
  std::vector<Step> steps = kSmtpGreeting;
  steps.insert(steps.end(), after.begin(), after.end());
  return steps;
}
// The greeting, then one answer for USER and one for PASS; a test adds just the steps that follow
// the login.
const std::vector<Step> kPop3Login{Send("+OK ready\r\n"), Reply("+OK"), Reply("+OK logged in")};
std::vector<Step> Pop3(std::vector<Step> after) {
  std::vector<Step> steps = kPop3Login;
  steps.insert(steps.end(), after.begin(), after.end());
  return steps;
}
// The three login replies as they reach the user. The POP3 commands put them in front of the reply
// to their own request, so this text must stay in step with kPop3Login.
const std::string kPop3History = "+OK ready\r\n+OK\r\n+OK logged in\r\n";

// ------------------------------------------------------------------ Send

TEST_F(MailCommandsTest, SendComposesItsOwnMessageAndLogsEveryReply) {
  // The replies answer MAIL, two RCPT and DATA in turn. The script then waits for the lone dot
  // that ends the message before it says 250, and it holds no reply for QUIT.
  ScriptedServer server(Smtp({Reply("250 sender ok"), Reply("250 rcpt ok"), Reply("250 rcpt ok"), Reply("354 go"),
                              AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n"), Silence()}));
  Settings(server.host(), "");
  // A comma list, with blanks and an empty entry, is one recipient each.
  Compose("bob@x.test, carol@x.test,", "Hi", "Line one\r\n.dot line\r\nend");
  // The command has to end this line before it appends, which is why the expected Log begins with
  // "earlier" and a line end and does not run into "250 sender ok".
  ui_.controls.m_strLog = "earlier";  // a last line without its line end
  commands_.OnMailSend();
  // Send logs from the reply to MAIL onwards. The 220 greeting and the HELO reply are absent here,
  // whereas SendMail logs them too.
  EXPECT_EQ(fields_.m_strLog,
            "earlier\r\n250 sender ok\r\n250 rcpt ok\r\n250 rcpt ok\r\n354 go\r\n250 queued\r\n");
  EXPECT_EQ(ui_.controls.m_strLog, fields_.m_strLog) << "the Log control shows the new text";
  // A successful Send shows no box, so these four effects are the complete list.
  EXPECT_EQ(Events(), (std::vector<std::string>{"wait on", "controls to fields",
                                                "fields to controls", "wait off"}));
  EXPECT_EQ(ui_.progress, (std::vector<std::string>{"Connecting to " + server.host() + "...", "Sending..."}));
  EXPECT_EQ(ui_.sessions, (std::vector<std::string>{"smtp open", "smtp gone"}));
  EXPECT_EQ(ui_.failures, std::vector<std::string>{});
  // The envelope and the headers differ: the list becomes two RCPT lines, but the To header keeps
  // it as typed, with its last comma. The sender in MAIL is built from the id and the domain.
  // ".dot line" goes out with a second dot so that it cannot be taken for the end of the message,
  // and "end" gets the line end it lacked.
  EXPECT_EQ(server.Received(),
            "HELO example.org\r\nMAIL FROM: <alice@example.org>\r\n"
            "RCPT TO:<bob@x.test>\r\nRCPT TO:<carol@x.test>\r\nDATA \r\n"
            "Date: 05 Mar 97 090745\r\nFrom: relaydesk@localhost\r\nSubject: Hi\r\n"
            "To: bob@x.test, carol@x.test,\r\n\r\nLine one\r\n..dot line\r\nend\r\n.\r\nQUIT\r\n");
}

TEST_F(MailCommandsTest, SendAndSendMailWithoutARecipientContactNoServer) {
  // This server is here to count connections; the host is valid, so an unwanted attempt to connect
  // would show up in Accepted.
  ScriptedServer server(Smtp({}));
  Settings(server.host(), "");
  // Nothing typed, blanks alone, and commas with blanks between them: the last one is not an empty
  // string but still splits into no recipient.
  for (const char* to : {"", "  ", " , ,"}) {
    for (bool sendMail : {false, true}) {
      SCOPED_TRACE(std::string(to) + (sendMail ? " SendMail" : " Send"));
      ui_.events.clear();
      ui_.failures.clear();
      Compose(to, "Hi", "text");
      // A filled Cc does not make up for an empty To.
      ui_.controls.m_strCc = "cc@x.test";
      sendMail ? commands_.OnMailSendMail() : commands_.OnMailSend();
      EXPECT_EQ(Events()[2], std::string("box ") + (sendMail ? "Send Mail" : "Send") +
                                 ": Enter at least one recipient in TO.");
      EXPECT_EQ(ui_.failures, std::vector<std::string>{"Enter at least one recipient in TO."});
    }
  }
  EXPECT_EQ(server.Accepted(), 0u);
  // The complaint goes to the box and to Failed, not to the Log, because no server has replied.
  EXPECT_EQ(fields_.m_strLog, "");
}

// A plain Send gives up at the first refusal, even when an earlier recipient was accepted, and
// sends no message text. QUIT still follows, so the session is closed in order.
TEST_F(MailCommandsTest, SendStopsAtARefusedStepAndStillQuits) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string log;
    std::string wire;  // after HELO
    std::string failure;
  };
  // Each script breaks off one step later than the one before. In SecondRecipientRefused bob is
  // accepted and carol is not, so DATA is not sent. Refusals of MAIL and RCPT are reported with
  // E2100 and the reply, a refusal of DATA with E2101 and a text of its own.
  const Case cases[] = {
      {"SenderRefused", Smtp({Reply("550 not you"), Silence()}), "550 not you\r\n",
       "MAIL FROM: <alice@example.org>\r\nQUIT\r\n", "E2100 550 not you"},
      {"FirstRecipientRefused", Smtp({Reply("250 ok"), Reply("550 no such user"), Silence()}),
       "250 ok\r\n550 no such user\r\n",
       "MAIL FROM: <alice@example.org>\r\nRCPT TO:<bob@x.test>\r\nQUIT\r\n", "E2100 550 no such user"},
      {"SecondRecipientRefused", Smtp({Reply("250 ok"), Reply("250 ok"), Reply("550 no such user"), Silence()}),
       "250 ok\r\n250 ok\r\n550 no such user\r\n",
       "MAIL FROM: <alice@example.org>\r\nRCPT TO:<bob@x.test>\r\nRCPT TO:<carol@x.test>\r\nQUIT\r\n",
       "E2100 550 no such user"},
      {"DataRefused", Smtp({Reply("250 ok"), Reply("250 ok"), Reply("250 ok"), Reply("554 no"), Silence()}),
       "250 ok\r\n250 ok\r\n250 ok\r\n554 no\r\n",
       "MAIL FROM: <alice@example.org>\r\nRCPT TO:<bob@x.test>\r\nRCPT TO:<carol@x.test>\r\nDATA \r\nQUIT\r\n",
       "E2101 Error openning DATA channel. 554 no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    // Must follow the making of the server, because the host written to the profile is the one
    // this new server reports.
    Settings(server.host(), "");
    fields_.m_strLog.clear();
    // Resetting the controls is the part that counts for the Log: the last run copied its Log into
    // the control, and the next command would load it back over the field cleared just above.
    ui_.controls = ViewFields{};
    ui_.controls.m_strTo = "bob@x.test,carol@x.test";
    ui_.failures.clear();
    commands_.OnMailSend();
    EXPECT_EQ(fields_.m_strLog, c.log);
    EXPECT_EQ(server.Received(), "HELO example.org\r\n" + c.wire);
    EXPECT_EQ(ui_.failures, std::vector<std::string>{c.failure});
  }
}

TEST_F(MailCommandsTest, SessionThatCannotOpenIsLoggedAndShownInABox) {
  Compose("bob@x.test", "Hi", "text");
  commands_.OnMailSend();  // no settings at all
  // The host is empty, so the message ends right after the colon and the blank; the Log adds its
  // line end there.
  EXPECT_EQ(fields_.m_strLog, "E2414 Error unknown host: \r\n");
  EXPECT_EQ(Events()[2], "box Send: Error establishing mail session.\n\nE2414 Error unknown host: ");
  // Nothing listens on this port, so the connection is refused at once. The host setting accepts a
  // port after a colon.
  const std::string refused = "127.0.0.1:" + std::to_string(pwtest::UnusedPort());
  Settings(refused, refused);
  commands_.OnMailSend();
  const std::string status = "E2402 Error connecting to " + refused + ": Connection refused";
  // The Log grows from command to command. The first run stored its line in the control, and the
  // second loads it back before it appends its own.
  EXPECT_EQ(fields_.m_strLog, "E2414 Error unknown host: \r\n" + status + "\r\n");
  EXPECT_EQ(ui_.failures, (std::vector<std::string>{"E2414 Error unknown host: ", status}));
  // No connection was made, so SessionChanged is not called at all, neither for open nor for gone.
  // A refused login below behaves differently.
  EXPECT_EQ(ui_.sessions, std::vector<std::string>{}) << "no session to cancel";
}

TEST_F(MailCommandsTest, LongReplyReachesTheLogCutTo511) {
  // The reply is 604 characters long: "550 " and 600 times x. The Log keeps the first 511, that is
  // the code, the blank and 507 x, and the line end is added after the cut.
  const std::string reply = "550 " + std::string(600, 'x');
  ScriptedServer server(Smtp({Reply(reply), Silence()}));
  Settings(server.host(), "");
  Compose("bob@x.test", "Hi", "text");
  commands_.OnMailSend();
  EXPECT_EQ(fields_.m_strLog, reply.substr(0, 511) + "\r\n");
}

// -------------------------------------------------------------- SendMail

TEST_F(MailCommandsTest, SendMailLogsTheGreetingAndTheSendThenShowsTheOutcome) {
  ScriptedServer server(Smtp({Reply("250 ok"), Reply("250 a"), Reply("250 b"), Reply("354 go"),
                              AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n"), Silence()}));
  Settings(server.host(), "");
  Compose("a@x.test", "Hi", "text");
  ui_.controls.m_strCc = "b@x.test";
  commands_.OnMailSendMail();
  // Seven lines, starting with the greeting and the HELO reply. The two recipient replies, "250 a"
  // and "250 b", show that To is offered before Cc.
  EXPECT_EQ(fields_.m_strLog,
            "220 mail.test ready\r\n250 hello\r\n250 ok\r\n250 a\r\n250 b\r\n354 go\r\n250 queued\r\n");
  // The box comes before "fields to controls", so the Log control gets the new lines after the
  // user has closed the box.
  EXPECT_EQ(Events(), (std::vector<std::string>{"wait on", "controls to fields",
                                                "box Send Mail: Mail sent successful.",
                                                "fields to controls", "wait off"}));
  const std::string wire = server.Received();
  // The wire is searched in pieces here, because the Date and From lines that stand between them
  // are not part of this test.
  EXPECT_NE(wire.find("RCPT TO:<a@x.test>\r\nRCPT TO:<b@x.test>\r\nDATA \r\n"), std::string::npos);
  EXPECT_NE(wire.find("\r\nSubject: Hi\r\nTo: a@x.test\r\nCC: b@x.test\r\n\r\ntext\r\n.\r\nQUIT\r\n"),
            std::string::npos);
}

TEST_F(MailCommandsTest, SendMailFailures) {
  {
    // The braces end this server's life before the second half, which runs against no server at
    // all.
    ScriptedServer server(Smtp({Reply("550 no"), Silence()}));
    Settings(server.host(), "");
    Compose("a@x.test", "Hi", "text");
    commands_.OnMailSendMail();
    EXPECT_EQ(fields_.m_strLog, "220 mail.test ready\r\n250 hello\r\n550 no\r\n");
    // The first line of the box gives the outcome and the part after the empty line gives the
    // reason, the same layout as for a session that cannot open.
    EXPECT_EQ(Events()[2], "box Send Mail: Mail sent failed.\n\nE2100 550 no");
    EXPECT_EQ(server.Received(), "HELO example.org\r\nMAIL FROM: <alice@example.org>\r\nQUIT\r\n");
  }
  fields_.m_strLog.clear();
  // Clears the Log control as well as the form; otherwise the next command would load the old Log
  // and the exact comparison at the end would fail.
  ui_.controls = ViewFields{};
  ui_.events.clear();
  Settings("", "");
  Compose("a@x.test", "Hi", "text");
  commands_.OnMailSendMail();
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "wait on", "controls to fields",
                          "box Send Mail: Error establishing mail session.\n\nE2414 Error unknown host: ",
                          "fields to controls", "wait off"}));
  EXPECT_EQ(fields_.m_strLog, "E2414 Error unknown host: \r\n");
}

// ------------------------------------------------- A secure account

// A login on a connection without TLS, which the user agreed to in Setup.
void SecureSettings(Profile& profile, PasswordStore& passwords, const std::string& host) {
  // Writes no POP3 settings: tests that use this account send mail and do not read any.
  profile.WriteString(kMailSection, kSmtpHostKey, host);
  profile.WriteString(kMailSection, kDomainKey, "example.org");
  profile.WriteString(kMailSection, kSmtpIdKey, "alice");
  profile.WriteString(kMailSection, kSmtpSecurityKey, "None");
  // With a login the program takes another path: the wire starts with EHLO and AUTH in place of
  // HELO, and the message is composed with a Message-ID and MIME headers.
  profile.WriteString(kMailSection, kSmtpLoginKey, "alice@example.org");
  profile.WriteString(kMailSection, kPlaintextPasswordKey, "1");
  profile.WriteString(kMailSection, kYourNameKey, "Alice Example");
  profile.WriteString(kMailSection, kYourAddressKey, "alice@example.org");
  // The SMTP password has its own entry in the store, apart from the POP3 password that Settings
  // writes with Write.
  passwords.WriteSmtp("smtp-secret");
}

TEST_F(MailCommandsTest, LoginAccountSendsAStandardMessageAndLogsTheRefusedRecipients) {
  // The EHLO reply has two lines, and the second offers AUTH PLAIN. One reply answers the AUTH
  // command, so the login is sent in a single line. The next replies accept the sender and bob and
  // refuse the Cc address.
  ScriptedServer server({Send("220 mail.test ready\r\n"), Reply("250-mail.test\r\n250 AUTH PLAIN"),
                         Reply("235 2.7.0 accepted"), Reply("250 sender ok"), Reply("250 ok"),
                         Reply("550 5.1.1 no such user"), Reply("354 go"), AwaitBytes("\r\n.\r\n"),
                         Send("250 queued\r\n"), Reply("221 bye")});
  SecureSettings(profile_, passwords_, server.host());
  Compose("bob@x.test", "Hi", "text");
  ui_.controls.m_strCc = "nobody@x.test";
  commands_.OnMailSendMail();
  // Here a refused recipient does not stop the sending as long as another is accepted; with the
  // plain account the same refusal ends the command before DATA.
  EXPECT_EQ(Events()[2], "box Send Mail: Mail sent, but 1 recipient refused (see the Log).");
  EXPECT_EQ(ui_.failures, std::vector<std::string>{"1 recipient refused"});
  // The Log names the address along with the reply, because the reply alone does not say which
  // recipient it refused.
  EXPECT_NE(fields_.m_strLog.find("\r\nRefused: nobody@x.test 550 5.1.1 no such user\r\n"), std::string::npos)
      << fields_.m_strLog;
  EXPECT_EQ(fields_.m_strLog.find("smtp-secret"), std::string::npos);
  const std::string wire = server.Received();
  // Comparing the position with 0 demands that the wire starts with these lines, so nothing may be
  // sent before EHLO.
  EXPECT_EQ(wire.find("EHLO example.org\r\nAUTH PLAIN "), 0u) << wire;
  EXPECT_NE(wire.find("\r\nMAIL FROM:<alice@example.org>"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nFrom: Alice Example <alice@example.org>\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nMessage-ID: <"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.rfind("\r\nQUIT\r\n"), std::string::npos) << wire;
}

TEST_F(MailCommandsTest, EveryRefusedRecipientReachesTheLogHoweverLongTheList) {
  // 1000 refusals make a list of recipients far longer than 64 KiB.
  std::vector<Step> steps{Send("220 mail.test ready\r\n"), Reply("250-mail.test\r\n250 AUTH PLAIN"),
                          Reply("235 2.7.0 accepted"), Reply("250 sender ok"), Reply("250 ok")};
  std::string to = "bob@x.test";
  // One refusal has 83 characters: 10 for the codes, 60 times n, and 13 for the end. A thousand of
  // them make 83,000 even without the addresses, against 65,536 in 64 KiB.
  const std::string refusal = "550 5.1.1 " + std::string(60, 'n') + " no such user";
  for (int i = 0; i < 1000; ++i) {
    to += ", user" + std::to_string(i) + "@x.test";
    // Each added recipient needs its own reply in the script; bob's "250 ok" is already there and
    // keeps the message alive, so it is sent in spite of the refusals.
    steps.push_back(Reply(refusal));
  }
  steps.insert(steps.end(), {Reply("354 go"), AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n"), Reply("221 bye")});
  ScriptedServer server(steps);
  SecureSettings(profile_, passwords_, server.host());
  Compose(to, "Hi", "text");
  commands_.OnMailSendMail();
  EXPECT_EQ(ui_.failures, std::vector<std::string>{"1000 recipients refused"});
  EXPECT_NE(fields_.m_strLog.find("\r\nRefused: user0@x.test " + refusal + "\r\n"), std::string::npos);
  // The last refused recipient is the telling one: a list cut at some length would still contain
  // user0 but lose user999.
  EXPECT_NE(fields_.m_strLog.find("\r\nRefused: user999@x.test " + refusal + "\r\n"), std::string::npos);
}

// What SMTP_SENDMAILEX composes, read back by GMime, a parser of its own:
// the identity, the recipients, the subject and the text come back as typed.
TEST_F(MailCommandsTest, TheStandardMessageReadsBackThroughGMime) {
  struct Case {
    std::string name, to, cc, subject, text;
  };
  std::string cjk;
  // Five characters of three bytes each, eight times: 120 bytes without a blank. As a subject that
  // is too long for one encoded word of at most 75 characters, so it must be split, and each split
  // must fall between characters.
  for (int i = 0; i < 8; ++i) cjk += "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x80\x81\xE5\xA4\xA7\xE9\x98\xAA";
  std::string longLine;
  // The literal is broken in two before "e" because a hex escape takes every hex digit that
  // follows, and e is one. The line comes to 480 bytes and ends in a blank, so both the folding
  // and the last blank have to survive.
  for (int i = 0; i < 60; ++i) longLine += "Gr\xC3\xBC\xC3\x9F" "e ";
  // The commas are the hard part of the names: "Doe, Jane" must stay one recipient, and "Alice,
  // the first" must be quoted in From or it would read as two addresses. The second case also has
  // a line that begins with a dot.
  const Case cases[] = {
      {"Alice Example", "bob@x.test", "", "Hi", "Plain text.\n"},
      {"J\xC3\xBCrgen M\xC3\xBCller", "\"Doe, Jane\" <jane@x.test>", "carol@x.test", "Caf\xC3\xA9 \xE2\x82\xAC 5",
       "Sch\xC3\xB6ne Gr\xC3\xBC\xC3\x9F" "e\n.dotted line\n"},
      {"Alice, the first", "bob@x.test", "", cjk, cjk + "\n" + longLine + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    std::vector<Step> steps{Send("220 mail.test ready\r\n"), Reply("250-mail.test\r\n250 AUTH PLAIN"),
                            Reply("235 2.7.0 accepted"), Reply("250 sender ok"), Reply("250 ok")};
    // A Cc adds one RCPT command, so the script needs one more reply or its later answers would
    // meet the wrong commands.
    if (!c.cc.empty()) steps.push_back(Reply("250 ok"));
    steps.insert(steps.end(), {Reply("354 go"), AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n"), Reply("221 bye")});
    ScriptedServer server(steps);
    SecureSettings(profile_, passwords_, server.host());
    profile_.WriteString(kMailSection, kYourNameKey, c.name);
    Compose(c.to, c.subject, c.text);
    ui_.controls.m_strCc = c.cc;
    commands_.OnMailSendMail();
    const std::string wire = server.Received();
    // This path sends DATA without the blank that the plain Send puts after it, so the search text
    // is exactly six characters long.
    const std::size_t start = wire.find("DATA\r\n");
    const std::size_t end = wire.find("\r\n.\r\n");
    // These must be ASSERTs: if a search failed, npos would go into the sums below and cut out a
    // meaningless piece.
    ASSERT_NE(start, std::string::npos) << wire;
    ASSERT_NE(end, std::string::npos) << wire;
    // Skips the six characters of DATA and its line end, and adds 2 to the end so that the last
    // text line keeps its own line end, without the dot that closes the message.
    std::string message = wire.substr(start + 6, end + 2 - start - 6);
    // Takes away the dot that was doubled for sending, as a receiving server would. After the
    // erase, three characters are left at the match, so the search goes on behind them and a line
    // of several dots loses just one.
    for (std::size_t at = 0; (at = message.find("\r\n..", at)) != std::string::npos; at += 3) message.erase(at + 2, 1);
    const MimeView view = ParseMessage(message);
    // The size is asserted first because the next check reads element 0. A name whose comma was
    // not quoted would be caught here, too.
    ASSERT_EQ(view.from.size(), 1u) << message;
    EXPECT_EQ(view.from[0], (MailAddress{c.name, "alice@example.org"})) << message;
    EXPECT_EQ(FormatAddresses(view.to), c.to) << message;
    EXPECT_EQ(FormatAddresses(view.cc), c.cc) << message;
    EXPECT_EQ(view.subject, c.subject) << message;
    // The text was typed with plain \n and must come back that way, although the lines travel with
    // \r\n.
    EXPECT_EQ(view.text, c.text) << message;
    EXPECT_FALSE(view.messageId.empty());
    EXPECT_TRUE(view.dateTime.has_value());
  }
}

TEST_F(MailCommandsTest, RefusedLoginIsASessionThatDidNotOpen) {
  // The login is refused with 535, and the last reply is for the QUIT that the command still
  // sends.
  ScriptedServer server({Send("220 mail.test ready\r\n"), Reply("250-mail.test\r\n250 AUTH PLAIN"),
                         Reply("535 5.7.8 bad credentials"), Reply("221 bye")});
  SecureSettings(profile_, passwords_, server.host());
  Compose("bob@x.test", "Hi", "text");
  commands_.OnMailSend();
  const std::string status = "E2503 Login refused: 535 5.7.8 bad credentials";
  EXPECT_EQ(Events()[2], "box Send: Error establishing mail session.\n\n" + status);
  EXPECT_EQ(fields_.m_strLog, status + "\r\n");
  // The connection exists before the login is tried, so the UI is told of a session and then that
  // it is gone. That leaves the user a session to cancel while the login is under way.
  EXPECT_EQ(ui_.sessions, (std::vector<std::string>{"smtp open", "smtp gone"}));
  const std::string wire = server.Received();
  EXPECT_NE(wire.find("AUTH PLAIN "), std::string::npos);
  // The last six characters are QUIT and its line end, so nothing follows it, and no MAIL command
  // was sent after the refusal.
  EXPECT_EQ(wire.substr(wire.size() - 6), "QUIT\r\n");
}

TEST_F(MailCommandsTest, SecurityTheProgramDoesNotKnowIsNeverGuessed) {
  ScriptedServer server({Send("220 mail.test ready\r\n")});
  // Both protocols point to the same server, so the one count of connections below covers the
  // sending and the status command.
  Settings(server.host(), server.host());
  // Both values look like a wish for encryption but match none of the known names. The commands
  // stop before they connect; they do not fall back to a plain connection.
  profile_.WriteString(kMailSection, kSmtpSecurityKey, "TLSv1.2");
  profile_.WriteString(kMailSection, kPop3SecurityKey, "secure");
  Compose("bob@x.test", "Hi", "text");
  commands_.OnMailSend();
  commands_.OnMailStatus();
  EXPECT_EQ(server.Accepted(), 0u);
  EXPECT_EQ(ui_.failures,
            (std::vector<std::string>{
                "The SMTP security \"TLSv1.2\" in the profile is not one of STARTTLS, SSL/TLS and None: choose one "
                "in Mail > Setup.",
                "The POP3 security \"secure\" in the profile is not one of STARTTLS, SSL/TLS and None: choose one "
                "in Mail > Setup."}));
}

// ---------------------------------------------------------- Mail Status

TEST_F(MailCommandsTest, MailStatusShowsTheFourReplyLinesNotTheLog) {
  // The fourth reply answers STAT. The box then shows it below the three login replies, which
  // makes the four lines.
  ScriptedServer server(Pop3({Reply("+OK 2 320"), Silence()}));
  Settings("", server.host());
  // The command loads the form at its start and writes it back at its end, so text that is not its
  // concern has to make the round trip unchanged.
  ui_.controls.m_strTo = "typed but not sent";
  commands_.OnMailStatus();
  EXPECT_EQ(fields_.m_strLog, "");
  EXPECT_EQ(Events(), (std::vector<std::string>{"wait on", "controls to fields",
                                                "result: " + kPop3History + "+OK 2 320\r\n",
                                                "fields to controls", "wait off"}));
  EXPECT_EQ(ui_.controls.m_strTo, "typed but not sent") << "typed text survives the command";
  EXPECT_EQ(server.Received(), "USER alice\r\nPASS pop-secret\r\nSTAT\r\nQUIT\r\n");
}

TEST_F(MailCommandsTest, MailStatusFailuresGoToTheLog) {
  {
    ScriptedServer server(Pop3({Reply("-ERR locked"), Silence()}));
    Settings("", server.host());
    commands_.OnMailStatus();
    // The code stands once in front of the whole reply history, not in front of the line that
    // failed.
    EXPECT_EQ(fields_.m_strLog, "E2100 " + kPop3History + "-ERR locked\r\n");
    // The same text as in the Log but without the last line end, which is added when the status is
    // logged.
    EXPECT_EQ(ui_.failures, std::vector<std::string>{"E2100 " + kPop3History + "-ERR locked"});
    EXPECT_EQ(server.Received(), "USER alice\r\nPASS pop-secret\r\nSTAT\r\nQUIT\r\n");
  }
  fields_.m_strLog.clear();
  // The field alone would not be enough, since the next command loads this control over it.
  ui_.controls.m_strLog.clear();
  ui_.events.clear();
  const std::string refused = "127.0.0.1:" + std::to_string(pwtest::UnusedPort());
  Settings("", refused);
  commands_.OnMailStatus();
  const std::string status = "E2402 Error connecting to " + refused + ": Connection refused";
  EXPECT_EQ(fields_.m_strLog, status + "\r\n");
  EXPECT_EQ(Events()[2], "box Mail Status: Error establishing mail session.\n\n" + status);
}

TEST_F(MailCommandsTest, WrongPasswordReadsAsARefusedLogin) {
  // A server that took an earlier session well, then refuses the password.
  ScriptedServer server(std::vector<std::vector<Step>>{
      Pop3({Reply("+OK 0 0"), Reply("+OK bye")}),
      {Send("+OK ready\r\n"), Reply("+OK"), Reply("-ERR [AUTH] Authentication failed."), Silence()}});
  Settings("", server.host());
  commands_.OnMailStatus();
  fields_.m_strLog.clear();
  ui_.events.clear();
  commands_.OnMailStatus();
  // Just the refusal itself, without the replies of this login and without anything left over from
  // the earlier session, although the failure code is the same E2100 that a refused STAT gives.
  const std::string status = "E2100 -ERR [AUTH] Authentication failed.";
  EXPECT_EQ(fields_.m_strLog, status + "\r\n");
  EXPECT_EQ(Events()[2], "box Mail Status: Error establishing mail session.\n\n" + status);
  EXPECT_EQ(ui_.failures, std::vector<std::string>{status});
}

// ------------------------------------------------------------ List Mail

TEST_F(MailCommandsTest, ListMailShowsTheWholeListingAfterQuitting) {
  std::string listing;
  // Builds lines such as "1 1234" until the listing has reached 7000 bytes, so that it is a good
  // deal longer than a single reply line.
  for (int i = 1; listing.size() < 7000; ++i) listing += std::to_string(i) + " 1234\r\n";
  ScriptedServer server(Pop3({Reply("+OK 99 messages"), Send(listing + ".\r\n"), AwaitLine(), Silence()}));
  Settings("", server.host());
  commands_.OnMailList();
  // The listing is shown without the "+OK" line before it and without the closing dot, and the Log
  // stays empty.
  EXPECT_EQ(Events()[2], "result: " + listing);
  EXPECT_EQ(ui_.progress.back(), "Listing the mailbox...");
  EXPECT_EQ(ui_.sessions, (std::vector<std::string>{"pop3 open", "pop3 gone"}));
  EXPECT_EQ(fields_.m_strLog, "");
}

TEST_F(MailCommandsTest, ListMailOfAnEmptyMailboxLogsTheReplies) {
  // The dot comes at once, so there is no line to show. No result box appears in that case, and
  // the Log gets the login replies and the LIST reply instead.
  ScriptedServer server(Pop3({Reply("+OK 0 messages"), Send(".\r\n"), Silence()}));
  Settings("", server.host());
  commands_.OnMailList();
  EXPECT_EQ(fields_.m_strLog, kPop3History + "+OK 0 messages\r\n");
  EXPECT_EQ(Events(), (std::vector<std::string>{"wait on", "controls to fields",
                                                "fields to controls", "wait off"}));
  EXPECT_EQ(server.Received(), "USER alice\r\nPASS pop-secret\r\nLIST\r\nQUIT\r\n");
}

// -------------------------------------------------------- Retrieve Mail

TEST_F(MailCommandsTest, RetrieveShowsTheFieldsAndTextThenLogsTheReplies) {
  // The subject is folded over two lines; the second begins with a blank, and the reader must join
  // them to "Hello there".
  const std::string message =
      "From: bob@x.test\r\nTo: alice@example.org\r\nSubject: Hello\r\n there\r\n"
      "Date: Wed, 5 Mar 1997 09:07:45 +0000\r\n\r\nBody line\r\n.dotted\r\n";
  std::string stuffed = message;
  // The nine characters replaced are the line end and ".dotted". The server has to double the dot,
  // and the viewer must show it single again.
  stuffed.replace(stuffed.find("\r\n.dotted"), 9, "\r\n..dotted");
  ScriptedServer server(Pop3({Reply("+OK 120 octets"), Send(stuffed + ".\r\n"), Silence()}));
  Settings("", server.host());
  ui_.number = 3;
  commands_.OnMailRetrieve();
  EXPECT_EQ(ui_.shown.m_strFrom, "bob@x.test");
  EXPECT_EQ(ui_.shown.m_strTo, "alice@example.org");
  EXPECT_EQ(ui_.shown.m_strSubject, "Hello there");
  EXPECT_EQ(ui_.shown.m_strDate, "Wed, 5 Mar 1997 09:07:45 +0000");
  EXPECT_EQ(ui_.shown.m_strText, "Body line\r\n.dotted\r\n");
  EXPECT_EQ(fields_.m_strLog, kPop3History + "+OK 120 octets\r\n");
  // The number is asked for before the wait cursor appears and before the form is loaded.
  EXPECT_EQ(Events(), (std::vector<std::string>{"ask number", "wait on", "controls to fields",
                                                "viewer", "fields to controls", "wait off"}));
  EXPECT_EQ(server.Received(), "USER alice\r\nPASS pop-secret\r\nRETR 3\r\nQUIT\r\n");
}

TEST_F(MailCommandsTest, RetrieveShowsTheWholeTextAndFieldsCutAt1023) {
  const std::string subject(1500, 's');
  // The loop below adds lines of 42 bytes until 300,000 is reached: 7143 lines, 300,006 bytes. The
  // header fields are cut at 1023 characters, but the text must arrive whole.
  std::string body;
  while (body.size() < 300000) body += "0123456789012345678901234567890123456789\r\n";
  ScriptedServer server(Pop3({Reply("+OK 1"), Send("Subject: " + subject + "\r\n\r\n" + body + ".\r\n"),
                              Silence()}));
  Settings("", server.host());
  ui_.number = 1;
  commands_.OnMailRetrieve();
  EXPECT_EQ(ui_.shown.m_strSubject, subject.substr(0, 1023));
  EXPECT_EQ(ui_.shown.m_strText, body);
  EXPECT_EQ(ui_.progress.back(), "Reading message 1...");
}

TEST_F(MailCommandsTest, RetrieveOfAMissingMessageShowsTheRefusalNotAViewer) {
  // The login succeeds and only RETR is refused, so the box shows the server's own words without
  // the line about a session that could not be established.
  ScriptedServer server(Pop3({Reply("-ERR There's no message 9."), Silence()}));
  Settings("", server.host());
  ui_.number = 9;
  commands_.OnMailRetrieve();
  const std::string refusal = "-ERR There's no message 9.";
  EXPECT_EQ(Events(), (std::vector<std::string>{"ask number", "wait on", "controls to fields",
                                                "box Retrieve Mail: " + refusal, "fields to controls",
                                                "wait off"}));
  EXPECT_EQ(ui_.failures, std::vector<std::string>{refusal});
  EXPECT_EQ(fields_.m_strLog, kPop3History + "-ERR There's no message 9.\r\n");
  EXPECT_EQ(server.Received(), "USER alice\r\nPASS pop-secret\r\nRETR 9\r\nQUIT\r\n");
}

TEST_F(MailCommandsTest, CancelledCommandQuitsAndShowsNothingMore) {
  // The user gives up while the command works: each command stops at its next
  // step, quits its session and shows no dialog, box or failure.
  ScriptedServer server(std::vector<std::vector<Step>>{Pop3({Reply("+OK bye")}), Pop3({Reply("+OK bye")}),
                                                       Smtp({Reply("221 bye")})});
  Settings(server.host(), server.host());
  ui_.cancelOnOpen = true;
  commands_.OnMailStatus();
  // The flag stays set after a cancelled command; cancelOnOpen sets it again as soon as the next
  // session opens.
  ui_.cancelled = false;
  ui_.number = 2;
  commands_.OnMailRetrieve();
  ui_.cancelled = false;
  Compose("bob@x.test", "Hi", "text");
  commands_.OnMailSendMail();
  EXPECT_EQ(Events(), (std::vector<std::string>{"wait on", "controls to fields", "fields to controls", "wait off",
                                                "ask number", "wait on", "controls to fields",
                                                "fields to controls", "wait off",
                                                "wait on", "controls to fields", "fields to controls",
                                                "wait off"}));
  EXPECT_EQ(ui_.failures, std::vector<std::string>{});
  // The login is still completed before the command notices the cancel; then comes QUIT in place
  // of STAT. In the sending session it takes the place of MAIL.
  EXPECT_EQ(server.Received(0), "USER alice\r\nPASS pop-secret\r\nQUIT\r\n");
  EXPECT_EQ(server.Received(1), "USER alice\r\nPASS pop-secret\r\nQUIT\r\n");
  EXPECT_EQ(server.Received(2), "HELO example.org\r\nQUIT\r\n");
}

TEST_F(MailCommandsTest, RetrieveCancelledOrNotPositiveContactsNoServer) {
  ScriptedServer server(Pop3({}));
  Settings("", server.host());
  // Dismissing the question ends the command at once, without even a wait cursor.
  ui_.number = std::nullopt;
  commands_.OnMailRetrieve();
  EXPECT_EQ(Events(), std::vector<std::string>{"ask number"});
  // Numbers of 0 or less, down to the smallest int16_t, get as far as the wait cursor, but the
  // form is not loaded and no session is opened.
  for (int16_t n : {0, -1, -32768}) {
    ui_.events.clear();
    ui_.number = n;
    commands_.OnMailRetrieve();
    EXPECT_EQ(Events(), (std::vector<std::string>{"ask number", "wait on", "wait off"}));
  }
  EXPECT_EQ(server.Accepted(), 0u);
  EXPECT_EQ(fields_.m_strLog, "");
}

TEST_F(MailCommandsTest, RetrieveReportsASessionThatCannotOpen) {
  const std::string refused = "127.0.0.1:" + std::to_string(pwtest::UnusedPort());
  Settings("", refused);
  // It has to be positive, or the command would stop before it tried to connect.
  ui_.number = 1;
  commands_.OnMailRetrieve();
  const std::string status = "E2402 Error connecting to " + refused + ": Connection refused";
  EXPECT_EQ(fields_.m_strLog, status + "\r\n");
  EXPECT_EQ(Events(), (std::vector<std::string>{"ask number", "wait on", "controls to fields",
                                                "box Retrieve Mail: Error establishing mail session.\n\n" + status,
                                                "fields to controls", "wait off"}));
}

TEST_F(MailCommandsTest, ThePasswordNeverReachesTheLog) {
  ScriptedServer server(Pop3({Reply("-ERR no"), Silence()}));
  Settings("", server.host());
  commands_.OnMailStatus();
  commands_.OnMailList();  // the second login finds no server script: closed
  EXPECT_EQ(fields_.m_strLog.find("pop-secret"), std::string::npos) << fields_.m_strLog;
  // The command has put the password into the fields by now. This shows it was really in use, so
  // its absence from the Log means something.
  EXPECT_EQ(fields_.m_strPop3Passwd, "pop-secret") << "the sealed password was read";
}

// ---------------------------------------------------------------- Mailbox

const std::string kHeader1 = "From: Bob <bob@x.test>\r\nSubject: One\r\n\r\n";
const std::string kHeader2 = "From: carol@y.test\r\nSubject: Two\r\n\r\n";

TEST_F(MailCommandsTest, MailboxListsSizesUidsAndHeadersWithProgress) {
  // The replies serve LIST, UIDL and then one TOP for each message. Sizes, ids and headers come
  // from three different requests and are joined by message number.
  ScriptedServer server(Pop3({Reply("+OK 2 messages"), Send("1 120\r\n2 3400\r\n.\r\n"),
                              Reply("+OK"), Send("1 uid-a\r\n2 uid-b\r\n.\r\n"),
                              Reply("+OK"), Send(kHeader1 + ".\r\n"),
                              Reply("+OK"), Send(kHeader2 + ".\r\n"), AwaitLine(), Silence()}));
  Settings("", server.host());
  std::vector<MailboxEntry> entries;
  std::string failure;
  ASSERT_TRUE(commands_.ReadMailbox(&entries, &failure)) << failure;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].number, 1);
  EXPECT_EQ(entries[0].size, 120);
  EXPECT_EQ(entries[0].uid, "uid-a");
  // The stored header ends with its last line; the empty line that closes a header block, two
  // characters, is taken off.
  EXPECT_EQ(entries[0].header, kHeader1.substr(0, kHeader1.size() - 2));
  EXPECT_EQ(entries[1].uid, "uid-b");
  EXPECT_EQ(entries[1].size, 3400);
  EXPECT_NE(entries[1].header.find("Subject: Two"), std::string::npos);
  EXPECT_EQ(ui_.advanced, (std::vector<std::string>{"1/2", "2/2"}));
  EXPECT_EQ(ui_.progress.back(), "Reading the headers of message 2 of 2...");
  EXPECT_EQ(server.Received(), "USER alice\r\nPASS pop-secret\r\nLIST\r\nUIDL\r\nTOP 1 0\r\nTOP 2 0\r\nQUIT\r\n");
  EXPECT_EQ(ui_.sessions, (std::vector<std::string>{"pop3 open", "pop3 gone"}));
}

TEST_F(MailCommandsTest, MailboxFaultsLeaveNoListAndTheNextReadWorks) {
  // A refused TOP halfway, then a server without UIDL, then a user who gives
  // up after the first header: each session is quit, and only the complete
  // read gives a list.
  ScriptedServer server(std::vector<std::vector<Step>>{
      Pop3({Reply("+OK"), Send("1 10\r\n2 20\r\n.\r\n"), Reply("+OK"), Send("1 a\r\n2 b\r\n.\r\n"),
            Reply("+OK"), Send(kHeader1 + ".\r\n"), Reply("-ERR no such message"), AwaitLine(), Silence()}),
      Pop3({Reply("+OK"), Send("1 10\r\n.\r\n"), Reply("-ERR unknown command"), Reply("+OK"),
            Send(kHeader1 + ".\r\n"), AwaitLine(), Silence()}),
      Pop3({Reply("+OK"), Send("1 10\r\n2 20\r\n.\r\n"), Reply("+OK"), Send("1 a\r\n2 b\r\n.\r\n"),
            Reply("+OK"), Send(kHeader1 + ".\r\n"), AwaitLine(), Silence()})});
  Settings("", server.host());
  std::vector<MailboxEntry> entries;
  std::string failure;
  // The first header had already arrived when the second TOP was refused, yet the half-finished
  // list is not handed out.
  EXPECT_FALSE(commands_.ReadMailbox(&entries, &failure));
  EXPECT_EQ(failure, "-ERR no such message");
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(server.Received(0), "USER alice\r\nPASS pop-secret\r\nLIST\r\nUIDL\r\nTOP 1 0\r\nTOP 2 0\r\nQUIT\r\n");

  failure.clear();
  ASSERT_TRUE(commands_.ReadMailbox(&entries, &failure)) << failure;
  ASSERT_EQ(entries.size(), 1u);
  // A refused UIDL is no fault: the entry gets an empty id, and the header has to identify the
  // message later on.
  EXPECT_EQ(entries[0].uid, "");
  EXPECT_NE(entries[0].header.find("Subject: One"), std::string::npos);
  EXPECT_EQ(server.Received(1), "USER alice\r\nPASS pop-secret\r\nLIST\r\nUIDL\r\nTOP 1 0\r\nQUIT\r\n");

  // Cancels when the first of two messages is reported done, so "TOP 2 0" is missing from the
  // third session.
  ui_.cancelAtAdvance = 1;
  EXPECT_FALSE(commands_.ReadMailbox(&entries, &failure));
  // The vector still held the entry from the read before, so this also shows that a failed read
  // empties it.
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(server.Received(2), "USER alice\r\nPASS pop-secret\r\nLIST\r\nUIDL\r\nTOP 1 0\r\nQUIT\r\n");
}

TEST_F(MailCommandsTest, MailboxReadsAndDeletesOnlyTheMessageItListed) {
  const MailboxEntry byUid{2, "uid-b", 20, kHeader2};
  // An entry as it comes from a server without UIDL: no id, and the header without its closing
  // empty line, just as ReadMailbox stores it.
  const MailboxEntry byHeader{1, "", 10, kHeader1.substr(0, kHeader1.size() - 2)};
  const std::string message = kHeader2 + "Text\r\n";
  ScriptedServer server(std::vector<std::vector<Step>>{
      // Read: the id still matches.
      Pop3({Reply("+OK 2 uid-b"), Reply("+OK"), Send(message + ".\r\n"), AwaitLine(), Silence()}),
      // Delete: another message has taken number 2.
      Pop3({Reply("+OK 2 uid-z"), AwaitLine(), Silence()}),
      // Delete on a server without UIDL: the header still matches.
      Pop3({Reply("+OK"), Send(kHeader1 + ".\r\n"), Reply("+OK deleted"), Reply("+OK bye"), Silence()}),
      // Delete refused.
      Pop3({Reply("+OK 2 uid-b"), Reply("-ERR message is locked"), AwaitLine(), Silence()})});
  Settings("", server.host());
  std::string text;
  std::string failure;
  // Message numbers hold for one session only, so the new session first asks for the id under
  // number 2 and compares it with "uid-b" before it fetches anything.
  ASSERT_TRUE(commands_.ReadMailboxMessage(byUid, &text, &failure)) << failure;
  EXPECT_EQ(text, message);
  EXPECT_EQ(server.Received(0), "USER alice\r\nPASS pop-secret\r\nUIDL 2\r\nRETR 2\r\nQUIT\r\n");

  // The server now reports "uid-z" for number 2. No DELE is sent, because it would remove a
  // message the user did not choose.
  EXPECT_FALSE(commands_.DeleteMailboxMessage(byUid, &failure));
  EXPECT_EQ(failure, "The mailbox has changed since it was listed: refresh it and try again.");
  EXPECT_EQ(server.Received(1), "USER alice\r\nPASS pop-secret\r\nUIDL 2\r\nQUIT\r\n");

  failure.clear();
  // Without an id the command fetches the header again with TOP and compares that. The QUIT after
  // DELE is needed as well, since a POP3 server removes marked messages when the session ends with
  // it.
  EXPECT_TRUE(commands_.DeleteMailboxMessage(byHeader, &failure)) << failure;
  EXPECT_EQ(server.Received(2), "USER alice\r\nPASS pop-secret\r\nTOP 1 0\r\nDELE 1\r\nQUIT\r\n");

  // The id matched, so DELE was sent and refused. There is no mark to undo, and the session just
  // quits; the failure is the server's own text.
  EXPECT_FALSE(commands_.DeleteMailboxMessage(byUid, &failure));
  EXPECT_EQ(failure, "-ERR message is locked");
  EXPECT_EQ(server.Received(3), "USER alice\r\nPASS pop-secret\r\nUIDL 2\r\nDELE 2\r\nQUIT\r\n");
}

TEST_F(MailCommandsTest, MailboxDeleteGivenUpIsUndone) {
  // The extra reply is for RSET, which the command sends when the user has given up after DELE.
  ScriptedServer server(Pop3({Reply("+OK 1 uid-a"), Reply("+OK deleted"), Reply("+OK reset"), Reply("+OK bye"),
                              Silence()}));
  Settings("", server.host());
  // The user gives up while DELE is under way: the progress line comes just
  // before it.
  struct GiveUpAtDelete : RecordingUi {
    using RecordingUi::RecordingUi;
    void Progress(const std::string& text) override {
      // A position of 0 means that the line starts with "Deleting". This override keeps no
      // progress lines; all it does is set the flag.
      if (text.rfind("Deleting", 0) == 0) cancelled = true;
    }
  };
  // The fixture's commands are bound to its own UI, so this test needs its own fields, UI and
  // commands. The profile and the password store are shared.
  ViewFields fields;
  GiveUpAtDelete ui(fields);
  MailCommands commands(fields, ui, profile_, passwords_, [] { return k5Mar1997; });
  std::string failure;
  EXPECT_FALSE(commands.DeleteMailboxMessage(MailboxEntry{1, "uid-a", 10, ""}, &failure));
  // DELE still goes out, and the cancel takes effect after its reply. RSET must come before QUIT,
  // because QUIT would make the deletion final.
  EXPECT_EQ(server.Received(), "USER alice\r\nPASS pop-secret\r\nUIDL 1\r\nDELE 1\r\nRSET\r\nQUIT\r\n");
}

TEST(ParseMailNumber, AcceptsTheNumbersOfMessagesOnly) {
  struct Case {
    const char* text;
    std::optional<int16_t> value;
  };
  // Blanks and tabs around the number, a plus sign and leading zeros are accepted; "007" is 7. The
  // upper limit is that of int16_t: 32767 passes and 32768 does not. A bare narrowing would turn
  // 40000 into -25536, so the range has to be checked on a wider value, and the last of the large
  // numbers does not fit in 32 bits either.
  const Case cases[] = {
      {"1", 1},          {" 42 ", 42},      {"\t+7\t", 7},    {"+3", 3},
      {"32767", 32767},  {"007", 7},
      // Not a message number: none is 0 or less.
      {"0", std::nullopt}, {"-0", std::nullopt}, {"\t-7\t", std::nullopt}, {"-32768", std::nullopt},
      {"", std::nullopt}, {"   ", std::nullopt}, {"abc", std::nullopt}, {"4 2", std::nullopt},
      {"12a", std::nullopt}, {"-", std::nullopt}, {"40000", std::nullopt},
      {"32768", std::nullopt}, {"-32769", std::nullopt}, {"99999999999999", std::nullopt},
      {"1.5", std::nullopt}, {"+-1", std::nullopt},
  };
  // The quotes in the failure text make leading and trailing blanks visible, which is where
  // several of these cases differ.
  for (const Case& c : cases) EXPECT_EQ(ParseMailNumber(c.text), c.value) << "'" << c.text << "'";
}

}  // namespace
