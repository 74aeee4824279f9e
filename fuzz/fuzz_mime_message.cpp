// Relaydesk's reading of retrieved messages: the fuzz input is a message as
// RETR gives it. ParseMessage must give a view whose every string is clean
// UTF-8 without NUL (and text without CR), every listed attachment must be
// there for Save As with the size the view shows and no further one, and the
// header helpers and the HTML reader must keep the same rules; a reply
// composed from the view has CR LF line ends only and reads back with its From;
// read as a message file, what a form would save of it reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mime_message.h"

using namespace relaydesk;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

bool CleanUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n;
    if (c == 0) return false;
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    else return false;
    if (s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return false;
    }
    if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F) || (c == 0xF0 && b(i + 1) < 0x90) ||
        (c == 0xF4 && b(i + 1) > 0x8F)) {
      return false;
    }
    i += n;
  }
  return true;
}

void CheckAddresses(const std::vector<MailAddress>& list) {
  for (const MailAddress& a : list) {
    Check(CleanUtf8(a.name) && CleanUtf8(a.address), "an address is not clean UTF-8");
  }
}

bool OneLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const MimeView view = ParseMessage(raw);
  CheckAddresses(view.from);
  CheckAddresses(view.to);
  CheckAddresses(view.cc);
  CheckAddresses(view.replyTo);
  for (const std::string* s : {&view.subject, &view.date, &view.messageId, &view.inReplyTo}) {
    Check(CleanUtf8(*s) && OneLine(*s), "a header field is not one line of clean UTF-8");
  }
  for (const std::string& r : view.references) Check(CleanUtf8(r) && OneLine(r), "a reference is not clean");
  Check(CleanUtf8(view.text), "the text is not clean UTF-8");
  Check(view.text.find('\r') == std::string::npos, "the text has a CR");

  for (std::size_t i = 0; i < view.attachments.size(); ++i) {
    const MimeAttachment& a = view.attachments[i];
    Check(CleanUtf8(a.name) && CleanUtf8(a.contentType), "an attachment's name or type is not clean");
    const std::optional<std::string> content = AttachmentData(raw, i);
    Check(content.has_value(), "a listed attachment has no data");
    Check(content->size() == a.size, "an attachment's data is not the size listed");
  }
  Check(!AttachmentData(raw, view.attachments.size()), "data for an attachment beyond the list");

  const std::string subject = HeaderBlockField(raw, "Subject");
  Check(CleanUtf8(subject) && OneLine(subject), "HeaderBlockField is not one line of clean UTF-8");
  const std::string decoded = DecodeHeaderValue(raw.substr(0, 512));
  Check(CleanUtf8(decoded) && OneLine(decoded), "DecodeHeaderValue is not one line of clean UTF-8");
  Check(CleanUtf8(HtmlToText(raw)), "HtmlToText is not clean UTF-8");

  MimeDraft reply = ReplyDraft(view, {"Me", "me@example.org"});
  reply.to = reply.to.empty() ? "someone@example.org" : reply.to;
  const std::string message = ComposeMessage(reply);
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\n') Check(i > 0 && message[i - 1] == '\r', "a composed line ends in a bare LF");
    if (message[i] == '\r') Check(i + 1 < message.size() && message[i + 1] == '\n', "a bare CR in a composed message");
  }
  const MimeView back = ParseMessage(message);
  Check(back.from == std::vector<MailAddress>{reply.from}, "the composed reply has another From");

  // The same bytes as a message file opened in a form: every field clean, and
  // what the form would save of it reads back the same.
  const MimeDraft draft = ParseDraft(raw);
  for (const std::string* s : {&draft.to, &draft.cc, &draft.bcc, &draft.subject, &draft.text}) {
    Check(CleanUtf8(*s), "a field of a message file is not clean UTF-8");
  }
  const MimeDraft again = ParseDraft(ComposeDraft(draft));
  Check(again.to == draft.to && again.cc == draft.cc && again.bcc == draft.bcc, "a saved address field changed");
  Check(again.subject == draft.subject, "a saved subject changed");
  Check(again.text == draft.text, "a saved text changed");
  return 0;
}
