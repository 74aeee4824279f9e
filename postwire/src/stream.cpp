/*
 * Forwards a plain stream's calls to the transport's socket functions, and cuts received bytes
 * into lines. Read loops over Next: only when no whole line is buffered does it discard the
 * consumed front and receive another chunk behind the remainder. start_ and scan_ are offsets into
 * the buffer, so they must shift whenever its front is dropped.
 */
#include "stream.h"

#include <cstring>

namespace postwire {

long PlainStream::ReceiveBefore(char* buffer, std::size_t count, Deadline deadline) {
  return postwire::ReceiveBefore(socket_, buffer, count, deadline);
}

bool PlainStream::SendAll(const char* data, std::size_t length) {
  // Sending zero bytes returns 0, which counts as success; failure is -1.
  return postwire::SendAll(socket_, data, length) >= 0;
}

int PlainStream::WaitWritable(int seconds) { return postwire::WaitWritable(socket_, seconds); }

bool PlainStream::ReadableNow() { return WaitReadable(socket_, 0) > 0; }

bool PlainStream::Close() {
  if (socket_ == kNoSocket) return true;
  const bool closed = DropSocket(socket_);
  // Forgotten even when the close failed, so the destructor does not close the same handle again.
  socket_ = kNoSocket;
  return closed;
}

void PlainStream::CloseQuietly() {
  if (socket_ != kNoSocket) net::Close(socket_);
  socket_ = kNoSocket;
}

char* InputBuffer::Prepare(std::size_t n) {
  if (capacity_ - size_ < n) {
    // Doubles, or takes the exact need if larger: from capacity 0, a request for 262144 gives
    // 262144; with 100 bytes then held, the same request gives 524288.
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

bool LineReader::Next(std::size_t maxLine, std::string_view* line) {
  const char* data = buffer_.data();
  const std::size_t end = buffer_.size();
  std::size_t from = scan_ > start_ ? scan_ : start_;
  while (from < end) {
    const void* lf = std::memchr(data + from, '\n', end - from);
    if (lf == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
    // The CR must belong to this line, so an LF at start_ never looks at the byte before it.
    if (at > start_ && data[at - 1] == '\r') {
      const std::size_t begin = start_;
      start_ = scan_ = at + 1;
      *line = at + 1 - begin > maxLine ? std::string_view() : std::string_view(data + begin, at + 1 - begin);
      return true;
    }
    from = at + 1;
  }
  // No whole line yet. A CR at the very end may still meet its LF.
  scan_ = end > start_ ? end - 1 : end;
  return false;
}

LineReader::End LineReader::Read(Stream& stream, std::size_t maxLine, Deadline deadline,
                                 std::string_view* line) {
  for (;;) {
    // A whole line has at least its CR LF, so an empty view can only mean too long.
    if (Next(maxLine, line)) return line->empty() ? End::kTooLong : End::kLine;
    if (pending() > maxLine) {
      // A hostile or broken peer: the pending bytes go rather than grow.
      Clear();
      return End::kTooLong;
    }
    if (start_ > 0) {
      // Keep only the unfinished line; this moves each line at most once.
      buffer_.Discard(start_);
      scan_ -= start_;
      start_ = 0;
    }
    char* room = buffer_.Prepare(kReceiveChunk);
    const long n = stream.ReceiveBefore(room, kReceiveChunk, deadline);
    // The unfinished line stays buffered, and a later Read continues it.
    if (n <= 0) return End::kEnded;
    buffer_.Commit(static_cast<std::size_t>(n));
  }
}

void LineReader::Clear() {
  buffer_.Clear();
  start_ = scan_ = 0;
}

}  // namespace postwire
