// The header-field extraction: the fuzz input is a retrieved message (sent
// with its final "." line and collected by the session), then the header
// block, the body and every field the exports read are copied out into
// buffers of several sizes. Each result is the full length, and each buffer
// holds the start of the same text, terminated, and nothing beyond its size.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pop3.h"

using namespace postwire;

namespace {

// Calls copy(buffer, size) for several sizes; the text is the same each time
// and returned whole by the largest.
template <class Copy>
std::string CheckSizes(Copy&& copy, size_t limit) {
  std::vector<char> whole(limit + 1, '#');
  const int32_t length = copy(whole.data(), static_cast<int32_t>(whole.size()));
  pwfuzz::Check(length >= 0 && static_cast<size_t>(length) <= limit, "length beyond the results");
  std::string text;
  if (length > 0 || whole[0] == '\0') text.assign(whole.data(), static_cast<size_t>(length));
  for (int32_t size : {0, 1, 2, 7, 64}) {
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '#');
    pwfuzz::Check(copy(size == 0 ? nullptr : buffer.data(), size) == length, "length depends on the buffer");
    pwfuzz::Check(buffer[static_cast<size_t>(size)] == '#', "wrote past the buffer");
    if (size == 0 || buffer[0] == '#') continue;  // nothing written (no header block)
    const size_t kept = static_cast<size_t>(length) < static_cast<size_t>(size) - 1
                            ? static_cast<size_t>(length)
                            : static_cast<size_t>(size) - 1;
    pwfuzz::Check(std::memcmp(buffer.data(), text.data(), kept) == 0 && buffer[kept] == '\0',
                  "cut text is not the start of the whole");
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string message(reinterpret_cast<const char*>(data), size);
  message += "\r\n.\r\n";
  Pop3Session session;
  pwfuzz::ServerStream stream(session, kStateReady, reinterpret_cast<const uint8_t*>(message.data()),
                              message.size());
  session.CollectLines();
  const std::string& results = session.results();
  const size_t limit = results.size();

  const std::string header =
      CheckSizes([&](char* b, int32_t n) { return session.CopyHeaderBlock(b, n); }, limit);
  const std::string body =
      CheckSizes([&](char* b, int32_t n) { return session.CopyMessageBody(b, n); }, limit);
  if (!header.empty()) {
    pwfuzz::Check(results == header + "\r\n" + body, "header block, empty line and body make the message");
  }
  for (const char* name : {"From: ", "To: ", "Subject: ", "Date: ", "CC: "}) {
    const std::string value =
        CheckSizes([&](char* b, int32_t n) { return session.ExtractField(name, b, n); }, 2 * limit + 2);
    if (header.empty()) pwfuzz::Check(value.empty(), "a field found outside a header block");
  }
  return 0;
}
