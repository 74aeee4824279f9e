#include "message_file.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace relaydesk {
namespace {

// RFC 5322 2.1.1: a line SHOULD hold at most 78 characters and MUST hold at
// most 998, both without its CR LF.
constexpr std::size_t kFoldColumn = 78;
constexpr std::size_t kLineLimit = 998;
// RFC 2047 2: an encoded word is at most 75 characters. Ours hold at most
// 69, so that even one after "Subject: " stays within the fold column.
constexpr std::size_t kEncodedWordMax = 69;
constexpr std::string_view kWordStart = "=?UTF-8?";
constexpr std::string_view kWordEnd = "?=";
// RFC 2045 6.7 (5): an encoded line is at most 76 characters, the "=" of a
// soft line break included.
constexpr std::size_t kQuotedPrintableLine = 76;
constexpr std::string_view kCrLf = "\r\n";

bool IsWsp(char c) { return c == ' ' || c == '\t'; }
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsWsp(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWsp(s.back())) s.remove_suffix(1);
  return s;
}

char HexDigit(int value) { return "0123456789ABCDEF"[value & 15]; }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}
void AppendEscaped(std::string& out, unsigned char c) {
  out += '=';
  out += HexDigit(c >> 4);
  out += HexDigit(c);
}

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kBase64[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// Skips what is not of the alphabet (line ends of a body) and stops at "=".
std::string Base64Decode(std::string_view text) {
  std::string out;
  uint32_t group = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const std::size_t value = kBase64.find(c);
    if (value == std::string_view::npos) continue;
    group = (group << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  return out;
}

// Windows-1252 where it differs from ISO-8859-1 (0x80..0x9F); 0 where it has
// no character.
constexpr char16_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

std::string SingleByteToUtf8(std::string_view bytes, bool windows1252) {
  std::string out;
  for (unsigned char c : bytes) {
    char16_t code = c;
    if (windows1252 && c >= 0x80 && c < 0xA0 && kWindows1252[c - 0x80] != 0) code = kWindows1252[c - 0x80];
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

// The bytes of a charset this reader knows as UTF-8; nothing for others.
std::optional<std::string> ToUtf8(std::string_view charset, std::string_view bytes) {
  charset = charset.substr(0, charset.find('*'));  // RFC 2231 language suffix
  if (charset.empty() || EqualsNoCase(charset, "utf-8") || EqualsNoCase(charset, "utf8") ||
      EqualsNoCase(charset, "us-ascii")) {
    return std::string(bytes);
  }
  if (EqualsNoCase(charset, "iso-8859-1") || EqualsNoCase(charset, "latin1")) return SingleByteToUtf8(bytes, false);
  if (EqualsNoCase(charset, "windows-1252") || EqualsNoCase(charset, "cp1252")) return SingleByteToUtf8(bytes, true);
  return std::nullopt;
}

// ---- Header fields ----------------------------------------------------------

// RFC 2047 5 (3): the characters that stand for themselves in a Q-encoded word
// wherever it is placed; a blank is "_".
bool IsQLiteral(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
         c == '+' || c == '-' || c == '/';
}
std::size_t QLength(unsigned char c) { return IsQLiteral(c) || c == ' ' ? 1 : 3; }
void AppendQ(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c == ' ') {
      out += '_';
    } else if (IsQLiteral(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
}

// The text as encoded words separated by blanks (which a reader drops between
// encoded words), each of at most kEncodedWordMax characters and holding whole
// UTF-8 characters. Q or B, whichever is shorter for the text.
std::string EncodedWords(std::string_view text) {
  std::size_t qLength = 0;
  for (unsigned char c : text) qLength += QLength(c);
  const bool useB = (text.size() + 2) / 3 * 4 < qLength;
  const std::size_t room = kEncodedWordMax - kWordStart.size() - 2 - kWordEnd.size();  // "Q?" or "B?"
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Whole characters while the word has room for them.
    std::size_t end = i;
    std::size_t length = 0;
    while (end < text.size()) {
      std::size_t next = end + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      std::size_t grown = 0;
      if (useB) {
        grown = (next - i + 2) / 3 * 4;
      } else {
        grown = length;
        for (std::size_t k = end; k < next; ++k) grown += QLength(static_cast<unsigned char>(text[k]));
      }
      if (grown > room && end > i) break;
      length = grown;
      end = next;
    }
    if (!out.empty()) out += ' ';
    out += kWordStart;
    out += useB ? "B?" : "Q?";
    if (useB) {
      out += Base64Encode(text.substr(i, end - i));
    } else {
      AppendQ(out, text.substr(i, end - i));
    }
    out += kWordEnd;
    i = end;
  }
  return out;
}

// "Name: value" with CR LF, folded before blanks of the value so that lines
// stay within the fold column where the value has a blank to fold at.
// Unfolding (removing the CR LF) gives the value back unchanged.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  std::size_t lineStart = out.size();
  out.append(name).append(": ");
  bool lineHasText = false;
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t j = i;
    while (j < value.size() && IsWsp(value[j])) ++j;
    while (j < value.size() && !IsWsp(value[j])) ++j;
    const std::string_view piece = value.substr(i, j - i);
    if (lineHasText && IsWsp(piece.front()) && out.size() - lineStart + piece.size() > kFoldColumn) {
      out += kCrLf;
      lineStart = out.size();
    }
    out += piece;
    lineHasText = true;
    i = j;
  }
  out += kCrLf;
}

// A subject that must be encoded to come back as it is: not printable ASCII
// (a tab aside), blanks at its ends (a reader strips them), text a reader
// would take for encoded words, or a word too long to fold.
bool SubjectNeedsEncoding(std::string_view subject) {
  if (IsWsp(subject.front()) || IsWsp(subject.back())) return true;
  if (subject.find("=?") != std::string_view::npos) return true;
  std::size_t word = 0;
  for (unsigned char c : subject) {
    if (c >= 0x80 || (IsControl(c) && c != '\t')) return true;
    word = IsWsp(static_cast<char>(c)) ? 0 : word + 1;
    if (word > kEncodedWordMax) return true;
  }
  return false;
}

// RFC 5322 3.2.3 specials: a display name holding one must be quoted.
bool HasSpecials(std::string_view s) { return s.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos; }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// The content of a phrase that is one quoted string, unescaped; the phrase
// itself otherwise.
std::string Unquote(std::string_view phrase) {
  if (phrase.size() < 2 || phrase.front() != '"' || phrase.back() != '"') return std::string(phrase);
  std::string out;
  for (std::size_t i = 1; i + 1 < phrase.size(); ++i) {
    if (phrase[i] == '"') return std::string(phrase);  // more than one quoted string
    if (phrase[i] == '\\' && i + 2 < phrase.size()) ++i;
    out += phrase[i];
  }
  return out;
}

// An address field as typed, with the display names that are not ASCII as
// encoded words; the rest stays byte for byte, but a line break or other
// control character would end the field, so it becomes a blank.
std::string EncodeAddressField(std::string_view typed) {
  std::string value(Trim(typed));
  for (char& c : value) {
    if (IsControl(static_cast<unsigned char>(c))) c = ' ';
  }
  if (IsAscii(value)) return value;
  std::string out;
  // Each mailbox ends at a comma outside quotes, angle brackets and comments.
  std::size_t start = 0;
  while (start <= value.size()) {
    bool quoted = false;
    int angle = 0;
    int comment = 0;
    std::size_t lt = std::string::npos;
    std::size_t end = start;
    for (; end < value.size(); ++end) {
      const char c = value[end];
      if (quoted) {
        if (c == '\\') {
          ++end;
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == '(') {
        ++comment;
      } else if (c == ')' && comment > 0) {
        --comment;
      } else if (comment == 0 && c == '<') {
        if (angle++ == 0 && lt == std::string::npos) lt = end;
      } else if (comment == 0 && c == '>' && angle > 0) {
        --angle;
      } else if (comment == 0 && angle == 0 && c == ',') {
        break;
      }
    }
    end = std::min(end, value.size());
    const std::string_view mailbox = std::string_view(value).substr(start, end - start);
    if (lt != std::string::npos) {
      // The phrase before "<": from its first to its last non-blank.
      const std::string_view before = mailbox.substr(0, lt - start);
      const std::size_t first = before.find_first_not_of(" \t");
      const std::size_t last = before.find_last_not_of(" \t");
      const std::string_view phrase =
          first == std::string_view::npos ? std::string_view() : before.substr(first, last - first + 1);
      if (!phrase.empty() && !IsAscii(phrase)) {
        out.append(before.substr(0, first)).append(EncodedWords(Unquote(phrase)));
        out.append(mailbox.substr(first + phrase.size()));
      } else {
        out.append(mailbox);
      }
    } else {
      out.append(mailbox);
    }
    if (end >= value.size()) break;
    out += ',';
    start = end + 1;
  }
  return out;
}

// One encoded word at text[at] ("=?charset?Q|B?text?="): its decoded UTF-8
// and the index after it, or nothing when it is none or of a charset this
// reader does not know.
std::optional<std::string> DecodeWord(std::string_view text, std::size_t at, std::size_t& after) {
  const std::size_t q1 = text.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 + 3 > text.size() || text[q1 + 2] != '?') return std::nullopt;
  const char encoding = Lower(text[q1 + 1]);
  if (encoding != 'q' && encoding != 'b') return std::nullopt;
  const std::size_t end = text.find("?=", q1 + 3);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view payload = text.substr(q1 + 3, end - q1 - 3);
  if (payload.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  std::string bytes;
  if (encoding == 'b') {
    bytes = Base64Decode(payload);
  } else {
    for (std::size_t i = 0; i < payload.size(); ++i) {
      const char c = payload[i];
      if (c == '_') {
        bytes += ' ';
      } else if (c == '=' && i + 2 < payload.size() && HexValue(payload[i + 1]) >= 0 &&
                 HexValue(payload[i + 2]) >= 0) {
        bytes += static_cast<char>(HexValue(payload[i + 1]) * 16 + HexValue(payload[i + 2]));
        i += 2;
      } else {
        bytes += c;
      }
    }
  }
  std::optional<std::string> decoded = ToUtf8(text.substr(at + 2, q1 - at - 2), bytes);
  if (decoded) after = end + 2;
  return decoded;
}

// A field's value with its encoded words decoded; blanks between two encoded
// words are dropped (RFC 2047 6.2). In an address field a display name that
// decodes to specials is quoted, so that its commas do not split it.
std::string DecodeField(std::string_view value, bool address) {
  std::string out;
  std::string run;  // the decoded text of adjacent encoded words
  bool inRun = false;
  auto flush = [&] {
    out += address && HasSpecials(run) ? Quote(run) : run;
    run.clear();
  };
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t at = value.find("=?", i);
    if (at == std::string_view::npos) break;
    std::size_t after = 0;
    const std::optional<std::string> word = DecodeWord(value, at, after);
    if (!word) {
      flush();
      inRun = false;
      out.append(value.substr(i, at + 2 - i));
      i = at + 2;
      continue;
    }
    const std::string_view gap = value.substr(i, at - i);
    if (!inRun || !Trim(gap).empty()) {
      flush();
      out.append(gap);
    }
    run += *word;
    inRun = true;
    i = after;
  }
  flush();
  out.append(value.substr(std::min(i, value.size())));
  return out;
}

// ---- The body ---------------------------------------------------------------

// The lines of a text, without their ends (CR LF, LF or a lone CR); a text
// that ends with a line end has an empty last line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string JoinCrLf(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += kCrLf;
    out += lines[i];
  }
  return out;
}

void AppendQuotedPrintableLine(std::string& out, std::string_view line) {
  std::size_t column = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    // A blank at the end of a line would be taken for transport padding, and
    // "From " at the start of one gets a ">" in an mbox.
    const bool lineEnds = i + 1 == line.size();
    const bool fromLine = column == 0 && line.substr(i).starts_with("From ");
    const bool literal = ((c > ' ' && c < 0x7F && c != '=') || (IsWsp(static_cast<char>(c)) && !lineEnds)) && !fromLine;
    const std::size_t width = literal ? 1 : 3;
    if (column + width > kQuotedPrintableLine - 1) {
      out += "=\r\n";
      column = 0;
      if (line.substr(i).starts_with("From ")) {
        AppendEscaped(out, c);
        column = 3;
        continue;
      }
    }
    if (literal) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
    column += width;
  }
}

std::string DecodeQuotedPrintable(std::string_view body) {
  std::string out;
  const std::vector<std::string_view> lines = SplitLines(body);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    while (!line.empty() && IsWsp(line.back())) line.remove_suffix(1);
    const bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '=' && i + 2 < line.size() && HexValue(line[i + 1]) >= 0 && HexValue(line[i + 2]) >= 0) {
        out += static_cast<char>(HexValue(line[i + 1]) * 16 + HexValue(line[i + 2]));
        i += 2;
      } else {
        out += line[i];
      }
    }
    if (!soft && n + 1 < lines.size()) out += kCrLf;
  }
  return out;
}

// The value of a parameter of a Content-Type field ("charset"), unquoted.
std::string_view Parameter(std::string_view field, std::string_view name) {
  for (std::size_t semicolon = field.find(';'); semicolon != std::string_view::npos;
       semicolon = field.find(';', semicolon + 1)) {
    std::string_view rest = Trim(field.substr(semicolon + 1));
    if (rest.size() <= name.size() || !EqualsNoCase(rest.substr(0, name.size()), name)) continue;
    rest = Trim(rest.substr(name.size()));
    if (rest.empty() || rest.front() != '=') continue;
    rest = Trim(rest.substr(1));
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      return rest.substr(0, rest.find('"'));
    }
    return rest.substr(0, rest.find_first_of("; \t"));
  }
  return {};
}

// RFC 5322 3.6.8: a field name is printable ASCII without ":"; obsolete
// syntax allows blanks before the colon.
std::size_t FieldColon(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] > ' ' && line[i] < 0x7F && line[i] != ':') ++i;
  const std::size_t nameEnd = i;
  while (i < line.size() && IsWsp(line[i])) ++i;
  return nameEnd > 0 && i < line.size() && line[i] == ':' ? i : std::string_view::npos;
}

}  // namespace

std::string WriteMessageFile(const MessageDraft& draft) {
  std::string out;
  const std::pair<const char*, const std::string*> addresses[] = {
      {"To", &draft.to}, {"Cc", &draft.cc}, {"Bcc", &draft.bcc}};
  for (const auto& [name, typed] : addresses) {
    const std::string value = EncodeAddressField(*typed);
    if (!value.empty()) AppendField(out, name, value);
  }
  if (!draft.subject.empty()) {
    AppendField(out, "Subject", SubjectNeedsEncoding(draft.subject) ? EncodedWords(draft.subject) : draft.subject);
  }

  const std::vector<std::string_view> lines = SplitLines(draft.text);
  bool quotedPrintable = false;
  for (std::string_view line : lines) {
    quotedPrintable = quotedPrintable || line.size() > kLineLimit || line.find('\0') != std::string_view::npos;
  }
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += quotedPrintable ? "Content-Transfer-Encoding: quoted-printable\r\n" : "Content-Transfer-Encoding: 8bit\r\n";
  out += kCrLf;
  if (!quotedPrintable) {
    out += JoinCrLf(lines);
    return out;
  }
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (n > 0) out += kCrLf;
    AppendQuotedPrintableLine(out, lines[n]);
  }
  return out;
}

MessageDraft ReadMessageFile(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const std::vector<std::string_view> lines = SplitLines(bytes);
  // The separator line of an mbox may come before the header.
  std::size_t n =
      lines.size() > 1 && lines[0].starts_with("From ") && FieldColon(lines[1]) != std::string_view::npos ? 1 : 0;

  struct Field {
    std::string_view name;
    std::string value;
  };
  std::vector<Field> fields;
  bool headerEnded = false;
  for (; n < lines.size() && !headerEnded; ++n) {
    const std::string_view line = lines[n];
    if (line.empty() && !fields.empty()) {
      headerEnded = true;
    } else if (!line.empty() && IsWsp(line.front()) && !fields.empty()) {
      fields.back().value += line;  // unfolded: only the line break goes
    } else if (const std::size_t colon = FieldColon(line); colon != std::string_view::npos) {
      fields.push_back({Trim(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    } else {
      break;
    }
  }
  // A header that does not end with an empty line (or the file's end) was
  // none: the file is all text.
  if (!headerEnded && n < lines.size()) {
    fields.clear();
    n = 0;
  }

  MessageDraft draft;
  std::string_view contentType;
  std::string_view transferEncoding;
  for (const Field& field : fields) {
    const std::string_view value = Trim(field.value);
    std::string* target = nullptr;
    bool address = true;
    if (EqualsNoCase(field.name, "To")) {
      target = &draft.to;
    } else if (EqualsNoCase(field.name, "Cc")) {
      target = &draft.cc;
    } else if (EqualsNoCase(field.name, "Bcc")) {
      target = &draft.bcc;
    } else if (EqualsNoCase(field.name, "Subject")) {
      target = &draft.subject;
      address = false;
    } else if (EqualsNoCase(field.name, "Content-Type")) {
      contentType = value;
    } else if (EqualsNoCase(field.name, "Content-Transfer-Encoding")) {
      transferEncoding = value;
    }
    if (target == nullptr) continue;
    if (!target->empty()) {
      if (!address) continue;  // the first Subject counts
      target->append(", ");    // several To fields make one list
    }
    target->append(DecodeField(value, address));
  }

  std::vector<std::string_view> bodyLines(lines.begin() + static_cast<std::ptrdiff_t>(std::min(n, lines.size())),
                                          lines.end());
  std::string body = JoinCrLf(bodyLines);
  if (!Trim(contentType).starts_with("multipart/")) {
    if (EqualsNoCase(transferEncoding, "quoted-printable")) {
      body = JoinCrLf(SplitLines(DecodeQuotedPrintable(body)));
    } else if (EqualsNoCase(transferEncoding, "base64")) {
      body = JoinCrLf(SplitLines(Base64Decode(body)));
    }
    if (std::optional<std::string> text = ToUtf8(Parameter(contentType, "charset"), body)) body = std::move(*text);
  }
  draft.text = std::move(body);
  return draft;
}

}  // namespace relaydesk
