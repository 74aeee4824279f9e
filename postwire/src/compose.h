// The standard message that SMTP_SENDMAILEX sends: an RFC 5322 header with a
// MIME text/plain body, composed from the caller's fields and the clock. Pure
// text work; nothing here touches a session or the network.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postwire {

struct ComposeInput {
  std::string_view from{};         // "" (then defaultFrom), "Name <addr>" or "addr"
  std::string_view defaultFrom{};  // user@domain of the session
  std::string_view to{}, cc{}, bcc{};  // address lists separated by commas, as given
  std::string_view subject{};      // may hold a header fold: CR LF then a blank or tab
  std::string_view body{};         // any line ends
  bool smtpUtf8 = false;         // the server offers SMTPUTF8: raw UTF-8 in the header
  bool eightBitMime = false;     // the server offers 8BITMIME: an 8bit body
  std::time_t now = 0;
};

struct Composed {
  std::string message;       // CR LF line ends throughout, ending in CR LF; not dot-stuffed
  std::string envelopeFrom;  // the address of From, for MAIL FROM
  std::vector<std::string> recipients;  // the addresses of to, cc and bcc, in that order
};

// One entry of an address list: "Name <addr>", "\"Quoted, Name\" <addr>" or
// "addr". The name is unquoted and its blanks are trimmed; so is the address.
struct Mailbox {
  std::string name;
  std::string address;
};

// The entries of a list separated by commas (a comma inside a quoted name or
// inside <...> does not separate). Blank entries and entries without an
// address are left out.
std::vector<Mailbox> ParseAddressList(std::string_view list);

// The whole message, or nothing with LastMessage "E2105 Line break not allowed
// in address" (a CR or LF in from, to, cc or bcc), "E2105 Line break not
// allowed in subject" (a CR or LF in the subject other than a fold), "E2509
// Text is not valid UTF-8 (%s)" naming from, to, cc, bcc, subject or body, or
// "E0300 System error" when the platform gives no random bytes.
std::optional<Composed> ComposeMessage(const ComposeInput& input);

}  // namespace postwire
