// The Mail commands driven by a recording UI, with the real library against
// the scripted server: library calls in order, the Log byte for byte, what the
// dialogs and boxes show, and the cuts of the fixed buffers.
#include "mail_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "password_store.h"
#include "peer_process.h"
#include "profile.h"
#include "scripted_server.h"
#include "settings.h"

using namespace relaydesk;
using pwtest::AwaitBytes;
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
  explicit RecordingUi(ViewFields& fields) : fields_(fields) {}
  void BeginWaitCursor() override { events.push_back("wait on"); }
  void EndWaitCursor() override { events.push_back("wait off"); }
  void UpdateData(bool save) override {
    events.push_back(save ? "controls to fields" : "fields to controls");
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
    events.push_back("box " + caption + ": " + text);
  }
  void ShowResult(const std::string& text) override { events.push_back("result: " + text); }
  std::optional<int16_t> AskMailNumber() override {
    events.push_back("ask number");
    return number;
  }
  void ShowMessage(const MailMessageFields& m) override {
    shown = m;
    events.push_back("viewer");
  }

  ViewFields controls;  // what the form's controls hold
  std::optional<int16_t> number;
  MailMessageFields shown;
  std::vector<std::string> events;

 private:
  ViewFields& fields_;
};

constexpr std::time_t k5Mar1997 = 857552865;  // 1997-03-05 09:07:45 UTC

class MailCommandsTest : public ::testing::Test {
 protected:
  MailCommandsTest()
      : profile_(dir_.path() + "/Relaydesk.ini"),
        passwords_(profile_, dir_.path() + "/keys"),
        ui_(fields_),
        commands_(fields_, ui_, profile_, passwords_, [] { return k5Mar1997; }) {}

  void Settings(const std::string& smtpHost, const std::string& pop3Host) {
    profile_.WriteString(kMailSection, kSmtpHostKey, smtpHost);
    profile_.WriteString(kMailSection, kPop3HostKey, pop3Host);
    profile_.WriteString(kMailSection, kDomainKey, "example.org");
    profile_.WriteString(kMailSection, kSmtpIdKey, "alice");
    profile_.WriteString(kMailSection, kPop3IdKey, "alice");
    passwords_.Write("pop-secret");
  }
  void Compose(std::string to, std::string subject, std::string text) {
    ui_.controls.m_strTo = std::move(to);
    ui_.controls.m_strSubject = std::move(subject);
    ui_.controls.m_strMailText = std::move(text);
  }
  std::vector<std::string> Events() const { return ui_.events; }

  pwtest::TempDir dir_;
  Profile profile_;
  PasswordStore passwords_;
  ViewFields fields_;
  RecordingUi ui_;
  MailCommands commands_;
};

const std::vector<Step> kSmtpGreeting{Send("220 mail.test ready\r\n"), Reply("250 hello")};
std::vector<Step> Smtp(std::vector<Step> after) {
  std::vector<Step> steps = kSmtpGreeting;
  steps.insert(steps.end(), after.begin(), after.end());
  return steps;
}
const std::vector<Step> kPop3Login{Send("+OK ready\r\n"), Reply("+OK"), Reply("+OK logged in")};
std::vector<Step> Pop3(std::vector<Step> after) {
  std::vector<Step> steps = kPop3Login;
  steps.insert(steps.end(), after.begin(), after.end());
  return steps;
}
const std::string kPop3History = "+OK ready\r\n+OK\r\n+OK logged in\r\n";

// ------------------------------------------------------------------ Send

TEST_F(MailCommandsTest, SendComposesItsOwnMessageAndLogsEveryReply) {
  ScriptedServer server(Smtp({Reply("250 sender ok"), Reply("250 rcpt ok"), Reply("354 go"),
                              AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n"), Silence()}));
  Settings(server.host(), "");
  Compose("bob@x.test, carol@x.test", "Hi", "Line one\r\n.dot line\r\nend");
  ui_.controls.m_strLog = "earlier\r\n";
  commands_.OnMailSend();
  EXPECT_EQ(fields_.m_strLog, "earlier\r\n250 sender ok\r\n250 rcpt ok\r\n354 go\r\n250 queued\r\n");
  EXPECT_EQ(ui_.controls.m_strLog, fields_.m_strLog) << "the Log control shows the new text";
  EXPECT_EQ(Events(), (std::vector<std::string>{"wait on", "controls to fields",
                                                "fields to controls", "wait off"}));
  EXPECT_EQ(server.Received(),
            "HELO example.org\r\nMAIL FROM: <alice@example.org>\r\n"
            "RCPT TO:<bob@x.test, carol@x.test>\r\nDATA \r\n"
            "Date: 05 Mar 97 090745\r\nFrom: relaydesk@localhost\r\nSubject: Hi\r\n"
            "To: bob@x.test, carol@x.test\r\n\r\nLine one\r\n..dot line\r\nend\r\n.\r\nQUIT\r\n");
}

TEST_F(MailCommandsTest, SendStopsAtARefusedStepAndStillQuits) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string log;
    std::string wire;  // after HELO
  };
  const Case cases[] = {
      {"SenderRefused", Smtp({Reply("550 not you"), Silence()}), "550 not you\r\n",
       "MAIL FROM: <alice@example.org>\r\nQUIT\r\n"},
      {"RecipientRefused", Smtp({Reply("250 ok"), Reply("550 no such user"), Silence()}),
       "250 ok\r\n550 no such user\r\n",
       "MAIL FROM: <alice@example.org>\r\nRCPT TO:<>\r\nQUIT\r\n"},
      {"DataRefused", Smtp({Reply("250 ok"), Reply("250 ok"), Reply("554 no"), Silence()}),
       "250 ok\r\n250 ok\r\n554 no\r\n",
       "MAIL FROM: <alice@example.org>\r\nRCPT TO:<>\r\nDATA \r\nQUIT\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    Settings(server.host(), "");
    fields_.m_strLog.clear();
    ui_.controls = ViewFields{};
    commands_.OnMailSend();
    EXPECT_EQ(fields_.m_strLog, c.log);
    EXPECT_EQ(server.Received(), "HELO example.org\r\n" + c.wire);
  }
}

TEST_F(MailCommandsTest, SessionThatCannotOpenPutsLastMessageInTheLog) {
  commands_.OnMailSend();  // no settings at all
  EXPECT_EQ(fields_.m_strLog, "E2414 Error unknown host: ");
  const std::string refused = "127.0.0.1:" + std::to_string(pwtest::UnusedPort());
  Settings(refused, refused);
  commands_.OnMailSend();
  EXPECT_EQ(fields_.m_strLog, "E2414 Error unknown host: E2402 Error connecting to " + refused +
                                  ": Connection refused");
}

TEST_F(MailCommandsTest, LongReplyReachesTheLogCutTo511) {
  const std::string reply = "550 " + std::string(600, 'x');
  ScriptedServer server(Smtp({Reply(reply), Silence()}));
  Settings(server.host(), "");
  commands_.OnMailSend();
  EXPECT_EQ(fields_.m_strLog, reply.substr(0, 511));
}

// -------------------------------------------------------------- SendMail

TEST_F(MailCommandsTest, SendMailLogsTheGreetingAndTheSendThenShowsTheOutcome) {
  ScriptedServer server(Smtp({Reply("250 ok"), Reply("250 a"), Reply("250 b"), Reply("354 go"),
                              AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n"), Silence()}));
  Settings(server.host(), "");
  Compose("a@x.test", "Hi", "text");
  ui_.controls.m_strCc = "b@x.test";
  commands_.OnMailSendMail();
  EXPECT_EQ(fields_.m_strLog,
            "220 mail.test ready\r\n250 hello\r\n250 ok\r\n250 a\r\n250 b\r\n354 go\r\n250 queued\r\n");
  EXPECT_EQ(Events(), (std::vector<std::string>{"wait on", "controls to fields",
                                                "box Send Mail: Mail sent successful.",
                                                "fields to controls", "wait off"}));
  const std::string wire = server.Received();
  EXPECT_NE(wire.find("RCPT TO:<a@x.test>\r\nRCPT TO:<b@x.test>\r\nDATA \r\n"), std::string::npos);
  EXPECT_NE(wire.find("\r\nSubject: Hi\r\nTo: a@x.test\r\nCC: b@x.test\r\n\r\ntext\r\n.\r\nQUIT\r\n"),
            std::string::npos);
}

TEST_F(MailCommandsTest, SendMailFailures) {
  {
    ScriptedServer server(Smtp({Reply("550 no"), Silence()}));
    Settings(server.host(), "");
    commands_.OnMailSendMail();
    EXPECT_EQ(fields_.m_strLog, "220 mail.test ready\r\n250 hello\r\n550 no\r\n");
    EXPECT_EQ(Events()[2], "box Send Mail: Mail sent failed.");
    EXPECT_EQ(server.Received(), "HELO example.org\r\nMAIL FROM: <alice@example.org>\r\nQUIT\r\n");
  }
  fields_.m_strLog.clear();
  ui_.controls = ViewFields{};
  ui_.events.clear();
  Settings("", "");
  commands_.OnMailSendMail();
  EXPECT_EQ(Events(), (std::vector<std::string>{"wait on", "controls to fields",
                                                "box Send Mail: Error establishing mail session.",
                                                "fields to controls", "wait off"}));
  EXPECT_EQ(fields_.m_strLog, "E2414 Error unknown host: ");
}

// ---------------------------------------------------------- Mail Status

TEST_F(MailCommandsTest, MailStatusShowsTheFourReplyLinesNotTheLog) {
  ScriptedServer server(Pop3({Reply("+OK 2 320"), Silence()}));
  Settings("", server.host());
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
    EXPECT_EQ(fields_.m_strLog, "E2100 " + kPop3History + "-ERR locked\r\n");
    EXPECT_EQ(server.Received(), "USER alice\r\nPASS pop-secret\r\nSTAT\r\nQUIT\r\n");
  }
  fields_.m_strLog.clear();
  ui_.controls.m_strLog.clear();
  const std::string refused = "127.0.0.1:" + std::to_string(pwtest::UnusedPort());
  Settings("", refused);
  commands_.OnMailStatus();
  EXPECT_EQ(fields_.m_strLog, "E2402 Error connecting to " + refused + ": Connection refused");
}

// ------------------------------------------------------------ List Mail

TEST_F(MailCommandsTest, ListMailShowsTheListingCutTo511) {
  std::string listing;
  for (int i = 1; listing.size() < 700; ++i) listing += std::to_string(i) + " 1234\r\n";
  ScriptedServer server(Pop3({Reply("+OK 99 messages"), Send(listing + ".\r\n"), Silence()}));
  Settings("", server.host());
  commands_.OnMailList();
  EXPECT_EQ(Events()[2], "result: " + listing.substr(0, 511));
  EXPECT_EQ(fields_.m_strLog, "");
}

TEST_F(MailCommandsTest, ListMailOfAnEmptyMailboxLogsTheReplies) {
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
  const std::string message =
      "From: bob@x.test\r\nTo: alice@example.org\r\nSubject: Hello\r\n there\r\n"
      "Date: Wed, 5 Mar 1997 09:07:45 +0000\r\n\r\nBody line\r\n.dotted\r\n";
  std::string stuffed = message;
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
  EXPECT_EQ(Events(), (std::vector<std::string>{"ask number", "wait on", "controls to fields",
                                                "viewer", "fields to controls", "wait off"}));
  EXPECT_EQ(server.Received(), "USER alice\r\nPASS pop-secret\r\nRETR 3\r\nQUIT\r\n");
}

TEST_F(MailCommandsTest, RetrieveCutsTextAt4095AndFieldsAt1023) {
  const std::string subject(1500, 's');
  std::string body;
  while (body.size() < 6000) body += "0123456789012345678901234567890123456789\r\n";
  ScriptedServer server(Pop3({Reply("+OK 1"), Send("Subject: " + subject + "\r\n\r\n" + body + ".\r\n"),
                              Silence()}));
  Settings("", server.host());
  ui_.number = 1;
  commands_.OnMailRetrieve();
  EXPECT_EQ(ui_.shown.m_strSubject, subject.substr(0, 1023));
  EXPECT_EQ(ui_.shown.m_strText, body.substr(0, 4095));
}

TEST_F(MailCommandsTest, RetrieveOfAMissingMessageShowsAnEmptyViewer) {
  ScriptedServer server(Pop3({Reply("-ERR There's no message 9."), Silence()}));
  Settings("", server.host());
  ui_.number = 9;
  commands_.OnMailRetrieve();
  EXPECT_EQ(ui_.shown.m_strFrom, "");
  EXPECT_EQ(ui_.shown.m_strText, "");
  EXPECT_EQ(fields_.m_strLog, kPop3History + "-ERR There's no message 9.\r\n");
}

TEST_F(MailCommandsTest, RetrieveCancelledOrNotPositiveContactsNoServer) {
  ScriptedServer server(Pop3({}));
  Settings("", server.host());
  ui_.number = std::nullopt;
  commands_.OnMailRetrieve();
  EXPECT_EQ(Events(), std::vector<std::string>{"ask number"});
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
  ui_.number = 1;
  commands_.OnMailRetrieve();
  EXPECT_EQ(fields_.m_strLog, "E2402 Error connecting to " + refused + ": Connection refused");
  EXPECT_EQ(Events(), (std::vector<std::string>{"ask number", "wait on", "controls to fields",
                                                "fields to controls", "wait off"}));
}

TEST_F(MailCommandsTest, ThePasswordNeverReachesTheLog) {
  ScriptedServer server(Pop3({Reply("-ERR no"), Silence()}));
  Settings("", server.host());
  commands_.OnMailStatus();
  commands_.OnMailList();  // the second login finds no server script: closed
  EXPECT_EQ(fields_.m_strLog.find("pop-secret"), std::string::npos) << fields_.m_strLog;
  EXPECT_EQ(fields_.m_strPop3Passwd, "pop-secret") << "the sealed password was read";
}

TEST(ParseMailNumber, AcceptsTheNumbersOfMessagesOnly) {
  struct Case {
    const char* text;
    std::optional<int16_t> value;
  };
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
  for (const Case& c : cases) EXPECT_EQ(ParseMailNumber(c.text), c.value) << "'" << c.text << "'";
}

}  // namespace
