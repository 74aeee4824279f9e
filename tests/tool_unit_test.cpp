// The parts of postwire, the command-line tool, that decide on text alone:
// address lists, the message's header (Bcc out, fields added), the
// configuration's refusals, the exit statuses, and when a password command
// needs a shell. The tool against real servers: postwire_tool_test.sh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "exits.h"
#include "message.h"
#include "password.h"

namespace {

using Addresses = std::vector<std::string>;

// ParseAddressList is checked for bare addresses in list order: display names, comments, group
// names and the `@relay.x.test:` route drop out, while a quoted local part keeps its quotes and an
// address literal its brackets. A comma separates addresses unless it stands inside quotes or a
// comment, and empty places between commas are skipped. An empty list and an empty group both
// succeed with no addresses, so success and content are tested apart.
TEST(ToolAddressList, ReadsNamesCommentsGroupsAndQuotes) {
  struct Case {
    const char* list;
    Addresses want;
  };
  const Case cases[] = {
      {"bob@x.test", {"bob@x.test"}},
      {"Bob <bob@x.test>, carol@x.test", {"bob@x.test", "carol@x.test"}},
      {"\"Doe, John\" <j@x.test>", {"j@x.test"}},
      {"(a comment, with a comma) a@x.test (another)", {"a@x.test"}},
      {"team: a@x.test, B <b@x.test>;, c@x.test", {"a@x.test", "b@x.test", "c@x.test"}},
      {"undisclosed-recipients:;", {}},
      {"\"john doe\"@x.test", {"\"john doe\"@x.test"}},
      {"user@[IPv6:2001:db8::1]", {"user@[IPv6:2001:db8::1]"}},
      {"<@relay.x.test:d@x.test>", {"d@x.test"}},
      {" a@x.test ,, ,b@x.test\r\n ", {"a@x.test", "b@x.test"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto got = pwtool::ParseAddressList(c.list, &error);
    // ASSERT rather than EXPECT: the next line dereferences the optional, which is undefined when
    // it holds nothing. A failure here leaves the whole test, so later rows do not run.
    ASSERT_TRUE(got.has_value()) << c.list << ": " << error;
    EXPECT_EQ(*got, c.want) << c.list;
  }
  for (const char* bad : {"Bob <bob@x.test", "\"open, quote <a@x.test>", "(open comment a@x.test"}) {
    // Declared inside the loop so that a message left by the row before cannot satisfy the check
    // for a non-empty error.
    std::string error;
    EXPECT_FALSE(pwtool::ParseAddressList(bad, &error).has_value()) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// The clock and the random part of the Message-ID are inputs, not read inside PrepareMessage, so
// the tests can compare its output byte for byte. The domain after the @ in an added Message-ID
// comes from `from`, here x.test.
pwtool::Preparation Alice() {
  pwtool::Preparation how;
  how.from = "alice@x.test";
  how.displayName = "Alice Example";
  how.now = 1766676600;  // 2025-12-25 15:30:00 UTC
  how.messageIdRandom = "0123456789abcdef0123456789abcdef";
  return how;
}

TEST(ToolPrepareMessage, TakesOutEveryBccFieldAndCollectsTheRecipients) {
  const std::string message =
      "From: Alice <alice@x.test>\r\n"
      "To: Bob <bob@x.test>,\r\n  carol@x.test\r\n"
      "bcc: hidden@x.test,\r\n\tother@x.test\r\n"
      "Cc: dave@x.test\r\n"
      "Date: Thu, 25 Dec 2025 10:00:00 +0000\r\n"
      "Message-ID: <m1@x.test>\r\n"
      "BCC: third@x.test\r\n"
      "Subject: Hi\r\n"
      "\r\n"
      "Bcc: this line is the body's\r\n";
  std::string error;
  const auto prepared = pwtool::PrepareMessage(message, Alice(), &error);
  ASSERT_TRUE(prepared.has_value()) << error;
  EXPECT_EQ(prepared->message,
            "From: Alice <alice@x.test>\r\n"
            "To: Bob <bob@x.test>,\r\n  carol@x.test\r\n"
            "Cc: dave@x.test\r\n"
            "Date: Thu, 25 Dec 2025 10:00:00 +0000\r\n"
            "Message-ID: <m1@x.test>\r\n"
            "Subject: Hi\r\n"
            "\r\n"
            "Bcc: this line is the body's\r\n");
  // Addresses come in the order of their fields in the header, not grouped by kind: the first Bcc
  // stands before the Cc, the second after it. The Bcc addresses must be collected although their
  // fields are gone, or nothing would tell the caller to deliver to them. The From address is not
  // a recipient.
  EXPECT_EQ(prepared->headerRecipients, (Addresses{"bob@x.test", "carol@x.test", "hidden@x.test",
                                                   "other@x.test", "dave@x.test", "third@x.test"}));
}

TEST(ToolPrepareMessage, AddsFromDateAndMessageIdOnlyWhenMissing) {
  // The expected dates end in +0000, so the local zone is fixed before any message is prepared;
  // tzset makes the C library read TZ again. The setting stays for tests run later in the same
  // process.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* message;
    const char* want;
  };
  // Added lines end in CRLF even in front of LF text. "Hello" is no header field, so the first row
  // also gains the empty line that parts header from body. In the second, "from:" in lower case
  // counts as present, and just Date and Message-ID go in front. The last lacks no field: of the
  // two CRLFs appended, one ends its last line and the other is the empty line.
  const Case cases[] = {
      // A body alone (LF line ends, as scripts write it): a header of its own.
      {"Hello\n",
       "From: Alice Example <alice@x.test>\r\nDate: Thu, 25 Dec 2025 15:30:00 +0000\r\n"
       "Message-ID: <0123456789abcdef0123456789abcdef@x.test>\r\n\r\nHello\n"},
      // The message's own fields stay as they are, its line ends too.
      {"from: bob@x.test\nSubject: s\n\nBody\n",
       "Date: Thu, 25 Dec 2025 15:30:00 +0000\r\nMessage-ID: <0123456789abcdef0123456789abcdef@x.test>\r\n"
       "from: bob@x.test\nSubject: s\n\nBody\n"},
      // A header without a body and without its last line end.
      {"From: a@x.test\nDate: d\nMessage-Id: <i@x>", "From: a@x.test\nDate: d\nMessage-Id: <i@x>\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto prepared = pwtool::PrepareMessage(c.message, Alice(), &error);
    ASSERT_TRUE(prepared.has_value()) << error;
    EXPECT_EQ(prepared->message, c.want) << c.message;
  }
  std::string error;
  // A recipient field that cannot be read stops the preparation instead of losing its addresses
  // silently; the error has to say which field it was.
  EXPECT_FALSE(pwtool::PrepareMessage("To: Bob <bob@x.test\n\nx\n", Alice(), &error).has_value());
  EXPECT_NE(error.find("To field"), std::string::npos) << error;
}

// The name picks the form: none gives the bare address without angle brackets, plain words go in
// unquoted, and a comma or quote forces a quoted string with inner quotes escaped. Unquoted, the
// comma in "Doe" would split the field into two list entries.
TEST(ToolPrepareMessage, NamesForAnAddedFromField) {
  EXPECT_EQ(pwtool::Mailbox("", "a@x.test"), "a@x.test");
  EXPECT_EQ(pwtool::Mailbox("Alice Example", "a@x.test"), "Alice Example <a@x.test>");
  EXPECT_EQ(pwtool::Mailbox("Doe, \"J\"", "a@x.test"), "\"Doe, \\\"J\\\"\" <a@x.test>");
  // Text outside ASCII becomes an encoded word: the five UTF-8 bytes 4A C3 B6 72 67 give SsO2cmc=
  // in Base64, with one padding sign.
  EXPECT_EQ(pwtool::Mailbox("Jörg", "a@x.test"), "=?UTF-8?B?SsO2cmc=?= <a@x.test>");
}

TEST(ToolConfig, RefusalsNameTheFileAndLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"[a]\nhots = x\n", "c:2: unknown key \"hots\" in account [a]"},
      {"[a]\nsmtp_name = x\n", "c:2: unknown key \"smtp_name\""},
      {"host = x\n", "c:1: unknown key \"host\" before the first [account]"},
      {"[a]\nhost = x\nhost = y\n", "c:3: host is already set at line 2"},
      {"[a]\n[a]\n", "c:2: account [a] is already defined at line 1"},
      {"[a b]\n", "c:1: account name \"a b\" may only hold"},
      {"[a]\njust text\n", "c:2: expected \"key = value\""},
      {"[a]\nport = 0\n", "c:2: port must be a number from 1 to 65535"},
      {"[a]\npop3_port = 99999\n", "c:2: port must be"},
      {"[a]\nsecurity = ssl\n", "c:2: security must be starttls, tls or none"},
      {"[a]\npin_sha256 = abcd\n", "c:2: pin_sha256 must be 64 hexadecimal digits"},
      {"[a]\naddress = Alice <a@x.test>\n", "c:2: address must be a plain address"},
      {"[a]\nlogin =\n", "c:2: login has no value"},
      {"# c\n\ndefault = b\n[a]\n", "c:3: default names account [b], which is not in the file"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(pwtool::ParseConfig("c", c.text, &error).has_value()) << c.text;
    // rfind with position 0 is a prefix test, so a row may give just the start of the message, as
    // "c:2: port must be" does.
    EXPECT_EQ(error.rfind(c.want, 0), 0u) << c.text << " gave: " << error;
  }
}

TEST(ToolConfig, PrefixedKeysWinForTheirProtocolAndTheDefaultIsNamedOrFirst) {
  std::string error;
  const auto config = pwtool::ParseConfig("c",
                                          "; accounts\n[first]\nhost = one\n\n"
                                          "[work]\nhost = mail.x.test\npop3_host = pop.x.test\n"
                                          "  smtp_port = 465  \npassword_command = pass show a b\n",
                                          &error);
  ASSERT_TRUE(config.has_value()) << error;
  const pwtool::Account* work = pwtool::FindAccount(*config, "work", &error);
  ASSERT_NE(work, nullptr);
  // Server looks for the key with the protocol's prefix first, then the plain one. SMTP has no
  // smtp_host and falls back to host, while POP3 takes pop3_host. A key set for the other protocol
  // does not count: smtp_port leaves the POP3 port null.
  EXPECT_EQ(work->Server(pwtool::Protocol::Smtp, "host")->value, "mail.x.test");
  EXPECT_EQ(work->Server(pwtool::Protocol::Pop3, "host")->value, "pop.x.test");
  EXPECT_EQ(work->Server(pwtool::Protocol::Smtp, "port")->value, "465");
  EXPECT_EQ(work->Server(pwtool::Protocol::Pop3, "port"), nullptr);
  EXPECT_EQ(work->Server(pwtool::Protocol::Pop3, "password_command")->line, 9);
  // An empty name asks for the default account; without a default line that is the first one in
  // the file.
  EXPECT_EQ(pwtool::FindAccount(*config, "", &error)->name, "first");
  EXPECT_EQ(pwtool::FindAccount(*config, "none", &error), nullptr);
  EXPECT_EQ(error, "no account [none] in c (accounts: first, work)");

  const auto named = pwtool::ParseConfig("c", "default = work\n[first]\n[work]\n", &error);
  ASSERT_TRUE(named.has_value()) << error;
  EXPECT_EQ(pwtool::FindAccount(*named, "", &error)->name, "work");
}

TEST(ToolExit, StatusesFollowWhatTheServerAndTheLibrarySaid) {
  using pwtool::RecipientResult;
  const std::vector<RecipientResult> taken = {{"a@x", 250, "OK"}, {"b@x", 250, "OK"}};
  struct Case {
    int32_t result;
    const char* status;
    const char* replies;
    std::vector<RecipientResult> recipients;
    int want;
  };
  // In these rows a positive result is the number of recipients not taken, and -1 comes with a
  // status text. One recipient that failed for now outweighs those refused for good: 550 together
  // with 0 gives 75, not 67. The rows with every recipient refused share the text "E2100 250 OK",
  // so their replies must decide between 67 and 75.
  const Case cases[] = {
      {0, "", "250 OK\r\n250 OK\r\n354 go\r\n250 queued\r\n", taken, 0},
      {1, "", "", {{"a@x", 250, "OK"}, {"b@x", 550, "no such user"}}, 67},
      {1, "", "", {{"a@x", 250, "OK"}, {"b@x", 451, "later"}}, 75},
      {2, "", "", {{"a@x", 250, "OK"}, {"b@x", 550, "no"}, {"c@x", 0, ""}}, 75},
      // All recipients refused: for good, or for now.
      {-1,
       "E2100 250 OK",
       "250 OK\r\n550 no\r\n554 no valid recipients\r\n250 reset\r\n",
       {{"a@x", 550, "no"}},
       67},
      {-1,
       "E2100 250 OK",
       "250 OK\r\n450 busy\r\n554 no valid recipients\r\n250 reset\r\n",
       {{"a@x", 450, "busy"}},
       75},
      // The sender refused (the recipients then fail too): the server's word
      // on the sender counts.
      {-1,
       "E2100 553 sender",
       "553-not\r\n553 yours\r\n503 need MAIL\r\n503 need MAIL\r\n",
       {{"a@x", 503, "need MAIL"}},
       69},
      {-1, "E2100 421 busy", "421 busy\r\n", {{"a@x", 0, ""}}, 75},
      // Recipients taken, the message refused at its end.
      {-1, "E2102 Mail DATA failed. 552", "250 OK\r\n250 OK\r\n354 go\r\n552 too big\r\n", taken, 69},
      {-1, "E2102 Mail DATA failed. 452", "250 OK\r\n250 OK\r\n354 go\r\n452 full\r\n", taken, 75},
      // Failures that are not replies.
      {-1, "E2511 Timed out after 60 seconds waiting for the reply to DATA", "", taken, 75},
      {-1, "E2507 Message of 90 octets over the server's limit of 10", "", {}, 65},
      {-1, "E2508 Server does not accept international addresses", "", {}, 69},
      {-1, "E2306 Error on socket: Connection reset", "", {}, 75},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pwtool::ExitForSend(c.result, c.status, c.replies, c.recipients), c.want)
        << c.result << " " << c.status;
  }
  // The E number alone does not settle the status. E2503 gives 77 for a 535 reply or a POP3 [AUTH]
  // refusal, but 75 for 454, so the reply quoted in the text has to be read too.
  const std::pair<const char*, int> statuses[] = {
      {"E2402 Error connecting to 127.0.0.1:1: Connection refused", 75},
      {"E2414 Error unknown host: nowhere.invalid", 75},
      {"E2501 Certificate of h not accepted: expired", 75},
      {"E2503 Login refused: 535 5.7.8 Authentication credentials invalid", 77},
      {"E2503 Login refused: 454 4.7.0 Temporary authentication failure", 75},
      {"E2503 Login refused: -ERR [AUTH] Authentication failed.", 77},
      {"E2504 Password not sent over an unencrypted connection", 78},
      {"E2505 No login method in common (server offers: GSSAPI)", 78},
      {"E2510 Cancelled", 75},
      {"E2100 -ERR unknown command", 69},
      {"S2003 Out of memory", 71},
  };
  for (const auto& [status, want] : statuses) EXPECT_EQ(pwtool::ExitForStatus(status), want) << status;
}

TEST(ToolPasswordCommand, AShellOnlyForWhatOnlyAShellReads) {
  // Spaces, slashes, dots, dashes and @ need no shell, as splitting into words is enough. Pipes,
  // ~, $, quotes, a leading assignment, ; and * mean something to a shell alone and would reach
  // the program as plain characters.
  for (const char* direct :
       {"pass show mail/work", "cat /home/a/.pw", "secret-tool lookup host a.b user x@y"})
    EXPECT_FALSE(pwtool::NeedsShell(direct)) << direct;
  for (const char* shell : {"pass show mail | head -n1", "cat ~/.pw", "gpg -d \"$HOME/p.gpg\"", "echo 'a b'",
                            "FOO=1 cmd", "cmd; rm x", "cat *.pw"})
    EXPECT_TRUE(pwtool::NeedsShell(shell)) << shell;
  std::string error;
  // The quotes send this through a shell, and printf turns the escapes into real line ends. The
  // password is the first line without its CR LF; the space inside it is kept and the second line
  // is ignored.
  const auto first = pwtool::RunPasswordCommand("printf 'pa ss\\r\\nsecond\\n'", &error);
  ASSERT_TRUE(first.has_value()) << error;
  EXPECT_STREQ(first->c_str(), "pa ss");
  EXPECT_FALSE(pwtool::RunPasswordCommand("false", &error).has_value());
  EXPECT_EQ(error, "password_command failed with exit status 1");
  // Exit status 0 is not enough: a command that prints nothing is a failure, so that no empty
  // password is passed on.
  EXPECT_FALSE(pwtool::RunPasswordCommand("true", &error).has_value());
  EXPECT_EQ(error, "password_command printed no password");
  // The failed exec is reported by posix_spawn, or (under valgrind, which
  // runs the child as a plain fork) as the child's exit status 127.
  EXPECT_FALSE(pwtool::RunPasswordCommand("/nonexistent/program", &error).has_value());
  EXPECT_TRUE(error.find("No such file") != std::string::npos ||
              error.find("status 127") != std::string::npos)
      << error;
}

}  // namespace
