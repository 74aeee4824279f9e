#include "session.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "status.h"

namespace postwire {

char* InputBuffer::Prepare(std::size_t n) {
  if (capacity_ - size_ < n) {
    std::size_t wanted = capacity_ * 2 > size_ + n ? capacity_ * 2 : size_ + n;
    std::unique_ptr<char[]> bigger(new char[wanted]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = wanted;
  }
  return data_.get() + size_;
}

void InputBuffer::Discard(std::size_t n) {
  if (n >= size_) {
    size_ = 0;
    return;
  }
  std::memmove(data_.get(), data_.get() + n, size_ - n);
  size_ -= n;
}

SmtpSession::SmtpSession() : socketsToken_(SocketsStartup()) {}

SmtpSession::SmtpSession(std::string_view user, std::string_view domain) : SmtpSession() {
  domain_.assign(domain);
  sender_.reserve(user.size() + 1 + domain.size());
  sender_.append(user).append("@").append(domain);
}

SmtpSession::~SmtpSession() {
  // The sockets layer would close the socket only with the last registration
  // of the process; close this session's own now.
  if (socket_ != kNoSocket) net::Close(socket_);
  SocketsCleanup(socketsToken_);
}

void SmtpSession::ClearReply() {
  replyCode_ = 0;
  replyText_.clear();
}

void SmtpSession::AttachSocket(Socket s, int state) {
  socket_ = s;
  connected_ = true;
  state_ = state;
}

bool SmtpSession::InState(int required) {
  if (!RequireConnection()) return false;
  if (state_ == required) return true;
  FormatStatus<kOutOfSync>();
  return false;
}

bool SmtpSession::NextBufferedLine(std::size_t maxLine, std::string_view* line) {
  const char* data = inputBuffer_.data();
  const std::size_t end = inputBuffer_.size();
  std::size_t from = scanFrom_ > inputStart_ ? scanFrom_ : inputStart_;
  while (from < end) {
    const void* lf = std::memchr(data + from, '\n', end - from);
    if (lf == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
    if (at > inputStart_ && data[at - 1] == '\r') {
      const std::size_t start = inputStart_;
      inputStart_ = scanFrom_ = at + 1;
      // Too long: dropped.
      *line = at + 1 - start > maxLine ? std::string_view() : std::string_view(data + start, at + 1 - start);
      return true;
    }
    from = at + 1;
  }
  // No complete line yet. A CR at the very end may still meet its LF.
  scanFrom_ = end > inputStart_ ? end - 1 : end;
  return false;
}

std::string_view SmtpSession::ReadLine(std::size_t maxLine) {
  lineEnd_ = LineEnd::kComplete;
  if (!connected_) {
    lineEnd_ = LineEnd::kNoConnection;
    return {};
  }
  // The limit is a deadline for the whole line, not for each receive: a peer
  // that trickles a byte now and then cannot stretch it.
  const Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_ > 0 ? timeout_ : 0);
  for (;;) {
    std::string_view line;
    if (NextBufferedLine(maxLine, &line)) {
      if (line.empty()) break;  // too long
      return line;
    }
    const std::size_t end = inputBuffer_.size();
    if (end - inputStart_ > maxLine) break;  // too long, and not finished yet
    if (inputStart_ > 0) {
      // Keep only the unfinished line; this moves each line at most once.
      inputBuffer_.Discard(inputStart_);
      scanFrom_ -= inputStart_;
      inputStart_ = 0;
    }
    char* room = inputBuffer_.Prepare(kReceiveChunk);
    long n = ReceiveBefore(socket_, room, kReceiveChunk, deadline);
    if (n <= 0) {
      lineEnd_ = LineEnd::kEnded;
      Abandon();
      return {};
    }
    inputBuffer_.Commit(static_cast<std::size_t>(n));
  }
  lineEnd_ = LineEnd::kTooLong;
  Abandon();
  return {};
}

int SmtpSession::ParseCode(std::string_view line, int* code) {
  // The first three characters as a decimal number: leading blanks and tabs,
  // an optional sign, digits up to the first other character.
  std::string_view head = line.substr(0, 3);
  std::size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
  bool negative = false;
  if (i < head.size() && (head[i] == '+' || head[i] == '-')) negative = head[i++] == '-';
  int value = 0;
  while (i < head.size() && head[i] >= '0' && head[i] <= '9') value = value * 10 + (head[i++] - '0');
  *code = negative ? -value : value;
  if (*code == 0) {
    *code = -1;
    return kNoReply;
  }
  return *code / 100;
}

int SmtpSession::ReadReply() {
  // A continuation line ("250-") starts a wait for a line with its own code;
  // lines with other codes are kept and the wait goes on, and a continuation
  // line met while waiting starts a wait of its own. The waits form a stack
  // here instead of nested calls, so no reply can exhaust the call stack.
  std::vector<int> awaited;
  std::size_t replyBytes = 0;
  int result = kNoReply;
  for (;;) {
    replyCode_ = 0;
    if (replyBytes >= kMaxReplyBytes) {
      Abandon();  // the rest of this reply must not be read as the next one
      return kNoReply;
    }
    std::string_view line = ReadLine(kMaxReplyBytes - replyBytes);
    if (line.empty()) return kNoReply;
    replyBytes += line.size();
    replyText_.append(line);
    if (line.size() < 3) {
      result = kUnusableReply;
    } else {
      result = ParseCode(line, &replyCode_);
      if (line.size() > 3 && line[3] == '-') {
        awaited.push_back(replyCode_);
        continue;
      }
    }
    // This reading is complete: every wait that it satisfies ends with it.
    while (!awaited.empty() && replyCode_ == awaited.back()) awaited.pop_back();
    if (awaited.empty()) return result;
  }
}

int SmtpSession::SendCommand(std::string_view command) {
  if (!RequireConnection()) {
    replyCode_ = -1;
    return kNoReply;
  }
  if (WaitWritable(socket_, timeout_) > 0 && !SendOrAbandon(command.data(), command.size())) {
    replyCode_ = -1;
    // The password never reaches LastMessage.
    static constexpr std::string_view kPass = "PASS ";
    std::string shown = command.substr(0, kPass.size()) == kPass ? std::string("PASS ****\r\n")
                                                                 : std::string(command);
    FormatStatus<kSendFailed>(shown.c_str());
    return kNoReply;
  }
  if (command == "QUIT\r\n" && WaitReadable(socket_, 0) <= 0) {
    replyCode_ = 250;
    FormatStatus<kSessionClosed>();
    return kPositiveClass;
  }
  return ReadReply();
}

int32_t SmtpSession::Receive(char* buffer, int32_t size) {
  if (!connected_ || buffer == nullptr || size < 2) return 0;
  long n = ReceiveWithin(socket_, buffer, static_cast<std::size_t>(size) - 1, kReceiveSeconds);
  if (n > 0) buffer[n] = '\0';
  return static_cast<int32_t>(n);
}

void SmtpSession::Close() {
  if (socket_ != kNoSocket && DropSocket(socket_)) socket_ = kNoSocket;
  state_ = kStateClosed;
  connected_ = false;
}

void SmtpSession::Abandon() {
  // Whatever the peer sends from now on would be taken for the answer to a
  // later command: the connection goes, so nothing more is read from it.
  if (socket_ != kNoSocket) net::Close(socket_);
  socket_ = kNoSocket;
  state_ = kStateClosed;
  connected_ = false;
  inputBuffer_.Clear();
  inputStart_ = scanFrom_ = 0;
}

bool SmtpSession::RequireConnection() {
  if (socket_ != kNoSocket && connected_) return true;
  FormatStatus<kNoConnection>();
  return false;
}

bool SmtpSession::SendOrAbandon(const char* data, std::size_t length) {
  if (!connected_) return false;
  if (SendAll(socket_, data, length) >= 0) return true;
  // Part of the bytes may have gone out, and a socket whose send timed out is
  // in no defined state (Winsock says so): the connection is not used again.
  // The error is read before the close can change it.
  const int error = net::LastError();
  Abandon();
  net::SetLastError(error);
  return false;
}

bool RefuseLineBreak(std::string_view value, const char* what) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return true;
  FormatStatus<kLineBreakRefused>(what);
  return false;
}

}  // namespace postwire
