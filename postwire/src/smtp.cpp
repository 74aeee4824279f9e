// The SMTP operations of SmtpSession: open (greeting and HELO), the commands of
// a mail transaction with their states, the message data, and the one-call send.
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#endif

#include "session.h"
#include "status.h"

namespace postwire {
namespace {

// Message text goes out in blocks of this size, not one send per line.
constexpr std::size_t kDataBlockBytes = 256 * 1024;

constexpr std::string_view kEndOfData = "\r\n.\r\n";

// A class-0 reply (a line too short for a code) is never success.
int RefusedClass(int cls) { return cls == kUnusableReply ? kNoReply : cls; }

}  // namespace

int SmtpSession::Open(const char* host) {
  int result = kNoReply;
  if (Connect(host, kSmtpPort)) {
    if (ReadReply() != kPositiveClass) {
      FormatStatus<kNoGreeting>();
    } else {
      std::string helo;
      helo.append("HELO ").append(domain_).append("\r\n");
      result = SendCommand(helo);
      if (result == kPositiveClass) {
        state_ = kStateReady;
        return 0;
      }
      FormatStatus<kReplyRefused>(replyText_.c_str());
      result = RefusedClass(result);
    }
  }
  Close();
  return result;
}

int SmtpSession::MailFrom() {
  if (!InState(kStateReady)) return -1;
  std::string line;
  line.append("MAIL FROM: <").append(sender_).append(">\r\n");
  if (SendCommand(line) != kPositiveClass) {
    FormatStatus<kReplyRefused>(replyText_.c_str());
    return -1;
  }
  state_ = kStateSender;
  return 0;
}

int SmtpSession::RcptTo(std::string_view address) {
  if (!InState(kStateSender)) return -1;
  if (!RefuseLineBreak(address, "address")) return -1;
  std::string line;
  line.reserve(address.size() + 12);
  line.append("RCPT TO:<").append(address).append(">\r\n");
  if (SendCommand(line) != kPositiveClass) {
    FormatStatus<kReplyRefused>(replyText_.c_str());
    return -1;
  }
  return 0;
}

int SmtpSession::RcptToList(std::string_view list) {
  if (!InState(kStateSender)) return -1;
  if (!RefuseLineBreak(list, "address")) return -1;
  std::string_view rest = list;
  int result = 0;
  while (result == 0 && !rest.empty()) {
    // A comma in the first position stops the splitting: the whole rest,
    // comma included, goes out as one address.
    std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos || comma == 0) break;
    result = RcptTo(rest.substr(0, comma));
    rest.remove_prefix(comma + 1);
  }
  if (result == 0 && !rest.empty()) result = RcptTo(rest);
  return result;
}

int SmtpSession::OpenData() {
  if (!InState(kStateSender)) return -1;
  if (SendCommand("DATA \r\n") != kIntermediateClass) {
    FormatStatus<kDataOpenRefused>(replyText_.c_str());
    return -1;
  }
  state_ = kStateData;
  control_->progress.store(0);
  return 0;
}

bool SmtpSession::SendPiece(const char* data, std::size_t length) {
  if (SendOrAbandon(data, length)) return true;
  FormatStatus<kSocketError>(SocketErrorText());
  return false;
}

int SmtpSession::WriteData(std::string_view piece) {
  if (!InState(kStateData)) return -1;
  if (!piece.empty() && piece.front() == '.' && !SendPiece(".", 1)) return -1;
  if (!SendPiece(piece.data(), piece.size())) return -1;
  control_->progress.fetch_add(static_cast<int64_t>(piece.size()));
  return 0;
}

namespace {

// The first CR or LF in [p, end), or end. Message text is scanned 16 bytes at
// a time where the processor has SSE2 (every x86-64 one); lines are short, so
// this scan is most of the cost of sending a message.
const char* FindLineBreak(const char* p, const char* end) {
#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
    if (mask != 0) return p + std::countr_zero(mask);
  }
#endif
  while (p < end && *p != '\r' && *p != '\n') ++p;
  return p;
}

}  // namespace

// Turns message text into what goes between DATA and the final ".": every line
// end becomes CR LF (a bare LF or a bare CR included, so no line end that a
// server might read differently leaves the client), and a "." that starts a
// line gets a second one in front. Text that needs no change (lines ending in
// CR LF that do not begin with ".") is copied in runs as long as the block
// allows. Blocks are written as they fill.
class SmtpSession::DataWriter {
 public:
  explicit DataWriter(SmtpSession& session)
      : session_(session), block_(new char[kDataBlockBytes]) {}

  // Text may arrive in several pieces; a CR at the end of one piece and an LF
  // at the start of the next are one line end.
  void Put(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    if (pendingCr_ && p < end && *p == '\n') ++p;
    pendingCr_ = false;
    const char* run = p;  // start of the bytes that go out unchanged
    while (p < end) {
      if (lineStart_ && *p == '.') {
        Append(run, static_cast<std::size_t>(p - run));
        Append(".", 1);
        run = p;  // the line's own dot follows the added one
      }
      const char* q = FindLineBreak(p, end);
      if (q == end) {
        lineStart_ = false;
        break;
      }
      lineStart_ = true;
      if (*q == '\r' && q + 1 < end && q[1] == '\n') {
        p = q + 2;  // CR LF already: part of the run
        continue;
      }
      // A bare LF or a bare CR: the run ends before it and CR LF goes out in
      // its place. A CR that ends the piece may meet its LF in the next one.
      Append(run, static_cast<std::size_t>(q - run));
      Append("\r\n", 2);
      if (*q == '\r' && q + 1 == end) pendingCr_ = true;
      p = run = q + 1;
    }
    Append(run, static_cast<std::size_t>(end - run));
  }

  void Append(const char* p, std::size_t n) {
    while (n > 0) {
      std::size_t take = n < kDataBlockBytes - used_ ? n : kDataBlockBytes - used_;
      std::memcpy(block_.get() + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
      if (used_ == kDataBlockBytes) Flush();
    }
  }

  // The end of data: the message's own last line end and ".", or CR LF
  // first when its last line has none.
  void End() {
    if (lineStart_) {
      Append(".\r\n", 3);
    } else {
      Append(kEndOfData.data(), kEndOfData.size());
    }
  }

  void Flush() {
    // After a failed write nothing more goes out: the connection is broken,
    // or the peer stopped taking data, and it has been closed. The final
    // reply is then missing, which decides the result.
    if (used_ > 0 && !failed_) {
      failed_ = !session_.SendPiece(block_.get(), used_);
      if (!failed_) session_.control_->progress.fetch_add(static_cast<int64_t>(used_));
    }
    used_ = 0;
  }

 private:
  SmtpSession& session_;
  std::unique_ptr<char[]> block_;
  std::size_t used_ = 0;
  bool lineStart_ = true;
  bool pendingCr_ = false;
  bool failed_ = false;
};

int SmtpSession::SendMessageData(std::string_view text) { return SendMessageData(text, {}); }

int SmtpSession::WriteMessageAndEnd(std::string_view message) {
  state_ = kStateData;
  control_->progress.store(0);
  DataWriter writer(*this);
  writer.Put(message);
  writer.End();
  writer.Flush();
  return FinishData();
}

int SmtpSession::SendMessageData(std::string_view head, std::string_view rest) {
  if (OpenData() != 0) return -1;
  control_->progress.store(0);
  DataWriter writer(*this);
  writer.Put(head);
  writer.Put(rest);
  // The end of data rides in the last block: the same bytes as CloseData
  // sends, in one write with the text's tail.
  writer.Append(kEndOfData.data(), kEndOfData.size());
  writer.Flush();
  return FinishData() == 0 ? 0 : -1;
}

int SmtpSession::CloseData() {
  if (!InState(kStateData)) return -1;
  SendOrAbandon(kEndOfData.data(), kEndOfData.size());  // a failure shows as no reply
  return FinishData();
}

int SmtpSession::FinishData() {
  Awaiting("the reply to the message");
  int cls = ReadReply();
  if (connected_) state_ = kStateReady;
  if (cls == kPositiveClass) return 0;
  FormatStatus<kDataRefused>(replyText_.c_str());
  return RefusedClass(cls);
}

int SmtpSession::Reset() {
  if (!RequireConnection()) return -1;
  int cls = SendCommand("RSET\r\n");
  if (connected_) state_ = kStateReady;
  if (cls == kPositiveClass) return 0;
  FormatStatus<kReplyRefused>(replyText_.c_str());
  return -1;
}

void SmtpSession::ResetIfBusy() {
  if (state_ != kStateReady) Reset();
}

int SmtpSession::Noop() {
  if (!RequireConnection()) return -1;
  if (SendCommand("NOOP\r\n") == kPositiveClass) return 0;
  FormatStatus<kReplyRefused>(replyText_.c_str());
  return -1;
}

int SmtpSession::Quit() {
  if (!RequireConnection()) return -1;
  int cls = SendCommand("QUIT\r\n");
  if (connected_) state_ = kStateReady;
  if (cls == kPositiveClass) return 0;
  FormatStatus<kReplyRefused>(replyText_.c_str());
  return -1;
}

int32_t SmtpSession::CopyReplyOut(char* buffer, int32_t size) const {
  return CopyOut(replyText_, buffer, size);
}

int32_t SmtpSession::Verify(std::string_view name, char* buffer, int32_t size) {
  if (!RefuseLineBreak(name, "name")) return -1;
  if (!RequireConnection()) return -1;
  std::string line;
  line.append("VRFY ").append(name).append("\r\n");
  SendCommand(line);  // the reply is the caller's to judge
  return CopyReplyOut(buffer, size);
}

int32_t SmtpSession::Expand(std::string_view name, char* buffer, int32_t size) {
  if (!RefuseLineBreak(name, "name")) return -1;
  if (!RequireConnection()) return -1;
  std::string line;
  line.append("EXPN ").append(name).append("\r\n");
  if (SendCommand(line) != kPositiveClass) FormatStatus<kReplyRefused>(replyText_.c_str());
  return CopyReplyOut(buffer, size);
}

int32_t SmtpSession::Help(std::string_view topic, char* buffer, int32_t size) {
  if (!RefuseLineBreak(topic, "topic")) return -1;
  if (!RequireConnection()) return -1;
  std::string line;
  line.append("HELP ").append(topic).append("\r\n");
  if (SendCommand(line) != kPositiveClass) FormatStatus<kReplyRefused>(replyText_.c_str());
  return CopyReplyOut(buffer, size);
}

std::string FormatDateLine(const std::tm& t) {
  char line[64];
  std::snprintf(line, sizeof line, "Date: %d %d %d %2d%2d%2d\r\n", t.tm_mon + 1, t.tm_mday,
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return line;
}

namespace {
// A subject may be folded: CR LF followed by a blank or a tab. Any other CR or
// LF would end the header early or start a header line of the caller's making.
bool SubjectLineBreaksAllowed(std::string_view subject) {
  for (std::size_t i = 0; i < subject.size(); ++i) {
    const char c = subject[i];
    if (c == '\n') return false;
    if (c == '\r') {
      if (i + 2 >= subject.size() || subject[i + 1] != '\n' ||
          (subject[i + 2] != ' ' && subject[i + 2] != '\t')) {
        return false;
      }
      ++i;  // the LF of this fold
    }
  }
  return true;
}
}  // namespace

int SmtpSession::SendMail(std::string_view to, std::string_view cc, std::string_view bcc,
                          std::string_view subject, std::string_view body, std::time_t now) {
  ClearReply();
  if (!RefuseLineBreak(to, "address") || !RefuseLineBreak(cc, "address") ||
      !RefuseLineBreak(bcc, "address")) {
    return -1;
  }
  if (!SubjectLineBreaksAllowed(subject)) {
    FormatStatus<kLineBreakRefused>("subject");
    return -1;
  }
  if (!RequireConnection()) return -1;
  ResetIfBusy();
  std::tm local{};
  localtime_r(&now, &local);
  std::string header = FormatDateLine(local);
  int result = MailFrom();
  if (result == 0) header.append("Subject: ").append(subject).append("\r\n");
  if (result == 0) {
    result = RcptToList(to);
    header.append("To: ").append(to).append("\r\n");
  }
  if (result == 0 && !cc.empty()) {
    result = RcptToList(cc);
    header.append("CC: ").append(cc).append("\r\n");
  }
  if (result == 0 && !bcc.empty()) result = RcptToList(bcc);
  if (result == 0) {
    header.append("\r\n");
    result = SendMessageData(header, body);
  }
  return result;
}

}  // namespace postwire
