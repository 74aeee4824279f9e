// Reading and composing Internet messages with GMime 3, without Qt: what the
// viewer and the Mailbox window show of a retrieved message, and the text
// of a reply or forward as it goes to the server.
//
// Reading never throws and never fails: any input, however malformed, gives a
// view of what could be read (an input with no header at all is all text).
// Every string in a view is valid UTF-8 without NUL characters. Header fields
// are decoded from RFC 2047 encoded words in any charset iconv knows; raw
// 8-bit header text is read as UTF-8 when it is valid UTF-8, else in the
// charset of the message's text, else as windows-1252, else as ISO-8859-1.
// The text is decoded from its transfer encoding and converted from its
// charset; text without a charset, or in one that iconv does not know, or
// declared UTF-8 or US-ASCII but not holding a single valid UTF-8 sequence
// beyond ASCII, is read the way raw header text is. Bytes of the text that
// still do not convert become U+FFFD; bytes of an encoded word that do not
// convert from its charset become "?" (GMime's rule). Line ends of the text
// are "\n".
//
// Threads: every function may be called from any thread at the same time.
// GMime is initialised once, on first use, under std::call_once (its
// g_mime_init() keeps an unguarded counter). After that GMime's shared state
// is either read only (the type registry, the default options) or guarded by
// GMime itself (the charset name cache); its objects are not thread-safe,
// and each call here makes and frees its own.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relaydesk {

// A mailbox of an address field: its display name (decoded, may be empty) and
// its bare address (may be empty when the field could not be read as addresses;
// the name then holds the field's text). Groups are given as their members.
struct MailAddress {
  std::string name;
  std::string address;

  bool operator==(const MailAddress&) const = default;
};

struct MimeAttachment {
  std::string name;         // decoded file name (RFC 2231 or 2047); "" when it has none
  std::string contentType;  // "type/subtype" in lower case
  std::size_t size = 0;     // octets after the transfer encoding is undone

  bool operator==(const MimeAttachment&) const = default;
};

// What the viewer shows of a message.
struct MimeView {
  std::vector<MailAddress> from;
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  std::vector<MailAddress> replyTo;
  std::string subject;
  std::string date;                     // the Date field as written, unfolded
  std::optional<std::time_t> dateTime;  // the Date field's time, when it parses
  std::string messageId;                // message identifiers without the angle brackets
  std::string inReplyTo;                // the first identifier of In-Reply-To
  std::vector<std::string> references;  // oldest first, as written
  // The first text/plain part that is not an attachment; without one, the
  // first such text/html part as plain text (textFromHtml).
  std::string text;
  bool textFromHtml = false;
  // In the order of the message: every part that is marked as an attachment
  // or has a file name, and every other part beside the text that is neither
  // an alternative form of it nor an unnamed part of a multipart/related
  // (the images of an HTML text). A message/rfc822 part is one attachment.
  std::vector<MimeAttachment> attachments;
};

// A message as retrieved (RETR), or only its header block (TOP n 0: then the
// text and the attachments are empty and the header fields are read as from
// the whole message).
MimeView ParseMessage(std::string_view raw);

// The decoded content of attachment `index` of ParseMessage(raw), for Save
// As; nothing when there is no such attachment. A message/rfc822 attachment
// is the embedded message as written.
std::optional<std::string> AttachmentData(std::string_view raw, std::size_t index);

// An unstructured header field value (unfolded or not) with its encoded words
// decoded, as one line of UTF-8.
std::string DecodeHeaderValue(std::string_view value);

// The value of the first field called `name` (in any case) of a header block
// (or a whole message), decoded as DecodeHeaderValue does; "" when there is
// no such field.
std::string HeaderBlockField(std::string_view headers, std::string_view name);

// The addresses as one line to show or to put into a To or Cc field:
// "Name <address>" or "address", joined by ", ", names quoted where the
// address syntax needs it and never encoded.
std::string FormatAddresses(const std::vector<MailAddress>& addresses);

// HTML as readable plain text: no tags, scripts or styles; entities decoded;
// paragraphs, line breaks, list items and table rows on lines of their own;
// a link's target in brackets after its text.
std::string HtmlToText(std::string_view html);

// A message to send. `to`, `cc` and `bcc` are address lists as typed ("Name
// <address>, address, ..."); `bcc` is never written into the message, only
// into its envelope. The text is UTF-8 with "\n" or "\r\n" line ends.
// The references are message identifiers without angle brackets, oldest
// first. A date of 0 is the time of composing. Without a message-ID domain,
// the domain of the From address is used.
struct MimeDraft {
  MailAddress from;
  std::string to;
  std::string cc;
  std::string bcc;
  std::string subject;
  std::string text;
  std::string inReplyTo;
  std::vector<std::string> references;
  std::time_t date = 0;
  std::string messageIdDomain;

  bool operator==(const MimeDraft&) const = default;
};

// The draft as an RFC 5322 message with CR LF line ends: Date (with the
// local zone's offset), From, To, Cc, Subject, Message-ID (random, at the
// domain), In-Reply-To and References when set, MIME-Version and a
// text/plain; charset=utf-8 body, quoted-printable when a line is longer
// than 78 characters or the text is not ASCII, else 7bit. Header fields are
// folded within 78 characters where they have room to fold; names and
// subjects that are not ASCII are encoded words in UTF-8. Line breaks in the
// subject or a name become blanks.
std::string ComposeMessage(const MimeDraft& draft);

// A compose form kept as a message file: To, Cc, Bcc and Subject (the other
// fields of the draft are not written: no Date, From or Message-ID), then
// MIME-Version and a text/plain; charset=utf-8 body with CR LF line ends,
// 8bit, or quoted-printable when a line is longer than 998 octets. An address
// field that reads back as typed from GMime's form of it (what
// FormatAddresses gives) is written as addresses by GMime, names that are not
// ASCII as encoded words in UTF-8 and domains that are not ASCII as IDNA;
// any other text in an address field, and the subject, as unstructured text
// (GMime's encoded words where they read back, else Q encoded words). Header
// lines stay within 78 columns. Line breaks and tabs in an address field
// become blanks and its ends are trimmed; NUL and bytes that are not UTF-8
// become U+FFFD; otherwise ParseDraft gives every field back as it was.
std::string ComposeDraft(const MimeDraft& draft);

// The To, Cc, Bcc, Subject and text of a message file, read as ParseMessage
// reads a message (the text "\n"-ended, a multipart body as its text part).
// Each address field is GMime's reading of it when that accounts for all of
// it, else its decoded text; several fields of a name make one list, joined
// by ", ". The subject keeps its tabs. An input that does not begin with a
// header block (an mbox "From " line, then field lines up to an empty line or
// the end) is all text. A UTF-8 byte order mark at the start is skipped.
MimeDraft ParseDraft(std::string_view raw);

// The bare addresses of To, Cc and Bcc, each once (compared without regard to
// case), in their order: the recipients of the SMTP envelope.
std::vector<std::string> EnvelopeRecipients(const MimeDraft& draft);

// A reply from `identity`: To the Reply-To addresses or else the From ones;
// "Re: " before the subject unless it starts with "Re:" in any case; the text
// quoted with "> " (">" on an empty line) after "On DATE, NAME wrote:";
// In-Reply-To the original's Message-ID and References the original's
// References (or else its In-Reply-To) followed by its Message-ID.
MimeDraft ReplyDraft(const MimeView& original, const MailAddress& identity);

// A forward from `identity`: no recipient; "Fwd: " before the subject; the
// text after a "---------- Forwarded message ----------" block with the
// original's From, Date, Subject, To and (when it has one) Cc.
MimeDraft ForwardDraft(const MimeView& original, const MailAddress& identity);

}  // namespace relaydesk
