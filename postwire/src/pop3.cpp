#include "pop3.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "status.h"
#include "text.h"

namespace postwire {
namespace {

// Reserving for a message up front avoids growing the results by copying, but
// a server's size claim is not trusted beyond this.
constexpr std::size_t kMaxReserveBytes = std::size_t{512} << 20;

// A results buffer for a big message is written once from start to end: on
// Linux, large pages make that much cheaper than one fault per 4 KiB page. The
// advice covers the whole pages inside the buffer and changes nothing else.
constexpr std::size_t kLargeBufferBytes = std::size_t{8} << 20;

void AdviseLargeBuffer(char* data, std::size_t capacity) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (capacity < kLargeBufferBytes) return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + capacity) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)capacity;
#endif
}

// Overwrites a buffer that held a password before it is freed.
void Scrub(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

bool IsBlankOrSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

int32_t Length32(std::size_t n) {
  return n > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
}

}  // namespace

int32_t ReadNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT32_MAX) {
      value = int64_t{INT32_MAX} + 1;  // saturated; the rest does not matter
      break;
    }
  }
  if (negative) return value > INT32_MAX ? INT32_MIN : static_cast<int32_t>(-value);
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

std::string_view RestAfterFirstLine(std::string_view text) {
  std::size_t at = text.find("\r\n");
  if (at == std::string_view::npos || at == 0) return {};
  return text.substr(at + 2);
}

Pop3Session::~Pop3Session() = default;

int Pop3Session::ReadReply() {
  std::string_view line = ReadLine();
  replyLine_.assign(line);
  if (line.empty()) return kNoReply;
  replyText_.append(line);
  if (line.size() < 3) return kUnusableReply;
  return line.substr(0, 3) == "+OK" ? kPositiveClass : kUnusableReply;
}

int Pop3Session::Login(const char* host, std::string_view user, std::string_view password) {
  if (!Connect(host, kPop3Port)) return -1;  // ConnectTo reported
  if (ReadReply() != kPositiveClass) {
    FormatStatus<kNoGreeting>();
    Close();
    return -1;
  }
  // The line that answered (none when the command could not be sent).
  auto exchange = [this](const std::string& command) {
    replyLine_.clear();
    return SendCommand(command);
  };
  std::string line;
  line.append("USER ").append(user).append("\r\n");
  int cls = exchange(line);
  if (cls == kPositiveClass) {
    line.assign("PASS ").append(password).append("\r\n");
    cls = exchange(line);
    Scrub(line);
    if (cls == kPositiveClass) {
      state_ = kStateReady;
      return 0;
    }
  }
  ReportRefusedLogin(password);
  Close();
  return -1;
}

void Pop3Session::ReportRefusedLogin(std::string_view password) {
  // No answer at all (closed, silent, or the command could not be sent) is
  // a session that could not be established; an answer is shown as it came,
  // so the user learns why ("-ERR [AUTH] Authentication failed.").
  if (replyLine_.empty()) {
    FormatStatus<kNoGreeting>();
    return;
  }
  std::string shown = replyLine_;
  // A server that echoes the command must not put the password on screen.
  if (!password.empty()) {
    for (std::size_t at = shown.find(password); at != std::string::npos;
         at = shown.find(password, at + 4)) {
      shown.replace(at, password.size(), "****");
    }
  }
  FormatStatus<kReplyRefused>(shown.c_str());
  Scrub(shown);
}

std::optional<int32_t> Pop3Session::CountCommand(std::string_view command) {
  if (PlainCommand(command) != 0) return std::nullopt;
  return ParseCount();
}

int Pop3Session::PlainCommand(std::string_view command) {
  results_.clear();
  if (!InState(kStateReady)) return -1;
  std::string line;
  line.reserve(command.size() + 2);
  line.append(command).append("\r\n");
  if (SendCommand(line) == kPositiveClass) return 0;
  FormatStatus<kReplyRefused>(replyText_.c_str());
  return -1;
}

int32_t Pop3Session::CollectLines(std::size_t expectedBytes) {
  if (!InState(kStateReady)) return -1;
  if (expectedBytes > 0) {
    try {
      results_.reserve(results_.size() + std::min({expectedBytes, kMaxReserveBytes, resultLimit_}));
      AdviseLargeBuffer(results_.data(), results_.capacity());
    } catch (const std::bad_alloc&) {
      // Grow as the lines come instead.
    }
  }
  int32_t count = 0;
  // Lines that need no change lie back to back in the input: they go into the
  // results as one run, not one append per line.
  const char* run = nullptr;
  std::size_t runLength = 0;
  control_->progress.store(0);
  auto flush = [&] {
    if (runLength > 0) {
      results_.append(run, runLength);
      control_->progress.fetch_add(static_cast<int64_t>(runLength));
    }
    runLength = 0;
  };
  // A message line has no length bound of its own, only the results' bound:
  // a line may be one byte longer than the room left, for a stuffed dot.
  auto room = [&] {
    const std::size_t held = results_.size() + runLength;
    const std::size_t left = held < resultLimit_ ? resultLimit_ - held + 1 : 0;
    return left > 3 ? left : 3;  // the "." line always fits
  };
  auto fail = [&](bool tooBig) {
    // A partial message or listing is never handed out as if it were whole.
    results_.clear();
    results_.shrink_to_fit();
    if (tooBig) {
      FormatStatus<kBufferTruncated>();
      Abandon();
    } else {
      FormatStatus<kConnectionSevered>();
    }
    return -1;
  };
  std::string_view line = ReadLine(room());
  for (;;) {
    if (line.empty()) return fail(lineEnd_ == LineEnd::kTooLong);
    if (line == ".\r\n") break;
    if (line.front() == '.') {
      flush();
      line.remove_prefix(1);
    }
    if (results_.size() + runLength + line.size() > resultLimit_) return fail(true);
    if (runLength > 0 && run + runLength == line.data()) {
      runLength += line.size();
    } else {
      flush();
      run = line.data();
      runLength = line.size();
    }
    if (count < INT32_MAX) ++count;
    // The next line without a receive keeps the run's bytes in place; a
    // receive may move them, so the run goes into the results first.
    // A line already received is in memory anyway: the bound check above
    // judges it. Only a receive needs the room left, so that a line cannot
    // grow beyond it.
    if (!NextBufferedLine(SIZE_MAX, &line)) {
      flush();
      line = ReadLine(room());
    }
  }
  flush();
  return count;
}

int32_t Pop3Session::Top(int32_t number, int32_t lines) {
  if (number <= 0 || lines < 0) {
    results_.clear();
    FormatStatus<kBadMessageNumber>();
    return -1;
  }
  if (PlainCommand("TOP " + std::to_string(number) + " " + std::to_string(lines)) != 0) return -1;
  Awaiting("the rest of message " + std::to_string(number));
  if (CollectLines() < 0) return -1;
  // The body lines: those after the empty line that ends the header.
  const std::size_t end = results_.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  int32_t count = 0;
  for (std::size_t at = results_.find("\r\n", end + 4); at != std::string::npos; at = results_.find("\r\n", at + 2)) {
    if (count < INT32_MAX) ++count;
  }
  return count;
}

std::optional<std::string> Pop3Session::Uidl(int32_t number) {
  if (number < 0) {
    results_.clear();
    FormatStatus<kBadMessageNumber>();
    return std::nullopt;
  }
  if (number == 0) {
    if (PlainCommand("UIDL") != 0) return std::nullopt;
    Awaiting("the rest of the unique-id listing");
    if (CollectLines() < 0) return std::nullopt;
    return results_;
  }
  if (PlainCommand("UIDL " + std::to_string(number)) != 0) return std::nullopt;
  // "+OK n uid": the id is the second word.
  std::string_view line = replyLine_;
  line = line.substr(line.size() < 4 ? line.size() : 4);
  const std::size_t blank = line.find(' ');
  line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  line = line.substr(0, line.find_first_of(" \r\n"));
  return std::string(line);
}

int32_t Pop3Session::ParseCount() const {
  std::string_view text = std::string_view(replyLine_).substr(replyLine_.size() < 4 ? replyLine_.size() : 4);
  std::size_t blank = text.find(' ');
  if (blank != std::string_view::npos) text = text.substr(0, blank);
  return ReadNumber(text);
}

int32_t Pop3Session::ParseSize() const {
  std::string_view text = std::string_view(replyLine_).substr(replyLine_.size() < 4 ? replyLine_.size() : 4);
  std::size_t blank = text.find(' ');
  if (blank != std::string_view::npos) text = text.substr(blank + 1);
  std::size_t cr = text.find('\r');
  if (cr != std::string_view::npos) text = text.substr(0, cr);
  return ReadNumber(text);
}

std::optional<std::size_t> Pop3Session::HeaderEnd() const {
  std::size_t at = results_.find("\r\n\r\n");
  if (at == std::string::npos || at == 0) return std::nullopt;
  return at;
}

int32_t Pop3Session::CopyHeaderBlock(char* buffer, int32_t size) const {
  auto end = HeaderEnd();
  if (!end) return 0;
  std::string_view block = std::string_view(results_).substr(0, *end + 2);
  CopyOut(block, buffer, size);
  return Length32(block.size());
}

int32_t Pop3Session::CopyMessageBody(char* buffer, int32_t size) const {
  auto end = HeaderEnd();
  if (!end) return 0;
  std::string_view body = std::string_view(results_).substr(*end + 4);
  CopyOut(body, buffer, size);
  return Length32(body.size());
}

int32_t Pop3Session::ExtractField(std::string_view name, char* buffer, int32_t size, bool trimStart) const {
  std::string value;
  auto end = HeaderEnd();
  std::string_view work = end ? std::string_view(results_).substr(0, *end + 2) : std::string_view();
  const std::size_t n = name.size();
  while (!work.empty()) {
    if (!EqualsIgnoringCase(work.substr(0, n), name)) {
      work = RestAfterFirstLine(work);
      continue;
    }
    if (!value.empty()) value.append("\r\n");
    // The field's own line, then each continuation line (one that begins
    // with a blank; a tab does not continue the field).
    bool first = true;
    do {
      while (!work.empty() && IsBlankOrSpace(work.front())) work.remove_prefix(1);
      std::string_view piece = first ? work.substr(n < work.size() ? n : work.size()) : work;
      piece = piece.substr(0, piece.find("\r\n"));
      if (first && trimStart) {
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      }
      if (!value.empty()) value.append(" ");
      value.append(piece);
      work = RestAfterFirstLine(work);
      first = false;
    } while (!work.empty() && work.front() == ' ');
  }
  CopyOut(value, buffer, size);
  return Length32(value.size());
}

}  // namespace postwire
