// The message that SMTP_SENDMAILEX composes. Every message is checked twice:
// the fixed lines exactly (the header fields, their order, their folds, the
// body's encoding), and the whole message as Python's email package reads it,
// an independent parser that must see the caller's subject, names, addresses
// and body again and find no defect.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "compose.h"
#include "crypto.h"
#include "peer_process.h"
#include "scoped_time_zone.h"
#include "status.h"

using namespace postwire;
using pwtest::ScopedTimeZone;

namespace {

// Fixed instants on either side of the summer time change: in the zone below the first is 07:30 at
// +0100 and the second 14:00 at +0200, so the Date field can be compared literally.
constexpr std::time_t kChristmasMorning = 1798180200;  // Fri 2026-12-25 06:30:00 UTC
constexpr std::time_t kMidsummerNoon = 1782907200;     // Wed 2026-07-01 12:00:00 UTC
// POSIX rules, so no time zone database is needed.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";


// What parse_message.py prints: a flat JSON object whose values are strings
// or lists of strings (here a string is a list of one), ASCII only, other
// characters as \u escapes.
using Summary = std::map<std::string, std::vector<std::string>>;

// Reads the text once from front to back, with pos_ as the shared position of all its methods. It
// keeps a view, so the text must outlive the reader.
class SummaryReader {
 public:
  explicit SummaryReader(std::string_view text) : s_(text) {}

  // Returns false at the first thing out of place, and out may then hold the values read so far.
  // Reading ends at the closing brace; what follows it, such as a newline, is not looked at.
  bool Read(Summary& out) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    do {
      std::string key;
      if (!String(key) || !Eat(':')) return false;
      // The entry is made before the value is read, so a key with [] is present with an empty
      // list. List() depends on this to tell "no defects" from a summary that lacks the key.
      std::vector<std::string>& values = out[key];
      if (Eat('[')) {
        if (!Eat(']')) {
          do {
            if (!String(values.emplace_back())) return false;
          } while (Eat(','));
          if (!Eat(']')) return false;
        }
      } else if (!String(values.emplace_back())) {
        return false;
      }
    } while (Eat(','));
    return Eat('}');
  }

 private:
  // Skips blanks, then consumes c if it comes next. On a mismatch the other character stays
  // unread, so a caller can try something else, as Read does with '[' and then a string.
  bool Eat(char c) {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool Hex4(unsigned& value) {
    if (s_.size() - pos_ < 4) return false;
    value = static_cast<unsigned>(std::stoul(std::string(s_.substr(pos_, 4)), nullptr, 16));
    pos_ += 4;
    return true;
  }

  // Appends the decoded string to out as UTF-8 and returns true at the closing quote. Blanks
  // before the opening quote are skipped by Eat; those inside the string are kept.
  bool String(std::string& out) {
    if (!Eat('"')) return false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      const char* simple = std::strchr("\"\\/bfnrt", e);
      // strchr also finds the terminating NUL of its own string, so a NUL after the backslash has
      // to be ruled out separately.
      if (simple != nullptr && e != '\0') {
        // The two literals run in parallel: 'n' stands at index 5 of the escape letters, and index
        // 5 of the other literal is the line feed.
        out.push_back("\"\\/\b\f\n\r\t"[simple - "\"\\/bfnrt"]);
        continue;
      }
      unsigned cp = 0, low = 0;
      if (e != 'u' || !Hex4(cp)) return false;
      if (cp >= 0xD800 && cp < 0xDC00) {
        if (s_.substr(pos_, 2) != "\\u") return false;
        pos_ += 2;
        if (!Hex4(low)) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      // Writes the code point as one to four octets of UTF-8. U+00FC takes the second branch: 0xC0
      // | 3 is C3 and 0x80 | 0x3C is BC, the same octets the cases use for ü.
      if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The message as Python's email package reads it (tests/peers/parse_message.py).
Summary ReadBack(const std::string& message) {
  pwtest::TempDir dir;
  const std::string path = dir.path() + "/message.eml";
  // Binary mode keeps the CR LF line ends as composed. The stream is a temporary, closed at the
  // end of this statement, so the whole message is on disk before Python opens it.
  std::ofstream(path, std::ios::binary) << message;
  const std::string command = std::string(pwtest::kSystemPython) + " " + PWTEST_PEERS_DIR +
                              "/parse_message.py " + path;
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    // With no summary to return, One and List yield their "<missing ...>" texts, so the caller's
    // comparisons fail too, and by name.
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // pclose waits for the script and returns its exit status. A failure is recorded without
  // stopping, so that the output is still parsed and shown below.
  EXPECT_EQ(pclose(pipe), 0) << command;
  Summary summary;
  EXPECT_TRUE(SummaryReader(output).Read(summary)) << output;
  return summary;
}

// The single value of a key. A missing key and a list of none or several give the same
// placeholder, which names the key in the failure message.
std::string One(const Summary& summary, const std::string& key) {
  auto it = summary.find(key);
  return it == summary.end() || it->second.size() != 1 ? "<missing " + key + ">" : it->second[0];
}

// A missing key yields a list of one placeholder, not an empty list, since an empty list is a
// valid expectation, as for "defects" or "cc".
std::vector<std::string> List(const Summary& summary, const std::string& key) {
  auto it = summary.find(key);
  return it == summary.end() ? std::vector<std::string>{"<missing " + key + ">"} : it->second;
}

struct Split {
  std::vector<std::string> header;  // the physical lines, without CR LF
  std::string body;                 // everything after the empty line
};

// Cuts at the first empty line. In "A: 1\r\nB: 2\r\n\r\nhi" end is 10, the loop takes the lines at
// 0 and 6 and stops with start at 12, and the body begins at 14. Without an empty line both parts
// stay empty, which ExpectWellFormed reports.
Split SplitMessage(const std::string& message) {
  Split pieces;
  const std::size_t end = message.find("\r\n\r\n");
  if (end == std::string::npos) return pieces;
  for (std::size_t start = 0; start <= end;) {
    const std::size_t eol = message.find("\r\n", start);
    pieces.header.push_back(message.substr(start, eol - start));
    start = eol + 2;
  }
  pieces.body = message.substr(end + 4);
  return pieces;
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Neither end of the bytes falls inside a UTF-8 character.
bool OnCharacterBoundaries(std::string_view bytes) {
  // An encoded word that holds no bytes is refused as well.
  if (bytes.empty()) return false;
  auto isContinuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  if (isContinuation(bytes.front())) return false;
  // Walks back from the last byte to the lead byte of the last character, then compares the bytes
  // left with the length that lead byte announces. E6 9D alone fails: E6 announces three bytes and
  // two are there.
  std::size_t lead = bytes.size() - 1;
  while (lead > 0 && isContinuation(bytes[lead])) --lead;
  const auto c = static_cast<unsigned char>(bytes[lead]);
  const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return bytes.size() - lead == length;
}

// The rules every composed message keeps, whatever its input: CR LF line ends
// only, header lines of at most 78 characters (ASCII unless SMTPUTF8),
// encoded words of at most 75 that each hold whole characters, and body lines
// within the limits of their transfer encoding.
void ExpectWellFormed(const std::string& message, bool smtpUtf8) {
  // For a CR as the very last character, message[i + 1] is the string's terminating NUL, so the
  // comparison fails without reading out of range. The ASSERT macros leave this function, not the
  // test that called it.
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r') {
      ASSERT_EQ(message[i + 1], '\n') << "bare CR at " << i;
    } else if (message[i] == '\n') {
      ASSERT_TRUE(i > 0 && message[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  ASSERT_GE(message.size(), 2u);
  EXPECT_EQ(message.substr(message.size() - 2), "\r\n");
  const Split pieces = SplitMessage(message);
  ASSERT_FALSE(pieces.header.empty());
  // The three groups are charset, encoding and text. None of them may contain '?', so one match
  // cannot run over into the next encoded word on the line.
  const std::regex encodedWord(R"(=\?([^?]*)\?([^?]*)\?([^?]*)\?=)");
  for (const std::string& line : pieces.header) {
    EXPECT_LE(line.size(), 78u) << line;
    EXPECT_TRUE(smtpUtf8 || IsAscii(line)) << line;
    // A folded line made of nothing but blanks could be taken for the end of the header once the
    // blanks are stripped.
    EXPECT_NE(line.find_first_not_of(" \t"), std::string::npos) << "a line of blanks";
    for (std::sregex_iterator it(line.begin(), line.end(), encodedWord), end; it != end; ++it) {
      const std::smatch& word = *it;
      EXPECT_LE(word.length(0), 75) << word.str(0);
      EXPECT_EQ(word.str(1), "UTF-8");
      EXPECT_EQ(word.str(2), "B");
      const std::optional<std::string> bytes = crypto::Base64Decode(word.str(3));
      ASSERT_TRUE(bytes.has_value()) << word.str(0);
      EXPECT_TRUE(OnCharacterBoundaries(*bytes)) << word.str(0) << " splits a character";
    }
  }
  std::string encoding;
  for (const std::string& line : pieces.header) {
    // rfind with position 0 tests for a prefix, and 27 is the length of that prefix, so the rest
    // of the line is the encoding's name.
    if (line.rfind("Content-Transfer-Encoding: ", 0) == 0) encoding = line.substr(27);
  }
  // Quoted-printable lines may have 76 characters, lines sent as they are 998, both without the CR
  // LF.
  const std::size_t limit = encoding == "quoted-printable" ? 76 : 998;
  for (std::size_t start = 0; start < pieces.body.size();) {
    const std::size_t eol = pieces.body.find("\r\n", start);
    const std::string_view line(pieces.body.data() + start, eol - start);
    EXPECT_LE(line.size(), limit) << encoding << " line at " << start;
    if (encoding != "8bit") {
      EXPECT_TRUE(IsAscii(line)) << encoding << " line at " << start;
    }
    start = eol + 2;
  }
}

// The header's field names in order, and the unfolded value of each.
std::vector<std::pair<std::string, std::string>> Fields(const std::vector<std::string>& header) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const std::string& line : header) {
    if (line.empty()) break;
    // A line that begins with a blank continues the field before it. The blank is kept, since
    // unfolding removes the line end alone: "a," followed by " b" becomes "a, b".
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
      fields.back().second += line;
    } else {
      const std::size_t colon = line.find(':');
      fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
  }
  return fields;
}

// Removes CR LF pairs and leaves a lone CR or LF in place. "Quarterly\r\n report" becomes
// "Quarterly report", which is what a reader must see of a folded subject.
std::string WithoutCrLf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "\r\n") {
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// 1200 octets exceed the 998 a line may have, so this text cannot go as 7bit although it is plain
// ASCII.
const std::string kLongAsciiLine = std::string(1200, 'x') + "\r\n";
// 600 characters but 1200 octets: a limit counted in characters would let this line through as
// 8bit.
const std::string kLongUtf8Line = [] {
  std::string s;
  for (int i = 0; i < 600; ++i) s += "\xC3\xBC";  // 1200 octets of ü
  return s + "\r\n";
}();
// "Tokyo, Kyoto and Osaka" in Japanese, several times: each character three
// octets, so an encoded word can end inside one if it is cut by length.
const std::string kCjkSubject = [] {
  std::string s;
  // Eight characters of three octets, six times, make 144 octets. An encoded word of 75 has room
  // for 60 base64 characters, which is 45 octets, so the subject needs several words.
  for (int i = 0; i < 6; ++i) s += "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x80\x81\xE4\xBA\xAC\xE9\x83\xBD\xE3\x80\x81\xE5\xA4\xA7\xE9\x98\xAA";
  return s;
}();
const std::string kCjkBody = kCjkSubject + "\r\n";
// The length is given because the text contains a NUL, at which a plain C string would end. Its 27
// octets include all three line ends.
const std::string kQuotedPrintableBody("1 = 2 \r\ntab\t\r\nnul \0 caf\xC3\xA9\r\n", 27);
const std::string kLongUtf8Subject = [] {
  std::string s;
  // Greek "good morning" and a globe (4 octets), four times, then five globes.
  for (int i = 0; i < 4; ++i) {
    // Mixes characters of one, two and four octets, 22 octets a round, so that cutting at a fixed
    // length is likely to fall inside one.
    s += "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 \xF0\x9F\x8C\x8D ";
  }
  for (int i = 0; i < 5; ++i) s += "\xF0\x9F\x8C\x8D";
  return s + " and the last words in ASCII";
}();

// One message and what must come of it. A null pointer turns a check off or selects a default,
// while an empty string or list is an expectation of its own: fromName "" means that no name may
// be read back.
struct Case {
  const char* name;
  ComposeInput input;  // defaultFrom and now are set for every case
  // From through Subject exactly as composed; nullptr leaves them to the
  // parser and the line rules.
  const char* header;
  // The envelope's recipients, in the order To, Cc, Bcc. The test takes the To addresses from the
  // front of this list.
  std::vector<std::string> recipients;
  const char* fromName;
  const char* fromAddress;
  // One entry for each To address, "" where it has no name. The count matters as well: it says how
  // many recipients belong to To, and an empty list means that no To field may appear.
  std::vector<std::string> toNames;  // read back, in order
  std::vector<std::string> cc;
  const char* charset;
  const char* encoding;
  const char* decodedBody = nullptr;  // nullptr: the input's body
  const char* encodedBody = nullptr;  // nullptr: not checked as text
};

// The strings above must stay defined before this table, as globals of one source file are
// initialised in order. The charset and encoding columns follow the body alone: an ASCII body
// stays us-ascii and 7bit under a UTF-8 subject. UTF-8 text goes as 8bit when the server offers
// 8BITMIME and its lines are short enough, else as quoted-printable. The long ASCII subject shows
// the fold limit: its first line has 76 characters, and " every" would make it 82.
const Case kCases[] = {
    {"ASCII text from the session's address",
     {.to = "bob@example.org", .subject = "Hello", .body = "Hi Bob.\r\n"},
     "From: alice@example.org\r\n"
     "To: bob@example.org\r\n"
     "Subject: Hello\r\n",
     {"bob@example.org"}, "", "alice@example.org", {""}, {}, "us-ascii", "7bit"},
    {"a From given, Cc, and Bcc in the envelope alone",
     {.from = " Alice Example <alice@example.net> ",
      .to = " Bob <bob@example.org> , carol@example.org,",
      .cc = "dave@example.org",
      .bcc = "Eve <eve@example.org>, frank@example.org",
      .subject = "Lunch",
      .body = "At noon?\r\n"},
     "From: Alice Example <alice@example.net>\r\n"
     "To: Bob <bob@example.org>, carol@example.org\r\n"
     "Cc: dave@example.org\r\n"
     "Subject: Lunch\r\n",
     {"bob@example.org", "carol@example.org", "dave@example.org", "eve@example.org",
      "frank@example.org"},
     "Alice Example", "alice@example.net", {"Bob", ""}, {"dave@example.org"}, "us-ascii", "7bit"},
    {"names with specials are quoted, commas inside them do not split the list",
     {.from = "\"Doe, Jane\" <jane@example.org>",
      .to = "John Q. Public <jqp@example.org>, Tom \"T\" Jones <tom@example.org>, "
            "\"a <b>, c\" <c@example.org>",
      .subject = "Names",
      .body = "\r\n"},
     "From: \"Doe, Jane\" <jane@example.org>\r\n"
     "To: \"John Q. Public\" <jqp@example.org>, \"Tom \\\"T\\\" Jones\" <tom@example.org>,\r\n"
     " \"a <b>, c\" <c@example.org>\r\n"
     "Subject: Names\r\n",
     {"jqp@example.org", "tom@example.org", "c@example.org"}, "Doe, Jane", "jane@example.org",
     {"John Q. Public", "Tom \"T\" Jones", "a <b>, c"}, {}, "us-ascii", "7bit"},
    {"non-ASCII names as encoded words",
     {.from = "J\xC3\xBCrgen M\xC3\xBCller <juergen@example.de>",
      .to = "Zo\xC3\xAB <zoe@example.org>",
      .subject = "Hallo",
      .body = "Servus.\r\n"},
     "From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <juergen@example.de>\r\n"
     "To: =?UTF-8?B?Wm/Dqw==?= <zoe@example.org>\r\n"
     "Subject: Hallo\r\n",
     {"zoe@example.org"}, "J\xC3\xBCrgen M\xC3\xBCller", "juergen@example.de",
     {"Zo\xC3\xAB"}, {}, "us-ascii", "7bit"},
    {"non-ASCII names and subject raw when the server takes UTF-8",
     {.from = "J\xC3\xBCrgen M\xC3\xBCller <juergen@example.de>",
      .to = "Zo\xC3\xAB <zoe@example.org>",
      .subject = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln",
      .body = "Servus.\r\n",
      .smtpUtf8 = true},
     "From: J\xC3\xBCrgen M\xC3\xBCller <juergen@example.de>\r\n"
     "To: Zo\xC3\xAB <zoe@example.org>\r\n"
     "Subject: Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\r\n",
     {"zoe@example.org"}, "J\xC3\xBCrgen M\xC3\xBCller", "juergen@example.de",
     {"Zo\xC3\xAB"}, {}, "us-ascii", "7bit"},
    {"a long UTF-8 subject in several encoded words, split between characters",
     {.to = "bob@example.org",
      .subject = kLongUtf8Subject,
      .body = "Hi.\r\n"},
     nullptr, {"bob@example.org"}, "", "alice@example.org", {""}, {}, "us-ascii", "7bit"},
    {"a long CJK subject and body: three-octet characters split whole, the body quoted-printable",
     {.to = "bob@example.org",
      .subject = kCjkSubject,
      .body = kCjkBody},
     nullptr, {"bob@example.org"}, "", "alice@example.org", {""}, {}, "UTF-8", "quoted-printable"},
    {"a folded subject is unfolded, then folded again where needed",
     {.to = "bob@example.org", .subject = "Quarterly\r\n report", .body = "Hi.\r\n"},
     "From: alice@example.org\r\n"
     "To: bob@example.org\r\n"
     "Subject: Quarterly report\r\n",
     {"bob@example.org"}, "", "alice@example.org", {""}, {}, "us-ascii", "7bit"},
    {"ASCII that a reader would take for an encoded word is encoded",
     {.to = "bob@example.org", .subject = "=?UTF-8?B?SGk=?= is not Hi", .body = "Hi.\r\n"},
     "From: alice@example.org\r\n"
     "To: bob@example.org\r\n"
     "Subject: =?UTF-8?B?PT9VVEYtOD9CP1NHaz0/PSBpcyBub3QgSGk=?=\r\n",
     {"bob@example.org"}, "", "alice@example.org", {""}, {}, "us-ascii", "7bit"},
    {"a long ASCII subject folds at its blanks, which stay as they were",
     {.to = "bob@example.org",
      .subject = "The  quarterly report for the northern region, with the figures for "
                 "every month of the year",
      .body = "Hi.\r\n"},
     "From: alice@example.org\r\n"
     "To: bob@example.org\r\n"
     "Subject: The  quarterly report for the northern region, with the figures for\r\n"
     " every month of the year\r\n",
     {"bob@example.org"}, "", "alice@example.org", {""}, {}, "us-ascii", "7bit"},
    {"a long To list folds after its commas",
     {.to = "recipient.number.1@example.org, recipient.number.2@example.org, "
            "recipient.number.3@example.org, Recipient Number Four "
            "<recipient.number.4@example.org>, recipient.number.5@example.org",
      .subject = "All",
      .body = "Hi.\r\n"},
     "From: alice@example.org\r\n"
     "To: recipient.number.1@example.org, recipient.number.2@example.org,\r\n"
     " recipient.number.3@example.org,\r\n"
     " Recipient Number Four <recipient.number.4@example.org>,\r\n"
     " recipient.number.5@example.org\r\n"
     "Subject: All\r\n",
     {"recipient.number.1@example.org", "recipient.number.2@example.org",
      "recipient.number.3@example.org", "recipient.number.4@example.org",
      "recipient.number.5@example.org"},
     "", "alice@example.org", {"", "", "", "Recipient Number Four", ""}, {}, "us-ascii", "7bit"},
    {"Bcc alone: no To field",
     {.bcc = "hidden@example.org", .subject = "Quiet", .body = "Hi.\r\n"},
     "From: alice@example.org\r\n"
     "Subject: Quiet\r\n",
     {"hidden@example.org"}, "", "alice@example.org", {}, {}, "us-ascii", "7bit"},
    {"an ASCII line of 1200 octets: quoted-printable",
     {.to = "bob@example.org", .subject = "Long", .body = kLongAsciiLine, .eightBitMime = true},
     nullptr, {"bob@example.org"}, "", "alice@example.org", {""}, {}, "us-ascii",
     "quoted-printable"},
    {"UTF-8 text with 8BITMIME: 8bit",
     {.to = "bob@example.org", .subject = "Caf\xC3\xA9", .body = "Caf\xC3\xA9 au lait\r\n",
      .eightBitMime = true},
     nullptr, {"bob@example.org"}, "", "alice@example.org", {""}, {}, "UTF-8", "8bit", nullptr,
     "Caf\xC3\xA9 au lait\r\n"},
    {"UTF-8 text without 8BITMIME: quoted-printable",
     {.to = "bob@example.org", .subject = "Caf\xC3\xA9", .body = "Caf\xC3\xA9 au lait\r\n"},
     nullptr, {"bob@example.org"}, "", "alice@example.org", {""}, {}, "UTF-8", "quoted-printable",
     nullptr, "Caf=C3=A9 au lait\r\n"},
    {"a UTF-8 line of 1200 octets, even with 8BITMIME: quoted-printable",
     {.to = "bob@example.org", .subject = "Long", .body = kLongUtf8Line, .eightBitMime = true},
     nullptr, {"bob@example.org"}, "", "alice@example.org", {""}, {}, "UTF-8",
     "quoted-printable"},
    {"bare LF and bare CR become CR LF, and the text ends with a line end",
     {.to = "bob@example.org", .subject = "Lines", .body = "one\ntwo\rthree\r\n\r\nfour"},
     nullptr, {"bob@example.org"}, "", "alice@example.org", {""}, {}, "us-ascii", "7bit",
     "one\r\ntwo\r\nthree\r\n\r\nfour\r\n", "one\r\ntwo\r\nthree\r\n\r\nfour\r\n"},
    {"quoted-printable: '=', blanks before a line end, a NUL",
     {.to = "bob@example.org", .subject = "QP", .body = kQuotedPrintableBody},
     nullptr, {"bob@example.org"}, "", "alice@example.org", {""}, {}, "UTF-8", "quoted-printable",
     nullptr, "1 =3D 2=20\r\ntab=09\r\nnul =00 caf=C3=A9\r\n"},
};

TEST(ComposeMessage, HeaderBodyAndWhatAReaderSees) {
  if (!pwtest::PythonCanImport("email.policy")) GTEST_SKIP() << "no Python email package";
  ScopedTimeZone zone(kCentralEurope);
  // Collects the ids of all cases, since two messages composed at the same instant must still get
  // different ones.
  std::set<std::string> messageIds;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ComposeInput input = c.input;
    input.defaultFrom = "alice@example.org";
    input.now = kChristmasMorning;
    const std::optional<Composed> composed = ComposeMessage(input);
    // Stops the whole test, because the lines below dereference the result.
    ASSERT_TRUE(composed.has_value()) << LastMessage().text;
    const std::string& message = composed->message;
    ExpectWellFormed(message, input.smtpUtf8);
    EXPECT_EQ(composed->envelopeFrom, c.fromAddress);
    EXPECT_EQ(composed->recipients, c.recipients);

    // The fields in their order, Bcc never among them.
    const Split pieces = SplitMessage(message);
    const auto fields = Fields(pieces.header);
    // Date and From are always expected; To and Cc only when the case has some. Since the lists
    // are compared whole, a Bcc field or a repeated one would show up here.
    std::vector<std::string> names, expectedNames{"Date", "From"};
    for (const auto& field : fields) names.push_back(field.first);
    if (!c.toNames.empty()) expectedNames.push_back("To");
    if (!c.cc.empty()) expectedNames.push_back("Cc");
    for (const char* name : {"Subject", "Message-ID", "MIME-Version", "Content-Type",
                             "Content-Transfer-Encoding"}) {
      expectedNames.push_back(name);
    }
    // An ASSERT, because the checks below find fields by position. The last four are the same in
    // each case, so they are counted from the end: of eight fields the Message-ID is at index 4.
    ASSERT_EQ(names, expectedNames);
    EXPECT_EQ(fields[0].second, "Fri, 25 Dec 2026 07:30:00 +0100");
    const std::string fromAddress = c.fromAddress;
    const std::string domain = fromAddress.substr(fromAddress.find('@') + 1);
    const std::string& messageId = fields[names.size() - 4].second;
    EXPECT_TRUE(std::regex_match(messageId, std::regex("<[0-9a-f]{32}@" + domain + ">")))
        << messageId;
    EXPECT_TRUE(messageIds.insert(messageId).second) << "Message-ID repeated: " << messageId;
    EXPECT_EQ(fields[names.size() - 3].second, "1.0");
    EXPECT_EQ(fields[names.size() - 2].second, std::string("text/plain; charset=") + c.charset);
    EXPECT_EQ(fields[names.size() - 1].second, c.encoding);
    if (c.header != nullptr) {
      // The + 2 steps over the line end of the Date field, so the text compared runs from "From: "
      // up to and including the CR LF of Subject, folds included.
      const std::size_t from = message.find("\r\nFrom: ") + 2;
      const std::size_t id = message.find("Message-ID: ");
      EXPECT_EQ(message.substr(from, id - from), c.header);
    }
    if (c.encodedBody != nullptr) {
      EXPECT_EQ(pieces.body, c.encodedBody);
    }

    const Summary seen = ReadBack(message);
    EXPECT_EQ(List(seen, "defects"), std::vector<std::string>{});
    EXPECT_EQ(One(seen, "subject"), WithoutCrLf(c.input.subject));
    EXPECT_EQ(One(seen, "from_name"), c.fromName);
    EXPECT_EQ(One(seen, "from_addr"), c.fromAddress);
    EXPECT_EQ(List(seen, "to_names"), c.toNames);
    // The first toNames.size() recipients are the To addresses: with five recipients and the names
    // "Bob" and "", bob and carol are taken. A case must therefore list at least as many
    // recipients as names.
    std::vector<std::string> to(c.recipients.begin(), c.recipients.begin() + c.toNames.size());
    EXPECT_EQ(List(seen, "to"), to);
    EXPECT_EQ(List(seen, "cc"), c.cc);
    EXPECT_EQ(One(seen, "bcc_present"), "no");
    EXPECT_EQ(One(seen, "message_id"), messageId);
    EXPECT_EQ(One(seen, "date"), "2026-12-25T07:30:00+01:00");
    EXPECT_EQ(One(seen, "content_type"), "text/plain");
    // The reader's summary gives the charset in lower case, while the composed header has it as
    // "UTF-8". Going through std::string compares the text and not the pointers.
    EXPECT_EQ(One(seen, "charset"), c.charset == std::string("UTF-8") ? "utf-8" : "us-ascii");
    EXPECT_EQ(One(seen, "cte"), c.encoding);
    EXPECT_EQ(One(seen, "body"), c.decodedBody ? std::string(c.decodedBody)
                                               : std::string(c.input.body));
  }
}

// RFC 5322 3.3 with the local offset, whole and half hours, east and west,
// summer and winter; Python must read the same instant back.
TEST(ComposeMessage, DateIsLocalTimeWithItsOffset) {
  if (!pwtest::PythonCanImport("email.policy")) GTEST_SKIP() << "no Python email package";
  struct DateCase {
    const char* tz;
    std::time_t now;
    const char* line;
    const char* iso;
  };
  // POSIX zone strings count westward, so the signs look reversed: "EST5EDT" is -0500 and
  // "IST-5:30" is +0530. The July case also shows that a one-digit day gets no leading zero. The
  // last case goes back 6 hours, 30 minutes and one second from 06:30, to 23:59:59 of the day
  // before, so weekday and date must change with it.
  const DateCase cases[] = {
      {kCentralEurope, kChristmasMorning, "Date: Fri, 25 Dec 2026 07:30:00 +0100",
       "2026-12-25T07:30:00+01:00"},
      {kCentralEurope, kMidsummerNoon, "Date: Wed, 1 Jul 2026 14:00:00 +0200",
       "2026-07-01T14:00:00+02:00"},
      {"EST5EDT,M3.2.0,M11.1.0", kChristmasMorning, "Date: Fri, 25 Dec 2026 01:30:00 -0500",
       "2026-12-25T01:30:00-05:00"},
      {"NST3:30", kChristmasMorning, "Date: Fri, 25 Dec 2026 03:00:00 -0330",
       "2026-12-25T03:00:00-03:30"},
      {"IST-5:30", kChristmasMorning, "Date: Fri, 25 Dec 2026 12:00:00 +0530",
       "2026-12-25T12:00:00+05:30"},
      {"UTC0", kChristmasMorning - 6 * 3600 - 1800 - 1, "Date: Thu, 24 Dec 2026 23:59:59 +0000",
       "2026-12-24T23:59:59+00:00"},
  };
  ScopedTimeZone zone("UTC0");
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.tz);
    zone.Set(c.tz);
    const std::optional<Composed> composed = ComposeMessage(
        {.defaultFrom = "alice@example.org", .to = "bob@example.org", .now = c.now});
    ASSERT_TRUE(composed.has_value()) << LastMessage().text;
    // Date has to be the very first header line. If the message could not be split, at(0) throws
    // instead of reading an empty list.
    EXPECT_EQ(SplitMessage(composed->message).header.at(0), c.line);
    EXPECT_EQ(One(ReadBack(composed->message), "date"), c.iso);
  }
}

TEST(ComposeMessage, RefusedInputLeavesItsReason) {
  struct Refusal {
    ComposeInput input;
    const char* status;
  };
  // Each text field has a case of invalid UTF-8, and the status names the field in brackets. A
  // line break in an address or subject is refused because the text after it would become a header
  // field of its own. A subject may be folded with CR LF and a blank, as in kCases, but not with a
  // bare LF, nor with a CR LF that nothing follows.
  const Refusal cases[] = {
      {{.from = "J\xFFrgen <j@example.org>"}, "E2509 Text is not valid UTF-8 (from)"},
      {{.to = "bob@ex\xC3"}, "E2509 Text is not valid UTF-8 (to)"},                // cut short
      {{.cc = "\xC0\xAF@example.org"}, "E2509 Text is not valid UTF-8 (cc)"},        // overlong
      {{.bcc = "\xED\xA0\x80@example.org"}, "E2509 Text is not valid UTF-8 (bcc)"},  // surrogate
      {{.subject = "\xF4\x90\x80\x80"}, "E2509 Text is not valid UTF-8 (subject)"},  // > U+10FFFF
      {{.body = "Fine\r\nthen Latin-1: caf\xE9\r\n"}, "E2509 Text is not valid UTF-8 (body)"},
      {{.to = "bob@example.org\r\nRCPT TO:<eve@example.org>"},
       "E2105 Line break not allowed in address"},
      {{.cc = "carol@example.org\n"}, "E2105 Line break not allowed in address"},
      {{.bcc = "\rdave@example.org"}, "E2105 Line break not allowed in address"},
      {{.from = "alice@example.org\r\nBcc: eve@example.org"},
       "E2105 Line break not allowed in address"},
      {{.subject = "Hi\r\nBcc: eve@example.org"}, "E2105 Line break not allowed in subject"},
      {{.subject = "Hi\n there"}, "E2105 Line break not allowed in subject"},
      {{.subject = "Hi\r\n"}, "E2105 Line break not allowed in subject"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.status);
    ComposeInput input = c.input;
    input.defaultFrom = "alice@example.org";
    // Gives the message a recipient when the case is about another field, so that an empty To
    // cannot be the reason for the refusal.
    if (input.to.empty()) input.to = "bob@example.org";
    // Puts a different status in place first. Neighbouring cases expect the same text, and one
    // left over from the case before would otherwise pass for a new one.
    FormatStatus<kSessionClosed>();
    EXPECT_FALSE(ComposeMessage(input).has_value());
    EXPECT_STREQ(LastMessage().text, c.status);
  }
}

}  // namespace
