/*
 * Turns the library's status texts and the server's replies into the tool's exit codes.
 * ExitForStatus judges by the number after the status letter, and sometimes by a reply code inside
 * the text. ExitForSend looks at the result and the recipients first, hands failures other than a
 * server refusal to ExitForStatus, and settles refusals from the list that ReplyClasses makes.
 * Throughout, a reply code starting with 4 means a later try may succeed.
 */
#include "exits.h"

#include <cctype>
#include <cstdlib>

namespace pwtool {
namespace {

// The status number of "E2402 Error connecting ..." (2402), or -1.
int StatusNumber(const std::string& status) {
  if (status.size() < 5) return -1;
  for (int i = 1; i < 5; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(status[i]))) return -1;
  }
  return std::atoi(status.substr(1, 4).c_str());
}

// The class of a reply code at the start of text ("454 4.7.0 ..." gives 4),
// or 0 when the text does not start with three digits.
int CodeClassAt(const std::string& text, std::size_t at) {
  if (text.size() < at + 3) return 0;
  for (std::size_t i = at; i < at + 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  }
  return text[at] - '0';
}

}  // namespace

// S2003 is tested first, since the general rule for "S" near the end would make it a software
// error. A text without a number gives -1, matches no case and ends as unavailable unless it
// starts with S.
int ExitForStatus(const std::string& status) {
  const int number = StatusNumber(status);
  if (status.rfind("S2003", 0) == 0 || number == 300) return kExitOsErr;
  switch (number) {
    case 2100:
    case 2101:
    case 2102:
      // The server's refusal follows the status number.
      return CodeClassAt(status, 6) == 4 ? kExitTempFail : kExitUnavailable;
    case 2503: {
      const std::string prefix = "E2503 Login refused: ";
      // "E2503 Login refused: 454 ..." may be retried; a refusal without a leading 4xx code means
      // no permission.
      return status.rfind(prefix, 0) == 0 && CodeClassAt(status, prefix.size()) == 4 ? kExitTempFail
                                                                                     : kExitNoPerm;
    }
    case 2504:
    case 2505:
    case 2506:
      return kExitConfig;
    case 2105:
    case 2507:
    case 2509:
      return kExitDataErr;
    case 2508:
      return kExitUnavailable;
    case 2104:  // no greeting or no answer to the login
    case 2301:
    case 2303:
    case 2305:
    case 2306:
    case 2500:  // TLS, as a mail server defers mail it must send over TLS
    case 2501:
    case 2502:
    case 2510:
    case 2511:
      return kExitTempFail;
    default:
      break;
  }
  if (number >= 2400 && number < 2500) return kExitTempFail;  // the connection and the name lookup
  if (number == 2000 || number == 1200 || number == 1201 || number == 2103 || status.rfind("S", 0) == 0)
    return kExitSoftware;
  return kExitUnavailable;
}

std::vector<RecipientResult> ParseRecipientResults(const std::string& lines) {
  std::vector<RecipientResult> results;
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find("\r\n", at);
    if (end == std::string::npos) end = lines.size();
    const std::string line = lines.substr(at, end - at);
    at = end + 2;
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos) continue;
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    RecipientResult r;
    r.address = line.substr(0, sp1);
    r.code =
        std::atoi(line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1).c_str());
    r.text = sp2 == std::string::npos ? std::string() : line.substr(sp2 + 1);
    results.push_back(r);
  }
  return results;
}

// The lines "250-SIZE", "250 OK" and "550 no" give {2, 5}: one entry for each finished reply, in
// the order of the text.
std::vector<int> ReplyClasses(const std::string& replies) {
  std::vector<int> classes;
  std::size_t at = 0;
  while (at < replies.size()) {
    std::size_t end = replies.find('\n', at);
    if (end == std::string::npos) end = replies.size();
    const int cls = CodeClassAt(replies, at);
    // "250-..." continues a reply; "250 ..." or "250" ends it.
    const bool last = at + 3 >= end || replies[at + 3] != '-';
    if (cls != 0 && last) classes.push_back(cls);
    at = end + 1;
  }
  return classes;
}

int ExitForSend(int32_t result, const std::string& status, const std::string& replies,
                const std::vector<RecipientResult>& recipients) {
  if (result == 0) return kExitOk;
  bool temporary = false, accepted = false;
  for (const RecipientResult& r : recipients) {
    if (r.code / 100 == 2) accepted = true;
    if (r.code == 0 || r.code / 100 == 4) temporary = true;
  }
  // A positive result is judged by the recipients alone: codes 250, 452 and 550 give
  // kExitTempFail, because one may still succeed, while 250 and 550 give kExitNoUser.
  if (result > 0) return temporary ? kExitTempFail : kExitNoUser;
  const int number = StatusNumber(status);
  if (number != 2100 && number != 2101 && number != 2102) return ExitForStatus(status);
  const std::vector<int> classes = ReplyClasses(replies);
  if (classes.empty()) return kExitTempFail;
  if (classes.front() != 2) return classes.front() == 4 ? kExitTempFail : kExitUnavailable;  // the sender
  // A single 4 is enough for a retry, so it is tested before the permanent outcomes: classes 2, 4,
  // 5 give kExitTempFail, while 2, 5, 5 with no accepted recipient give kExitNoUser.
  for (const int cls : classes) temporary = temporary || cls == 4;
  if (temporary) return kExitTempFail;
  if (!accepted) return kExitNoUser;
  for (const int cls : classes) {
    if (cls == 5) return kExitUnavailable;  // DATA or the message itself
  }
  return kExitTempFail;
}

}  // namespace pwtool
