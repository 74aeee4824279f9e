// Reading and composing messages: the corpus of real-world-shaped messages
// (messages/) read into views, the odd inputs a mailbox holds, the header and
// HTML helpers, and composed messages read back by Python's email package
// (read_message.py) and by ParseMessage.
#include "mime_message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "scoped_time_zone.h"

using namespace relaydesk;
using pwtest::ScopedTimeZone;

namespace {

// Opens in binary so that CR LF, NUL and 8-bit bytes arrive unchanged. A file that cannot be
// opened records a failure with its path and gives an empty string; the calling test goes on with
// that.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Corpus(const std::string& name) { return ReadFile(std::string(RELAYDESK_MESSAGES_DIR) + "/" + name); }

// Well-formed UTF-8 (no overlong forms, surrogates or cut sequences) and no NUL.
bool CleanUtf8(const std::string& s) {
  // Takes one character per round: the lead byte gives its length n, the bytes after it are
  // checked, then i moves on by n. The empty string passes.
  for (std::size_t i = 0; i < s.size();) {
    // char may be signed, so without the cast a byte such as 0xC3 could compare as negative and
    // pass for ASCII below.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = 0;
    if (c == 0) return false;
    // The ranges leave out 0x80 to 0xBF, which only continue a character, 0xC0 and 0xC1, which
    // could only start overlong forms, and 0xF5 upwards, which would lie above U+10FFFF.
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    else return false;
    // Must come before the bytes after the lead are read. The subtraction cannot wrap, since i is
    // below the size here; a text ending in a lone 0xE2 has 1 byte left where 3 are needed, and
    // fails.
    if (s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return false;
    }
    // Some lead bytes limit the second byte further. After 0xE0 a value below 0xA0 is overlong,
    // after 0xED one above 0x9F is a surrogate (ED A0 80 would be U+D800), after 0xF0 one below
    // 0x90 is overlong, and after 0xF4 one above 0x8F passes U+10FFFF. In each case n is at least
    // 3, so the second byte is there.
    if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F) || (c == 0xF0 && b(i + 1) < 0x90) ||
        (c == 0xF4 && b(i + 1) > 0x8F)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

namespace relaydesk {
// GoogleTest finds PrintTo through the namespace of its argument, so both overloads have to stand
// in relaydesk itself; inside the unnamed namespace around them they would not be found, and
// failures would print raw bytes.
void PrintTo(const MailAddress& a, std::ostream* os) { *os << '{' << a.name << '|' << a.address << '}'; }
void PrintTo(const MimeAttachment& a, std::ostream* os) {
  *os << '{' << a.name << '|' << a.contentType << '|' << a.size << '}';
}
}  // namespace relaydesk

namespace {

// Gathers the strings of a view, from the subject to the names and types of its attachments, and
// checks each for clean UTF-8. The checks are nonfatal, so one bad view reports all its bad
// strings. A string member added to MimeView has to be added here too.
void ExpectCleanView(const MimeView& v) {
  std::vector<std::string> strings{v.subject, v.date, v.messageId, v.inReplyTo, v.text};
  for (const auto* list : {&v.from, &v.to, &v.cc, &v.replyTo}) {
    for (const MailAddress& a : *list) {
      strings.push_back(a.name);
      strings.push_back(a.address);
    }
  }
  for (const std::string& r : v.references) strings.push_back(r);
  for (const MimeAttachment& a : v.attachments) {
    strings.push_back(a.name);
    strings.push_back(a.contentType);
  }
  for (const std::string& s : strings) EXPECT_TRUE(CleanUtf8(s)) << s;
  // A view's text has LF alone as its line end, whatever the message used, so a CR anywhere is a
  // line end that was not converted.
  EXPECT_EQ(v.text.find('\r'), std::string::npos) << v.text;
}

// ---------------------------------------------------------------------------
// The corpus

struct CorpusCase {
  // The members follow the fields of MimeView. A field the message lacks is an empty string, not a
  // null pointer, as the pointers are compared with the view's strings.
  const char* file;
  std::vector<MailAddress> from;
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  const char* subject;
  // The Date field as text, kept even when it cannot be read as a time: malformed.eml expects its
  // words here and no dateTime.
  const char* date;
  // Seconds since 1970 in UTC, with the field's offset taken off: 09:30:00 +0100 on 14 Nov 2023 is
  // 08:30 UTC, which is 1699950600.
  std::optional<std::time_t> dateTime;
  // Message ids stand without their angle brackets, here as well as in inReplyTo and references.
  const char* messageId;
  const char* inReplyTo;
  std::vector<std::string> references;
  const char* text;
  bool textFromHtml;
  // Each is a name, a content type and a size in octets, the size counted after the transfer
  // encoding is undone. Their order matters, because AttachmentData takes the position in this
  // list as its index.
  std::vector<MimeAttachment> attachments;
};

// Has to be defined before kCorpus, whose rows copy it: objects in one source file are initialized
// in the order of their definitions.
const MailAddress kAnna{"", "anna@example.org"};

// Three tests loop over these rows: the full read, the read of the header block alone, and the
// threads test. A new row therefore needs a file with an empty line after its header, and a
// message without Reply-To.
const CorpusCase kCorpus[] = {
    {"alternative.eml",
     {{"Anna Müller", "anna@example.org"}},
     {{"Bob Smith", "bob@example.net"}, {"", "carol@example.net"}},
     {{"Doe, Jane", "jane@example.com"}},
     "Grüße aus Köln",
     "Tue, 14 Nov 2023 09:30:00 +0100",
     1699950600,
     "20231114093000.1234@mail.example.org",
     "first@example.net",
     {"root@example.net", "first@example.net"},
     "Hallo Bob,\n\ndie Unterlagen für nächste Woche sind fertig. Eine sehr lange Zeile, die der Absender weich "
     "umbrochen hat.\n\nGrüße\nAnna\n",
     false,
     {}},
    {"attachments.eml",
     {{"Bob Smith", "bob@example.net"}},
     {kAnna},
     {},
     "Invoice and list",
     "Wed, 15 Nov 2023 18:02:44 -0000",
     1700071364,
     "a1b2c3@example.net",
     "",
     {},
     "See the two files.\n",
     false,
     {{"Rechnung Grüße €.pdf", "application/pdf", 83},
      {"Kaffee und Kuchen.csv", "text/csv", 24},
      {"Lächeln.png", "image/png", 66}}},
    {"latin1_subject.eml",
     {{"François Lévesque", "francois@example.fr"}},
     {kAnna},
     {},
     "Réunion à Genève",
     "Thu, 16 Nov 2023 07:15:00 +0100",
     1700115300,
     "latin1.77@example.fr",
     "",
     {},
     "Bonjour Anna,\n\nla réunion aura lieu à Genève, café compris.\n\nFrançois\n",
     false,
     {}},
    {"iso2022jp_subject.eml",
     {{"山田太郎", "taro@example.jp"}},
     {kAnna},
     {},
     "会議の件について",
     "Fri, 17 Nov 2023 10:00:00 +0900",
     1700182800,
     "jp.2023.1117@example.jp",
     "",
     {},
     "明日の会議は十時からです。\nよろしくお願いします。\n",
     false,
     {}},
    {"no_subject.eml",
     {{"", "carol@example.net"}},
     {kAnna},
     {},
     "",
     "Sat, 18 Nov 2023 12:00:00 +0000",
     1700308800,
     "nosubject@example.net",
     "",
     {},
     "A message without a Subject field and without MIME fields.\n",
     false,
     {}},
    // Bad base64 in the text (the bad characters are skipped), an
    // attachment cut short, a boundary that is never used and a multipart
    // that is never closed.
    {"malformed.eml",
     {{"Mallory", "mallory@example.com"}},
     {kAnna},
     {},
     "Broken",
     "not a date at all",
     std::nullopt,
     "",
     "",
     {},
     "Hello, there!",
     false,
     {{"cut.bin", "application/octet-stream", 42}}},
    {"html_only.eml",
     {{"Newsletter", "news@shop.example"}},
     {kAnna},
     {},
     "Our offers",
     "Sun, 19 Nov 2023 08:00:00 +0000",
     1700380800,
     "",
     "",
     {},
     "Autumn offers\n\nTea & coffee \u2013 20 % off.\nOnly this week.\n\n- Green tea\n- Espresso \u20ac\u20ac\n\nSize "
     "Price\nS 2\n\nVisit our shop [https://shop.example/offers] or write to news@shop.example.",
     true,
     {}},
    {"forwarded_rfc822.eml",
     {{"Bob Smith", "bob@example.net"}},
     {kAnna},
     {},
     "Fwd: The original",
     "Mon, 20 Nov 2023 12:00:00 +0000",
     1700481600,
     "outer@example.net",
     "",
     {},
     "Here it is.\n",
     false,
     {{"", "message/rfc822", 239}}},
    // Raw 8-bit header text in the charset of the text (windows-1252: the
    // quotes and the euro sign are not ISO-8859-1).
    {"raw8bit_cp1252.eml",
     {{"René Faïence", "rene@example.be"}},
     {kAnna},
     {},
     "\u201cQuoted\u201d price: 5 \u20ac",
     "Tue, 21 Nov 2023 16:45:00 +0100",
     1700581500,
     "cp1252@example.be",
     "",
     {},
     "The price is 5 \u20ac \u2013 \u201cfinal\u201d.\n",
     false,
     {}},
    // The HTML form and its inline image are not attachments; the calendar
    // beside the text is.
    {"newsletter_related.eml",
     {{"Shop", "shop@shop.example"}},
     {kAnna},
     {},
     "Your order",
     "Wed, 22 Nov 2023 09:00:00 +0000",
     1700643600,
     "",
     "",
     {},
     "Thank you for your order.\n",
     false,
     {{"", "text/calendar", 32}}},
};

TEST(MimeCorpus, EachMessageReadsDecoded) {
  for (const CorpusCase& c : kCorpus) {
    SCOPED_TRACE(c.file);
    const MimeView v = ParseMessage(Corpus(c.file));
    EXPECT_EQ(v.from, c.from);
    EXPECT_EQ(v.to, c.to);
    EXPECT_EQ(v.cc, c.cc);
    // The rows have no member for Reply-To; AddressFieldsThatHoldNoMailbox and the reply tests
    // cover that field.
    EXPECT_TRUE(v.replyTo.empty());
    EXPECT_EQ(v.subject, c.subject);
    EXPECT_EQ(v.date, c.date);
    EXPECT_EQ(v.dateTime, c.dateTime);
    EXPECT_EQ(v.messageId, c.messageId);
    EXPECT_EQ(v.inReplyTo, c.inReplyTo);
    EXPECT_EQ(v.references, c.references);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.textFromHtml, c.textFromHtml);
    EXPECT_EQ(v.attachments, c.attachments);
    // The comparisons above cover the expected values; this adds the rules that hold for any view,
    // so a mistake in a row's own text, such as a CR, shows up as well.
    ExpectCleanView(v);
  }
}

// The header block alone (TOP n 0) reads the same fields, with no text and
// no attachments even when the header says what the body would be.
TEST(MimeCorpus, HeaderBlockAloneReadsTheSameFields) {
  for (const CorpusCase& c : kCorpus) {
    SCOPED_TRACE(c.file);
    const std::string raw = Corpus(c.file);
    std::size_t end = raw.find("\r\n\r\n");
    // Sets end to the first byte of the body. The empty line is looked for as CR LF first, then as
    // bare LF for files stored that way; one of the two must be there, or the sum would wrap
    // round.
    end = end == std::string::npos ? raw.find("\n\n") + 2 : end + 4;
    // Reads the block with its closing empty line and without it. For a header of "Subject: x"
    // with CR LF, end is 14 and raw[12] is a CR, so the second form drops 2 bytes and has 12; with
    // bare LF, end is 12, raw[10] is an LF and 1 byte is dropped.
    for (const std::string& top : {raw.substr(0, end), raw.substr(0, end - (raw[end - 2] == '\r' ? 2 : 1))}) {
      const MimeView v = ParseMessage(top);
      EXPECT_EQ(v.from, c.from);
      EXPECT_EQ(v.subject, c.subject);
      EXPECT_EQ(v.messageId, c.messageId);
      EXPECT_EQ(v.references, c.references);
      // A multipart Content-Type with nothing after the header must not yield an empty part that
      // counts as text or attachment.
      EXPECT_EQ(v.text, "");
      EXPECT_TRUE(v.attachments.empty());
    }
  }
}

TEST(MimeCorpus, AttachmentDataIsTheDecodedContent) {
  const std::string raw = Corpus("attachments.eml");
  const std::string pdf("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R "
                        ">>\n%%EOF\n");
  // Index 0 is the first entry of the view's attachments. The PDF holds bytes that are not UTF-8,
  // so the comparison also shows that no charset conversion touches attachment data.
  EXPECT_EQ(AttachmentData(raw, 0), pdf);
  EXPECT_EQ(AttachmentData(raw, 1), "name;amount\nKaffee;3,50\n");
  const std::optional<std::string> png = AttachmentData(raw, 2);
  // Fatal, because the next lines dereference the optional.
  ASSERT_TRUE(png);
  EXPECT_EQ(png->size(), 66u);
  // The PNG signature holds a CR LF and a lone LF, so any change of line ends in the decoded data
  // would show here.
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  // One past the last attachment gives no value, and so does index 0 of a message without
  // attachments or of empty input. No value differs from an attachment that is present but empty.
  EXPECT_EQ(AttachmentData(raw, 3), std::nullopt);
  EXPECT_EQ(AttachmentData(Corpus("alternative.eml"), 0), std::nullopt);
  EXPECT_EQ(AttachmentData("", 0), std::nullopt);

  // An embedded message is given as written, and reads as a message.
  const std::string outer = Corpus("forwarded_rfc822.eml");
  const std::size_t start = outer.find("From: Dave");
  // The CR LF before a boundary line belongs to the boundary and not to the part, so the expected
  // text stops in front of it.
  const std::string written = outer.substr(start, outer.find("\r\n--fwd--") - start);
  EXPECT_EQ(AttachmentData(outer, 0), written);
  const MimeView inner = ParseMessage(written);
  EXPECT_EQ(inner.subject, "The original");
  EXPECT_EQ(inner.text, "The embedded message's text.\n");

  // The cut attachment: what could be decoded, as long as the view says.
  const std::string malformed = Corpus("malformed.eml");
  const std::optional<std::string> cut = AttachmentData(malformed, 0);
  ASSERT_TRUE(cut);
  // AttachmentData and ParseMessage must agree on how much of the broken base64 could be decoded;
  // kCorpus expects 42 octets for it.
  EXPECT_EQ(cut->size(), ParseMessage(malformed).attachments.at(0).size);
  // The length 16 has to be given, because the first byte is a NUL and a plain literal would end
  // there as an empty string.
  EXPECT_EQ(cut->substr(0, 16), std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
}

// ---------------------------------------------------------------------------
// Odd inputs

TEST(MimeParse, InputWithoutHeaderIsAllText) {
  // The first line is no header field, so nothing is taken for a header and the whole input
  // becomes the text. The lone byte 0xE9 is not UTF-8 and is read as windows-1252, giving é.
  const MimeView v = ParseMessage("Hello world\r\nsecond line caf\xe9\r\n");
  EXPECT_EQ(v.text, "Hello world\nsecond line caf\u00e9\n");
  EXPECT_TRUE(v.from.empty());
  EXPECT_EQ(v.subject, "");

  const MimeView empty = ParseMessage("");
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.attachments.empty());
}

// How text is read when its charset is missing, wrong or unknown.
TEST(MimeParse, TextCharsetFallbacks) {
  struct Case {
    const char* name;
    std::string raw;
    const char* text;
  };
  // Stops short of the empty line, so that a case can add its own MIME fields before the line that
  // ends the header.
  const std::string head = "From: a@example.org\r\nSubject: s\r\n";
  // Valid UTF-8 wins when no charset is named, else the bytes are read as windows-1252, where 0x80
  // is the euro sign and the unassigned 0x81 becomes U+0081. Under a declared UTF-8, a lone 0xE9
  // still becomes é, but beside a valid é the same byte becomes U+FFFD, since the rest shows that
  // the text really is UTF-8. A NUL becomes U+FFFD, and a lone CR ends a line.
  const Case cases[] = {
      {"no charset, UTF-8", head + "\r\nGr\xc3\xbc\xc3\x9f" "e\r\n", "Grüße\n"},
      {"no charset, windows-1252", head + "\r\n5 \x80 \x93q\x94\r\n", "5 € “q”\n"},
      {"no charset, not windows-1252", head + "\r\nx\x81y\r\n", "x\u0081y\n"},
      {"UTF-8 holding Latin-1", head + "Content-Type: text/plain; charset=utf-8\r\n\r\ncaf\xe9\r\n", "café\n"},
      {"UTF-8 with one bad byte", head + "Content-Type: text/plain; charset=utf-8\r\n\r\n\xc3\xa9 \xe9\r\n",
       "é \ufffd\n"},
      {"US-ASCII holding UTF-8", head + "Content-Type: text/plain; charset=us-ascii\r\n\r\n\xc3\xa9\r\n", "é\n"},
      {"unknown charset", head + "Content-Type: text/plain; charset=x-no-such\r\n\r\nGr\xfc\xdf" "e\r\n",
       "Grüße\n"},
      {"bad bytes in a known charset",
       head + "Content-Type: text/plain; charset=iso-2022-jp\r\n\r\n\x1b$B2q\x1b(Bx\x1b$B\xff\r\n", "会x\ufffd\n"},
      {"NUL and lone CR", head + std::string("\r\na\x00" "b\rc\r\n", 8), "a\ufffdb\nc\n"},
      {"quoted-printable KOI8-R", head +
           "Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
           "=F0=D2=C9=D7=C5=D4\r\n",
       "Привет\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MimeView v = ParseMessage(c.raw);
    EXPECT_EQ(v.text, c.text);
    // The header is the same in each case, so its reading must not change with the charset of the
    // body.
    EXPECT_EQ(v.subject, "s");
    ExpectCleanView(v);
  }
}

// Raw 8-bit header text: UTF-8 when it is, else the text's charset (KOI8-R
// bytes are valid windows-1252 too, so the order shows), else windows-1252.
TEST(MimeParse, RawHeaderTextFallbacks) {
  const std::string koi8 = "\xf0\xd2\xc9\xd7\xc5\xd4";  // "Привет"
  struct Case {
    std::string raw;
    const char* subject;
    MailAddress from;
  };
  // The first two rows hold the same bytes: with koi8-r declared for the text 0xF0 reads as П,
  // without it as ð. In the third the bytes are valid UTF-8, which wins over the declared koi8-r.
  // The address stays the same whatever the display name becomes.
  const Case cases[] = {
      {"Subject: " + koi8 + "\r\nFrom: " + koi8 +
           " <p@example.ru>\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\nx\r\n",
       "Привет", {"Привет", "p@example.ru"}},
      {"Subject: " + koi8 + "\r\nFrom: p@example.ru\r\n\r\nx\r\n", "ðÒÉ×ÅÔ", {"", "p@example.ru"}},
      {"Subject: \xd0\x9f\xd1\x80\xd0\xb8\r\nFrom: p@example.ru\r\n"
       "Content-Type: text/plain; charset=koi8-r\r\n\r\nx\r\n",
       "При", {"", "p@example.ru"}},
      {"Subject: x\x81y\r\nFrom: p@example.ru\r\n\r\nx\r\n", "x\u0081y", {"", "p@example.ru"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const MimeView v = ParseMessage(c.raw);
    EXPECT_EQ(v.subject, c.subject);
    ASSERT_EQ(v.from.size(), 1u);
    EXPECT_EQ(v.from[0], c.from);
  }

  // File names too (GMime alone would read them in the locale's charset).
  const MimeView named = ParseMessage(
      "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\nx\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
      koi8 + ".txt\"\r\n\r\ndata\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=\"caf\xc3\xa9.bin\"\r\n\r\nd\r\n--b--\r\n");
  // Fatal, as both entries are indexed next. The first name is KOI8-R and takes its charset from
  // the text part beside it; the second is valid UTF-8 and is read as such in the same message.
  // The second part has no Content-Disposition, and its name is enough to list it.
  ASSERT_EQ(named.attachments.size(), 2u);
  EXPECT_EQ(named.attachments[0].name, "Привет.txt");
  EXPECT_EQ(named.attachments[1].name, "café.bin");
}

// A group without members has no address to give, so its text is kept as a name with an empty
// address and the reader still sees something. A group with members gives its members in order,
// and the group's own name is dropped.
TEST(MimeParse, AddressFieldsThatHoldNoMailbox) {
  const MimeView v = ParseMessage(
      "From: a@example.org\r\nTo: undisclosed-recipients:;\r\nCc: Team: x@example.org, \"Y\" <y@example.org>;, "
      "z@example.org\r\nReply-To: =?utf-8?q?J=C3=B6rg?= <joerg@example.org>\r\n\r\nbody\r\n");
  EXPECT_EQ(v.to, (std::vector<MailAddress>{{"undisclosed-recipients:;", ""}}));
  EXPECT_EQ(v.cc, (std::vector<MailAddress>{{"", "x@example.org"}, {"Y", "y@example.org"}, {"", "z@example.org"}}));
  EXPECT_EQ(v.replyTo, (std::vector<MailAddress>{{"Jörg", "joerg@example.org"}}));
}

// Attachment rules beyond the corpus: a named part inside related is one,
// an unnamed part beside the text is one, an embedded message is one and is
// not looked into for the text.
TEST(MimeParse, WhichPartsAreAttachments) {
  // Four parts of this message are attachments, and they are listed in the order they are written,
  // also across levels: the image inside the related part comes after the embedded message and
  // before the plain text part.
  const std::string raw =
      "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner text\r\n"
      "--b\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
      "--r\r\nContent-Type: text/html\r\n\r\n<p>the &lt;text&gt;</p>\r\n"
      "--r\r\nContent-Type: image/gif; name=dot.gif\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "R0lGODlhAQABAAAAACw=\r\n"
      "--r--\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: attachment\r\n\r\nnot the text\r\n"
      "--b\r\nContent-Type: application/json\r\n\r\n{}\r\n"
      "--b--\r\n";
  const MimeView v = ParseMessage(raw);
  // The HTML is the only part left as text: the plain text part is marked as an attachment, and
  // the text of the embedded message is not looked at. The escaped brackets come out as characters
  // and are not taken for a tag.
  EXPECT_EQ(v.text, "the <text>");
  EXPECT_TRUE(v.textFromHtml);
  // The sizes are those of the decoded content without the line end before the boundary. The
  // embedded message has 14 + 2 + 2 + 10 = 28 octets; the image's 20 base64 characters with one
  // padding sign give 15 - 1 = 14.
  const std::vector<MimeAttachment> expected{{"", "message/rfc822", 28},
                                             {"dot.gif", "image/gif", 14},
                                             {"", "text/plain", 12},
                                             {"", "application/json", 2}};
  EXPECT_EQ(v.attachments, expected);
  EXPECT_EQ(AttachmentData(raw, 2), "not the text");
  EXPECT_EQ(AttachmentData(raw, 3), "{}");
}

// Everything a mailbox may hold reads without a crash and gives clean text;
// the next call after a bad input works as before.
TEST(MimeParse, HostileInputsGiveCleanViews) {
  // Two thousand multiparts that all use one boundary and are never closed, and after them two
  // thousand embedded messages one within the other. A reader that calls itself for each level
  // needs a bound on its depth to get through both.
  std::string nested = "Content-Type: multipart/mixed; boundary=x\r\n\r\n";
  for (int i = 0; i < 2000; ++i) nested += "--x\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n";
  std::string embedded;
  for (int i = 0; i < 2000; ++i) embedded += "Content-Type: message/rfc822\r\n\r\n";
  // The strings with NULs are given a length, as a literal alone would end at the first one. The
  // HTML input leaves its tag and quote open and ends in character references that name no
  // character: one far too large, zero, and 55296, which is the surrogate 0xD800.
  const std::string inputs[] = {
      nested,
      embedded,
      std::string(100000, '\n'),
      "Subject: " + std::string(200000, 'x') + "\r\n\r\n",
      std::string("Subject: a\x00" "b\r\nFrom: \x00\r\n\r\n\x00\x00", 28),
      "From: <<<@@@>>>, \"unterminated\r\nSubject: =?utf-8?b?====?= =?utf-8?q?=FF=FE?= =?x?y?z?=\r\n\r\n",
      "Content-Type: multipart/alternative; boundary=\"\"\r\n\r\n--\r\n\r\n--\r\n",
      "Content-Type: text/plain; charset=\"utf-16\"\r\nContent-Transfer-Encoding: base64\r\n\r\n/v8A2A==\r\n",
      "Content-Type: text/html\r\n\r\n<a href=\"<script><!--<pre><pre></pre>&#xFFFFFFFF;&#0;&#55296;",
  };
  for (const std::string& raw : inputs) {
    // Cut to 80 characters, because some of the inputs have 100000 octets or more and would flood
    // a failure report.
    SCOPED_TRACE(raw.substr(0, 80));
    const MimeView v = ParseMessage(raw);
    ExpectCleanView(v);
    // Whatever a broken message lists as attachments must also be there to fetch: each index has
    // data, and its length is the size the view gave.
    for (std::size_t i = 0; i < v.attachments.size(); ++i) {
      const std::optional<std::string> data = AttachmentData(raw, i);
      ASSERT_TRUE(data);
      EXPECT_EQ(data->size(), v.attachments[i].size);
    }
    EXPECT_EQ(ParseMessage(Corpus("latin1_subject.eml")).subject, "Réunion à Genève");
  }
}

// ---------------------------------------------------------------------------
// Header helpers

TEST(MimeHeaders, DecodeHeaderValue) {
  // Blanks between two encoded words are dropped, but those between an encoded word and plain text
  // stay, hence "a b c". In the Q encoding an underscore is a blank. An encoded line break becomes
  // a blank, so a decoded value stays on one line. A byte invalid in its declared charset gives a
  // question mark here, not the U+FFFD used in message text; with an unknown charset 0xE9 reads as
  // é.
  const std::pair<std::string, std::string> cases[] = {
      {"=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=", "Grüße"},
      {" =?iso-8859-15?b?pA==?= sign", "€ sign"},
      {"=?utf-8?q?one?=\r\n =?utf-8?q?_two?=", "one two"},  // folded, adjacent words joined
      {"=?utf-8?q?a?= b =?utf-8?q?c?=", "a b c"},
      {"=?utf-8?q?line=0Abreak?=", "line break"},
      {"=?utf-8?b?/w==?= x", "? x"},                  // a byte that is not UTF-8
      {"=?no-such-charset?q?caf=E9?=", "café"},
      {"caf\xc3\xa9 cr\xe8me", "café crème"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& [value, decoded] : cases) {
    EXPECT_EQ(DecodeHeaderValue(value), decoded) << value;
  }
}

TEST(MimeHeaders, HeaderBlockField) {
  // The block holds the field twice, to show that the first one wins, and has fields after the
  // empty line, which belong to the body and must not be found. Names match in any case.
  const std::string headers =
      "Received: from a\r\n\tby b\r\nsubject: =?utf-8?q?first?=\r\n  continued\r\nSubject: second\r\n"
      "X-Empty:\r\n\r\nSubject: in the body\r\nX-Body: yes\r\n";
  EXPECT_EQ(HeaderBlockField(headers, "Subject"), "first  continued");  // unfolding keeps the blanks
  EXPECT_EQ(HeaderBlockField(headers, "RECEIVED"), "from a by b");
  // An empty field and a missing one give the same empty string, so a caller cannot tell them
  // apart by the result.
  EXPECT_EQ(HeaderBlockField(headers, "X-Empty"), "");
  EXPECT_EQ(HeaderBlockField(headers, "X-Body"), "");
  EXPECT_EQ(HeaderBlockField(headers, "Missing"), "");
  EXPECT_EQ(HeaderBlockField("Subject: no empty line", "Subject"), "no empty line");
  EXPECT_EQ(HeaderBlockField("", "Subject"), "");
  EXPECT_EQ(HeaderBlockField(Corpus("iso2022jp_subject.eml"), "subject"), "会議の件について");
}

TEST(MimeHeaders, FormatAddresses) {
  // A name is quoted only when it holds a character that needs it, such as a comma or a quotation
  // mark, which also gets a backslash. Names that are not ASCII stay readable; ComposeMessage
  // encodes them when it writes the header. An entry without an address is written as its name,
  // and one with neither is left out without a stray comma.
  const std::pair<std::vector<MailAddress>, std::string> cases[] = {
      {{{"Bob Smith", "bob@example.net"}, {"", "carol@example.net"}}, "Bob Smith <bob@example.net>, carol@example.net"},
      {{{"Doe, Jane", "jane@example.com"}}, "\"Doe, Jane\" <jane@example.com>"},
      {{{"Say \"hi\"", "hi@example.com"}}, "\"Say \\\"hi\\\"\" <hi@example.com>"},
      {{{"Jürgen Groß", "jg@example.de"}}, "Jürgen Groß <jg@example.de>"},
      {{{"undisclosed-recipients:;", ""}}, "undisclosed-recipients:;"},
      {{{"", ""}, {"", "x@example.org"}}, "x@example.org"},
      {{}, ""},
  };
  for (const auto& [addresses, text] : cases) {
    EXPECT_EQ(FormatAddresses(addresses), text);
  }
}

// ---------------------------------------------------------------------------
// HTML as text

TEST(MimeHtml, HtmlToText) {
  // Blocks are set apart by one empty line, and blanks at the ends are cut. A script that is never
  // closed hides the rest. An unknown reference stays as typed, while zero, a surrogate and
  // 1114112 (0x110000, one past the last code point) become U+FFFD. A link shows its target unless
  // that equals its text or is only a fragment. A "<" that starts no tag is text, and a ">" inside
  // a quoted attribute does not end the tag.
  const std::pair<std::string, std::string> cases[] = {
      {"<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"a<br>b<br/><br>c", "a\nb\n\nc"},
      {"  lots   of\n\t space  ", "lots of space"},
      {"<style>p{}</style><script>if (a < b) x();</script>shown", "shown"},
      {"<SCRIPT>never closed <p>hidden", ""},
      {"&lt;&gt;&amp;&quot;&#39;&#x41;&#66;&eacute;&euro;&unknown; & x", "<>&\"'ABé€&unknown; & x"},
      {"&#0;&#xD800;&#1114112;", "\ufffd\ufffd\ufffd"},
      {"<ol><li>first<li>second</ol>after", "- first\n- second\n\nafter"},
      {"<table><tr><th>k</th><td>v</td></tr><tr><td>1</td><td>2</td></tr></table>", "k v\n1 2"},
      {"<a href='https://x.example/a?b=1&amp;c=2'>link</a>", "link [https://x.example/a?b=1&c=2]"},
      {"<a href=\"https://x.example\">https://x.example</a> <a href=#top>top</a> <a>none</a>",
       "https://x.example top none"},
      {"x<pre>  keep\n    this</pre>next", "x\n\n  keep\n    this\n\nnext"},
      {"a < b and c > d", "a < b and c > d"},
      {"<!-- <p>hidden</p> -->x<!doctype html><?xml?>y", "xy"},
      {"<div title=\"a > b\">quoted</div>", "quoted"},
      {"<h1>Title</h1>text", "Title\n\ntext"},
  };
  for (const auto& [html, text] : cases) {
    EXPECT_EQ(HtmlToText(html), text) << html;
  }
}

// ---------------------------------------------------------------------------
// Composing, read back by Python's email package

using Readout = std::map<std::string, std::vector<std::string>>;

// Writes the message to a temporary file, runs read_message.py on it and turns the output into
// values by key. Each output line is a key, a blank and an escaped value. A script that cannot be
// run or fails is a test failure, and the tests then see missing keys.
Readout ReadWithPython(const std::string& message) {
  pwtest::TempDir dir;
  const std::string path = dir.path() + "/message.eml";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script opens the file.
  std::ofstream(path, std::ios::binary) << message;
  // popen hands this line to a shell, which splits it at blanks, so the paths in it must not
  // contain any.
  const std::string command =
      std::string(pwtest::kSystemPython) + " " + RELAYDESK_TESTS_DIR + "/read_message.py " + path;
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // Called once the output has been read to its end; closing earlier could stop a script that is
  // still writing.
  EXPECT_EQ(pclose(pipe), 0) << command;
  Readout readout;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    const std::size_t space = line.find(' ');
    std::string value;
    // A line without a blank is a key with an empty value: the loop then starts at the line's end,
    // and substr below takes the whole line as the key.
    for (std::size_t i = space == std::string::npos ? line.size() : space + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char e = line[++i];
        // Line breaks are escaped in the output so that a body of several lines stays one output
        // line: backslash n is an LF and backslash r a CR. Any other character after a backslash
        // stands for itself, so two backslashes give one.
        value.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e);
      } else {
        value.push_back(line[i]);
      }
    }
    // A repeated key keeps its values in the order of the output, so the lists under to_name and
    // to_addr can each be compared with the recipients in order.
    readout[line.substr(0, space)].push_back(value);
  }
  return readout;
}

// For a key that is absent or comes more than once this returns a marker with the key's name, so
// that the comparison fails with a text that says why.
std::string One(const Readout& r, const std::string& key) {
  const auto it = r.find(key);
  return it == r.end() || it->second.size() != 1 ? "<no single " + key + ">" : it->second[0];
}

// A missing key gives an empty list, which is how the tests state that a message has no defects or
// no Cc.
std::vector<std::string> All(const Readout& r, const std::string& key) {
  const auto it = r.find(key);
  return it == r.end() ? std::vector<std::string>{} : it->second;
}

// The header block's physical lines, unfolded into fields by name.
struct HeaderLines {
  // One entry for each physical line, without its CR LF. A folded field takes several entries, the
  // later ones starting with a blank; this is what the checks of line length need.
  std::vector<std::string> lines;
  std::string body;
};

// The CR LF of the last header line starts at end, so the loop runs while start is at most end,
// and each search inside it succeeds. For "A: 1", "B: 2", an empty line and "x", end is 10: the
// lines start at 0 and 6, start becomes 12 and the loop stops, and the body begins at 14. Without
// an empty line the result has no lines at all.
HeaderLines SplitHeader(const std::string& message) {
  HeaderLines h;
  const std::size_t end = message.find("\r\n\r\n");
  if (end == std::string::npos) return h;
  for (std::size_t start = 0; start <= end;) {
    const std::size_t eol = message.find("\r\n", start);
    h.lines.push_back(message.substr(start, eol - start));
    start = eol + 2;
  }
  h.body = message.substr(end + 4);
  return h;
}

// Each LF needs a CR before it and each CR an LF after it, and the message has to end with such a
// pair. A failure leaves only this helper; the calling test goes on.
void ExpectCrlfOnly(const std::string& message) {
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\n') {
      ASSERT_TRUE(i > 0 && message[i - 1] == '\r') << "bare LF at " << i;
    } else if (message[i] == '\r') {
      ASSERT_TRUE(i + 1 < message.size() && message[i + 1] == '\n') << "bare CR at " << i;
    }
  }
  ASSERT_TRUE(message.size() >= 2 && message.substr(message.size() - 2) == "\r\n");
}


bool IsAsciiOnly(const std::string& s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Changes ASCII letters only and does not ask the locale, so the bytes of UTF-8 characters stay as
// they are.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

constexpr std::time_t kNov14 = 1699999200;  // Tue, 14 Nov 2023 22:00:00 UTC

TEST(MimeCompose, NonAsciiDraftReadsBackInPython) {
  // A POSIX zone string counts the offset westwards, so -5:30 is five and a half hours ahead of
  // UTC. The draft's 22:00 UTC on Tuesday the 14th then has to be written as 03:30 on Wednesday
  // the 15th, which checks day and weekday along with the hour.
  const ScopedTimeZone zone("<+0530>-5:30");
  MimeDraft draft;
  // The name needs all treatments at once: it holds quotation marks, a comma and letters that are
  // not ASCII, and must still come back as one name and not as two addresses.
  draft.from = {"Jürgen \"JJ\" Groß, Dr.", "juergen@example.de"};
  draft.to = "Bob Smith <bob@example.net>, \"Doe, Jane\" <jane@example.com>,\n Ünal <unal@example.tr>";
  draft.cc = "carol@example.net";
  draft.bcc = "hidden@example.org";
  draft.subject = "Grüße aus Köln und eine sehr lange Betreffzeile, die umbrochen werden muss,\r\ndamit sie passt";
  // Mixes CR LF and bare LF on purpose; the body must come out with CR LF throughout and no
  // doubled CR.
  draft.text = "Hallo,\r\nUmlaute: äöü.\n\nEine Zeile ohne Umlaute, aber länger als achtundsiebzig Zeichen, damit sie "
               "umbrochen wird.\n";
  draft.date = kNov14;
  const std::string message = ComposeMessage(draft);
  ExpectCrlfOnly(message);

  const HeaderLines header = SplitHeader(message);
  // Fatal, since lines[0] is read next and SplitHeader gives no lines when there is no empty line.
  ASSERT_FALSE(header.lines.empty()) << message;
  EXPECT_EQ(header.lines[0], "Date: Wed, 15 Nov 2023 03:30:00 +0530");
  for (const std::string& line : header.lines) {
    EXPECT_LE(line.size(), 78u) << line;
    EXPECT_TRUE(IsAsciiOnly(line)) << line;
    // Every encoded word is in UTF-8.
    for (std::size_t at = line.find("=?"); at != std::string::npos; at = line.find("=?", at + 2)) {
      // An encoded word starts a line or follows a blank; any other "=?" is part of something else
      // and is passed over. The 8 characters compared are the opening marks, the charset and the
      // question mark after it.
      if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t') {
        EXPECT_EQ(Lower(line.substr(at, 8)), "=?utf-8?") << line;
      }
    }
  }
  for (const std::string& line : SplitHeader("\r\n\r\n" + header.body).lines) EXPECT_LE(line.size(), 78u);

  const Readout r = ReadWithPython(message);
  EXPECT_EQ(All(r, "defect"), std::vector<std::string>{});
  EXPECT_EQ(One(r, "subject"),
            "Grüße aus Köln und eine sehr lange Betreffzeile, die umbrochen werden muss, damit sie passt");
  EXPECT_EQ(One(r, "from_name"), "Jürgen \"JJ\" Groß, Dr.");
  EXPECT_EQ(One(r, "from_addr"), "juergen@example.de");
  EXPECT_EQ(All(r, "to_name"), (std::vector<std::string>{"Bob Smith", "Doe, Jane", "Ünal"}));
  EXPECT_EQ(All(r, "to_addr"), (std::vector<std::string>{"bob@example.net", "jane@example.com", "unal@example.tr"}));
  EXPECT_EQ(All(r, "cc_addr"), std::vector<std::string>{"carol@example.net"});
  EXPECT_EQ(One(r, "bcc_present"), "no");
  // The blind copy address may not appear anywhere in the message, not merely not in a Bcc field.
  // It reaches the server through EnvelopeRecipients.
  EXPECT_EQ(message.find("hidden@example.org"), std::string::npos);
  EXPECT_EQ(One(r, "date"), "2023-11-15T03:30:00+05:30");
  const std::string id = One(r, "message_id");
  EXPECT_EQ(id.front(), '<');
  // The draft sets no messageIdDomain, so the domain is that of the sender's address.
  EXPECT_NE(id.find("@example.de>"), std::string::npos) << id;
  EXPECT_EQ(One(r, "mime_version"), "1.0");
  EXPECT_EQ(One(r, "content_type"), "text/plain");
  EXPECT_EQ(One(r, "charset"), "utf-8");
  EXPECT_EQ(One(r, "cte"), "quoted-printable");
  EXPECT_EQ(One(r, "body"), "Hallo,\r\nUmlaute: äöü.\r\n\r\nEine Zeile ohne Umlaute, aber länger als "
                            "achtundsiebzig Zeichen, damit sie umbrochen wird.\r\n");
  EXPECT_EQ(One(r, "in_reply_to"), "");
  EXPECT_TRUE(All(r, "reference").empty());
}


TEST(MimeCompose, AsciiDraftIsSevenBitInTheWrittenOrder) {
  const ScopedTimeZone zone("UTC0");
  MimeDraft draft;
  draft.from = {"Anna", "anna@example.org"};
  draft.to = "bob@example.net";
  draft.subject = "Plain";
  draft.text = "short ascii\nlines";
  draft.date = kNov14;
  const std::string message = ComposeMessage(draft);
  ExpectCrlfOnly(message);
  const HeaderLines header = SplitHeader(message);
  std::vector<std::string> names;
  // Takes what stands before the colon of each line. This gives the field names only because no
  // field of this short draft is folded; a continuation line would add an entry of its own.
  for (const std::string& line : header.lines) names.push_back(Lower(line.substr(0, line.find(':'))));
  EXPECT_EQ(names, (std::vector<std::string>{"date", "from", "to", "subject", "message-id", "mime-version",
                                             "content-type", "content-transfer-encoding"}));
  EXPECT_EQ(header.lines[0], "Date: Tue, 14 Nov 2023 22:00:00 +0000");
  EXPECT_EQ(header.lines[1], "From: Anna <anna@example.org>");
  // The text had no line end after its last line; the message gets one.
  EXPECT_EQ(header.body, "short ascii\r\nlines\r\n");
  const Readout r = ReadWithPython(message);
  EXPECT_EQ(All(r, "defect"), std::vector<std::string>{});
  EXPECT_EQ(One(r, "cte"), "7bit");
  EXPECT_EQ(One(r, "charset"), "utf-8");
  EXPECT_EQ(All(r, "cc_addr"), std::vector<std::string>{});
}

// Quoted-printable exactly when a line is longer than 78 characters or the
// text is not ASCII.
TEST(MimeCompose, TransferEncodingChoice) {
  // The first two rows stand on both sides of the limit: 78 characters still go as they are, 79 do
  // not. Line ends do not count, and one long line anywhere decides for the whole text.
  const std::pair<std::string, const char*> cases[] = {
      {std::string(78, 'a') + "\nb", "7bit"},
      {std::string(79, 'a'), "quoted-printable"},
      {"x\r\n" + std::string(79, 'a') + "\r\n", "quoted-printable"},
      {"caf\xc3\xa9", "quoted-printable"},
      {"", "7bit"},
  };
  for (const auto& [text, cte] : cases) {
    SCOPED_TRACE(text);
    MimeDraft draft;
    draft.from = {"", "a@example.org"};
    draft.to = "b@example.org";
    draft.text = text;
    const std::string message = ComposeMessage(draft);
    for (const std::string& line : SplitHeader("\r\n\r\n" + SplitHeader(message).body).lines) {
      EXPECT_LE(line.size(), 78u);
    }
    const Readout r = ReadWithPython(message);
    EXPECT_EQ(One(r, "cte"), cte);
    std::string expected = text;
    // Two passes make every line end CR LF: the first takes the CR out of each pair, so that the
    // second cannot double it. A text "x CR LF y LF" becomes "x LF y LF" and then has CR LF twice.
    // The second pass steps on by 2, over the CR it put in and the LF behind it; otherwise it
    // would find the same LF again for ever.
    for (std::size_t at = 0; (at = expected.find("\r\n", at)) != std::string::npos;) expected.erase(at, 1);
    for (std::size_t at = 0; (at = expected.find('\n', at)) != std::string::npos; at += 2) expected.insert(at, "\r");
    // A text that is not empty gets a final line end when it lacks one, while an empty text stays
    // an empty body.
    if (!expected.empty() && expected.back() != '\n') expected += "\r\n";
    EXPECT_EQ(One(r, "body"), expected);
  }
}

// Line breaks in the subject or a name never start a header field of their
// own, and what cannot be folded stays whole.
TEST(MimeCompose, LineBreaksInFieldsBecomeBlanks) {
  MimeDraft draft;
  draft.from = {"Eve\r\nBcc: spy@example.org", "eve@example.org"};
  draft.to = "bob@example.net,\r\nX-Injected: yes <carol@example.net>";
  // A lone LF and a lone CR must each turn into a blank, just as CR LF does in the name and the
  // address field above. The 90 characters at the end offer no place to fold within 78 columns and
  // still have to come back complete.
  draft.subject = "Hello\nBcc: spy@example.org\rX: y " + std::string(90, 'w');
  draft.text = "text";
  const std::string message = ComposeMessage(draft);
  const Readout r = ReadWithPython(message);
  EXPECT_EQ(One(r, "bcc_present"), "no");
  EXPECT_EQ(One(r, "subject"), "Hello Bcc: spy@example.org X: y " + std::string(90, 'w'));
  EXPECT_EQ(One(r, "from_name"), "Eve Bcc: spy@example.org");
  // The text after the line break stays part of the To field, so its address is found as a second
  // recipient.
  EXPECT_EQ(All(r, "to_addr"), (std::vector<std::string>{"bob@example.net", "carol@example.net"}));
  for (const std::string& line : SplitHeader(message).lines) {
    // rfind with position 0 can match only at the start of the line. "Bcc:" within the subject is
    // allowed, also on a folded line, since such a line starts with a blank.
    EXPECT_NE(line.rfind("Bcc:", 0), 0u) << line;
    EXPECT_NE(line.rfind("X-Injected:", 0), 0u) << line;
  }
}

TEST(MimeCompose, MessageIdDomain) {
  struct Case {
    MailAddress from;
    const char* domain;
    const char* suffix;
  };
  // The order of choice: the draft's own messageIdDomain, then the domain of the sender's address,
  // then localhost for an address without a domain.
  const Case cases[] = {
      {{"", "anna@mail.example.org"}, "", "@mail.example.org>"},
      {{"", "anna@mail.example.org"}, "relay.example.net", "@relay.example.net>"},
      {{"", "anna"}, "", "@localhost>"},
  };
  for (const Case& c : cases) {
    MimeDraft draft;
    draft.from = c.from;
    draft.to = "b@example.org";
    draft.messageIdDomain = c.domain;
    const std::string id = One(ReadWithPython(ComposeMessage(draft)), "message_id");
    EXPECT_EQ(id.front(), '<') << id;
    // Beyond the suffix there must be at least 5 characters, the opening bracket and 4 more, so
    // the part before the domain cannot be empty.
    EXPECT_GE(id.size(), std::string_view(c.suffix).size() + 5) << id;
    EXPECT_EQ(id.substr(id.size() - std::string_view(c.suffix).size()), c.suffix) << id;
  }
  // Random: two messages composed from one draft differ.
  MimeDraft again;
  again.from = cases[0].from;
  EXPECT_NE(ParseMessage(ComposeMessage(again)).messageId, ParseMessage(ComposeMessage(again)).messageId);
}

// What ComposeMessage writes, ParseMessage reads back as the draft.
TEST(MimeCompose, RoundTripThroughParseMessage) {
  MimeDraft draft;
  draft.from = {"Ünal Öztürk", "unal@example.tr"};
  draft.to = "\"Doe, Jane\" <jane@example.com>, 山田太郎 <taro@example.jp>";
  draft.cc = "carol@example.net";
  draft.subject = "Réunion — 会議 " + std::string(60, 'x') + " Ende";
  // Ends with a line end because ComposeMessage would add a missing one, and the text would then
  // not compare equal. The line of 200 characters has to be broken for sending and joined again on
  // reading.
  draft.text = "Zeile eins\n\n> zitiert\n" + std::string(200, 'z') + "\nEnde ✓\n";
  draft.inReplyTo = "parent@example.org";
  draft.references = {"root@example.org", "parent@example.org"};
  draft.date = kNov14;
  const MimeView v = ParseMessage(ComposeMessage(draft));
  EXPECT_EQ(v.from, (std::vector<MailAddress>{draft.from}));
  EXPECT_EQ(v.to, (std::vector<MailAddress>{{"Doe, Jane", "jane@example.com"}, {"山田太郎", "taro@example.jp"}}));
  EXPECT_EQ(v.cc, (std::vector<MailAddress>{{"", "carol@example.net"}}));
  EXPECT_EQ(v.subject, draft.subject);
  EXPECT_EQ(v.text, draft.text);
  EXPECT_EQ(v.dateTime, kNov14);
  EXPECT_EQ(v.inReplyTo, "parent@example.org");
  EXPECT_EQ(v.references, draft.references);
  EXPECT_FALSE(v.messageId.empty());
  EXPECT_TRUE(v.attachments.empty());
  EXPECT_EQ(FormatAddresses(v.to), "\"Doe, Jane\" <jane@example.com>, 山田太郎 <taro@example.jp>");
}

// Subjects whose plain encoding would not read back: a long run without
// blanks, text that looks like an encoded word, blanks at the ends; each
// within 78 columns and read back as written.
TEST(MimeCompose, EverySubjectReadsBackAsWritten) {
  // Runs of characters of several octets without any blank have to be split over several encoded
  // words, and a split must fall between characters, never inside one.
  std::string cjk;
  for (int i = 0; i < 30; ++i) cjk += "会議";
  std::string emoji;
  for (int i = 0; i < 30; ++i) emoji += "ok 😀";
  // The list takes its type from its elements, so the two literals are made strings to match the
  // others.
  for (const std::string& subject : {cjk, emoji, std::string("=?UTF-8?Q?not_encoded?= really"),
                                     std::string("  padded  "), "Re: " + cjk}) {
    SCOPED_TRACE(subject);
    MimeDraft draft;
    draft.from = {"A", "a@example.org"};
    draft.to = "b@example.org";
    draft.subject = subject;
    const std::string message = ComposeMessage(draft);
    for (const std::string& line : SplitHeader(message).lines) EXPECT_LE(line.size(), 78u) << line;
    EXPECT_EQ(ParseMessage(message).subject, subject);
  }
}

TEST(MimeCompose, EnvelopeRecipients) {
  MimeDraft draft;
  draft.to = "Bob <bob@example.net>, carol@example.net, Team: dave@example.org, BOB@EXAMPLE.NET;";
  draft.cc = "Carol@Example.Net, eve@example.org";
  draft.bcc = "hidden@example.org, eve@example.org";
  // The addresses come in the order To, Cc, Bcc, with the members of a group taken singly. An
  // address counts as a duplicate whatever its case, and its first spelling stays: of the 8
  // addresses above, BOB, Carol and the second eve go, which leaves 5.
  EXPECT_EQ(EnvelopeRecipients(draft), (std::vector<std::string>{"bob@example.net", "carol@example.net",
                                                                 "dave@example.org", "eve@example.org",
                                                                 "hidden@example.org"}));
  EXPECT_TRUE(EnvelopeRecipients(MimeDraft{}).empty());
}

// ---------------------------------------------------------------------------
// Reply and forward

TEST(MimeDrafts, ReplyQuotesAndThreads) {
  const MailAddress me{"Bob Smith", "bob@example.net"};
  const MimeView original = ParseMessage(Corpus("alternative.eml"));
  const MimeDraft reply = ReplyDraft(original, me);
  EXPECT_EQ(reply.from, me);
  EXPECT_EQ(reply.to, "Anna Müller <anna@example.org>");
  EXPECT_EQ(reply.cc, "");
  EXPECT_EQ(reply.subject, "Re: Grüße aus Köln");
  // The line above the quote takes the Date field as written and the sender's name. Lines of text
  // get "> ", but an empty line gets ">" alone, so the quote has no blanks at line ends.
  EXPECT_EQ(reply.text,
            "On Tue, 14 Nov 2023 09:30:00 +0100, Anna Müller wrote:\n"
            "> Hallo Bob,\n>\n> die Unterlagen für nächste Woche sind fertig. Eine sehr lange Zeile, die der "
            "Absender weich umbrochen hat.\n>\n> Grüße\n> Anna\n");
  EXPECT_EQ(reply.inReplyTo, "20231114093000.1234@mail.example.org");
  // The chain is the original's References followed by its own id, so the oldest message stays
  // first and the direct parent last.
  EXPECT_EQ(reply.references, (std::vector<std::string>{"root@example.net", "first@example.net",
                                                        "20231114093000.1234@mail.example.org"}));

  // The reply as it is sent, read by Python: the thread fields are there.
  const Readout r = ReadWithPython(ComposeMessage(reply));
  EXPECT_EQ(All(r, "defect"), std::vector<std::string>{});
  EXPECT_EQ(One(r, "subject"), "Re: Grüße aus Köln");
  EXPECT_EQ(One(r, "in_reply_to"), "<20231114093000.1234@mail.example.org>");
  EXPECT_EQ(All(r, "reference"), (std::vector<std::string>{"<root@example.net>", "<first@example.net>",
                                                           "<20231114093000.1234@mail.example.org>"}));
  EXPECT_EQ(All(r, "to_addr"), std::vector<std::string>{"anna@example.org"});

  // A reply to the reply: "Re:" once, the chain one longer, the quote deeper.
  MimeView sent = ParseMessage(ComposeMessage(reply));
  const MimeDraft second = ReplyDraft(sent, {"", "anna@example.org"});
  EXPECT_EQ(second.subject, "Re: Grüße aus Köln");
  EXPECT_EQ(second.to, "Bob Smith <bob@example.net>");
  // Three ids came with the reply, and its own makes the fourth. Fatal, because back() on an empty
  // list is undefined.
  ASSERT_EQ(second.references.size(), 4u);
  EXPECT_EQ(second.references.back(), sent.messageId);
  EXPECT_EQ(second.inReplyTo, sent.messageId);
  // An empty line, already quoted as ">", becomes "> >" when quoted again.
  EXPECT_NE(second.text.find("\n> > Hallo Bob,\n> >\n"), std::string::npos) << second.text;
}

TEST(MimeDrafts, ReplyAddressesSubjectsAndThreadStarts) {
  MimeView original;
  original.from = {{"", "list-sender@example.org"}};
  // Reply-To takes the place of From as the recipient, with all its addresses, while the line
  // above the quote still names the sender in From.
  original.replyTo = {{"The List", "list@example.org"}, {"", "owner@example.org"}};
  original.messageId = "m2@example.org";
  original.inReplyTo = "m1@example.org";
  original.text = "line\n\n\n";
  // An existing prefix counts in any case and without a blank after it, and is left as typed. The
  // colon is what makes it a prefix: "Reply needed" gets its own "Re:".
  for (const auto& [subject, expected] : std::vector<std::pair<std::string, std::string>>{
           {"Hello", "Re: Hello"}, {"RE: Hello", "RE: Hello"}, {"re:Hello", "re:Hello"}, {"", "Re: "},
           {"Reply needed", "Re: Reply needed"}}) {
    original.subject = subject;
    EXPECT_EQ(ReplyDraft(original, {}).subject, expected);
  }
  const MimeDraft reply = ReplyDraft(original, {});
  EXPECT_EQ(reply.to, "The List <list@example.org>, owner@example.org");
  // Without a date the line above the quote has only the sender, here the address for want of a
  // name. The empty lines at the end of the text are not quoted.
  EXPECT_EQ(reply.text, "list-sender@example.org wrote:\n> line\n");
  // No References: the thread starts from In-Reply-To.
  EXPECT_EQ(reply.references, (std::vector<std::string>{"m1@example.org", "m2@example.org"}));
  // The steps build on each other: with In-Reply-To gone the chain is the message's own id, and
  // with that gone too there is no thread to continue, so both fields stay empty.
  original.inReplyTo.clear();
  EXPECT_EQ(ReplyDraft(original, {}).references, std::vector<std::string>{"m2@example.org"});
  original.messageId.clear();
  EXPECT_TRUE(ReplyDraft(original, {}).references.empty());
  EXPECT_EQ(ReplyDraft(original, {}).inReplyTo, "");

  // A long chain is folded within 78 characters and kept whole.
  MimeView deep = original;
  // The copy was taken after the id had been cleared, so it needs a new one. Its 12 references and
  // this id make the 13 that are counted below.
  deep.messageId = "m99@example.org";
  for (int i = 0; i < 12; ++i) deep.references.push_back("reference-" + std::to_string(i) + "@lists.example.org");
  MimeDraft long_reply = ReplyDraft(deep, {"", "me@example.org"});
  long_reply.to = "list@example.org";
  const std::string message = ComposeMessage(long_reply);
  for (const std::string& line : SplitHeader(message).lines) EXPECT_LE(line.size(), 78u) << line;
  EXPECT_EQ(ParseMessage(message).references.size(), 13u);
}

TEST(MimeDrafts, ForwardCarriesTheOriginal) {
  const MailAddress me{"Bob Smith", "bob@example.net"};
  // A forwarded message starts a thread of its own and has no recipient yet, so unlike a reply it
  // leaves To, the references and In-Reply-To empty.
  const MimeDraft forward = ForwardDraft(ParseMessage(Corpus("alternative.eml")), me);
  EXPECT_EQ(forward.from, me);
  EXPECT_EQ(forward.to, "");
  EXPECT_EQ(forward.subject, "Fwd: Grüße aus Köln");
  EXPECT_TRUE(forward.references.empty());
  EXPECT_EQ(forward.inReplyTo, "");
  EXPECT_EQ(forward.text,
            "---------- Forwarded message ----------\n"
            "From: Anna Müller <anna@example.org>\n"
            "Date: Tue, 14 Nov 2023 09:30:00 +0100\n"
            "Subject: Grüße aus Köln\n"
            "To: Bob Smith <bob@example.net>, carol@example.net\n"
            "Cc: \"Doe, Jane\" <jane@example.com>\n"
            "\n"
            "Hallo Bob,\n\ndie Unterlagen für nächste Woche sind fertig. Eine sehr lange Zeile, die der Absender "
            "weich umbrochen hat.\n\nGrüße\nAnna\n");
  // The line for Cc is left out when the original has none. A missing subject still gets the
  // prefix, just as in a reply.
  const MimeDraft noCc = ForwardDraft(ParseMessage(Corpus("no_subject.eml")), me);
  EXPECT_EQ(noCc.subject, "Fwd: ");
  EXPECT_EQ(noCc.text.find("Cc:"), std::string::npos);
}

// ---------------------------------------------------------------------------

// Several threads at once, each reading and composing: the same results as
// one thread alone.
TEST(MimeThreads, ConcurrentCallsAgree) {
  std::vector<std::string> raws;
  for (const CorpusCase& c : kCorpus) raws.push_back(Corpus(c.file));
  std::vector<std::string> expected;
  // Worked out on one thread before the others start, so the threads are compared with results
  // that no other call could have disturbed.
  for (const std::string& raw : raws) expected.push_back(ParseMessage(raw).text + ParseMessage(raw).subject);
  // Each thread counts in its own element and the vector is not resized while they run, so no lock
  // is needed.
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied, because the loop goes on changing t. The rest is taken by
    // reference, which holds because all threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < raws.size(); ++i) {
          const MimeView v = ParseMessage(raws[i]);
          if (v.text + v.subject != expected[i]) ++failures[t];
          // Sends each view through reply, composing and reading. A reply to a message with an id
          // must carry at least that id; corpus messages without one are excused.
          if (ParseMessage(ComposeMessage(ReplyDraft(v, {"", "me@example.org"}))).references.empty() &&
              !v.messageId.empty()) {
            ++failures[t];
          }
        }
      }
    });
  }
  // The counts may be read only after every thread has ended, and a thread object destroyed
  // without a join would end the program.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
