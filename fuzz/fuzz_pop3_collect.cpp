// The line collector: RETR as POP3_RETRIEVEMAIL does it (the reply's count
// sizes the results) against a server that sends the fuzz input. The results
// must be the lines after the reply up to the "." line, each with one leading
// dot removed, as a plain split of the same bytes at CR LF gives them; input
// that ends before the "." line leaves no results and no connection.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "pop3.h"

using namespace postwire;

namespace {

// Lines of text (each up to and including CR LF) up to the "." line; the
// first line is the reply. Without a "." line: no results and -1 lines.
std::string Expected(std::string_view text, int32_t* lines) {
  std::string out;
  *lines = -1;
  size_t at = text.find("\r\n");
  if (at == std::string_view::npos) return out;
  at += 2;
  int32_t count = 0;
  for (;;) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) return {};
    std::string_view line = text.substr(at, end + 2 - at);
    at = end + 2;
    if (line == ".\r\n") break;
    if (line.front() == '.') line.remove_prefix(1);
    out.append(line);
    ++count;
  }
  *lines = count;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pop3Session session;
  pwfuzz::ServerStream stream(session, kStateReady, data, size);
  auto count = session.CountCommand("RETR 1");
  if (!count) return 0;
  const int32_t lines = session.CollectLines(*count > 0 ? static_cast<size_t>(*count) : 0);
  int32_t expectedLines = 0;
  const std::string expected =
      Expected(std::string_view(reinterpret_cast<const char*>(data), size), &expectedLines);
  pwfuzz::Check(session.results() == expected, "collected lines differ from the lines sent");
  pwfuzz::Check(lines == expectedLines, "line count");
  pwfuzz::Check(session.connected() == (lines >= 0), "a cut-off response keeps the connection");
  // The collector took exactly its lines: the next reply starts after them.
  session.ReadReply();
  return 0;
}
