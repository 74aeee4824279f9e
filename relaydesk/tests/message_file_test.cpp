// The message file of a compose form: what is written comes back as it was,
// the written bytes are a sound RFC 5322 message (also as Python's email
// package reads it), and messages written elsewhere are read sensibly.
#include "message_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "peer_process.h"

namespace relaydesk {

// Failures show the fields, not the bytes of the struct.
void PrintTo(const MessageDraft& d, std::ostream* os) {
  *os << ::testing::PrintToString(std::vector<std::string>{d.to, d.cc, d.bcc, d.subject, d.text});
}

namespace {

bool IsAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct NamedDraft {
  const char* name;
  MessageDraft draft;
  bool addressLists = true;  // the address fields hold addresses only
};

// Drafts that are hard to keep: each field empty or full, text that is not
// ASCII, too long for a line, or looks like something else.
std::vector<NamedDraft> TrickyDrafts() {
  const std::string longLine = Repeat("0123456789 = ", 100) + "caf\xC3\xA9 ";  // 1306 octets, ends with a blank
  return {
      {"all empty", {}},
      {"only Bcc", {"", "", "hidden@example.org", "", ""}},
      {"plain", {"bob@example.org", "carol@example.org", "dave@example.org", "Lunch", "See you at noon.\r\n"}},
      {"non-ASCII subject",
       {"bob@example.org", "", "", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x80\x93 5 \xE2\x82\xAC", "Hallo\r\n"}},
      {"long CJK subject",
       {"bob@example.org", "", "", Repeat("\xE4\xBC\x9A\xE8\xAD\xB0\xE3\x81\xAE\xE8\xAD\xB0\xE4\xBA\x8B\xE9\x8C\xB2", 12),
        ""}},
      {"emoji across encoded words", {"", "", "", Repeat("ok \xF0\x9F\x98\x80", 30), ""}},
      {"long ASCII subject", {"", "", "", Repeat("a subject that goes on ", 12) + "and ends", ""}},
      {"one long word", {"", "", "", Repeat("x", 150), ""}},
      {"subject that looks encoded", {"", "", "", "=?UTF-8?Q?not_encoded?= really", ""}},
      {"subject with blanks at its ends and a tab", {"", "", "", "  two\tparts ", ""}},
      {"From lines", {"", "", "", "", "From the start\r\n>From quoted\r\nFrom here on\r\n.\r\n"}},
      {"text without a last line end", {"", "", "", "", "one\r\n\r\ntwo"}},
      {"text of empty lines only", {"", "", "", "", "\r\n\r\n"}},
      {"quoted-printable text without a last line end", {"", "", "", "", "short\r\n" + longLine}},
      {"long line in quoted-printable",
       {"", "", "", "", "short\r\n" + longLine + "\r\nFrom " + Repeat("y", 1000) + "\r\n= end =\r\n"}},
      {"display names",
       {"J\xC3\xBCrgen M\xC3\xBCller <j@example.de>, \"M\xC3\xBCller, Anna\" <anna@example.de>, plain@example.org",
        "Zo\xC3\xAB <zoe@example.org>", "", "Hi", ""}},
      // What GMime would drop or change as addresses is kept as text.
      {"half-typed address fields",
       {"Ann Smith; bob@example.org", "bob@, J\xC3\xBCrgen", "a@example.org,b@example.org", "", ""},
       false},
      {"international address", {"j\xC3\xB6rg@b\xC3\xBC" "cher.example", "", "", "", ""}},
      {"many recipients",
       {Repeat("someone.with.a.long.name@example.org, ", 9) + "last@example.org", "", "", "", ""}},
  };
}

// The lines of a text that ends with CR LF, without their CR LF.
std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t eol = std::min(text.find("\r\n", start), text.size());
    lines.push_back(text.substr(start, eol - start));
    start = eol + 2;
  }
  return lines;
}

// The header lines and the body of written bytes.
struct Parts {
  std::vector<std::string> header;
  std::string body;
};
Parts Split(const std::string& bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return {CrLfLines(bytes), ""};
  return {CrLfLines(bytes.substr(0, end + 2)), bytes.substr(end + 4)};
}

TEST(MessageFile, WhatIsWrittenReadsBackAsItWas) {
  for (const auto& [name, draft, addressLists] : TrickyDrafts()) {
    SCOPED_TRACE(name);
    const std::string bytes = WriteMessageFile(draft);
    EXPECT_EQ(ReadMessageFile(bytes), draft) << bytes;

    // Every line ends with CR LF (the text's last may end without), header
    // lines stay within 78 columns, and the MIME fields say what the body is.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\n') {
        EXPECT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i;
      }
      if (bytes[i] == '\r') {
        EXPECT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == '\n') << "bare CR at " << i;
      }
    }
    const Parts parts = Split(bytes);
    bool quotedPrintable = false;
    for (const std::string& line : parts.header) {
      EXPECT_LE(line.size(), 78u) << line;
      quotedPrintable = quotedPrintable || line == "Content-Transfer-Encoding: quoted-printable";
    }
    EXPECT_EQ(std::count(parts.header.begin(), parts.header.end(), "MIME-Version: 1.0"), 1);
    EXPECT_EQ(std::count(parts.header.begin(), parts.header.end(), "Content-Type: text/plain; charset=utf-8"), 1);
    for (const std::string& line : CrLfLines(parts.body)) {
      EXPECT_LE(line.size(), quotedPrintable ? 76u : 998u);
    }
  }
}

TEST(MessageFile, WrittenBytes) {
  EXPECT_EQ(WriteMessageFile({"bob@example.org", "", "", "Lunch", "Noon?\r\n"}),
            "To: bob@example.org\r\n"
            "Subject: Lunch\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "Noon?\r\n");
  // Encoded words (Q or B, the shorter) in the subject and for a display
  // name, never for the address; ordinary text folds at its blanks; a line
  // too long for 8bit makes the text quoted-printable.
  const Parts parts = Split(WriteMessageFile(
      {"J\xC3\xBCrgen <j@example.de>", "", "", "Caf\xC3\xA9 au lait", Repeat("word ", 300)}));
  EXPECT_EQ(parts.header[0], "To: =?UTF-8?b?SsO8cmdlbg==?= <j@example.de>");
  EXPECT_EQ(parts.header[1], "Subject: =?UTF-8?B?Q2Fmw6k=?= au lait");
  EXPECT_EQ(parts.header.back(), "Content-Transfer-Encoding: quoted-printable");
  EXPECT_EQ(parts.body.substr(0, 78), Repeat("word ", 15) + "=\r\n");
  const Parts folded = Split(WriteMessageFile({"", "", "", Repeat("long subject ", 10) + "end", ""}));
  EXPECT_EQ(folded.header[0], "Subject: long subject long subject long subject long subject long subject long");
  EXPECT_EQ(folded.header[1], " subject long subject long subject long subject long subject end");
  // An address longer than a line, or a name too long for one encoded word,
  // stays an address: only such a line passes the 78 columns.
  const auto unfoldedTo = [](const std::string& bytes) {
    std::string field;
    for (const std::string& line : Split(bytes).header) {
      if (line.starts_with("To:") || (!field.empty() && (line.front() == ' ' || line.front() == '\t'))) {
        field += line;
      } else if (!field.empty()) {
        break;
      }
    }
    return field;
  };
  const std::string longAddress = Repeat("x", 80) + "@example.org";
  EXPECT_EQ(unfoldedTo(WriteMessageFile({longAddress, "", "", "", ""})), "To:\t" + longAddress);
  const MessageDraft longName{Repeat("\xC3\xA9", 60) + " <x@example.org>", "", "", "", ""};
  const std::string longNameBytes = WriteMessageFile(longName);
  EXPECT_EQ(ReadMessageFile(longNameBytes), longName);
  EXPECT_TRUE(unfoldedTo(longNameBytes).ends_with("?=\t<x@example.org>")) << longNameBytes;
  // A line break typed into an address field cannot end the field.
  EXPECT_EQ(Split(WriteMessageFile({"a@example.org,\nb@example.org", "", "", "", ""})).header[0],
            "To: a@example.org, b@example.org");
  // A NUL cannot come back from a message: it is written as U+FFFD.
  EXPECT_EQ(ReadMessageFile(WriteMessageFile({"", "", "", "", std::string("a\0b\r\n", 5)})).text,
            "a\xEF\xBF\xBD" "b\r\n");
}

TEST(MessageFile, ReadsMessagesFromElsewhere) {
  struct Case {
    const char* name;
    std::string bytes;
    MessageDraft draft;
  };
  const Case cases[] = {
      {"LF line ends, names in any case, folded fields",
       "subject: a folded\n\tsubject\nTO: a@example.org,\n b@example.org\nCC:c@example.org\nX-Other: x\n\nbody\nline\n",
       {"a@example.org, b@example.org", "c@example.org", "", "a folded\tsubject", "body\r\nline\r\n"}},
      {"encoded words of several charsets, the blanks between them dropped",
       "Subject: Re: =?ISO-8859-1?Q?Caf=E9?= =?utf-8?b?IGNyw6htZQ==?= =?windows-1252?Q?=93ok=94?= and "
       "=?koi8-r?Q?=F0?=\r\n\r\n",
       {"", "", "", "Re: Caf\xC3\xA9 cr\xC3\xA8me\xE2\x80\x9Cok\xE2\x80\x9D and \xD0\x9F", ""}},
      {"an encoded display name with a comma is quoted",
       "To: =?UTF-8?Q?M=C3=BCller=2C_Anna?= <anna@example.de>, =?UTF-8?Q?Zo=C3=AB?= <zoe@example.org>\r\n\r\n",
       {"\"M\xC3\xBCller, Anna\" <anna@example.de>, Zo\xC3\xAB <zoe@example.org>", "", "", "", ""}},
      // The blanks at the end of an encoded line stay (GMime's reading).
      {"quoted-printable body in ISO-8859-1",
       "Subject: x\r\nContent-Type: text/plain;\r\n charset=\"ISO-8859-1\"\r\nContent-Transfer-Encoding: "
       "Quoted-Printable\r\n\r\nsoft=\r\nbreak =3D caf=E9  \r\nnext=0Aline\r\n",
       {"", "", "", "x", "softbreak = caf\xC3\xA9  \r\nnext\r\nline\r\n"}},
      {"base64 body",
       "Content-Transfer-Encoding: base64\n\naGVsbG8Kd29y\nbGQ=\n",
       {"", "", "", "", "hello\r\nworld"}},
      {"an mbox separator line first",
       "From sender@example.org Mon Jan  1 00:00:00 2024\nSubject: archived\n\nFrom here\n",
       {"", "", "", "archived", "From here\r\n"}},
      {"several To fields make one list", "To: a@x.example\nTo: b@x.example\n\n", {"a@x.example, b@x.example", "", "", "", ""}},
      {"a header without a body", "Subject: only this", {"", "", "", "only this", ""}},
      {"a multipart body as its text part",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nhi\n--b\n"
       "Content-Type: application/octet-stream\n\nxx\n--b--\n",
       {"", "", "", "", "hi"}},
      {"an HTML text as plain text", "Content-Type: text/html\n\n<p>one</p><p>two &amp; more</p>\n",
       {"", "", "", "", "one\r\n\r\ntwo & more"}},
      {"a UTF-8 byte order mark first", "\xEF\xBB\xBFSubject: marked\n\ntext\n", {"", "", "", "marked", "text\r\n"}},
      {"an address field that is no address list is its text",
       "To: Ann Smith; bob@example.org\nCc: =?UTF-8?Q?J=C3=BCrgen?=\n\n",
       {"Ann Smith; bob@example.org", "J\xC3\xBCrgen", "", "", ""}},
      {"a text file", "Just some notes\nFrom me\n", {"", "", "", "", "Just some notes\r\nFrom me\r\n"}},
      {"a text file whose first line has a colon", "Note: buy milk\nand eggs\n",
       {"", "", "", "", "Note: buy milk\r\nand eggs\r\n"}},
      {"a text file with an empty first line", "\nSubject: not a field\n", {"", "", "", "", "\r\nSubject: not a field\r\n"}},
      {"an empty file", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadMessageFile(c.bytes), c.draft) << c.name;
  }
}

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(RELAYDESK_MESSAGE_FILES_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files that earlier versions of Relaydesk wrote (8bit and quoted-printable
// text, Q and B encoded words, folded fields) still open as they were saved.
TEST(MessageFile, ReadsFilesOfEarlierVersions) {
  const MessageDraft eightBit{
      "J\xC3\xBCrgen M\xC3\xBCller <j@example.de>, \"M\xC3\xBCller, Anna\" <anna@example.de>, plain@example.org",
      "Zo\xC3\xAB <zoe@example.org>", "boss@example.org",
      "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x80\x93 " + Repeat("\xE4\xBC\x9A\xE8\xAD\xB0", 12),
      "Hallo J\xC3\xBCrgen,\r\n\r\nFrom the start:\r\n.\r\n>From quoted\r\n\tindented\r\nno last line end"};
  EXPECT_EQ(ReadMessageFile(ReadFixture("old_8bit.eml")), eightBit);
  const MessageDraft quotedPrintable{
      Repeat("someone.with.a.long.name@example.org, ", 3) + "last@example.org", "", "",
      Repeat("a subject that goes on ", 6) + "and ends",
      "short\r\n" + Repeat("0123456789 = ", 100) + "caf\xC3\xA9 \r\nFrom " + Repeat("y", 1000) + "\r\n= end =\r\n"};
  EXPECT_EQ(ReadMessageFile(ReadFixture("old_quoted_printable.eml")), quotedPrintable);
}

// Python's email package (the standard library's reader) sees the same
// subject, recipients and text, and finds nothing wrong with the message.
TEST(MessageFile, PythonReadsWhatIsWritten) {
  if (!pwtest::PythonCanImport("email")) GTEST_SKIP() << "no Python";
  pwtest::TempDir dir;
  const std::string script = dir.path() + "/read.py";
  // The bytes parser takes 8-bit header bytes for undecodable ones, so a
  // header in UTF-8 (RFC 6532) is read from its decoded text.
  std::ofstream(script) << R"(import email, email.policy, sys
data = open(sys.argv[1], "rb").read()
msg = email.message_from_bytes(data, policy=email.policy.default)
header = msg
section = data.split(b"\r\n\r\n", 1)[0]
if any(b >= 0x80 for b in section):
    header = email.message_from_string(section.decode("utf-8") + "\r\n\r\n", policy=email.policy.default)
defects = list(msg.defects)
for name, value in header.items():
    defects += list(getattr(value, "defects", ()))
def unidna(address):  # a domain that is not ASCII goes as IDNA
    local, _, domain = address.rpartition("@")
    return local + "@" + domain.encode("ascii").decode("idna") if domain.isascii() and "xn--" in domain else address
def addresses(name):
    h = header[name]
    return ",".join(unidna(a.addr_spec) for a in h.addresses) if h is not None else ""
for value in (str(header["subject"] or ""), addresses("to"), addresses("cc"), addresses("bcc"),
              msg.get_content() if msg.get_content_maintype() == "text" else "",
              ",".join(type(d).__name__ for d in defects)):
    print(value.encode("utf-8", "surrogateescape").hex())
)";
  const std::vector<NamedDraft> drafts = TrickyDrafts();
  for (const auto& [name, draft, addressLists] : drafts) {
    if (!addressLists) continue;  // other readers rightly find fault with them
    SCOPED_TRACE(name);
    const std::string path = dir.path() + "/message.eml";
    const std::string bytes = WriteMessageFile(draft);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    FILE* pipe = popen((std::string(pwtest::kSystemPython) + " " + script + " " + path).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> values;
    char line[1 << 16];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string hex(line);
      if (!hex.empty() && hex.back() == '\n') hex.pop_back();
      std::string value;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) value += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      values.push_back(value);
    }
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_EQ(values.size(), 6u);

    EXPECT_EQ(values[0], draft.subject);
    EXPECT_EQ(values[4], draft.text);
    // An address in UTF-8 is marked as one that needs SMTPUTF8, and only that.
    const bool utf8Header = !IsAscii(bytes.substr(0, bytes.find("\r\n\r\n")));
    EXPECT_EQ(values[5], utf8Header ? "NonASCIILocalPartDefect" : "") << "defects";
    auto bareAddresses = [](const std::string& field) {
      // The addresses of a list as typed: what is inside <>, else the item.
      std::string out;
      std::size_t start = 0;
      while (start < field.size()) {
        std::size_t end = field.find(", ", start);
        if (end == std::string::npos) end = field.size();
        std::string item = field.substr(start, end - start);
        if (item.front() == '"') {  // a quoted name with a comma
          end = field.find(", ", field.find('"', start + 1));
          if (end == std::string::npos) end = field.size();
          item = field.substr(start, end - start);
        }
        const std::size_t lt = item.find('<');
        if (!out.empty()) out += ',';
        out += lt == std::string::npos ? item : item.substr(lt + 1, item.find('>') - lt - 1);
        start = end + 2;
      }
      return out;
    };
    EXPECT_EQ(values[1], bareAddresses(draft.to));
    EXPECT_EQ(values[2], bareAddresses(draft.cc));
    EXPECT_EQ(values[3], bareAddresses(draft.bcc));
  }
}

}  // namespace
}  // namespace relaydesk
