// The composed message: header fields in a fixed order, RFC 2047 encoded words
// for text the header cannot carry as it is, folding, and the choice of body
// encoding (7bit, 8bit or quoted-printable).
#include "compose.h"

#include <cstdio>
#include <cstring>

#include "crypto.h"
#include "status.h"

namespace postwire {

namespace {

// RFC 5322 2.1.1: a header line should not exceed 78 characters, and no line
// of a message may exceed 998 (RFC 5321 4.5.3.1.6 counts 1000 with the CR LF).
constexpr std::size_t kFoldColumn = 78;
constexpr std::size_t kLineLimit = 998;
// RFC 2047 2: an encoded word is at most 75 characters; ours are
// "=?UTF-8?B?" + base64 + "?=".
constexpr std::size_t kEncodedWordLimit = 75;
constexpr std::string_view kEncodedWordStart = "=?UTF-8?B?";
constexpr std::string_view kEncodedWordEnd = "?=";
// RFC 2045 6.7 (5): encoded lines of quoted-printable are at most 76
// characters, the "=" of a soft line break included.
constexpr std::size_t kQuotedPrintableLine = 76;
// 128 random bits name the message.
constexpr std::size_t kMessageIdBytes = 16;
constexpr StatusId kSystemError{3, 0};  // E0300

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF, no sequence cut short.
bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length || p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// The length of the character that starts with this byte, in valid UTF-8.
std::size_t CharLength(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// RFC 5322 atext, and with SMTPUTF8 (RFC 6532 3.2) every non-ASCII character.
bool IsAtext(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr || c >= 0x80;
}

// Text that cannot stand in the header as it is: 8-bit bytes where the server
// takes no UTF-8, control characters, or "=?", which a reader would take for
// the start of an encoded word.
bool NeedsEncodedWords(std::string_view text, bool utf8) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 0x80 && !utf8) || (c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return text.find("=?") != std::string_view::npos;
}

// A header field being written: words go on the current line after a blank,
// or after a fold (CR LF SP) when the line would pass column 78. A word longer
// than a line stays whole.
class FieldWriter {
 public:
  FieldWriter(std::string& out, std::string_view name) : out_(out) {
    out_.append(name).append(":");
    column_ = name.size() + 1;
  }

  // Room for a word after a blank on the current line.
  std::size_t Room() const { return column_ + 1 < kFoldColumn ? kFoldColumn - column_ - 1 : 0; }
  bool LineHasWord() const { return lineHasWord_; }

  void Fold() {
    out_.append("\r\n");
    column_ = 0;
    lineHasWord_ = false;
  }

  void Word(std::string_view word) {
    if (lineHasWord_ && word.size() > Room()) Fold();
    out_.push_back(' ');
    Put(word);
  }

  // A piece of unstructured text that starts with its own blanks: a fold may
  // go in front of it (unfolding gives the text back as it was), but not in
  // front of blanks alone, which would leave a line of nothing but blanks.
  void Piece(std::string_view piece) {
    const bool hasText = piece.find_first_not_of(" \t") != std::string_view::npos;
    if (lineHasWord_ && hasText && column_ + piece.size() > kFoldColumn) Fold();
    Put(piece);
  }

  void End() { out_.append("\r\n"); }

  // A point to come back to, to write a stretch of the field again elsewhere.
  struct Mark {
    std::size_t size, column;
    bool lineHasWord;
  };
  Mark Save() const { return {out_.size(), column_, lineHasWord_}; }
  void Restore(const Mark& mark) {
    out_.resize(mark.size);
    column_ = mark.column;
    lineHasWord_ = mark.lineHasWord;
  }
  bool FoldedSince(const Mark& mark) const {
    return out_.find("\r\n", mark.size) != std::string::npos;
  }

 private:
  void Put(std::string_view text) {
    out_.append(text);
    column_ += text.size();
    lineHasWord_ = true;
  }

  std::string& out_;
  std::size_t column_ = 0;
  bool lineHasWord_ = false;
};

// The text (valid UTF-8) as B encoded words of UTF-8, each as long as the line
// and the 75-character limit allow, split between characters; adjacent
// encoded words are joined again by the reader, the folds between them
// included. False when the platform's base64 failed.
bool WriteEncodedWords(FieldWriter& field, std::string_view text) {
  const std::size_t frame = kEncodedWordStart.size() + kEncodedWordEnd.size();
  auto octetsFor = [&](std::size_t room) -> std::size_t {
    if (room > kEncodedWordLimit) room = kEncodedWordLimit;
    return room < frame + 4 ? 0 : (room - frame) / 4 * 3;
  };
  auto charsThatFit = [&](std::size_t octets) {
    std::size_t take = 0;
    while (take < text.size()) {
      const std::size_t next = CharLength(static_cast<unsigned char>(text[take]));
      if (take + next > octets) break;
      take += next;
    }
    return take;
  };
  while (!text.empty()) {
    std::size_t take = charsThatFit(octetsFor(field.Room()));
    if (take == 0 && field.LineHasWord()) {
      // No room left on this line for a character: a new line, which holds 45 octets.
      field.Fold();
      take = charsThatFit(octetsFor(field.Room()));
    }
    if (take == 0) take = CharLength(static_cast<unsigned char>(text.front()));
    std::optional<std::string> base64 = crypto::Base64Encode(text.substr(0, take));
    if (!base64) return false;
    std::string word;
    word.reserve(frame + base64->size());
    word.append(kEncodedWordStart).append(*base64).append(kEncodedWordEnd);
    field.Word(word);
    text.remove_prefix(take);
  }
  return true;
}

// A display name as a phrase: atoms as they are, a quoted-string when it holds
// a special (RFC 5322 3.2.3: ( ) < > [ ] : ; @ \ , . "), encoded words when it
// holds what neither may carry. Runs of blanks are one blank.
bool WriteDisplayName(FieldWriter& field, std::string_view name, bool utf8) {
  std::string collapsed;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (IsBlank(name[i])) {
      if (!collapsed.empty() && !IsBlank(name[i - 1])) collapsed.push_back(' ');
    } else {
      collapsed.push_back(name[i]);
    }
  }
  if (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  if (NeedsEncodedWords(collapsed, utf8)) return WriteEncodedWords(field, collapsed);
  bool quote = false;
  for (char c : collapsed) {
    if (c != ' ' && !IsAtext(static_cast<unsigned char>(c))) quote = true;
  }
  std::string phrase;
  if (quote) phrase.push_back('"');
  for (char c : collapsed) {
    if (quote && (c == '"' || c == '\\')) phrase.push_back('\\');
    phrase.push_back(c);
  }
  if (quote) phrase.push_back('"');
  // Folds go where the blanks are, inside a quoted-string too.
  std::string_view rest = phrase;
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    field.Word(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return true;
}

bool WriteMailbox(FieldWriter& field, const Mailbox& mailbox, bool utf8, bool last) {
  const std::string_view comma = last ? "" : ",";
  if (mailbox.name.empty()) {
    field.Word(mailbox.address + std::string(comma));
    return true;
  }
  if (!WriteDisplayName(field, mailbox.name, utf8)) return false;
  field.Word("<" + mailbox.address + ">" + std::string(comma));
  return true;
}

bool WriteAddressField(std::string& out, std::string_view name,
                       const std::vector<Mailbox>& list, bool utf8) {
  if (list.empty()) return true;
  FieldWriter field(out, name);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const bool last = i + 1 == list.size();
    // Folds go between the mailboxes, after the commas: one that would be
    // split at the end of a line starts the next line instead.
    const FieldWriter::Mark mark = field.Save();
    if (!WriteMailbox(field, list[i], utf8, last)) return false;
    if (mark.lineHasWord && field.FoldedSince(mark)) {
      field.Restore(mark);
      field.Fold();
      if (!WriteMailbox(field, list[i], utf8, last)) return false;
    }
  }
  field.End();
  return true;
}

// The subject as the caller means it: a header fold (CR LF before a blank or
// tab) is unfolded, as a reader would; the composer folds again itself.
std::string UnfoldSubject(std::string_view subject) {
  std::string text;
  text.reserve(subject.size());
  for (std::size_t i = 0; i < subject.size(); ++i) {
    if (subject[i] == '\r' && i + 1 < subject.size() && subject[i + 1] == '\n') {
      ++i;
      continue;
    }
    text.push_back(subject[i]);
  }
  return text;
}

// A CR or LF in the subject other than a fold would end the header early.
bool SubjectLineBreaksAllowed(std::string_view subject) {
  for (std::size_t i = 0; i < subject.size(); ++i) {
    if (subject[i] == '\n') return false;
    if (subject[i] == '\r') {
      if (i + 2 >= subject.size() || subject[i + 1] != '\n' || !IsBlank(subject[i + 2])) {
        return false;
      }
      ++i;
    }
  }
  return true;
}

bool WriteSubject(std::string& out, std::string_view subject, bool utf8) {
  FieldWriter field(out, "Subject");
  // Pieces of the unstructured text, each but the first starting with the
  // blanks in front of its word.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 1; i < subject.size(); ++i) {
    if (IsBlank(subject[i]) && !IsBlank(subject[i - 1])) {
      pieces.push_back(subject.substr(start, i - start));
      start = i;
    }
  }
  if (!subject.empty()) pieces.push_back(subject.substr(start));
  bool encode = NeedsEncodedWords(subject, utf8);
  for (std::string_view piece : pieces) {
    if (piece.size() + std::string_view("Subject: ").size() > kLineLimit) encode = true;
  }
  if (encode) {
    if (!WriteEncodedWords(field, subject)) return false;
  } else if (!pieces.empty()) {
    field.Word(pieces.front());
    for (std::size_t i = 1; i < pieces.size(); ++i) field.Piece(pieces[i]);
  }
  field.End();
  return true;
}

// RFC 5322 3.3: "Fri, 25 Dec 2026 07:30:00 +0100", local time and its offset
// from UTC.
std::optional<std::string> FormatDate(std::time_t now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  long long offset = 0;  // seconds east of UTC
#ifdef _WIN32
  // The C runtime has no tm_gmtoff: the offset is the local time's fields
  // read as UTC, less the instant itself.
  std::tm utc{};
  if (localtime_s(&local, &now) != 0 || gmtime_s(&utc, &now) != 0) return std::nullopt;
  auto daysFromCivil = [](long long y, long long m, long long d) {  // since 1970-01-01
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  };
  auto secondsOf = [&](const std::tm& t) {
    return daysFromCivil(t.tm_year + 1900LL, t.tm_mon + 1LL, t.tm_mday) * 86400LL +
           t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
  };
  offset = secondsOf(local) - secondsOf(utc);
#else
  if (localtime_r(&now, &local) == nullptr) return std::nullopt;
  offset = local.tm_gmtoff;
#endif
  if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11) {
    return std::nullopt;
  }
  const char sign = offset < 0 ? '-' : '+';
  const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02d%02d",
                kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign,
                minutes / 60, minutes % 60);
  return std::string(text);
}

// The domain of an address, when it can stand after the "@" of a Message-ID.
std::string_view DomainOf(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view domain = address.substr(at + 1);
  for (char c : domain) {
    const auto u = static_cast<unsigned char>(c);
    if (!IsAtext(u) && c != '.' && c != '[' && c != ']') return {};
  }
  return domain;
}

// Every line end as CR LF: a bare LF or a bare CR becomes one, as on the
// library's data path.
std::string NormaliseLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out.append("\r\n");
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out.append("\r\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// RFC 2045 6.7 for text whose line ends are CR LF: printable ASCII but "=" as
// it is, other bytes as =XX, a blank or tab at the end of a line as =20 or
// =09, line ends kept, and soft line breaks ("=" CR LF) keeping every line at
// 76 characters or less. A character's bytes stay on one line.
std::string QuotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  std::size_t lineStart = 0;
  while (lineStart <= text.size()) {
    std::size_t lineEnd = text.find("\r\n", lineStart);
    const bool hasEnd = lineEnd != std::string_view::npos;
    if (!hasEnd) lineEnd = text.size();
    std::size_t column = 0;
    char token[12];
    for (std::size_t i = lineStart; i < lineEnd;) {
      const auto c = static_cast<unsigned char>(text[i]);
      const std::size_t length = CharLength(c);
      const bool last = i + length == lineEnd;
      std::size_t n = 0;
      for (std::size_t k = 0; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && !last)) {
          token[n++] = static_cast<char>(b);
        } else {
          token[n++] = '=';
          token[n++] = kHex[b >> 4];
          token[n++] = kHex[b & 0x0F];
        }
      }
      // The last token of a line may reach column 76; any other leaves room
      // for the "=" of a soft break.
      if (column + n > (last ? kQuotedPrintableLine : kQuotedPrintableLine - 1)) {
        out.append("=\r\n");
        column = 0;
      }
      out.append(token, n);
      column += n;
      i += length;
    }
    if (!hasEnd) break;
    out.append("\r\n");
    lineStart = lineEnd + 2;
  }
  return out;
}

struct Body {
  std::string text;
  const char* charset;
  const char* encoding;
};

Body EncodeBody(std::string_view body, bool eightBitMime) {
  std::string text = NormaliseLineEnds(body);
  if (!text.empty() && (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)) {
    text.append("\r\n");
  }
  bool ascii = true, nul = false;
  std::size_t longest = 0, lineStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) ascii = false;
    if (c == 0) nul = true;
    if (c == '\r') {
      if (i - lineStart > longest) longest = i - lineStart;
      lineStart = i + 2;
    }
  }
  const char* charset = ascii ? "us-ascii" : "UTF-8";
  // RFC 2045 2.7 and 2.8: neither 7bit nor 8bit data holds a NUL or a line
  // over 998 octets.
  if (!nul && longest <= kLineLimit && (ascii || eightBitMime)) {
    return {std::move(text), charset, ascii ? "7bit" : "8bit"};
  }
  return {QuotedPrintable(text), charset, "quoted-printable"};
}

bool RefuseLineBreaks(std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return true;
  FormatStatus<kLineBreakRefused>("address");
  return false;
}

bool RequireUtf8(std::string_view value, const char* what) {
  if (IsValidUtf8(value)) return true;
  FormatStatus<kInvalidUtf8>(what);
  return false;
}

}  // namespace

std::vector<Mailbox> ParseAddressList(std::string_view list) {
  std::vector<Mailbox> mailboxes;
  auto add = [&](std::string_view entry) {
    entry = Trim(entry);
    Mailbox mailbox;
    // The last "<" outside quotes starts the address.
    std::size_t open = std::string_view::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < entry.size(); ++i) {
      if (quoted && entry[i] == '\\') {
        ++i;
      } else if (entry[i] == '"') {
        quoted = !quoted;
      } else if (!quoted && entry[i] == '<') {
        open = i;
      }
    }
    if (open == std::string_view::npos) {
      mailbox.address = std::string(entry);
    } else {
      const std::size_t close = entry.find('>', open);
      mailbox.address = std::string(Trim(entry.substr(open + 1, close == std::string_view::npos
                                                                    ? std::string_view::npos
                                                                    : close - open - 1)));
      std::string_view name = Trim(entry.substr(0, open));
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        name = name.substr(1, name.size() - 2);
        for (std::size_t i = 0; i < name.size(); ++i) {
          if (name[i] == '\\' && i + 1 < name.size()) ++i;
          mailbox.name.push_back(name[i]);
        }
      } else {
        mailbox.name = std::string(name);
      }
    }
    if (!mailbox.address.empty()) mailboxes.push_back(std::move(mailbox));
  };
  bool quoted = false;
  bool angle = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"' && !angle) {
      quoted = !quoted;
    } else if (!quoted && c == '<') {
      angle = true;
    } else if (!quoted && c == '>') {
      angle = false;
    } else if (!quoted && !angle && c == ',') {
      add(list.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < list.size()) add(list.substr(start));
  return mailboxes;
}

std::optional<Composed> ComposeMessage(const ComposeInput& in) {
  const std::string_view from = Trim(in.from).empty() ? in.defaultFrom : in.from;
  if (!RefuseLineBreaks(from) || !RefuseLineBreaks(in.to) || !RefuseLineBreaks(in.cc) ||
      !RefuseLineBreaks(in.bcc)) {
    return std::nullopt;
  }
  if (!SubjectLineBreaksAllowed(in.subject)) {
    FormatStatus<kLineBreakRefused>("subject");
    return std::nullopt;
  }
  if (!RequireUtf8(from, "from") || !RequireUtf8(in.to, "to") || !RequireUtf8(in.cc, "cc") ||
      !RequireUtf8(in.bcc, "bcc") || !RequireUtf8(in.subject, "subject") ||
      !RequireUtf8(in.body, "body")) {
    return std::nullopt;
  }

  std::vector<Mailbox> sender = ParseAddressList(from);
  if (sender.empty()) sender.push_back({"", std::string(Trim(in.defaultFrom))});
  const std::vector<Mailbox> to = ParseAddressList(in.to);
  const std::vector<Mailbox> cc = ParseAddressList(in.cc);
  const std::vector<Mailbox> bcc = ParseAddressList(in.bcc);

  Composed composed;
  composed.envelopeFrom = sender.front().address;
  for (const auto* list : {&to, &cc, &bcc}) {
    for (const Mailbox& m : *list) composed.recipients.push_back(m.address);
  }

  unsigned char random[kMessageIdBytes];
  std::optional<std::string> date = FormatDate(in.now);
  if (!date || !crypto::RandomBytes(random, sizeof random)) {
    FormatStatus<kSystemError>();
    return std::nullopt;
  }
  std::string_view domain = DomainOf(composed.envelopeFrom);
  if (domain.empty()) domain = DomainOf(in.defaultFrom);
  if (domain.empty()) domain = "localhost";

  const Body body = EncodeBody(in.body, in.eightBitMime);
  std::string& out = composed.message;
  out.reserve(1024 + body.text.size());
  out.append("Date: ").append(*date).append("\r\n");
  const std::vector<Mailbox> author{sender.front()};
  const std::string subject = UnfoldSubject(in.subject);
  if (!WriteAddressField(out, "From", author, in.smtpUtf8) ||
      !WriteAddressField(out, "To", to, in.smtpUtf8) ||
      !WriteAddressField(out, "Cc", cc, in.smtpUtf8) || !WriteSubject(out, subject, in.smtpUtf8)) {
    FormatStatus<kSystemError>();
    return std::nullopt;
  }
  out.append("Message-ID: <")
      .append(crypto::LowerHex(std::string_view(reinterpret_cast<const char*>(random),
                                                sizeof random)))
      .append("@")
      .append(domain)
      .append(">\r\n");
  out.append("MIME-Version: 1.0\r\n");
  out.append("Content-Type: text/plain; charset=").append(body.charset).append("\r\n");
  out.append("Content-Transfer-Encoding: ").append(body.encoding).append("\r\n");
  out.append("\r\n");
  out.append(body.text);
  return composed;
}

}  // namespace postwire
