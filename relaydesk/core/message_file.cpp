/*
 * Carries a compose form's fields through a MimeDraft to and from file bytes, restoring CR LF on
 * reading.
 */
#include "message_file.h"

#include "mime_message.h"

namespace relaydesk {
namespace {

// Puts a CR before every LF without checking for one, so "a\r\n" would become "a\r\r\n"; pass text
// with bare LF.
std::string CrLfLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

std::string WriteMessageFile(const MessageDraft& draft) {
  MimeDraft mime;
  mime.to = draft.to;
  mime.cc = draft.cc;
  mime.bcc = draft.bcc;
  mime.subject = draft.subject;
  // CR LF can stay here: ComposeDraft reduces line ends to LF itself.
  mime.text = draft.text;
  return ComposeDraft(mime);
}

MessageDraft ReadMessageFile(std::string_view bytes) {
  MimeDraft mime = ParseDraft(bytes);
  return {std::move(mime.to), std::move(mime.cc), std::move(mime.bcc), std::move(mime.subject),
          CrLfLineEnds(mime.text)};
}

}  // namespace relaydesk
