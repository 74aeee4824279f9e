// Pop3Session: a session that speaks POP3. It takes over the connection, line
// reader, command exchange and close of SmtpSession and replaces the reply
// reader: a reply is positive when it begins with "+OK".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session.h"

namespace postwire {

inline constexpr uint16_t kPop3Port = 110;
// The results of one multi-line response (a listing, a message) hold at most
// this many bytes, so an endless response cannot take all memory.
inline constexpr std::size_t kMaxResultBytes = std::size_t{1} << 30;

class Pop3Session : public SmtpSession {
 public:
  Pop3Session() = default;
  ~Pop3Session() override;

  // One line: 2 when it begins with "+OK" (case-sensitive), 0 for any other
  // line, -1 when no line arrived. Every line read enters the reply text.
  int ReadReply() override;

  // Connect (port 110 unless the host names one), greeting, USER, PASS.
  // 0 logged in; -1 with the connection closed and the reason in LastMessage:
  // E2104 for a greeting that is not "+OK" or a USER or PASS with no answer,
  // "E2100 <refusing line>" for a refused USER or PASS (the password, should
  // the line hold it, shown as "****"), or what ConnectTo reported.
  int Login(const char* host, std::string_view user, std::string_view password);
  // The extended open: connect (port and security from the host and the
  // options), TLS from the first byte or after STLS, greeting, CAPA (asked
  // again over TLS), then one login by the options' auth; auto: SASL
  // SCRAM-SHA-256, SASL PLAIN, APOP, USER/PASS, each when offered and the
  // ones that send the password only over TLS unless allowed. 0, or -1 with
  // the report in LastMessage and the connection closed.
  int OpenSecure(const char* host, std::string_view user, std::string_view password, const Options& options);
  // The latest CAPA listing's lines (no "+OK" line, no "." line); empty when
  // CAPA was refused.
  const std::string& capabilities() const { return capabilities_; }

  // Sends the command (the text without line end; it goes out followed
  // directly by CR LF). Both empty the results first and report "E2100
  // <reply history>" when the reply is not positive or does not come.
  // CountCommand gives the first number of a positive reply, and nothing for
  // a refusal, so a positive reply that reads 0 or -1 is still told apart.
  std::optional<int32_t> CountCommand(std::string_view command);
  int PlainCommand(std::string_view command);

  // The lines of a multi-line response up to the "." line, un-stuffed, into
  // the results; the number of lines stored. A response cut off before its
  // "." line (closed, reset, or a line not complete within the limit) is -1
  // with E2301, and one that would hold more than resultLimit() bytes is -1
  // with W0302; either way the results are emptied and the connection closed.
  // expectedBytes, when known, sizes the results once.
  int32_t CollectLines(std::size_t expectedBytes = 0);

  // The bound on the results of one multi-line response. A harness below the
  // session may lower it.
  std::size_t resultLimit() const { return resultLimit_; }
  void set_resultLimit(std::size_t bytes) { resultLimit_ = bytes; }

  // Numbers of the last reply line: the first after "+OK " (up to a blank),
  // and the second ('+OK n size'). Signed 32-bit, saturating.
  int32_t ParseCount() const;
  int32_t ParseSize() const;

  // The retrieved message in the results (nothing is sent). Each returns the
  // full length found; the header block and body leave the buffer untouched
  // when the results hold no empty line after a header.
  int32_t CopyHeaderBlock(char* buffer, int32_t size) const;
  int32_t CopyMessageBody(char* buffer, int32_t size) const;
  // trimStart: blanks before the value are not part of it (a field named
  // without its blank).
  int32_t ExtractField(std::string_view name, char* buffer, int32_t size, bool trimStart = false) const;

  // TOP n lines into the results: the number of body lines received, or -1.
  int32_t Top(int32_t number, int32_t lines);
  // UIDL: the whole listing for 0 (also in the results), the id of message n
  // alone; nothing when refused.
  std::optional<std::string> Uidl(int32_t number);

  const std::string& replyLine() const { return replyLine_; }
  const std::string& results() const { return results_; }

 private:
  // The position of the CR LF CR LF that ends the header block, if above 0.
  std::optional<std::size_t> HeaderEnd() const;

  void ReportRefusedLogin(std::string_view password);
  // CAPA into capabilities_; false when the connection went.
  bool Capa();
  bool HasCapability(std::string_view name) const;
  int LoginBy(std::string_view user, std::string_view password, std::string_view timestamp);

  std::string capabilities_;
  bool capaAnswered_ = false;

  std::string replyLine_;
  std::string results_;
  std::size_t resultLimit_ = kMaxResultBytes;
};

// What follows the first CR LF of text; empty when there is none or the text
// begins with it.
std::string_view RestAfterFirstLine(std::string_view text);

// A decimal number at the start of text: blanks and tabs skipped, one sign,
// digits up to the first other character; 0 without digits. Saturates at the
// limits of a signed 32-bit value.
int32_t ReadNumber(std::string_view text);

}  // namespace postwire
