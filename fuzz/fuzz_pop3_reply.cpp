// The POP3 reply reader and the count and size parsers: STAT, LIST n and
// NOOP against a server that sends the fuzz input, then every line left in
// it, each judged and its two numbers read. The numbers are checked against
// a reading of the same text done differently: the run of digits as a whole,
// saturated to 32 bits.
#include <charconv>
#include <climits>
#include <string_view>

#include "fuzz_support.h"
#include "pop3.h"

using namespace postwire;

namespace {

// The number at the start of text as the parsers must read it.
int32_t Expected(std::string_view text) {
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos) return 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  size_t j = i;
  while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
  std::string_view digits = text.substr(i, j - i);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  long long value = 0;
  if (digits.size() > 10 ||
      std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc() ||
      value > INT32_MAX) {
    return negative ? INT32_MIN : INT32_MAX;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

void CheckLine(const Pop3Session& s, int cls) {
  const std::string& line = s.replyLine();
  pwfuzz::Check(cls == kNoReply || cls == kUnusableReply || cls == kPositiveClass, "reply class");
  pwfuzz::Check((cls == kNoReply) == line.empty(), "no reply exactly when no line");
  pwfuzz::Check((cls == kPositiveClass) == (line.rfind("+OK", 0) == 0), "+OK judged wrongly");
  if (line.empty()) return;
  pwfuzz::Check(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0,
                "a reply line ends with CR LF");
  std::string_view rest = std::string_view(line).substr(line.size() < 4 ? line.size() : 4);
  const size_t blank = rest.find(' ');
  pwfuzz::Check(s.ParseCount() == Expected(rest.substr(0, blank)), "ParseCount");
  std::string_view second = blank == std::string_view::npos ? rest : rest.substr(blank + 1);
  second = second.substr(0, second.find('\r'));
  pwfuzz::Check(s.ParseSize() == Expected(second), "ParseSize");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pop3Session session;
  pwfuzz::ServerStream stream(session, kStateReady, data, size);
  auto count = session.CountCommand("STAT");
  pwfuzz::Check(count.has_value() == (session.replyLine().rfind("+OK", 0) == 0), "STAT refused wrongly");
  if (count) pwfuzz::Check(*count == session.ParseCount(), "STAT count");
  CheckLine(session, count ? kPositiveClass : session.replyLine().empty() ? kNoReply : kUnusableReply);
  session.CountCommand("LIST 1");
  session.PlainCommand("NOOP");
  for (int i = 0; i < 256; ++i) {
    const int cls = session.ReadReply();
    CheckLine(session, cls);
    if (cls == kNoReply) break;
  }
  pwfuzz::Check(session.replyText().size() <= size, "history longer than what the server sent");
  return 0;
}
