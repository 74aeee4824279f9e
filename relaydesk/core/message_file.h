// A compose form kept as a message file (.eml): RFC 5322 header fields To,
// Cc, Bcc and Subject, then the text as a text/plain body in UTF-8.
//
// Writing: an empty field is left out. Header lines end in CR LF and are
// folded at blanks to stay within 78 columns where the field allows it. A
// subject that is not plain printable ASCII (or would be misread as encoded,
// or cannot be folded) is written as RFC 2047 encoded words in UTF-8; in the
// address fields the display names that are not ASCII are (the addresses
// themselves are written as typed: RFC 6532 allows UTF-8 there). The body is
// 8bit, or quoted-printable when a line is longer than 998 octets or holds a
// NUL; its line ends are CR LF, and it ends where the text ends.
//
// Reading takes what such a file holds back exactly, and reads other
// messages as well as it can: LF or CR LF line ends, an mbox "From " line
// before the header, folded fields, field names in any case, encoded words in
// UTF-8, US-ASCII or ISO-8859-1 (Q or B), a quoted-printable or base64 body in
// UTF-8 or ISO-8859-1. A file that does not begin with a header field is all
// text. A multipart body is read as it stands.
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
