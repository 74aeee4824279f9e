#include "message.h"

#include <cctype>
#include <cstring>

namespace pwtool {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The end of the line that starts at `at`, its line end included.
std::size_t LineEnd(std::string_view text, std::size_t at) {
  const std::size_t lf = text.find('\n', at);
  return lf == std::string_view::npos ? text.size() : lf + 1;
}

// A field name: printable ASCII other than the colon, at least one.
bool FieldNameLength(std::string_view line, std::size_t* length) {
  std::size_t i = 0;
  while (i < line.size() && line[i] != ':') {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 33 || c > 126) return false;
    ++i;
  }
  if (i == 0 || i == line.size()) return false;
  *length = i;
  return true;
}

bool IsEmptyLine(std::string_view line) { return line == "\n" || line == "\r\n"; }

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::optional<std::vector<std::string>> ParseAddressList(std::string_view list, std::string* error) {
  std::vector<std::string> addresses;
  std::string bare;   // the entry outside angle brackets, comments left out
  std::string angle;  // what stood between < and >
  bool haveAngle = false;
  auto finish = [&]() {
    std::string address = haveAngle ? angle : bare;
    // Source routes of old ("<@relay:user@host>") give the address after them.
    if (haveAngle && !address.empty() && address[0] == '@') {
      const std::size_t colon = address.find(':');
      address = colon == std::string::npos ? std::string() : address.substr(colon + 1);
    }
    if (!address.empty()) addresses.push_back(address);
    bare.clear();
    angle.clear();
    haveAngle = false;
  };
  std::size_t i = 0;
  while (i < list.size()) {
    const char c = list[i];
    if (c == '"') {
      // A quoted string is kept whole, quotes and escapes included: it is
      // either a display name (dropped with the rest of the name) or a
      // quoted local part.
      std::string quoted(1, c);
      ++i;
      bool closed = false;
      while (i < list.size()) {
        const char q = list[i];
        if (q == '\\' && i + 1 < list.size()) {
          quoted += q;
          quoted += list[i + 1];
          i += 2;
          continue;
        }
        quoted += q;
        ++i;
        if (q == '"') {
          closed = true;
          break;
        }
      }
      if (!closed) {
        *error = "a quoted string is not closed";
        return std::nullopt;
      }
      bare += quoted;
      continue;
    }
    if (c == '(') {
      int depth = 0;
      while (i < list.size()) {
        const char q = list[i];
        if (q == '\\') {
          i += 2;
          continue;
        }
        if (q == '(') ++depth;
        if (q == ')' && --depth == 0) break;
        ++i;
      }
      if (i >= list.size()) {
        *error = "a comment is not closed";
        return std::nullopt;
      }
      ++i;
      continue;
    }
    if (c == '<') {
      const std::size_t close = list.find('>', i);
      if (close == std::string_view::npos) {
        *error = "an angle bracket is not closed";
        return std::nullopt;
      }
      angle = std::string(Trim(list.substr(i + 1, close - i - 1)));
      haveAngle = true;
      i = close + 1;
      continue;
    }
    if (c == '[') {
      // A domain literal ("user@[192.0.2.1]") is kept whole, colons included.
      const std::size_t close = list.find(']', i);
      if (close == std::string_view::npos) {
        *error = "a domain literal is not closed";
        return std::nullopt;
      }
      bare.append(list.substr(i, close - i + 1));
      i = close + 1;
      continue;
    }
    if (c == ':' && !haveAngle) {
      // A group's name: its members follow, up to the semicolon.
      bare.clear();
      ++i;
      continue;
    }
    if (c == ',' || c == ';') {
      finish();
      ++i;
      continue;
    }
    // Blanks and line ends between the parts of an address are not part of it.
    if (!IsBlank(c) && c != '\r' && c != '\n') bare += c;
    ++i;
  }
  finish();
  return addresses;
}

ParsedMessage ParseMessage(std::string_view message) {
  ParsedMessage parsed;
  std::size_t at = 0;
  while (at < message.size()) {
    const std::size_t end = LineEnd(message, at);
    const std::string_view line = message.substr(at, end - at);
    if (IsEmptyLine(line)) {
      parsed.separated = true;
      at = end;
      break;
    }
    std::size_t nameLength = 0;
    if (IsBlank(line[0]) && !parsed.fields.empty()) {
      parsed.fields.back().raw.append(line);
    } else if (FieldNameLength(line, &nameLength)) {
      parsed.fields.push_back({std::string(line.substr(0, nameLength)), std::string(line)});
    } else {
      break;  // the body starts here, without an empty line before it
    }
    at = end;
  }
  parsed.bodyStart = at;
  return parsed;
}

std::string FieldValue(const HeaderField& field) {
  std::string_view raw = field.raw;
  raw.remove_prefix(std::min(raw.size(), field.name.size() + 1));
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    if (raw[i] == '\n') continue;
    value += raw[i];
  }
  return std::string(Trim(value));
}

std::string Mailbox(std::string_view name, std::string_view address) {
  if (name.empty()) return std::string(address);
  bool ascii = true, special = false;
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) ascii = false;
    if (std::strchr("()<>[]:;@\\,.\"", ch) != nullptr) special = true;
  }
  std::string out;
  if (!ascii) {
    // Encoded words of at most 75 characters: 45 octets of UTF-8 in base64
    // make 60, and a word never splits a character.
    static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    while (i < name.size()) {
      std::size_t n = std::min<std::size_t>(45, name.size() - i);
      while (i + n < name.size() && (static_cast<unsigned char>(name[i + n]) & 0xC0) == 0x80) --n;
      const std::string_view chunk = name.substr(i, n);
      if (!out.empty()) out += ' ';
      out += "=?UTF-8?B?";
      for (std::size_t k = 0; k < chunk.size(); k += 3) {
        unsigned v = static_cast<unsigned char>(chunk[k]) << 16;
        if (k + 1 < chunk.size()) v |= static_cast<unsigned char>(chunk[k + 1]) << 8;
        if (k + 2 < chunk.size()) v |= static_cast<unsigned char>(chunk[k + 2]);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += k + 1 < chunk.size() ? kBase64[(v >> 6) & 63] : '=';
        out += k + 2 < chunk.size() ? kBase64[v & 63] : '=';
      }
      out += "?=";
      i += n;
    }
  } else if (special) {
    out = "\"";
    for (const char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else {
    out = std::string(name);
  }
  return out + " <" + std::string(address) + ">";
}

std::string DateField(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  // The C locale's day and month names, which RFC 5322 wants.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const long offset = local.tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday],
                local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

std::optional<PreparedMessage> PrepareMessage(std::string_view message, const Preparation& how,
                                              std::string* error) {
  const ParsedMessage parsed = ParseMessage(message);
  PreparedMessage prepared;
  bool hasFrom = false, hasDate = false, hasMessageId = false;
  std::string kept;
  for (const HeaderField& field : parsed.fields) {
    const bool bcc = SameName(field.name, "Bcc");
    if (bcc || SameName(field.name, "To") || SameName(field.name, "Cc")) {
      const auto list = ParseAddressList(FieldValue(field), error);
      if (!list) {
        *error = "cannot read the " + field.name + " field: " + *error;
        return std::nullopt;
      }
      prepared.headerRecipients.insert(prepared.headerRecipients.end(), list->begin(), list->end());
    }
    hasFrom = hasFrom || SameName(field.name, "From");
    hasDate = hasDate || SameName(field.name, "Date");
    hasMessageId = hasMessageId || SameName(field.name, "Message-ID");
    // Blind copies stay blind: the field never goes to the server.
    if (!bcc) kept += field.raw;
  }
  std::string added;
  if (!hasFrom) added += "From: " + Mailbox(how.displayName, how.from) + "\r\n";
  if (!hasDate) added += "Date: " + DateField(how.now) + "\r\n";
  if (!hasMessageId) {
    const std::size_t at = how.from.rfind('@');
    const std::string domain = at == std::string::npos ? "localhost" : how.from.substr(at + 1);
    added += "Message-ID: <" + how.messageIdRandom + "@" + domain + ">\r\n";
  }
  // A last field without its line end would run into the empty line.
  if (!kept.empty() && kept.back() != '\n') kept += "\r\n";
  prepared.message = added + kept;
  const std::string_view body = message.substr(parsed.bodyStart);
  // The empty line between header and body, kept as it was or added.
  if (parsed.separated) {
    const std::size_t end = parsed.bodyStart;
    const bool crlf = end >= 2 && message[end - 2] == '\r';
    prepared.message += crlf ? "\r\n" : "\n";
  } else {
    prepared.message += "\r\n";
  }
  prepared.message += body;
  return prepared;
}

}  // namespace pwtool
