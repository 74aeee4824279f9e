#include "mime_message.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

namespace relaydesk {
namespace {

// ---------------------------------------------------------------------------
// GMime and GLib ownership

void EnsureGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

std::string Take(char* text) {
  GChars owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

std::string StreamBytes(GMimeStream* stream) {
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// ---------------------------------------------------------------------------
// UTF-8 and charsets

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at s[i], or 0 when there is
// none (a stray byte, an overlong form, a surrogate, beyond U+10FFFF, cut).
std::size_t SequenceAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool IsUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// True when s holds at least one well-formed sequence beyond ASCII.
bool HasUtf8Sequence(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (SequenceAt(s, i) > 1) return true;
  }
  return false;
}

// s with every byte that is not part of a well-formed sequence, and every
// NUL, as U+FFFD.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = SequenceAt(s, i);
    if (n == 0 || s[i] == '\0') {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

// Charsets whose text is read as UTF-8: UTF-8 itself, and US-ASCII, which
// senders put on UTF-8 text all the time.
bool IsUtf8OrAscii(std::string_view charset) {
  static constexpr std::string_view kNames[] = {"utf-8", "utf8", "us-ascii", "ascii", "ansi_x3.4-1968", "iso646-us",
                                                "us"};
  const std::string lower = Lower(charset);
  return std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames);
}

// "x-unknown" says the sender did not know; GMime would read it in the
// locale's charset, which is not what the message says either.
bool IconvKnows(const std::string& charset) {
  if (charset.empty() || Lower(charset) == "x-unknown") return false;
  iconv_t cd = g_mime_iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  g_mime_iconv_close(cd);
  return true;
}

// `bytes` in `charset` as UTF-8; each byte that does not convert becomes
// U+FFFD and is counted in `invalid`. Nothing when iconv does not know the
// charset.
std::optional<std::string> Convert(std::string_view bytes, const std::string& charset, std::size_t& invalid) {
  iconv_t cd = g_mime_iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    char* next = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &left, &next, &room);
    const int error = errno;
    out.append(buffer, static_cast<std::size_t>(next - buffer));
    if (rc != static_cast<std::size_t>(-1) || left == 0) break;
    if (error == E2BIG) continue;
    // An invalid sequence, or one cut short by the end: skip one byte.
    out += kReplacement;
    ++invalid;
    ++in;
    --left;
  }
  char* next = buffer;
  std::size_t room = sizeof buffer;
  iconv(cd, nullptr, nullptr, &next, &room);  // the end of a shift state
  out.append(buffer, static_cast<std::size_t>(next - buffer));
  g_mime_iconv_close(cd);
  return out;
}

// The order in which 8-bit text without a usable charset is tried: UTF-8,
// then `preferred` (the charset of the message's text) when iconv knows it,
// then windows-1252, then ISO-8859-1, which takes any byte.
std::vector<std::string> FallbackCharsets(const std::string& preferred) {
  std::vector<std::string> charsets{"UTF-8"};
  if (!preferred.empty() && !IsUtf8OrAscii(preferred) && IconvKnows(preferred)) charsets.push_back(preferred);
  charsets.push_back("windows-1252");
  charsets.push_back("ISO-8859-1");
  return charsets;
}

std::string DecodeUnlabelled(std::string_view bytes, const std::string& preferred) {
  if (IsUtf8(bytes)) return ValidUtf8(bytes);  // only the NULs change
  for (const std::string& charset : FallbackCharsets(preferred)) {
    std::size_t invalid = 0;
    std::optional<std::string> text = Convert(bytes, charset, invalid);
    if (text && invalid == 0) return ValidUtf8(*text);
  }
  return ValidUtf8(bytes);  // not reached: ISO-8859-1 converts every byte
}

// The decoded octets of a text part in its declared charset, as UTF-8.
std::string DecodeText(std::string_view bytes, const std::string& charset) {
  if (charset.empty()) return DecodeUnlabelled(bytes, "");
  if (IsUtf8OrAscii(charset)) {
    if (IsAscii(bytes) || HasUtf8Sequence(bytes)) return ValidUtf8(bytes);
    return DecodeUnlabelled(bytes, "");
  }
  if (!IconvKnows(charset)) return DecodeUnlabelled(bytes, "");
  std::size_t invalid = 0;
  if (std::optional<std::string> text = Convert(bytes, charset, invalid)) return ValidUtf8(*text);
  return DecodeUnlabelled(bytes, "");
}

std::string UnixLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Line breaks and tabs as blanks: what a one-line field shows.
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF is one blank
    out.push_back(c == '\r' || c == '\n' || c == '\t' ? ' ' : c);
  }
  return out;
}

std::string Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A C string for GMime's string functions: a NUL inside would end it early.
std::string CString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (c == '\0') {
      out += kReplacement;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reading header fields

// Parser options whose 8-bit fallback is FallbackCharsets(preferred).
class DecodeOptions {
 public:
  explicit DecodeOptions(const std::string& preferred) : options_(g_mime_parser_options_new()) {
    names_ = FallbackCharsets(preferred);
    for (const std::string& name : names_) pointers_.push_back(name.c_str());
    pointers_.push_back(nullptr);
    g_mime_parser_options_set_fallback_charsets(options_, pointers_.data());
  }
  ~DecodeOptions() { g_mime_parser_options_free(options_); }
  DecodeOptions(const DecodeOptions&) = delete;
  DecodeOptions& operator=(const DecodeOptions&) = delete;

  GMimeParserOptions* get() const { return options_; }

 private:
  GMimeParserOptions* options_;
  std::vector<std::string> names_;
  std::vector<const char*> pointers_;
};

std::string Unfold(const char* raw) {
  if (raw == nullptr) return "";
  return Take(g_mime_utils_header_unfold(raw));
}

std::string DecodeDraftText(GMimeParserOptions* options, const char* raw);

// Decoded as a draft's subject is (GMime's own decoding cuts some runs of
// encoded words short), as one line.
std::string DecodeUnstructured(GMimeParserOptions* options, std::string_view value) {
  return ValidUtf8(OneLine(DecodeDraftText(options, CString(value).c_str())));
}

const char* RawField(GMimeObject* object, const char* name) {
  GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(object), name);
  return header == nullptr ? nullptr : g_mime_header_get_raw_value(header);
}

void AppendAddresses(InternetAddressList* list, std::vector<MailAddress>& out) {
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      AppendAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* name = internet_address_get_name(address);
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      out.push_back({ValidUtf8(OneLine(name ? name : "")), ValidUtf8(OneLine(addr ? addr : ""))});
    }
  }
}

std::vector<MailAddress> ParseAddresses(GMimeParserOptions* options, const char* raw) {
  std::vector<MailAddress> out;
  if (raw == nullptr) return out;
  const std::string unfolded = Unfold(raw);
  if (Trim(unfolded).empty()) return out;
  GRef<InternetAddressList> list(internet_address_list_parse(options, unfolded.c_str()));
  if (list) AppendAddresses(list.get(), out);
  // A field that holds no mailbox ("undisclosed-recipients:;", a bare
  // name) is shown as its text.
  if (out.empty()) out.push_back({DecodeUnstructured(options, unfolded), ""});
  return out;
}

std::vector<std::string> ParseReferences(GMimeParserOptions* options, const char* raw) {
  std::vector<std::string> ids;
  if (raw == nullptr) return ids;
  GMimeReferences* refs = g_mime_references_parse(options, Unfold(raw).c_str());
  if (refs == nullptr) return ids;
  const int count = g_mime_references_length(refs);
  for (int i = 0; i < count; ++i) {
    const char* id = g_mime_references_get_message_id(refs, i);
    if (id != nullptr && *id != '\0') ids.push_back(ValidUtf8(OneLine(id)));
  }
  g_mime_references_free(refs);
  return ids;
}

// ---------------------------------------------------------------------------
// The structure of a message

std::string MimeType(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type == nullptr) return "text/plain";
  return ValidUtf8(Lower(Take(g_mime_content_type_get_mime_type(type))));
}

bool IsType(GMimeObject* object, const char* type, const char* subtype) {
  GMimeContentType* content_type = g_mime_object_get_content_type(object);
  return content_type != nullptr && g_mime_content_type_is_type(content_type, type, subtype);
}

// The part's file name from its own fields: Content-Disposition's filename,
// else Content-Type's name, with RFC 2231 and encoded words. The fields are
// read again here because GMime reads a raw 8-bit parameter in the locale's
// charset; they are first made UTF-8 the way raw header text is.
std::string FileName(GMimeObject* object, GMimeParserOptions* options, const std::string& textCharset) {
  const auto field = [&](const char* name) -> std::optional<std::string> {
    const char* raw = RawField(object, name);
    if (raw == nullptr) return std::nullopt;
    return CString(DecodeUnlabelled(Unfold(raw), textCharset));
  };
  if (const std::optional<std::string> raw = field("Content-Disposition")) {
    GRef<GMimeContentDisposition> disposition(g_mime_content_disposition_parse(options, raw->c_str()));
    const char* name = disposition ? g_mime_content_disposition_get_parameter(disposition.get(), "filename") : nullptr;
    if (name != nullptr && *name != '\0') return ValidUtf8(OneLine(name));
  }
  if (const std::optional<std::string> raw = field("Content-Type")) {
    GRef<GMimeContentType> type(g_mime_content_type_parse(options, raw->c_str()));
    const char* name = type ? g_mime_content_type_get_parameter(type.get(), "name") : nullptr;
    if (name != nullptr && *name != '\0') return ValidUtf8(OneLine(name));
  }
  return "";
}

bool MarkedAsAttachment(GMimeObject* object) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  return disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
}

bool HasFileName(GMimeObject* object) {
  const auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
  return set(g_mime_object_get_content_disposition_parameter(object, "filename")) ||
         set(g_mime_object_get_content_type_parameter(object, "name"));
}

bool MarkedOrNamed(GMimeObject* object) { return MarkedAsAttachment(object) || HasFileName(object); }

// The first leaf of type text/<subtype> that is not an attachment, in the
// order of the message; embedded messages are not looked into.
GMimeObject* FindText(GMimeObject* object, const char* subtype) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      if (GMimeObject* found = FindText(g_mime_multipart_get_part(multipart, i), subtype)) return found;
    }
    return nullptr;
  }
  if (GMIME_IS_PART(object) && IsType(object, "text", subtype) && !MarkedOrNamed(object)) return object;
  return nullptr;
}

bool Contains(GMimeObject* object, GMimeObject* part) {
  if (object == part) return true;
  if (!GMIME_IS_MULTIPART(object)) return false;
  GMimeMultipart* multipart = GMIME_MULTIPART(object);
  const int count = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < count; ++i) {
    if (Contains(g_mime_multipart_get_part(multipart, i), part)) return true;
  }
  return false;
}

// The parts that are listed as attachments, in the order of the message.
void CollectAttachments(GMimeObject* object, GMimeObject* text, bool alternativeOfText, bool inRelated,
                        std::vector<GMimeObject*>& out) {
  if (object == text) return;
  if (GMIME_IS_MULTIPART(object)) {
    const bool alternative = IsType(object, "multipart", "alternative") && text != nullptr && Contains(object, text);
    const bool related = IsType(object, "multipart", "related");
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      CollectAttachments(g_mime_multipart_get_part(multipart, i), text, alternativeOfText || alternative,
                         inRelated || related, out);
    }
    return;
  }
  if (!GMIME_IS_PART(object) && !GMIME_IS_MESSAGE_PART(object)) return;
  if (MarkedOrNamed(object) || !(alternativeOfText || inRelated)) out.push_back(object);
}

// The content of a leaf with its transfer encoding undone, or an embedded
// message as written.
std::string PartData(GMimeObject* object, bool crlf) {
  GRef<GMimeStream> stream(g_mime_stream_mem_new());
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (message != nullptr) {
      GMimeFormatOptions* format = g_mime_format_options_new();
      g_mime_format_options_set_newline_format(format, crlf ? GMIME_NEWLINE_FORMAT_DOS : GMIME_NEWLINE_FORMAT_UNIX);
      g_mime_object_write_to_stream(GMIME_OBJECT(message), format, stream.get());
      g_mime_format_options_free(format);
    }
  } else if (GMIME_IS_PART(object)) {
    if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object))) {
      g_mime_data_wrapper_write_to_stream(content, stream.get());
    }
  }
  return StreamBytes(stream.get());
}

// A message read by GMime, with the parts that the view is made of.
struct Parsed {
  GRef<GMimeMessage> message;  // null when the input has no header block
  GMimeObject* text = nullptr;
  bool textIsHtml = false;
  std::string textCharset;
  std::vector<GMimeObject*> attachments;
  bool crlf = false;  // the input's line ends
};

// True when nothing but line ends follows the header block: a header block
// alone (TOP n 0), with or without its empty line.
bool HeaderBlockOnly(std::string_view raw) {
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) return true;
    std::string_view line = raw.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.empty()) break;
  }
  return raw.find_first_not_of("\r\n", start) == std::string_view::npos;
}

Parsed Parse(std::string_view raw) {
  EnsureGMime();
  Parsed parsed;
  parsed.crlf = raw.find("\r\n") != std::string_view::npos;
  const bool headerOnly = HeaderBlockOnly(raw);
  // GMime drops a last header line that has no line end.
  std::string ended;
  if (headerOnly && !raw.empty() && raw.back() != '\n') {
    ended.assign(raw);
    ended += parsed.crlf ? "\r\n" : "\n";
    raw = ended;
  }
  GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GMimeParserOptions* options = g_mime_parser_options_new();
  parsed.message.reset(g_mime_parser_construct_message(parser.get(), options));
  g_mime_parser_options_free(options);
  if (!parsed.message || headerOnly) return parsed;
  GMimeObject* body = g_mime_message_get_mime_part(parsed.message.get());
  if (body == nullptr) return parsed;
  parsed.text = FindText(body, "plain");
  if (parsed.text == nullptr) {
    parsed.text = FindText(body, "html");
    parsed.textIsHtml = parsed.text != nullptr;
  }
  if (parsed.text != nullptr) {
    const char* charset = g_mime_object_get_content_type_parameter(parsed.text, "charset");
    parsed.textCharset = charset ? Trim(charset) : "";
  }
  CollectAttachments(body, parsed.text, false, false, parsed.attachments);
  return parsed;
}

// The message's text as a view shows it.
std::string TextOf(const Parsed& parsed) {
  if (parsed.text == nullptr) return "";
  const std::string text = UnixLineEnds(DecodeText(PartData(parsed.text, parsed.crlf), parsed.textCharset));
  return parsed.textIsHtml ? HtmlToText(text) : text;
}

// ---------------------------------------------------------------------------
// HTML as text

struct Entity {
  std::string_view name;
  char32_t code;
};

constexpr Entity kEntities[] = {
    {"amp", U'&'},      {"lt", U'<'},        {"gt", U'>'},        {"quot", U'"'},     {"apos", U'\''},
    {"nbsp", U' '},     {"ensp", U' '},      {"emsp", U' '},      {"thinsp", U' '},   {"shy", 0},
    {"zwnj", 0},        {"zwj", 0},          {"copy", 0xA9},      {"reg", 0xAE},      {"trade", 0x2122},
    {"hellip", 0x2026}, {"mdash", 0x2014},   {"ndash", 0x2013},   {"lsquo", 0x2018},  {"rsquo", 0x2019},
    {"sbquo", 0x201A},  {"ldquo", 0x201C},   {"rdquo", 0x201D},   {"bdquo", 0x201E},  {"laquo", 0xAB},
    {"raquo", 0xBB},    {"lsaquo", 0x2039},  {"rsaquo", 0x203A},  {"bull", 0x2022},   {"middot", 0xB7},
    {"deg", 0xB0},      {"plusmn", 0xB1},    {"times", 0xD7},     {"divide", 0xF7},   {"euro", 0x20AC},
    {"pound", 0xA3},    {"yen", 0xA5},       {"cent", 0xA2},      {"sect", 0xA7},     {"para", 0xB6},
    {"iexcl", 0xA1},    {"iquest", 0xBF},    {"micro", 0xB5},     {"frac12", 0xBD},   {"frac14", 0xBC},
    {"frac34", 0xBE},   {"sup2", 0xB2},      {"sup3", 0xB3},      {"dagger", 0x2020}, {"larr", 0x2190},
    {"rarr", 0x2192},   {"uarr", 0x2191},    {"darr", 0x2193},    {"Agrave", 0xC0},   {"Aacute", 0xC1},
    {"Acirc", 0xC2},    {"Atilde", 0xC3},    {"Auml", 0xC4},      {"Aring", 0xC5},    {"AElig", 0xC6},
    {"Ccedil", 0xC7},   {"Egrave", 0xC8},    {"Eacute", 0xC9},    {"Ecirc", 0xCA},    {"Euml", 0xCB},
    {"Igrave", 0xCC},   {"Iacute", 0xCD},    {"Icirc", 0xCE},     {"Iuml", 0xCF},     {"ETH", 0xD0},
    {"Ntilde", 0xD1},   {"Ograve", 0xD2},    {"Oacute", 0xD3},    {"Ocirc", 0xD4},    {"Otilde", 0xD5},
    {"Ouml", 0xD6},     {"Oslash", 0xD8},    {"Ugrave", 0xD9},    {"Uacute", 0xDA},   {"Ucirc", 0xDB},
    {"Uuml", 0xDC},     {"Yacute", 0xDD},    {"THORN", 0xDE},     {"szlig", 0xDF},    {"agrave", 0xE0},
    {"aacute", 0xE1},   {"acirc", 0xE2},     {"atilde", 0xE3},    {"auml", 0xE4},     {"aring", 0xE5},
    {"aelig", 0xE6},    {"ccedil", 0xE7},    {"egrave", 0xE8},    {"eacute", 0xE9},   {"ecirc", 0xEA},
    {"euml", 0xEB},     {"igrave", 0xEC},    {"iacute", 0xED},    {"icirc", 0xEE},    {"iuml", 0xEF},
    {"eth", 0xF0},      {"ntilde", 0xF1},    {"ograve", 0xF2},    {"oacute", 0xF3},   {"ocirc", 0xF4},
    {"otilde", 0xF5},   {"ouml", 0xF6},      {"oslash", 0xF8},    {"ugrave", 0xF9},   {"uacute", 0xFA},
    {"ucirc", 0xFB},    {"uuml", 0xFC},      {"yacute", 0xFD},    {"thorn", 0xFE},    {"yuml", 0xFF},
    {"OElig", 0x152},   {"oelig", 0x153},    {"Scaron", 0x160},   {"scaron", 0x161},  {"Yuml", 0x178},
};

void AppendCodePoint(std::string& out, char32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    out += kReplacement;
  } else if (cp < 0x80) {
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

// Decodes the character reference at html[pos] ('&'); on success appends it
// and moves pos past it, else appends the '&' alone.
void DecodeEntity(std::string_view html, std::size_t& pos, std::string& out) {
  // Longer than any name or number; the search stops there, so that text
  // full of '&' stays linear.
  constexpr std::size_t kLongestReference = 32;
  const std::size_t found = html.substr(pos + 1, kLongestReference).find(';');
  const std::size_t semicolon = found == std::string_view::npos ? found : pos + 1 + found;
  if (semicolon != std::string_view::npos) {
    const std::string_view name = html.substr(pos + 1, semicolon - pos - 1);
    if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      char32_t cp = 0;
      bool ok = !digits.empty();
      for (const char c : digits) {
        const int value = g_ascii_xdigit_value(c);
        if (value < 0 || (!hex && value > 9)) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(value);
        if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range
      }
      if (ok) {
        AppendCodePoint(out, cp);
        pos = semicolon + 1;
        return;
      }
    } else {
      for (const Entity& entity : kEntities) {
        if (entity.name == name) {
          if (entity.code != 0) AppendCodePoint(out, entity.code);
          pos = semicolon + 1;
          return;
        }
      }
    }
  }
  out.push_back('&');
  ++pos;
}

std::string DecodeEntities(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == '&') {
      DecodeEntity(text, pos, out);
    } else {
      out.push_back(text[pos++]);
    }
  }
  return out;
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Plain text as it is built: runs of blanks become one, lines lose their
// trailing blanks, and breaks are counted so that a paragraph leaves one
// empty line however many tags end there.
class TextBuilder {
 public:
  void Text(std::string_view text, bool preformatted) {
    for (const char c : text) {
      if (preformatted) {
        if (c == '\n') {
          Newline();
        } else if (c != '\r') {
          Char(c);
        }
      } else if (IsHtmlSpace(c)) {
        space_ = true;
      } else {
        if (space_ && newlines_ == 0 && !out_.empty()) out_.push_back(' ');
        Char(c);
      }
    }
  }
  // At least `lines` line ends here (1: a new line, 2: an empty line between).
  void Break(int lines) {
    if (out_.empty()) return;
    while (newlines_ < lines) Newline();
  }
  void Newline() {
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    out_.push_back('\n');
    ++newlines_;
    space_ = false;
  }
  std::string Finish() {
    while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ')) out_.pop_back();
    return out_;
  }
  // The text since `mark` (without the blanks around it), for comparing a
  // link's text with its target; a view, not a copy, as links may nest.
  std::size_t Mark() const { return out_.size(); }
  std::string_view Since(std::size_t mark) const {
    std::string_view s = std::string_view(out_).substr(std::min(mark, out_.size()));
    while (!s.empty() && IsHtmlSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsHtmlSpace(s.back())) s.remove_suffix(1);
    return s;
  }

 private:
  void Char(char c) {
    out_.push_back(c);
    newlines_ = 0;
    space_ = false;
  }

  std::string out_;
  int newlines_ = 0;
  bool space_ = false;
};

// The value of attribute `name` in a tag's text after its name.
std::string Attribute(std::string_view attributes, std::string_view name) {
  std::size_t pos = 0;
  while (pos < attributes.size()) {
    while (pos < attributes.size() && (IsHtmlSpace(attributes[pos]) || attributes[pos] == '/')) ++pos;
    const std::size_t start = pos;
    while (pos < attributes.size() && !IsHtmlSpace(attributes[pos]) && attributes[pos] != '=' &&
           attributes[pos] != '/') {
      ++pos;
    }
    const std::string key = Lower(attributes.substr(start, pos - start));
    while (pos < attributes.size() && IsHtmlSpace(attributes[pos])) ++pos;
    std::string value;
    if (pos < attributes.size() && attributes[pos] == '=') {
      ++pos;
      while (pos < attributes.size() && IsHtmlSpace(attributes[pos])) ++pos;
      if (pos < attributes.size() && (attributes[pos] == '"' || attributes[pos] == '\'')) {
        const char quote = attributes[pos++];
        const std::size_t end = std::min(attributes.find(quote, pos), attributes.size());
        value = attributes.substr(pos, end - pos);
        pos = end + 1;
      } else {
        const std::size_t valueStart = pos;
        while (pos < attributes.size() && !IsHtmlSpace(attributes[pos])) ++pos;
        value = attributes.substr(valueStart, pos - valueStart);
      }
    }
    if (key == name) return Trim(DecodeEntities(value));
    if (key.empty() && pos == start) ++pos;
  }
  return "";
}

// The end of the tag that starts at html[pos] ('<'): the position after its
// '>', with quoted attribute values skipped.
std::size_t TagEnd(std::string_view html, std::size_t pos) {
  char quote = 0;
  for (std::size_t i = pos + 1; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      // Quotes open only inside an attribute value (after '=').
      std::size_t k = i;
      while (k > pos && IsHtmlSpace(html[k - 1])) --k;
      if (k > pos && html[k - 1] == '=') quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return html.size();
}

std::size_t FindNoCase(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    if (g_ascii_strncasecmp(haystack.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  return std::string_view::npos;
}

int BreaksAround(std::string_view tag) {
  static constexpr std::string_view kParagraphs[] = {"p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote",
                                                     "pre", "table", "ul", "ol", "dl", "hr"};
  static constexpr std::string_view kLines[] = {"div", "li", "tr", "dt", "dd", "section", "article", "header",
                                                "footer", "nav", "aside", "main", "form", "address", "center",
                                                "figure", "figcaption", "caption", "title", "body", "tbody",
                                                "thead", "tfoot", "fieldset", "details", "summary"};
  if (std::find(std::begin(kParagraphs), std::end(kParagraphs), tag) != std::end(kParagraphs)) return 2;
  if (std::find(std::begin(kLines), std::end(kLines), tag) != std::end(kLines)) return 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Composing

std::vector<std::string> Addresses(const std::string& typed) {
  std::vector<std::string> out;
  const std::string line = CString(OneLine(typed));
  if (Trim(line).empty()) return out;
  GRef<InternetAddressList> list(internet_address_list_parse(nullptr, line.c_str()));
  if (!list) return out;
  std::vector<MailAddress> mailboxes;
  AppendAddresses(list.get(), mailboxes);
  for (MailAddress& m : mailboxes) {
    if (!m.address.empty()) out.push_back(std::move(m.address));
  }
  return out;
}

void SetUtf8(InternetAddressList* list) {
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    internet_address_set_charset(address, "utf-8");
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      SetUtf8(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)));
    }
  }
}

// False when the field holds no address (nothing is added then).
bool AddRecipients(GMimeMessage* message, GMimeAddressType type, const std::string& typed) {
  const std::string line = CString(ValidUtf8(OneLine(typed)));
  if (Trim(line).empty()) return false;
  GRef<InternetAddressList> parsed(internet_address_list_parse(nullptr, line.c_str()));
  if (!parsed || internet_address_list_length(parsed.get()) == 0) return false;
  SetUtf8(parsed.get());
  internet_address_list_append(g_mime_message_get_addresses(message, type), parsed.get());
  return true;
}

// A message identifier as it goes between angle brackets: no blanks, no
// brackets, one line.
std::string BareId(std::string_view id) {
  std::string out;
  for (const char c : ValidUtf8(id)) {
    if (c != '<' && c != '>' && !IsHtmlSpace(c) && c != '\0') out.push_back(c);
  }
  return out;
}

bool NeedsQuotedPrintable(std::string_view text) {
  constexpr std::size_t kLongestLine = 78;
  if (!IsAscii(text)) return true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > kLongestLine) return true;
    start = end + 1;
  }
  return false;
}

std::string QuoteLines(std::string_view text) {
  std::string out;
  std::string body(text);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    const std::string_view line = std::string_view(body).substr(start, end - start);
    out += line.empty() ? ">" : "> ";
    out += line;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// A display name as a phrase: as it is when it is made of atoms and blanks
// (and characters beyond ASCII), else as a quoted string.
std::string DisplayName(const std::string& name) {
  static constexpr std::string_view kSpecials = "()<>[]:;@\\,.\"";
  const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
    return kSpecials.find(c) != std::string_view::npos || (static_cast<unsigned char>(c) < 0x20);
  });
  if (plain) return name;
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

std::string Sender(const MimeView& view) {
  for (const MailAddress& a : view.from) {
    if (!a.name.empty()) return a.name;
    if (!a.address.empty()) return a.address;
  }
  return "";
}

// The text (with "\n" line ends) as the message's text/plain; charset=utf-8
// body in `encoding`.
void SetTextBody(GMimeMessage* message, const std::string& text, GMimeContentEncoding encoding) {
  GRef<GMimeTextPart> body(g_mime_text_part_new_with_subtype("plain"));
  g_mime_text_part_set_charset(body.get(), "utf-8");
  GRef<GMimeStream> content(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GRef<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(content.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(GMIME_PART(body.get()), wrapper.get());
  g_mime_part_set_content_encoding(GMIME_PART(body.get()), encoding);
  g_mime_message_set_mime_part(message, GMIME_OBJECT(body.get()));
}

std::string WriteCrLf(GMimeObject* object) {
  GMimeFormatOptions* format = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
  GRef<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(object, format, out.get());
  g_mime_format_options_free(format);
  return StreamBytes(out.get());
}

// ---------------------------------------------------------------------------
// Draft files

// RFC 5322 2.1.1: a line SHOULD hold at most 78 characters and MUST hold at
// most 998, both without its line end.
constexpr std::size_t kFoldColumn = 78;
constexpr std::size_t kLineLimit = 998;
// RFC 2047 2 allows 75 characters in an encoded word; ours hold at most 69,
// so that even one after "Subject: " stays within the fold column.
constexpr std::size_t kEncodedWordMax = 69;

// An unstructured field value as one line of UTF-8, tabs kept: a draft's
// subject may hold them.
//
// GMime decodes a run of adjacent encoded words of one charset as one
// payload (for senders that split a character between two words), and so
// misreads a B word padded with "=" that is not the last of its run: the run
// is ended after such a word, and the blanks between runs are dropped as
// between any two encoded words (RFC 2047 6.2).
std::string DecodeDraftText(GMimeParserOptions* options, const char* raw) {
  if (raw == nullptr) return "";
  const std::string unfolded = Unfold(raw);
  const auto encodedWord = [](std::string_view token) {
    if (token.size() < 8 || !token.starts_with("=?") || !token.ends_with("?=")) return 0;
    const std::size_t q = token.find('?', 2);
    if (q == std::string_view::npos || q + 3 > token.size() - 2 || token[q + 2] != '?') return 0;
    const bool padded = token[token.size() - 3] == '=';
    return (token[q + 1] == 'B' || token[q + 1] == 'b') && padded ? 2 : 1;
  };
  std::string text;
  const auto decode = [&](const std::string& part) {
    text += ValidUtf8(Take(g_mime_utils_header_decode_text(options, part.c_str())));
  };
  std::string run;  // encoded words, or text that holds no run break
  std::size_t pos = 0;
  while (pos < unfolded.size()) {
    const std::size_t start = unfolded.find_first_not_of(" \t", pos);
    const std::size_t end = std::min(unfolded.find_first_of(" \t", start), unfolded.size());
    if (start == std::string::npos) {
      run += unfolded.substr(pos);
      break;
    }
    run += unfolded.substr(pos, end - pos);
    pos = end;
    if (encodedWord(std::string_view(unfolded).substr(start, end - start)) == 2) {
      const std::size_t next = unfolded.find_first_not_of(" \t", pos);
      const std::size_t nextEnd = std::min(unfolded.find_first_of(" \t", next), unfolded.size());
      if (next != std::string::npos && encodedWord(std::string_view(unfolded).substr(next, nextEnd - next)) != 0) {
        decode(run);
        run.clear();
        pos = next;  // the blanks between the two words go
      }
    }
  }
  decode(run);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

// An address field as typed into a form: GMime's reading of it when that
// accounts for all of the field (the field reads the same once written the
// way GMime writes those addresses) and holds nothing left encoded (an
// encoded word where an address should be), else the field's text.
std::string DraftAddressText(GMimeParserOptions* options, const char* raw) {
  const std::string text = OneLine(DecodeDraftText(options, raw));
  const std::string addresses = FormatAddresses(ParseAddresses(options, raw));
  if (addresses == text) return addresses;
  if (OneLine(DecodeDraftText(options, CString(addresses).c_str())) != addresses) return text;
  GRef<InternetAddressList> list(internet_address_list_parse(options, CString(addresses).c_str()));
  if (!list) return text;
  SetUtf8(list.get());
  const std::string rewritten = Take(internet_address_list_to_string(list.get(), nullptr, TRUE));
  return OneLine(DecodeDraftText(options, rewritten.c_str())) == text ? addresses : text;
}

// The value of every field called `name`, as `read` gives it, joined by
// ", " (several To fields make one list).
template <class Read>
std::string AllFields(GMimeObject* object, const char* name, Read read) {
  std::string out;
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  const int count = g_mime_header_list_get_count(headers);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) != 0) continue;
    const std::string value = read(g_mime_header_get_raw_value(header));
    if (value.empty()) continue;
    if (!out.empty()) out += ", ";
    out += value;
  }
  return out;
}

// RFC 2047 4.2 and 5 (3): Q encoded words in UTF-8 of whole characters,
// separated by blanks. GMime's own encoder writes a run without blanks as one
// word however long, and its reader, which joins adjacent words before
// decoding them, misreads B words padded with "=" in the middle of a run;
// Q words have neither fault.
std::string QEncodedWords(std::string_view text) {
  constexpr std::string_view kStart = "=?UTF-8?Q?";
  constexpr std::string_view kEnd = "?=";
  constexpr std::size_t kRoom = kEncodedWordMax - kStart.size() - kEnd.size();
  const auto literal = [](unsigned char c) {
    return g_ascii_isalnum(c) || std::string_view("!*+-/").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::string out;
  std::string word;
  const auto flush = [&] {
    if (!out.empty()) out += ' ';
    out.append(kStart).append(word).append(kEnd);
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = std::max<std::size_t>(1, SequenceAt(text, i));
    std::string encoded;
    for (std::size_t k = i; k < i + length && k < text.size(); ++k) {
      const auto c = static_cast<unsigned char>(text[k]);
      if (c == ' ') {
        encoded += '_';
      } else if (literal(c)) {
        encoded += static_cast<char>(c);
      } else {
        encoded += '=';
        encoded += "0123456789ABCDEF"[c >> 4];
        encoded += "0123456789ABCDEF"[c & 15];
      }
    }
    if (!word.empty() && word.size() + encoded.size() > kRoom) flush();
    word += encoded;
    i += length;
  }
  if (!word.empty()) flush();
  return out;
}

// The raw value (" text\n", folded) of field `name` holding `words`, folded
// at their blanks before the fold column.
std::string FoldAtBlanks(std::string_view name, std::string_view words) {
  std::string out;
  std::size_t column = name.size() + 1;
  std::size_t start = 0;
  while (start < words.size()) {
    const std::size_t end = std::min(words.find(' ', start), words.size());
    const std::string_view word = words.substr(start, end - start);
    if (column > name.size() + 1 && column + 1 + word.size() > kFoldColumn) {
      out += '\n';
      column = 0;
    }
    out += ' ';
    out += word;
    column += 1 + word.size();
    start = end + 1;
  }
  return out + '\n';
}

bool LinesWithin(std::size_t limit, std::string_view name, std::string_view raw) {
  std::size_t column = name.size() + 1;  // "Name:"
  for (const char c : raw) {
    if (c == '\n') {
      column = 0;
    } else if (++column > limit) {
      return false;
    }
  }
  return true;
}

// Sets field `name` of the message to a raw value that `read` gives back as
// `text`, the first of: the addresses as GMime set them (`addresses`) within
// the fold column; GMime's encoding of unstructured text within it, for an
// address field only when it is ASCII (encoded words would hide its
// addresses); the addresses with lines as long as an address or an encoded
// name is; the unstructured text; Q words.
template <class Read>
void SetDraftField(GMimeMessage* message, const char* name, const std::string& text, bool addresses, Read read) {
  GMimeObject* object = GMIME_OBJECT(message);
  GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(object), name);
  const auto good = [&](const std::string& raw, std::size_t limit) {
    return !raw.empty() && LinesWithin(limit, name, raw) && read(raw.c_str()) == text;
  };
  const char* set = addresses && header != nullptr ? g_mime_header_get_raw_value(header) : nullptr;
  const std::string asAddresses = set != nullptr ? set : "";
  if (good(asAddresses, kFoldColumn)) return;
  GMimeFormatOptions* format = g_mime_format_options_new();
  const std::string encoded = Take(g_mime_utils_header_encode_text(format, CString(text).c_str(), "utf-8"));
  const std::string unfolded = std::string(name) + ": " + encoded;
  const std::string field = Take(g_mime_utils_unstructured_header_fold(nullptr, format, unfolded.c_str()));
  g_mime_format_options_free(format);
  const std::string unstructured = field.substr(std::min(field.size(), std::string_view(name).size() + 1));
  std::string raw;
  if (good(unstructured, kFoldColumn) && (!addresses || IsAscii(text))) {
    raw = unstructured;
  } else if (good(asAddresses, kLineLimit)) {
    return;
  } else if (good(unstructured, kFoldColumn)) {
    raw = unstructured;
  } else {
    raw = FoldAtBlanks(name, QEncodedWords(text));
  }
  if (header == nullptr) {
    g_mime_object_set_header(object, name, "", nullptr);
    header = g_mime_header_list_get_header(g_mime_object_get_header_list(object), name);
  }
  g_mime_header_set_raw_value(header, raw.c_str());
}

// True when the input begins with a header block: field lines (an mbox
// "From " line may come first) up to an empty line or the end. Anything else
// is a text file.
bool StartsWithHeader(std::string_view raw) {
  const auto line = [&](std::size_t start) {
    const std::size_t end = std::min(raw.find('\n', start), raw.size());
    std::string_view l = raw.substr(start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return std::pair(l, end + 1);
  };
  // RFC 5322 3.6.8: a field name is printable ASCII without ":"; obsolete
  // syntax allows blanks before the colon.
  const auto field = [](std::string_view l) {
    std::size_t i = 0;
    while (i < l.size() && l[i] > ' ' && l[i] < 0x7F && l[i] != ':') ++i;
    const std::size_t nameEnd = i;
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    return nameEnd > 0 && i < l.size() && l[i] == ':';
  };
  std::size_t start = 0;
  if (raw.starts_with("From ")) {
    const std::size_t next = line(0).second;
    if (next < raw.size() && field(line(next).first)) start = next;
  }
  for (bool first = true; start < raw.size(); first = false) {
    const auto [l, next] = line(start);
    if (l.empty()) return !first;
    if ((first || (l.front() != ' ' && l.front() != '\t')) && !field(l)) return false;
    start = next;
  }
  return start > 0;
}

}  // namespace

// ---------------------------------------------------------------------------

MimeView ParseMessage(std::string_view raw) {
  Parsed parsed = Parse(raw);
  MimeView view;
  if (!parsed.message) {
    view.text = UnixLineEnds(DecodeUnlabelled(raw, ""));
    return view;
  }
  const DecodeOptions options(parsed.textCharset);
  GMimeObject* message = GMIME_OBJECT(parsed.message.get());
  view.from = ParseAddresses(options.get(), RawField(message, "From"));
  view.to = ParseAddresses(options.get(), RawField(message, "To"));
  view.cc = ParseAddresses(options.get(), RawField(message, "Cc"));
  view.replyTo = ParseAddresses(options.get(), RawField(message, "Reply-To"));
  if (const char* subject = RawField(message, "Subject")) view.subject = DecodeUnstructured(options.get(), subject);
  if (const char* date = RawField(message, "Date")) {
    view.date = OneLine(DecodeUnlabelled(Trim(Unfold(date)), parsed.textCharset));
    if (GDateTime* when = g_mime_utils_header_decode_date(Unfold(date).c_str())) {
      view.dateTime = static_cast<std::time_t>(g_date_time_to_unix(when));
      g_date_time_unref(when);
    }
  }
  if (const char* id = RawField(message, "Message-ID")) {
    view.messageId = ValidUtf8(OneLine(Take(g_mime_utils_decode_message_id(Unfold(id).c_str()))));
  }
  const std::vector<std::string> inReplyTo = ParseReferences(options.get(), RawField(message, "In-Reply-To"));
  if (!inReplyTo.empty()) view.inReplyTo = inReplyTo.front();
  view.references = ParseReferences(options.get(), RawField(message, "References"));

  view.textFromHtml = parsed.textIsHtml;
  view.text = TextOf(parsed);
  for (GMimeObject* part : parsed.attachments) {
    view.attachments.push_back(
        {FileName(part, options.get(), parsed.textCharset), MimeType(part), PartData(part, parsed.crlf).size()});
  }
  return view;
}

std::optional<std::string> AttachmentData(std::string_view raw, std::size_t index) {
  Parsed parsed = Parse(raw);
  if (index >= parsed.attachments.size()) return std::nullopt;
  return PartData(parsed.attachments[index], parsed.crlf);
}

std::string DecodeHeaderValue(std::string_view value) {
  EnsureGMime();
  const DecodeOptions options("");
  return DecodeUnstructured(options.get(), value);
}

std::string HeaderBlockField(std::string_view headers, std::string_view name) {
  // Only the header block: the body is not needed.
  std::size_t start = 0;
  while (start < headers.size()) {
    const std::size_t end = headers.find('\n', start);
    const std::string_view line = headers.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.empty() || line == "\r") break;
    start = end == std::string_view::npos ? headers.size() : end + 1;
  }
  Parsed parsed = Parse(headers.substr(0, start));
  if (!parsed.message) return "";
  const char* raw = RawField(GMIME_OBJECT(parsed.message.get()), CString(name).c_str());
  return raw == nullptr ? "" : DecodeHeaderValue(raw);
}

std::string FormatAddresses(const std::vector<MailAddress>& addresses) {
  std::string out;
  for (const MailAddress& a : addresses) {
    const std::string name = ValidUtf8(OneLine(a.name));
    const std::string address = ValidUtf8(OneLine(a.address));
    if (name.empty() && address.empty()) continue;
    if (!out.empty()) out += ", ";
    if (address.empty()) {
      out += name;
    } else if (name.empty()) {
      out += address;
    } else {
      out += DisplayName(name) + " <" + address + ">";
    }
  }
  return out;
}

std::string HtmlToText(std::string_view html) {
  TextBuilder text;
  int preformatted = 0;
  struct Link {
    std::string target;
    std::size_t mark;
  };
  std::vector<Link> links;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const char c = html[pos];
    if (c == '&') {
      std::string decoded;
      DecodeEntity(html, pos, decoded);
      text.Text(decoded, preformatted > 0);
      continue;
    }
    if (c != '<') {
      const std::size_t end = std::min(html.find_first_of("<&", pos), html.size());
      text.Text(html.substr(pos, end - pos), preformatted > 0);
      pos = end;
      continue;
    }
    if (html.substr(pos, 4) == "<!--") {
      const std::size_t end = html.find("-->", pos + 4);
      pos = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    std::size_t nameStart = pos + 1;
    const bool closing = nameStart < html.size() && html[nameStart] == '/';
    if (closing) ++nameStart;
    std::size_t nameEnd = nameStart;
    while (nameEnd < html.size() && g_ascii_isalnum(html[nameEnd])) ++nameEnd;
    if (nameEnd == nameStart && (nameStart >= html.size() || (html[nameStart] != '!' && html[nameStart] != '?'))) {
      text.Text("<", preformatted > 0);  // a '<' that opens no tag
      ++pos;
      continue;
    }
    const std::size_t end = TagEnd(html, pos);
    const std::string tag = Lower(html.substr(nameStart, nameEnd - nameStart));
    const std::string_view attributes =
        html.substr(nameEnd, end - nameEnd - (end <= html.size() && html[end - 1] == '>' ? 1 : 0));
    pos = end;
    if (!closing && (tag == "script" || tag == "style" || tag == "head" || tag == "title")) {
      // Their content is never text; without an end tag, nothing after is.
      const std::size_t close = FindNoCase(html, "</" + tag, pos);
      pos = close == std::string_view::npos ? html.size() : TagEnd(html, close);
      if (tag == "title") text.Break(1);
      continue;
    }
    if (tag == "br") {
      text.Newline();
    } else if (tag == "pre") {
      text.Break(2);
      preformatted = std::max(0, preformatted + (closing ? -1 : 1));
    } else if (tag == "td" || tag == "th") {
      if (!closing) text.Text(" ", false);
    } else if (tag == "li" && !closing) {
      text.Break(1);
      text.Text("- ", true);
    } else if (tag == "a") {
      if (!closing) {
        links.push_back({Attribute(attributes, "href"), text.Mark()});
      } else if (!links.empty()) {
        const Link link = links.back();
        links.pop_back();
        const std::string_view shown = text.Since(link.mark);
        const std::string_view target = link.target;
        const bool same = target == shown || (target.substr(0, 7) == "mailto:" && target.substr(7) == shown);
        if (!target.empty() && !same && target.front() != '#') {
          text.Text(" [" + link.target + "]", false);
        }
      }
    } else if (const int breaks = BreaksAround(tag)) {
      text.Break(breaks);
    }
  }
  return ValidUtf8(text.Finish());
}

std::string ComposeMessage(const MimeDraft& draft) {
  EnsureGMime();
  GRef<GMimeMessage> message(g_mime_message_new(FALSE));
  GMimeObject* object = GMIME_OBJECT(message.get());

  const std::time_t now = draft.date != 0 ? draft.date : std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  GTimeZone* zone = g_time_zone_new_offset(static_cast<gint32>(local.tm_gmtoff));
  GDateTime* utc = g_date_time_new_from_unix_utc(static_cast<gint64>(now));
  GDateTime* date = g_date_time_to_timezone(utc, zone);
  g_mime_message_set_date(message.get(), date);
  g_date_time_unref(date);
  g_date_time_unref(utc);
  g_time_zone_unref(zone);

  const std::string fromAddress = CString(ValidUtf8(Trim(OneLine(draft.from.address))));
  GRef<InternetAddress> from(
      internet_address_mailbox_new(CString(ValidUtf8(Trim(OneLine(draft.from.name)))).c_str(), fromAddress.c_str()));
  internet_address_set_charset(from.get(), "utf-8");
  internet_address_list_add(g_mime_message_get_from(message.get()), from.get());
  AddRecipients(message.get(), GMIME_ADDRESS_TYPE_TO, draft.to);
  AddRecipients(message.get(), GMIME_ADDRESS_TYPE_CC, draft.cc);
  const std::string subject = CString(ValidUtf8(OneLine(draft.subject)));
  if (subject.empty()) {
    g_mime_message_set_subject(message.get(), "", "utf-8");
  } else {
    // GMime's own encoding of a subject does not always read back (a long run
    // without blanks, text that looks like an encoded word, blanks at its
    // ends): the form a message file uses, checked by reading it back.
    const DecodeOptions options("");
    SetDraftField(message.get(), "Subject", subject, false,
                  [&](const char* raw) { return DecodeDraftText(options.get(), raw); });
  }

  std::string domain = BareId(draft.messageIdDomain);
  if (domain.empty()) {
    const std::size_t at = fromAddress.rfind('@');
    if (at != std::string::npos) domain = BareId(fromAddress.substr(at + 1));
  }
  if (domain.empty()) domain = "localhost";
  g_mime_message_set_message_id(message.get(), Take(g_mime_utils_generate_message_id(domain.c_str())).c_str());
  if (const std::string id = BareId(draft.inReplyTo); !id.empty()) {
    g_mime_object_set_header(object, "In-Reply-To", ("<" + id + ">").c_str(), nullptr);
  }
  std::string references;
  for (const std::string& reference : draft.references) {
    const std::string id = BareId(reference);
    if (id.empty()) continue;
    if (!references.empty()) references += ' ';
    references += "<" + id + ">";
  }
  if (!references.empty()) g_mime_object_set_header(object, "References", references.c_str(), nullptr);

  const std::string text = UnixLineEnds(ValidUtf8(draft.text));
  SetTextBody(message.get(), text,
              NeedsQuotedPrintable(text) ? GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE : GMIME_CONTENT_ENCODING_7BIT);
  return WriteCrLf(object);
}

std::string ComposeDraft(const MimeDraft& draft) {
  EnsureGMime();
  GRef<GMimeMessage> message(g_mime_message_new(FALSE));
  const DecodeOptions options("");
  const auto addressText = [&](const char* raw) { return DraftAddressText(options.get(), raw); };
  const struct {
    const char* name;
    GMimeAddressType type;
    const std::string& typed;
  } fields[] = {{"To", GMIME_ADDRESS_TYPE_TO, draft.to},
                {"Cc", GMIME_ADDRESS_TYPE_CC, draft.cc},
                {"Bcc", GMIME_ADDRESS_TYPE_BCC, draft.bcc}};
  for (const auto& [name, type, typed] : fields) {
    const std::string text = CString(ValidUtf8(Trim(OneLine(typed))));
    if (text.empty()) continue;
    const bool addresses = FormatAddresses(ParseAddresses(options.get(), text.c_str())) == text &&
                           AddRecipients(message.get(), type, text);
    SetDraftField(message.get(), name, text, addresses, addressText);
  }
  if (!draft.subject.empty()) {
    SetDraftField(message.get(), "Subject", CString(ValidUtf8(draft.subject)), false,
                  [&](const char* raw) { return DecodeDraftText(options.get(), raw); });
  }
  const std::string text = UnixLineEnds(ValidUtf8(draft.text));
  bool longLine = false;
  for (std::size_t start = 0; start <= text.size() && !longLine;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    longLine = end - start > kLineLimit;
    start = end + 1;
  }
  SetTextBody(message.get(), text, longLine ? GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE : GMIME_CONTENT_ENCODING_8BIT);
  std::string out = WriteCrLf(GMIME_OBJECT(message.get()));
  // GMime ends a message it composes with a line end; the text ends where it
  // ends: in 8bit that line end goes, in quoted-printable it becomes a soft
  // break (unless GMime's encoder ended the text with one already).
  if (!text.empty() && text.back() != '\n' && out.ends_with("\r\n")) {
    if (!longLine) {
      out.resize(out.size() - 2);
    } else if (!out.ends_with("=\r\n")) {
      out.insert(out.size() - 2, "=");
    }
  }
  return out;
}

namespace {

// The body of a message whose body is nothing but line ends, which the
// parser takes for a header block alone; "" for any other message.
std::string BlankBody(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\n') continue;
    std::size_t next = i + 1;
    if (next < raw.size() && raw[next] == '\r') ++next;
    if (next < raw.size() && raw[next] == '\n') {  // the empty line after the header block
      const std::string_view body = raw.substr(next + 1);
      return body.find_first_not_of("\r\n") == std::string_view::npos ? UnixLineEnds(body) : std::string();
    }
  }
  return {};
}

}  // namespace

MimeDraft ParseDraft(std::string_view raw) {
  EnsureGMime();  // the charset conversions of a file that is all text need it too
  MimeDraft draft;
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);  // a byte order mark
  Parsed parsed;
  if (StartsWithHeader(raw)) parsed = Parse(raw);
  if (!parsed.message) {
    draft.text = UnixLineEnds(DecodeUnlabelled(raw, ""));
    return draft;
  }
  const DecodeOptions options(parsed.textCharset);
  GMimeObject* message = GMIME_OBJECT(parsed.message.get());
  const auto addressText = [&](const char* value) { return DraftAddressText(options.get(), value); };
  // As a form keeps them: one line, without blanks at its ends.
  draft.to = Trim(AllFields(message, "To", addressText));
  draft.cc = Trim(AllFields(message, "Cc", addressText));
  draft.bcc = Trim(AllFields(message, "Bcc", addressText));
  draft.subject = DecodeDraftText(options.get(), RawField(message, "Subject"));
  draft.text = TextOf(parsed);
  if (draft.text.empty()) draft.text = BlankBody(raw);
  return draft;
}

std::vector<std::string> EnvelopeRecipients(const MimeDraft& draft) {
  EnsureGMime();
  std::vector<std::string> out;
  for (const std::string* field : {&draft.to, &draft.cc, &draft.bcc}) {
    for (std::string& address : Addresses(*field)) {
      const bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& known) {
        return known.size() == address.size() && g_ascii_strncasecmp(known.data(), address.data(), known.size()) == 0;
      });
      if (!seen) out.push_back(std::move(address));
    }
  }
  return out;
}

MimeDraft ReplyDraft(const MimeView& original, const MailAddress& identity) {
  MimeDraft draft;
  draft.from = identity;
  draft.to = FormatAddresses(original.replyTo.empty() ? original.from : original.replyTo);
  const std::string subject = Trim(original.subject);
  draft.subject = g_ascii_strncasecmp(subject.c_str(), "re:", 3) == 0 ? subject : "Re: " + subject;
  std::string who = Sender(original);
  if (who.empty()) who = "the sender";
  std::string intro = original.date.empty() ? who + " wrote:\n" : "On " + original.date + ", " + who + " wrote:\n";
  draft.text = intro + QuoteLines(original.text);
  draft.inReplyTo = original.messageId;
  draft.references = original.references;
  if (draft.references.empty() && !original.inReplyTo.empty()) draft.references.push_back(original.inReplyTo);
  if (!original.messageId.empty()) draft.references.push_back(original.messageId);
  return draft;
}

MimeDraft ForwardDraft(const MimeView& original, const MailAddress& identity) {
  MimeDraft draft;
  draft.from = identity;
  draft.subject = "Fwd: " + Trim(original.subject);
  std::string text = "---------- Forwarded message ----------\n";
  text += "From: " + FormatAddresses(original.from) + "\n";
  text += "Date: " + original.date + "\n";
  text += "Subject: " + original.subject + "\n";
  text += "To: " + FormatAddresses(original.to) + "\n";
  if (!original.cc.empty()) text += "Cc: " + FormatAddresses(original.cc) + "\n";
  text += "\n" + original.text;
  draft.text = text;
  return draft;
}

}  // namespace relaydesk
