// SmtpSession: one connection to a mail server that answers in numbered reply
// lines. The base machinery (line reader, reply reader, command exchange, raw
// receive, close) lives in session.cpp; the SMTP operations in smtp.cpp.
// Pop3Session derives from it and replaces the reply reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "options.h"
#include "stream.h"
#include "tls.h"
#include "transport.h"

namespace postwire {

// Reply classes as the reply readers yield them.
inline constexpr int kNoReply = -1;        // no line, or a line without a number
inline constexpr int kUnusableReply = 0;   // a line too short to carry a code
inline constexpr int kPositiveClass = 2;   // 2xx, or a POP3 "+OK"
inline constexpr int kIntermediateClass = 3;  // 354 after DATA

// Protocol states.
inline constexpr int kStateClosed = -1;
inline constexpr int kStateReady = 0;
inline constexpr int kStateSender = 2;    // MAIL FROM accepted
inline constexpr int kStateData = 3;      // DATA accepted

// Seconds the line reader and the command exchange wait for the peer.
inline constexpr int kSessionTimeoutSeconds = 10;
// Receive uses its own fixed limit.
inline constexpr int kReceiveSeconds = 10;
// A hostile server must not make the client buffer without end: one reply,
// all its lines together, may hold at most this many bytes.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;
inline constexpr uint16_t kSmtpPort = 25;

// A caller's text measured in one pass: its length and whether it holds an
// octet above 127 (which decides BODY=8BITMIME before the message is sent).
struct MeasuredText {
  std::string_view text;
  bool eightBit = false;
};
// Measures a NUL-terminated text (nullptr is empty). Each block is checked
// for 8-bit octets while it is still in the cache, so a large message is
// read from memory once here, as a plain strlen would.
MeasuredText MeasureText(const char* text);
// Whether the text holds an octet above 127.
bool HasEightBit(std::string_view text);

// What other threads may do to a session while a call runs on it: read how
// far the current transfer has come, and cancel it. Shared with the
// registry's entry, so it outlives the session for a caller that holds it.
struct SessionControl {
  std::atomic<bool> cancelled{false};
  std::atomic<int64_t> progress{0};  // octets of the current or latest transfer
  // The socket of the connection (kNoSocket when none). A socket value is
  // never handed out twice, so closing one that has since gone is harmless.
  std::atomic<Socket> socket{kNoSocket};

  // Closes the connection under any call blocked on it, which then returns.
  void Cancel();
};

class SmtpSession {
 public:
  // Base part only: no identity (the POP3 session builds this way).
  SmtpSession();
  // An SMTP session that greets with domain and sends as user@domain.
  SmtpSession(std::string_view user, std::string_view domain);
  virtual ~SmtpSession();
  SmtpSession(const SmtpSession&) = delete;
  SmtpSession& operator=(const SmtpSession&) = delete;

  // --- base machinery ---

  // replyCode 0 and the reply text emptied.
  void ClearReply();

  // Reads one reply: its class (code / 100), 0 for a line shorter than three
  // characters, -1 when no line arrived (replyCode 0) or the line carried no
  // number (replyCode -1). Continuation lines ("250-...") are read until a line
  // with the awaited code; a reply over kMaxReplyBytes ends as no reply. A
  // reply that does not complete closes the connection (see ReadLine).
  virtual int ReadReply();

  // The next line with its CR LF, or an empty view when no whole line came
  // within `timeout` seconds of the call (the limit is for the line, however
  // many receives it takes), the peer closed, a receive failed, or the line
  // grew beyond maxLine. An empty view closes the connection (Abandon): the
  // session never reads on after a reply that did not complete. lineEnd()
  // tells which. The view stays valid until the next ReadLine.
  std::string_view ReadLine(std::size_t maxLine = kMaxReplyBytes);

  // How the last ReadLine ended.
  enum class LineEnd { kComplete, kEnded, kTimedOut, kTooLong, kNoConnection };
  LineEnd lineEnd() const { return lineEnd_; }

  // The next line if it has already been received in full (LineReader::Next:
  // lines taken in a row this way lie back to back in memory, and their views
  // stay valid until the next ReadLine).
  bool NextBufferedLine(std::size_t maxLine, std::string_view* line) { return reader_.Next(maxLine, line); }

  // Sends a command line (already ending in CR LF) and reads its reply through
  // ReadReply. -1 with E2305 when there is no connection, -1 with E2303 when
  // sending failed; 2 with I2304 for a QUIT the server has not yet answered.
  int SendCommand(std::string_view command);
  // The control other threads reach (cancel, progress).
  const std::shared_ptr<SessionControl>& control() const { return control_; }
  // The end of a call: a cancel during it ("E2510 Cancelled" replaces a
  // failure's report), then a time limit it ran out on (ReportTimeout).
  void EndCall(int32_t result);
  // The start of a call: a cancel that came before it is not this call's.
  void BeginCall() { cancelledBefore_ = control_->cancelled.load(); }

  // The same for a line that carries a secret (a login exchange): a failed
  // send reports `shownAs` in its place.
  int SendSecret(std::string_view command, std::string_view shownAs);

  // Up to size - 1 bytes within 10 seconds, terminated by a zero. The count,
  // 0 after a time limit, a closed peer, no connection or a size below 2; -1
  // on error.
  int32_t Receive(char* buffer, int32_t size);

  // Closes the socket (E2306 when that fails); state -1, not connected.
  void Close();
  // An extended session names what a time limit ran out on: after a call in
  // which it did, "E2511 Timed out after N seconds waiting for <what>"
  // replaces the call's own report. A 1.0 session keeps its reports.
  void ReportTimeout();
  // What the session waits for next ("the greeting", "the reply to RCPT").
  void Awaiting(std::string what) { awaiting_ = std::move(what); }
  // Closes the connection without a report, after a reply that did not
  // complete or a send that failed; state -1, not connected, and what was
  // received but not yet read is dropped. Every later command then fails with
  // E2305 and sends nothing.
  void Abandon();

  // --- SMTP operations (smtp.cpp) ---
  // Each returns 0 on success and -1 on failure with its report in
  // LastMessage, unless said otherwise.

  // Connect, greeting, HELO. 0, -1, or the class of a refused HELO reply.
  int Open(const char* host);
  // The extended open: connect (the port and security decided by the host
  // and the options), TLS from the first byte or after STARTTLS, greeting,
  // EHLO (HELO when EHLO is refused with 5xx and security is none). 0, or -1
  // with the report in LastMessage and the connection closed.
  int OpenSecure(const char* host, const Options& options);
  int MailFrom();
  int RcptTo(std::string_view address);
  int RcptToList(std::string_view list);
  int OpenData();
  int WriteData(std::string_view piece);
  // The whole message: bare LF and bare CR become CR LF, every line that starts
  // with "." is stuffed, the text goes out in large blocks, then end of data.
  int SendMessageData(std::string_view text);
  // The same for a message given in two consecutive pieces.
  int SendMessageData(std::string_view head, std::string_view rest);
  // 0, -1, or the class of a refused final reply.
  int CloseData();
  // A complete message (RFC 5322) to the recipients, as one transaction:
  // from "" is user@domain; recipients are separated by commas ("Name
  // <addr>" gives addr). With PIPELINING, MAIL, every RCPT and DATA go in one
  // write; SIZE=, BODY=8BITMIME and SMTPUTF8 when they apply. 0 when every
  // recipient was taken and the message accepted; k > 0 when it was accepted
  // for the others and k were refused; -1 when no message went.
  int SendMessage(std::string_view from, std::string_view recipients, std::string_view message);
  // The same for a message measured already (its 8-bit octets known).
  int SendMessage(std::string_view from, std::string_view recipients, const MeasuredText& message);
  // A standard message composed from the parts (Date with its zone, From,
  // To, Cc, Subject with encoded words where needed, Message-ID, the MIME
  // fields, a body encoded as it needs) and sent as SendMessage sends.
  int SendMailEx(std::string_view from, std::string_view to, std::string_view cc, std::string_view bcc,
                 std::string_view subject, std::string_view body, std::time_t now);
  // "address SP code SP text CR LF" for each recipient of the latest send.
  const std::string& recipientResults() const { return recipientResults_; }
  int Reset();
  void ResetIfBusy();
  int Noop();
  int Quit();
  // The copy-out result of the reply text (or -1 for a refused argument).
  int32_t Verify(std::string_view name, char* buffer, int32_t size);
  int32_t Expand(std::string_view name, char* buffer, int32_t size);
  int32_t Help(std::string_view topic, char* buffer, int32_t size);
  // AUTH with the mechanism (nullptr or "" for the open's auth option; auto:
  // the strongest offered of SCRAM-SHA-256, PLAIN, LOGIN). 0, or -1 with
  // E2503 (the server's refusing line), E2504 (a secret that would go in
  // clear over plain TCP), E2505 (nothing in common) or E2506 (a mechanism
  // not known).
  int Login(std::string_view login, std::string_view secret, const char* mechanism);
  // The one-call send: reset if busy, sender, recipients, composed header, data.
  int SendMail(std::string_view to, std::string_view cc, std::string_view bcc,
               std::string_view subject, std::string_view body, std::time_t now);

  // --- observers ---
  int replyCode() const { return replyCode_; }
  int state() const { return state_; }
  bool connected() const { return connected_; }
  Socket socket() const { return stream_ ? stream_->socket() : kNoSocket; }
  const std::string& replyText() const { return replyText_; }
  const std::string& domain() const { return domain_; }
  // The keywords of the latest EHLO reply, one per line with CR LF.
  const std::string& extensions() const { return extensions_; }
  // "none", or the protocol, cipher and certificate of the TLS in use.
  std::string security() const;
  const std::string& sender() const { return sender_; }

  // Takes over an already connected socket (a test or fuzz harness below the
  // session); the session is then connected in state `state`.
  void AttachSocket(Socket s, int state);
  // The same for a stream.
  void AttachStream(std::unique_ptr<Stream> stream, int state);

 protected:
  // Connects to host (defaultPort unless it names one) within the session's
  // limit: true with the session connected (state unchanged), false with
  // ConnectTo's report.
  bool Connect(const char* host, uint16_t defaultPort);
  // The extended opens' start: the endpoint the host and options decide,
  // the connect, and TLS from the first byte when asked. False with the
  // report (nothing connected).
  bool ConnectSecure(Protocol protocol, const char* host, const Options& options);
  // TLS on the connection now: nothing may have been received beyond the
  // server's go-ahead (bytes already waiting would have been sent in clear
  // by someone in the path, and would be read as if they came over TLS).
  // False with E2500/E2501 and the connection closed.
  bool StartTlsNow();
  // Whether the latest EHLO offered a keyword (case-insensitive).
  bool HasExtension(std::string_view keyword) const;
  // The one gate for state: E2305 without a connection, E2103 when state_ is
  // not `required`; true when both hold.
  bool InState(int required);
  // True with a connection, otherwise E2305.
  bool RequireConnection();
  // Sends all of it; on failure the connection is abandoned (nothing is
  // reported; the socket error stays readable) and the result is false.
  bool SendOrAbandon(const char* data, std::size_t length);
  // The class a reply reader yields for a line, with replyCode set, for the
  // SMTP reader: the number of the first three characters / 100.
  static int ParseCode(std::string_view line, int* code);

  std::unique_ptr<Stream> stream_;
  int replyCode_ = 0;
  int timeout_ = kSessionTimeoutSeconds;
  int state_ = kStateClosed;
  bool connected_ = false;
  std::string domain_;
  std::string sender_;
  std::string extensions_;
  std::string recipientResults_;
  TlsSettings tlsSettings_;  // of the extended opens
  Security security_ = Security::kNone;
  bool extended_ = false;
  bool cancelledBefore_ = false;
  std::shared_ptr<SessionControl> control_ = std::make_shared<SessionControl>();
  bool timedOut_ = false;
  std::string awaiting_;
  AuthMethod auth_ = AuthMethod::kAuto;
  bool allowPlaintext_ = false;
  LineReader reader_;
  std::string replyText_;
  LineEnd lineEnd_ = LineEnd::kComplete;
  // This session's sockets registration (SocketsStartup).
  unsigned socketsToken_ = 0;

 private:
  class DataWriter;
  // CloseData after the end of data has gone out: the final reply decides.
  int FinishData();
  // After DATA was accepted: the text, line ends made CR LF and dots
  // stuffed, ended with its own last line end and "."; then the final reply.
  int WriteMessageAndEnd(std::string_view message);
  // EHLO with the domain; on success the keywords of its reply become the
  // extensions. The reply's class.
  int Ehlo();
  int32_t CopyReplyOut(char* buffer, int32_t size) const;
  bool SendPiece(const char* data, std::size_t length);
};

// M1: a value that goes into a command line must not hold CR or LF. False with
// "E2105 Line break not allowed in <what>" in LastMessage when it does.
bool RefuseLineBreak(std::string_view value, const char* what);

// "Date: %d %d %d %2d%2d%2d\r\n": month, day, year, hour, minute, second.
std::string FormatDateLine(const std::tm& local);

}  // namespace postwire
