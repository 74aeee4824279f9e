// A compose form kept as a message file (.eml): RFC 5322 header fields To,
// Cc, Bcc and Subject, then the text as a text/plain body in UTF-8. Both
// directions go through GMime (ComposeDraft and ParseDraft in mime_message.h).
//
// Writing: an empty field is left out. Header lines end in CR LF and are
// folded to stay within 78 columns. A subject that is not plain ASCII is
// written as RFC 2047 encoded words in UTF-8; in the address fields the
// display names that are not ASCII are, and domains that are not ASCII go as
// IDNA (local parts are written as typed: RFC 6532 allows UTF-8 there). An
// address field that GMime does not read back as typed (a half-typed or
// unusual one) is kept as text. The body is 8bit, or quoted-printable when a
// line is longer than 998 octets; its line ends are CR LF, and it ends where
// the text ends. A NUL in the text is written as U+FFFD.
//
// Reading takes what such a file holds back exactly (line breaks and tabs in
// an address field have become blanks, and its ends are trimmed), and reads
// other messages as ParseMessage does: LF or CR LF line ends, an mbox "From "
// line before the header, folded fields, field names in any case, encoded
// words and bodies in any charset iconv knows, quoted-printable or base64; a
// multipart body as its text part (an HTML one as plain text). Several fields
// of one name make one list. A file that does not begin with a header block
// is all text.
#pragma once

#include <string>
#include <string_view>

namespace relaydesk {

// What the file keeps of a compose form, in UTF-8; the text's lines end with
// CR LF, as in the form's fields.
struct MessageDraft {
  std::string to;
  std::string cc;
  std::string bcc;
  std::string subject;
  std::string text;

  bool operator==(const MessageDraft&) const = default;
};

std::string WriteMessageFile(const MessageDraft& draft);
MessageDraft ReadMessageFile(std::string_view bytes);

}  // namespace relaydesk
