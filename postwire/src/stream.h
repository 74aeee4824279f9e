// The byte stream under a session, and the line reader over it.
//
// A session talks to its server through a Stream: a plain TCP connection, or
// TLS over one. The line reader, the reply readers, the data writer and the
// multi-line collector see only this interface, so every command works the
// same over either.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "transport.h"

namespace postwire {

class Stream {
 public:
  virtual ~Stream() = default;

  // Up to count bytes that arrive before the deadline: the count; 0 when the
  // peer has closed or the deadline has passed; -1 on error.
  virtual long ReceiveBefore(char* buffer, std::size_t count, Deadline deadline) = 0;
  // Every byte, or false (an error, or no progress within the send limit);
  // the socket error is then readable (net::LastError).
  virtual bool SendAll(const char* data, std::size_t length) = 0;
  // Positive when the stream can take data within `seconds`, 0 after the
  // limit, -1 on error.
  virtual int WaitWritable(int seconds) = 0;
  // True when something can be read at once (received bytes not yet handed
  // out count, as TLS keeps them).
  virtual bool ReadableNow() = 0;
  // Closes the connection; false with E2306 in LastMessage when the socket
  // could not be closed. Quiet closes nothing is reported of.
  virtual bool Close() = 0;
  virtual void CloseQuietly() = 0;

  virtual Socket socket() const = 0;
  // True for TLS: what goes out cannot be read on the way.
  virtual bool encrypted() const { return false; }
  // Gives up the socket without closing it (TLS is about to start on it);
  // kNoSocket when the stream cannot let it go.
  virtual Socket Release() { return kNoSocket; }
};

// TCP as it is.
class PlainStream final : public Stream {
 public:
  explicit PlainStream(Socket s) : socket_(s) {}
  ~PlainStream() override { CloseQuietly(); }
  PlainStream(const PlainStream&) = delete;
  PlainStream& operator=(const PlainStream&) = delete;

  long ReceiveBefore(char* buffer, std::size_t count, Deadline deadline) override;
  bool SendAll(const char* data, std::size_t length) override;
  int WaitWritable(int seconds) override;
  bool ReadableNow() override;
  bool Close() override;
  void CloseQuietly() override;
  Socket socket() const override { return socket_; }
  Socket Release() override {
    const Socket s = socket_;
    socket_ = kNoSocket;
    return s;
  }

 private:
  Socket socket_;
};

// Received bytes not yet handed out. Unlike std::string it does not zero the
// room it makes for a receive.
class InputBuffer {
 public:
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  // Room for n more bytes at the end; Commit how many were written there.
  char* Prepare(std::size_t n);
  void Commit(std::size_t n) { size_ += n; }
  // Drops the first n bytes.
  void Discard(std::size_t n);
  void Clear() { size_ = 0; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Splits what a stream delivers into lines ending in CR LF (a bare CR or LF
// is part of a line). The buffering and the line scanning live here only.
//
// Invariants:
//  - the bytes from start_ to the end of the buffer were received and not yet
//    handed out as lines; everything before start_ was;
//  - no line ends before scan_ among them (scan_ >= start_, or the scan starts
//    at start_): the search for the next LF resumes there, so no byte is
//    looked at twice however a line is split over receives;
//  - the buffer moves (and with it every view handed out) only inside Read,
//    and only when it receives: lines taken with Next one after another lie
//    back to back in memory, each starting where the one before ended, and
//    stay valid until the next Read. A caller may copy such a run as one
//    block (the multi-line collector does).
class LineReader {
 public:
  // Bytes asked of the stream per receive. Large receives keep the cost per
  // line low on big listings and messages.
  static constexpr std::size_t kReceiveChunk = 256 * 1024;

  // The next line if it has been received in full: true with the line in
  // *line (an empty view when it is longer than maxLine; the line is then
  // dropped), false when no whole line is waiting. Never receives.
  bool Next(std::size_t maxLine, std::string_view* line);

  enum class End { kLine, kEnded, kTooLong };
  // The next line, receiving as needed until the deadline: kLine with the
  // line; kEnded when the stream closed, failed or the deadline passed first;
  // kTooLong when the line grew beyond maxLine (what was pending is dropped).
  End Read(Stream& stream, std::size_t maxLine, Deadline deadline, std::string_view* line);

  // Bytes received and not yet handed out.
  std::size_t pending() const { return buffer_.size() - start_; }
  void Clear();

 private:
  InputBuffer buffer_;
  std::size_t start_ = 0;
  std::size_t scan_ = 0;
};

}  // namespace postwire
