// The message a caller hands to `postwire send`: its header read as RFC 5322
// fields, the recipients of To, Cc and Bcc, Bcc taken out, and the fields a
// message must have added when they are missing.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pwtool {

// The bare addresses of an address list ("Bob <bob@x.org>, team: a@x.org;"), as
// found in a To, Cc or Bcc field or on the command line: display names,
// comments and group names dropped, quoted local parts kept with their
// quotes. Nothing with the reason in *error when the list cannot be read (an
// unclosed quote, comment or angle bracket).
std::optional<std::vector<std::string>> ParseAddressList(std::string_view list, std::string* error);

// One header field as it came, all its lines with their line ends.
struct HeaderField {
  std::string name;  // as written, without the colon
  std::string raw;
};

struct ParsedMessage {
  std::vector<HeaderField> fields;
  // Where the body starts, and whether an empty line separated it from the
  // header (a message may also be a body alone, or a header alone).
  std::size_t bodyStart = 0;
  bool separated = false;
};

// Reads the header block: fields (with their folded lines) up to the first
// empty line, or up to the first line that is neither a field nor a fold.
ParsedMessage ParseMessage(std::string_view message);

// The value of a field unfolded (line ends before a blank or tab removed),
// the colon and the blanks after it left out.
std::string FieldValue(const HeaderField& field);

bool SameName(std::string_view a, std::string_view b);

// What `send` changes in a message before it goes.
struct Preparation {
  std::string from;             // the sender's address, for an added From field
  std::string displayName;      // the sender's name, may be empty
  std::time_t now = 0;          // for an added Date field
  std::string messageIdRandom;  // 32 hex digits for an added Message-ID
};

struct PreparedMessage {
  std::string message;
  std::vector<std::string> headerRecipients;  // To, Cc and Bcc, in that order of appearance
};

// Takes out every Bcc field, collects the recipients of To, Cc and Bcc, and
// adds From, Date and Message-ID when the message has none. Nothing with the
// reason in *error when an address field cannot be read.
std::optional<PreparedMessage> PrepareMessage(std::string_view message, const Preparation& how,
                                              std::string* error);

// "Name <addr>" for a From field: the name as it stands when it is plain
// ASCII words, quoted when it holds specials, in encoded words (UTF-8,
// base64) when it is not ASCII; the address alone without a name.
std::string Mailbox(std::string_view name, std::string_view address);

// RFC 5322 date-time in the local zone: "Fri, 25 Dec 2026 07:30:00 +0100".
std::string DateField(std::time_t when);

}  // namespace pwtool
