#include "session.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "status.h"

namespace postwire {

SmtpSession::SmtpSession() : socketsToken_(SocketsStartup()) {}

SmtpSession::SmtpSession(std::string_view user, std::string_view domain) : SmtpSession() {
  domain_.assign(domain);
  sender_.reserve(user.size() + 1 + domain.size());
  sender_.append(user).append("@").append(domain);
}

SmtpSession::~SmtpSession() {
  // The sockets layer would close the socket only with the last registration
  // of the process; close this session's own now.
  stream_.reset();
  SocketsCleanup(socketsToken_);
}

void SmtpSession::ClearReply() {
  replyCode_ = 0;
  replyText_.clear();
}

void SmtpSession::AttachSocket(Socket s, int state) { AttachStream(std::make_unique<PlainStream>(s), state); }

void SmtpSession::AttachStream(std::unique_ptr<Stream> stream, int state) {
  stream_ = std::move(stream);
  control_->socket.store(stream_->socket());
  reader_.Clear();
  connected_ = true;
  state_ = state;
}

bool SmtpSession::Connect(const char* host, uint16_t defaultPort) {
  const Socket s = ConnectTo(host, defaultPort, timeout_);
  if (s == kNoSocket) return false;
  control_->socket.store(s);
  stream_ = std::make_unique<PlainStream>(s);
  reader_.Clear();
  connected_ = true;
  return true;
}

bool SmtpSession::InState(int required) {
  if (!RequireConnection()) return false;
  if (state_ == required) return true;
  FormatStatus<kOutOfSync>();
  return false;
}

std::string_view SmtpSession::ReadLine(std::size_t maxLine) {
  lineEnd_ = LineEnd::kComplete;
  if (!connected_ || !stream_) {
    lineEnd_ = LineEnd::kNoConnection;
    return {};
  }
  // The limit is a deadline for the whole line, not for each receive: a peer
  // that trickles a byte now and then cannot stretch it.
  const Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_ > 0 ? timeout_ : 0);
  std::string_view line;
  switch (reader_.Read(*stream_, maxLine, deadline, &line)) {
    case LineReader::End::kLine:
      return line;
    case LineReader::End::kEnded:
      lineEnd_ = std::chrono::steady_clock::now() >= deadline ? LineEnd::kTimedOut : LineEnd::kEnded;
      if (lineEnd_ == LineEnd::kTimedOut) timedOut_ = true;
      break;
    case LineReader::End::kTooLong:
      lineEnd_ = LineEnd::kTooLong;
      break;
  }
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
  // The password never reaches LastMessage.
  static constexpr std::string_view kPass = "PASS ";
  return SendSecret(command, command.substr(0, kPass.size()) == kPass ? std::string_view("PASS ****\r\n")
                                                                       : command);
}

int SmtpSession::SendSecret(std::string_view command, std::string_view shownAs) {
  if (!RequireConnection()) {
    replyCode_ = -1;
    return kNoReply;
  }
  if (stream_->WaitWritable(timeout_) > 0 && !SendOrAbandon(command.data(), command.size())) {
    replyCode_ = -1;
    const std::string shown(shownAs);
    FormatStatus<kSendFailed>(shown.c_str());
    return kNoReply;
  }
  // The verb alone: the rest of a line may be a secret.
  const std::string_view verb = command.substr(0, command.find_first_of(" \r"));
  awaiting_.assign("the reply to ").append(verb);
  if (command == "QUIT\r\n" && !stream_->ReadableNow()) {
    replyCode_ = 250;
    FormatStatus<kSessionClosed>();
    return kPositiveClass;
  }
  return ReadReply();
}

int32_t SmtpSession::Receive(char* buffer, int32_t size) {
  if (!connected_ || !stream_ || buffer == nullptr || size < 2) return 0;
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReceiveSeconds);
  long n = stream_->ReceiveBefore(buffer, static_cast<std::size_t>(size) - 1, deadline);
  if (n > 0) buffer[n] = '\0';
  return static_cast<int32_t>(n);
}

void SmtpSession::Close() {
  control_->socket.store(kNoSocket);
  if (stream_) {
    stream_->Close();
    stream_.reset();
  }
  state_ = kStateClosed;
  connected_ = false;
}

void SessionControl::Cancel() {
  cancelled.store(true);
  const Socket s = socket.load();
  if (s != kNoSocket) net::Close(s);
}

void SmtpSession::EndCall(int32_t result) {
  if (result < 0 && !cancelledBefore_ && control_->cancelled.load()) {
    FormatStatus<kCancelled>();
    timedOut_ = false;
    return;
  }
  ReportTimeout();
}

void SmtpSession::ReportTimeout() {
  if (extended_ && timedOut_) FormatStatus<kTimedOut>(timeout_, awaiting_.c_str());
  timedOut_ = false;
}

void SmtpSession::Abandon() {
  // Whatever the peer sends from now on would be taken for the answer to a
  // later command: the connection goes, so nothing more is read from it.
  control_->socket.store(kNoSocket);
  if (stream_) {
    stream_->CloseQuietly();
    stream_.reset();
  }
  state_ = kStateClosed;
  connected_ = false;
  reader_.Clear();
}

bool SmtpSession::RequireConnection() {
  // After a cancel the connection is gone, whether a call saw it go or not.
  if (connected_ && control_->cancelled.load()) Abandon();
  if (stream_ && connected_) return true;
  FormatStatus<kNoConnection>();
  return false;
}

bool SmtpSession::SendOrAbandon(const char* data, std::size_t length) {
  if (!connected_ || !stream_) return false;
  if (stream_->SendAll(data, length)) return true;
  // Part of the bytes may have gone out, and a socket whose send timed out is
  // in no defined state (Winsock says so): the connection is not used again.
  // The error is read before the close can change it.
  const int error = net::LastError();
  if (error == 10060) {
    timedOut_ = true;
    awaiting_ = "the server to take data";
  }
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
