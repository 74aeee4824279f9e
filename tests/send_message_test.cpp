// SMTP_SENDMESSAGE and SMTP_RECIPIENTS on the scripted server: the pipelined
// group (the script answers only once DATA has arrived, so a client waiting
// for each reply would never get one), the lock-step exchange, a result per
// recipient, the SIZE, 8BITMIME and SMTPUTF8 parameters, the end of data, and
// what a refusal leaves.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "postwire.h"
#include "scripted_server.h"

using pwtest::AwaitBytes;
using pwtest::AwaitLine;
using pwtest::Reply;
using pwtest::ScriptedServer;
using pwtest::Send;
using pwtest::Step;
using pwtest::Then;

namespace {

// Takes no handle, so it can also report why an open failed, when there is no session to ask.
std::string LastMsg() {
  char text[1024];
  SMTP_LASTMSG(text, sizeof text);
  return text;
}

// 48 octets, with two traps for the sender: a bare LF after "Hello." and a line that begins with a
// dot.
const std::string kText = "From: a@example.org\r\nSubject: t\r\n\r\nHello.\n.dot\r\n";
// The same text as it must appear on the wire: the bare LF has become CR LF, the leading dot is
// doubled, and a line with a lone dot ends the data. That makes 50 octets before the final dot,
// while MAIL FROM is expected to declare the 48 of the text as passed in.
const std::string kData = "From: a@example.org\r\nSubject: t\r\n\r\nHello.\r\n..dot\r\n.\r\n";

// One row of the table: what the server offers and answers, what the caller passes, and what must
// come out as result, message text, wire bytes and recipient report.
struct SendCase {
  const char* name;
  // Each keyword must end in CR LF, because the test body splits on it; empty means a one-line
  // EHLO reply.
  std::string extensions;     // EHLO keyword lines
  // An empty script marks a case the client must refuse by itself: no envelope command goes out,
  // and wire is empty too.
  std::vector<Step> script;   // after EHLO
  std::string from;
  std::string recipients;
  std::string message;
  // 0 when every recipient was taken, 1 when one of two was refused and the message still went
  // out, -1 when nothing was delivered.
  int32_t result;
  // Empty for any result but -1, so a partly refused message leaves no text here. A server refusal
  // lists the replies from MAIL FROM onwards, the positive ones included.
  std::string lastMessage;
  std::string wire;           // after EHLO, QUIT left out
  // One "address reply" line per recipient, in the order given. It stays "250 ok" when the server
  // refuses only after the data, and is empty when the client refused before sending.
  std::string perRecipient;   // SMTP_RECIPIENTS
};

// GoogleTest finds this overload by argument lookup and prints the case name in failures instead
// of a dump of the struct's bytes.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

// The limit is far above the 48 octets of kText, and 8BITMIME is offered although kText is pure
// ASCII, so the envelope must carry SIZE but no BODY parameter.
const std::string kPipelining = "PIPELINING\r\nSIZE 100000\r\n8BITMIME\r\n";

std::vector<SendCase> Cases() {
  // Shared by the three pipelined cases. All four commands are expected even where recipients are
  // refused, since the client has sent DATA before it sees any reply.
  const std::string envelope = "MAIL FROM:<alice@example.org> SIZE=" + std::to_string(kText.size()) +
                               "\r\nRCPT TO:<bob@x.test>\r\nRCPT TO:<carol@x.test>\r\nDATA\r\n";
  // The header "Subject: t\r\n\r\n" is 14 octets, which explains the arithmetic in the block
  // cases: 14 + 65522 letters fill 65536 octets, so the first 8-bit octet opens the second block;
  // 14 + 140000 lies beyond 131072, in the third; 14 + 65520 + 2 is exactly one block. "SIZE 0"
  // sets no limit, yet the client still declares its size.
  return {
      {"PipelinedAllTaken", kPipelining,
       {AwaitBytes("DATA\r\n"), Send("250 sender ok\r\n250 2.1.5 bob ok\r\n250 2.1.5 carol ok\r\n354 go\r\n"),
        AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n")},
       "", "Bob <bob@x.test>, carol@x.test", kText, 0, "", envelope + kData,
       "bob@x.test 250 2.1.5 bob ok\r\ncarol@x.test 250 2.1.5 carol ok\r\n"},
      {"PipelinedOneRefused", kPipelining,
       {AwaitBytes("DATA\r\n"), Send("250 sender ok\r\n550 5.1.1 no such user\r\n250 ok\r\n354 go\r\n"),
        AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n")},
       "", "bob@x.test,carol@x.test", kText, 1, "", envelope + kData,
       "bob@x.test 550 5.1.1 no such user\r\ncarol@x.test 250 ok\r\n"},
      {"PipelinedAllRefusedIsReset", kPipelining,
       {AwaitBytes("DATA\r\n"), Send("250 sender ok\r\n550 no\r\n550 no\r\n554 no valid recipients\r\n"),
        Reply("250 reset")},
       "", "bob@x.test,carol@x.test", kText, -1,
       "E2100 250 sender ok\r\n550 no\r\n550 no\r\n554 no valid recipients\r\n", envelope + "RSET\r\n",
       "bob@x.test 550 no\r\ncarol@x.test 550 no\r\n"},
      {"LockStepWithoutPipelining", "SIZE 0\r\n",
       {Reply("250 ok"), Reply("250 ok"), Reply("354 go"), AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n")}, "",
       "bob@x.test", kText, 0, "",
       "MAIL FROM:<alice@example.org> SIZE=" + std::to_string(kText.size()) + "\r\nRCPT TO:<bob@x.test>\r\nDATA\r\n" +
           kData,
       "bob@x.test 250 ok\r\n"},
      {"LockStepRecipientRefusedIsReset", "",
       {Reply("250 ok"), Reply("550 no such user"), Reply("250 reset")}, "", "bob@x.test", kText, -1,
       "E2100 250 ok\r\n550 no such user\r\n", "MAIL FROM:<alice@example.org>\r\nRCPT TO:<bob@x.test>\r\nRSET\r\n",
       "bob@x.test 550 no such user\r\n"},
      {"MessageWithoutFinalLineEndGetsOne", "",
       {Reply("250 ok"), Reply("250 ok"), Reply("354 go"), AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n")},
       "other@example.org", "bob@x.test", "Subject: t\r\n\r\nno end", 0, "",
       "MAIL FROM:<other@example.org>\r\nRCPT TO:<bob@x.test>\r\nDATA\r\nSubject: t\r\n\r\nno end\r\n.\r\n",
       "bob@x.test 250 ok\r\n"},
      {"EightBitTextAsksFor8BitMime", "8BITMIME\r\n",
       {Reply("250 ok"), Reply("250 ok"), Reply("354 go"), AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n")}, "",
       "bob@x.test", "Subject: t\r\n\r\ncaf\xc3\xa9\r\n", 0, "",
       "MAIL FROM:<alice@example.org> BODY=8BITMIME\r\nRCPT TO:<bob@x.test>\r\nDATA\r\nSubject: t\r\n\r\ncaf\xc3\xa9\r\n.\r\n",
       "bob@x.test 250 ok\r\n"},
      {"EightBitDeepInALongMessage", "8BITMIME\r\n",
       {Reply("250 ok"), Reply("250 ok"), Reply("354 go"), AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n")}, "",
       "bob@x.test", "Subject: t\r\n\r\n" + std::string(200, 'a') + "\xc3\xa9\r\n", 0, "",
       "MAIL FROM:<alice@example.org> BODY=8BITMIME\r\nRCPT TO:<bob@x.test>\r\nDATA\r\nSubject: t\r\n\r\n" +
           std::string(200, 'a') + "\xc3\xa9\r\n.\r\n",
       "bob@x.test 250 ok\r\n"},
      // The text is measured 64 KiB at a time: 8-bit octets at and past the
      // first block's end, and a text that ends exactly there.
      {"EightBitJustPastTheFirstBlock", "8BITMIME\r\n",
       {Reply("250 ok"), Reply("250 ok"), Reply("354 go"), AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n")}, "",
       "bob@x.test", "Subject: t\r\n\r\n" + std::string(65536 - 14, 'a') + "\xc3\xa9\r\n", 0, "",
       "MAIL FROM:<alice@example.org> BODY=8BITMIME\r\nRCPT TO:<bob@x.test>\r\nDATA\r\nSubject: t\r\n\r\n" +
           std::string(65536 - 14, 'a') + "\xc3\xa9\r\n.\r\n",
       "bob@x.test 250 ok\r\n"},
      {"EightBitInTheThirdBlock", "8BITMIME\r\n",
       {Reply("250 ok"), Reply("250 ok"), Reply("354 go"), AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n")}, "",
       "bob@x.test", "Subject: t\r\n\r\n" + std::string(140000, 'a') + "\xe9\r\n", 0, "",
       "MAIL FROM:<alice@example.org> BODY=8BITMIME\r\nRCPT TO:<bob@x.test>\r\nDATA\r\nSubject: t\r\n\r\n" +
           std::string(140000, 'a') + "\xe9\r\n.\r\n",
       "bob@x.test 250 ok\r\n"},
      {"AsciiTextOfExactlyOneBlock", "SIZE 0\r\n8BITMIME\r\n",
       {Reply("250 ok"), Reply("250 ok"), Reply("354 go"), AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n")}, "",
       "bob@x.test", "Subject: t\r\n\r\n" + std::string(65536 - 16, 'a') + "\r\n", 0, "",
       "MAIL FROM:<alice@example.org> SIZE=65536\r\nRCPT TO:<bob@x.test>\r\nDATA\r\nSubject: t\r\n\r\n" +
           std::string(65536 - 16, 'a') + "\r\n.\r\n",
       "bob@x.test 250 ok\r\n"},
      {"LongAsciiMessageAsksForNothing", "8BITMIME\r\n",
       {Reply("250 ok"), Reply("250 ok"), Reply("354 go"), AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n")}, "",
       "bob@x.test", "Subject: t\r\n\r\n" + std::string(300, 'a') + "\r\n", 0, "",
       "MAIL FROM:<alice@example.org>\r\nRCPT TO:<bob@x.test>\r\nDATA\r\nSubject: t\r\n\r\n" + std::string(300, 'a') +
           "\r\n.\r\n",
       "bob@x.test 250 ok\r\n"},
      {"FinalReplyRefused", "",
       {Reply("250 ok"), Reply("250 ok"), Reply("354 go"), AwaitBytes("\r\n.\r\n"), Send("554 spam\r\n")}, "",
       "bob@x.test", kText, -1, "E2102 Mail DATA failed. 250 ok\r\n250 ok\r\n354 go\r\n554 spam\r\n",
       "MAIL FROM:<alice@example.org>\r\nRCPT TO:<bob@x.test>\r\nDATA\r\n" + kData, "bob@x.test 250 ok\r\n"},
      {"OverTheServersLimit", "SIZE 10\r\n", {}, "", "bob@x.test", kText, -1,
       "E2507 Message of " + std::to_string(kText.size()) + " octets over the server's limit of 10", "", ""},
      {"InternationalAddressWithSmtpUtf8", "SMTPUTF8\r\n",
       {Reply("250 ok"), Reply("250 ok"), Reply("354 go"), AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n")}, "",
       "j\xc3\xb6rg@x.test", kText, 0, "",
       "MAIL FROM:<alice@example.org> SMTPUTF8\r\nRCPT TO:<j\xc3\xb6rg@x.test>\r\nDATA\r\n" + kData,
       "j\xc3\xb6rg@x.test 250 ok\r\n"},
      {"InternationalAddressWithoutSmtpUtf8", "", {}, "", "j\xc3\xb6rg@x.test", kText, -1,
       "E2508 Server does not accept international addresses", "", ""},
      {"LineBreakInARecipient", "", {}, "", "bob@x.test\r\nRCPT TO:<eve@x.test>", kText, -1,
       "E2105 Line break not allowed in address", "", ""},
  };
}

class SendMessage : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendMessage, EnvelopeDataResultAndRecipients) {
  const SendCase& c = GetParam();
  std::string ehlo = "250-mail.test\r\n";
  std::string rest = c.extensions;
  // Turns the keyword lines into a multiline reply: "SIZE 0\r\n8BITMIME\r\n" becomes "250-SIZE 0"
  // and "250 8BITMIME". The line is erased from rest first, so an empty rest identifies the last
  // one, which needs the space instead of the hyphen.
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string line = rest.substr(0, end);
    rest.erase(0, end + 2);
    ehlo += (rest.empty() ? "250 " : "250-") + line + "\r\n";
  }
  // Without keywords the loop adds nothing, and the "250-" greeting line would leave the client
  // waiting for a continuation.
  if (c.extensions.empty()) ehlo = "250 mail.test\r\n";
  // The case's steps sit between the greeting and EHLO exchange and the answer to QUIT. A client
  // that sends one command too many or too few gets its replies out of step.
  ScriptedServer server(Then(Then({Send("220 ready\r\n"), AwaitLine(), Send(ehlo)}, c.script), {Reply("221 bye")}));
  const int32_t h = SMTP_OPENSECURE(server.host().c_str(), "alice", "example.org", "security=none");
  ASSERT_GT(h, 0) << LastMsg();
  EXPECT_EQ(SMTP_SENDMESSAGE(h, c.from.c_str(), c.recipients.c_str(), c.message.c_str()), c.result);
  // Read before SMTP_RECIPIENTS is called, so the text can only stem from the send.
  EXPECT_EQ(LastMsg(), c.lastMessage);
  char results[1024];
  EXPECT_EQ(SMTP_RECIPIENTS(h, results, sizeof results), 0);
  EXPECT_EQ(std::string(results), c.perRecipient);
  // Must succeed after refusals as well: a failed send leaves the session open and in step.
  EXPECT_EQ(SMTP_QUIT(h), 0) << LastMsg();
  // Waits for the connection to end, so it belongs after SMTP_QUIT.
  std::string wire = server.Received(0);
  const std::string ehloWire = "EHLO example.org\r\n";
  // rfind at position 0 is a prefix test. It is an ASSERT because the erase below relies on the
  // prefix being there.
  ASSERT_EQ(wire.rfind(ehloWire, 0), 0u) << wire;
  wire.erase(0, ehloWire.size());
  // The size check comes first, as the unsigned subtraction would wrap on a shorter record.
  if (wire.size() >= 6 && wire.compare(wire.size() - 6, 6, "QUIT\r\n") == 0) wire.resize(wire.size() - 6);
  EXPECT_EQ(wire, c.wire);
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Cases, SendMessage, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// SMTP_SENDMAILEX: the composed message goes the same way, with Bcc in the
// envelope only and the header fields in their order.
TEST(SendMailEx, ComposesAndSendsThroughTheSamePath) {
  // Four replies answer one pipelined group: MAIL FROM, a RCPT TO for Bob, another for the Bcc
  // recipient Carol, and DATA.
  ScriptedServer server({Send("220 ready\r\n"), AwaitLine(), Send("250-mail.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n"),
                         AwaitBytes("DATA\r\n"), Send("250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n"),
                         AwaitBytes("\r\n.\r\n"), Send("250 queued\r\n"), Reply("221 bye")});
  const int32_t h = SMTP_OPENSECURE(server.host().c_str(), "alice", "example.org", "security=none");
  ASSERT_GT(h, 0) << LastMsg();
  // The empty argument is Cc, which must produce no header field. Subject and body both hold
  // UTF-8, and the body has bare LFs and a line starting with a dot.
  EXPECT_EQ(SMTP_SENDMAILEX(h, "Alice <alice@example.org>", "Bob <bob@x.test>", "", "carol@x.test",
                            "Gr\xc3\xbc\xc3\x9f dich", "Hall\xc3\xb6.\n.dot\n"),
            0)
      << LastMsg();
  EXPECT_EQ(SMTP_QUIT(h), 0);
  const std::string wire = server.Received(0);
  // No SIZE parameter is expected, because this server did not offer SIZE.
  EXPECT_NE(wire.find("MAIL FROM:<alice@example.org> BODY=8BITMIME\r\nRCPT TO:<bob@x.test>\r\nRCPT TO:<carol@x.test>\r\nDATA\r\n"),
            std::string::npos)
      << wire;
  const std::size_t data = wire.find("DATA\r\n") + 6;
  // Adding 2 keeps the CR LF that closes the last text line and leaves out the lone dot.
  const std::string message = wire.substr(data, wire.find("\r\n.\r\n", data) + 2 - data);
  std::vector<std::string> names;
  // Walks the header up to the empty line. A line that starts with a space continues the field
  // before it, as a folded field does, and adds no name.
  for (std::size_t at = 0; at < message.size() && message.compare(at, 2, "\r\n") != 0;) {
    const std::size_t end = message.find("\r\n", at);
    if (message[at] != ' ') names.push_back(message.substr(at, message.find(':', at) - at));
    at = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Date", "From", "To", "Subject", "Message-ID", "MIME-Version",
                                              "Content-Type", "Content-Transfer-Encoding"}));
  // Searches the message only, since the envelope does name Carol.
  EXPECT_EQ(message.find("carol"), std::string::npos) << "Bcc is not in the header";
  EXPECT_NE(message.find("Subject: =?UTF-8?B?"), std::string::npos) << message;
  // The empty line directly after this field shows that the header ends here; the 8-bit body
  // follows unencoded, with its line ends converted and its dot doubled.
  EXPECT_NE(message.find("Content-Transfer-Encoding: 8bit\r\n\r\nHall\xc3\xb6.\r\n..dot\r\n"), std::string::npos)
      << message;
}

}  // namespace
