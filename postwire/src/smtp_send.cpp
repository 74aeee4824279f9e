// SMTP_SENDMESSAGE: one transaction for a complete message, pipelined when
// the server allows it, with a result for every recipient.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#endif

#include "compose.h"
#include "session.h"
#include "status.h"

namespace postwire {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "Name <addr>" gives addr; anything else is the address as it stands.
std::string_view AddressOf(std::string_view entry) {
  entry = Trim(entry);
  // The last bracket of each kind is used, so a '<' inside the display name does no harm: "a < b
  // <x@y>" gives x@y. With a bracket missing, or the two in the wrong order, the trimmed entry is
  // returned whole.
  const std::size_t open = entry.rfind('<');
  const std::size_t close = entry.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    return Trim(entry.substr(open + 1, close - open - 1));
  }
  return entry;
}

// Splits at each comma and keeps the addresses in list order, duplicates included. An entry with
// nothing in it is dropped, so "a@x, ,<b@y>" gives two addresses and " , " gives none.
std::vector<std::string> Recipients(std::string_view list) {
  std::vector<std::string> addresses;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view address = AddressOf(list.substr(0, comma));
    if (!address.empty()) addresses.emplace_back(address);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return addresses;
}

// The server's SIZE limit from "SIZE n" (0: none given).
long long SizeLimit(std::string_view extensions) {
  while (!extensions.empty()) {
    const std::size_t end = extensions.find("\r\n");
    std::string_view line = extensions.substr(0, end);
    extensions = end == std::string_view::npos ? std::string_view() : extensions.substr(end + 2);
    // A bare "SIZE" line has no number after it and is passed over, which leaves the result at 0.
    if (line.size() > 5 && (line.substr(0, 5) == "SIZE " || line.substr(0, 5) == "size ")) {
      long long value = 0;
      for (const char c : line.substr(5)) {
        if (c < '0' || c > '9') break;
        // Digits past 2^40 are ignored, so the value stays under about 1.1e13 and a very long
        // number cannot overflow.
        if (value < (1LL << 40)) value = value * 10 + (c - '0');
      }
      return value;
    }
  }
  return 0;
}

// The text of a reply's last line after its code, without CR LF.
std::string LastLineText(std::string_view reply) {
  // The final CR LF has to go first, or rfind would find that one and the last line would seem
  // empty. "250-a", "250 ok" gives "ok"; a line of four characters or fewer gives an empty text.
  if (reply.size() >= 2 && reply.substr(reply.size() - 2) == "\r\n") reply.remove_suffix(2);
  const std::size_t at = reply.rfind("\r\n");
  std::string_view line = at == std::string_view::npos ? reply : reply.substr(at + 2);
  return std::string(line.size() > 4 ? line.substr(4) : std::string_view());
}

}  // namespace

// A message may be large: 64 bytes at a time where the processor has SSE2
// (the high bit of each byte is what movemask gathers), 8 elsewhere.
bool HasEightBit(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
  // The four blocks are ORed so that one test covers 64 bytes. The 0 to 63 bytes left over go to
  // the loops below, which are also the whole scan where SSE2 is absent.
  for (; end - p >= 64; p += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) return true;
  }
#endif
  // memcpy reads the word without needing p to be aligned. The mask has the high bit of each byte
  // set, so byte order makes no difference.
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if ((word & 0x8080808080808080ULL) != 0) return true;
  }
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return true;
  }
  return false;
}

MeasuredText MeasureText(const char* text) {
  if (text == nullptr) return {};
  // The length is found by memchr a block at a time (memchr stops at the NUL,
  // so it never reads past the text), and each block is scanned for 8-bit
  // octets at once, from the cache rather than from memory again.
  constexpr std::size_t kBlock = 64 * 1024;
  std::size_t length = 0;
  bool eightBit = false;
  for (;;) {
    const char* const block = text + length;
    const void* const nul = std::memchr(block, 0, kBlock);
    const std::size_t n = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - block) : kBlock;
    if (!eightBit) eightBit = HasEightBit(std::string_view(block, n));
    length += n;
    if (nul != nullptr) break;
  }
  return {std::string_view(text, length), eightBit};
}

int SmtpSession::SendMessage(std::string_view from, std::string_view recipients, std::string_view message) {
  return SendMessage(from, recipients, MeasuredText{message, HasEightBit(message)});
}

int SmtpSession::SendMessage(std::string_view from, std::string_view recipients, const MeasuredText& measured) {
  const std::string_view message = measured.text;
  ClearReply();
  recipientResults_.clear();
  if (!RefuseLineBreak(from, "address") || !RefuseLineBreak(recipients, "address")) return -1;
  if (!RequireConnection()) return -1;
  const std::vector<std::string> to = Recipients(recipients);
  if (to.empty()) {
    FormatStatus<kReplyRefused>("no recipients");
    return -1;
  }
  const std::string sender = from.empty() ? sender_ : std::string(AddressOf(from));
  bool international = HasEightBit(sender);
  for (const std::string& address : to) international = international || HasEightBit(address);
  if (international && !HasExtension("SMTPUTF8")) {
    FormatStatus<kNoInternationalAddresses>();
    return -1;
  }
  const long long limit = SizeLimit(extensions_);
  const long long size = static_cast<long long>(message.size());
  if (HasExtension("SIZE") && limit > 0 && size > limit) {
    FormatStatus<kMessageTooBig>(size > INT32_MAX ? INT32_MAX : static_cast<int>(size),
                                 limit > INT32_MAX ? INT32_MAX : static_cast<int>(limit));
    return -1;
  }
  ResetIfBusy();
  if (!connected_) return -1;
  ClearReply();

  std::string mail = "MAIL FROM:<" + sender + ">";
  if (HasExtension("SIZE")) mail += " SIZE=" + std::to_string(size);
  if (measured.eightBit && HasExtension("8BITMIME")) mail += " BODY=8BITMIME";
  if (international) mail += " SMTPUTF8";
  mail += "\r\n";
  std::vector<std::string> rcpts;
  for (const std::string& address : to) rcpts.push_back("RCPT TO:<" + address + ">\r\n");

  // One reply, its class and the text of its last line.
  struct Answer {
    int cls = kNoReply;
    int code = 0;
    std::string text;
  };
  auto readAnswer = [this](const std::string& command) {
    Answer a;
    const std::size_t from = replyText_.size();
    awaiting_.assign("the reply to ").append(command.substr(0, 4));
    a.cls = ReadReply();
    a.code = replyCode_;
    a.text = LastLineText(std::string_view(replyText_).substr(from));
    return a;
  };
  auto exchange = [this](const std::string& command) {
    Answer a;
    const std::size_t from = replyText_.size();
    a.cls = SendCommand(command);
    a.code = replyCode_;
    a.text = LastLineText(std::string_view(replyText_).substr(from));
    return a;
  };

  Answer mailAnswer, dataAnswer;
  std::vector<Answer> rcptAnswers;
  if (HasExtension("PIPELINING")) {
    // The whole envelope and DATA in one write, then the replies in order.
    std::string group = mail;
    for (const std::string& r : rcpts) group += r;
    group += "DATA\r\n";
    if (stream_->WaitWritable(timeout_) <= 0 || !SendOrAbandon(group.data(), group.size())) {
      FormatStatus<kSendFailed>("MAIL FROM ... DATA");
      return -1;
    }
    mailAnswer = readAnswer(mail);
    for (const std::string& r : rcpts) {
      if (!connected_) break;
      rcptAnswers.push_back(readAnswer(r));
    }
    if (connected_) dataAnswer = readAnswer("DATA");
  } else {
    mailAnswer = exchange(mail);
    if (mailAnswer.cls == kPositiveClass) {
      for (const std::string& r : rcpts) {
        rcptAnswers.push_back(exchange(r));
        if (!connected_) break;
      }
    }
  }
  int refused = 0;
  for (std::size_t i = 0; i < to.size(); ++i) {
    const bool answered = i < rcptAnswers.size();
    const int code = answered ? rcptAnswers[i].code : 0;
    recipientResults_.append(to[i]).append(" ").append(std::to_string(code)).append(" ");
    recipientResults_.append(answered ? rcptAnswers[i].text : std::string()).append("\r\n");
    if (!answered || rcptAnswers[i].cls != kPositiveClass) ++refused;
  }
  if (!connected_) {
    FormatStatus<kReplyRefused>(replyText_.c_str());
    return -1;
  }
  const bool taken = mailAnswer.cls == kPositiveClass && refused < static_cast<int>(to.size());
  if (!HasExtension("PIPELINING") && taken) dataAnswer = exchange("DATA\r\n");
  if (dataAnswer.cls == kIntermediateClass && !taken) {
    // A server that said go ahead with no one to deliver to: end it empty.
    SendOrAbandon(".\r\n", 3);
    Awaiting("the reply to the end of data");
    ReadReply();
  }
  if (!taken || dataAnswer.cls != kIntermediateClass) {
    const std::string report = replyText_;
    if (connected_) Reset();  // the transaction left open goes
    if (!connected_ && timedOut_) return -1;  // the time limit reports itself
    FormatStatus<kReplyRefused>(report.c_str());
    return -1;
  }
  if (WriteMessageAndEnd(message) != 0) return -1;
  return refused;
}

// Composes the message from its parts and hands it to SendMessage, whose result it returns. The
// composer is told which extensions the server offers, so the session must be open first.
int SmtpSession::SendMailEx(std::string_view from, std::string_view to, std::string_view cc, std::string_view bcc,
                            std::string_view subject, std::string_view body, std::time_t now) {
  ClearReply();
  // Cleared here as well, because a failed composition returns before SendMessage could drop the
  // results of an earlier call.
  recipientResults_.clear();
  if (!RequireConnection()) return -1;
  ComposeInput input;
  input.from = from;
  input.defaultFrom = sender_;
  input.to = to;
  input.cc = cc;
  input.bcc = bcc;
  input.subject = subject;
  input.body = body;
  input.smtpUtf8 = HasExtension("SMTPUTF8");
  input.eightBitMime = HasExtension("8BITMIME");
  input.now = now;
  const std::optional<Composed> composed = ComposeMessage(input);
  if (!composed) return -1;  // reported
  std::string recipients;
  // Joined with commas because SendMessage takes a single list and splits it again.
  for (const std::string& address : composed->recipients) {
    if (!recipients.empty()) recipients += ',';
    recipients += address;
  }
  return SendMessage(composed->envelopeFrom, recipients, composed->message);
}

}  // namespace postwire
