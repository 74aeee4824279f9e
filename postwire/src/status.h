// Status lines: the numbered message table, the per-thread LastMessage record,
// the socket error texts and the copy-out rule by which text reaches a caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace postwire {

// A message is addressed by its category and its index inside the category;
// the number in the text is part of the text and never computed.
struct StatusId {
  int category;
  int index;
};

// Each message once had a fixed 80-byte slot, so none is longer than 79 characters.
inline constexpr std::size_t kStatusSlotBytes = 80;

namespace status_table {
inline constexpr const char* kCategory0[] = {
    "E2000 There is no opened handle",
    "S2001 internal error: unknown type %d",
    "S2002 %s: unknown mode",
    "S2003 Out of memory",
};
inline constexpr const char* kCategory1[] = {
    "E2100 %-.80s",
    "E2101 Error openning DATA channel. %-.80s",
    "E2102 Mail DATA failed. %-.80s",
    "E2103 Command out of sync.",
    "E2104 Error establishing session with mail server",
    "E2105 Line break not allowed in %s",
};
inline constexpr const char* kCategory2[] = {
    "E1200 Invalid handle",
    "E1201 Syntax: pop3_GetMailSize requires mail message number > 0",
};
inline constexpr const char* kCategory3[] = {
    "E0300 System error",
    "E2301 Connection Severed by server",
    "W0302 Internal buffer not big enough, reply truncated",
    "E2303 Error sending \"%s\", possible connection severed",
    "I2304 Session closed successfully",
    "E2305 No control connection established",
    "E2306 Error on socket: %s",
};
inline constexpr const char* kCategory4[] = {
    "E2400 Error",
    "E2401 Error creating a socket: %s",
    "E2402 Error connecting to %s: %s",
    "E2403 Error invalid socket(%s) connected",
    "E2404 Error getsockname: %s",
    "E2405 Error communicating with SMTP server",
    "E2406 Error setsockopt (reuse address)",
    "E2407 Error listening: %s",
    "E2408 Error accepting DATA IN connection",
    "I2409 Connection closed",
    "E2410 Winsock %d.%d, need winsock.dll version 1.1 and above to run",
    "E2411 Error setsockopt: %s",
    "E2412 Error accept: %s",
    "E2413 Error binding: %s",
    "E2414 Error unknown host: %s",
};
// The extended sessions: TLS, login, options, the composed message, cancel and
// time limits.
inline constexpr const char* kCategory5[] = {
    "E2500 TLS with %s failed: %s",
    "E2501 Certificate of %s not accepted: %s",
    "E2502 %s does not offer STARTTLS",
    "E2503 Login refused: %-.80s",
    "E2504 Password not sent over an unencrypted connection",
    "E2505 No login method in common (server offers: %-.40s)",
    "E2506 Bad option: %-.60s",
    "E2507 Message of %d octets over the server's limit of %d",
    "E2508 Server does not accept international addresses",
    "E2509 Text is not valid UTF-8 (%s)",
    "E2510 Cancelled",
    "E2511 Timed out after %d seconds waiting for %s",
};

struct Category {
  const char* const* texts;
  int count;
};
inline constexpr Category kCategories[] = {
    {kCategory0, static_cast<int>(std::size(kCategory0))},
    {kCategory1, static_cast<int>(std::size(kCategory1))},
    {kCategory2, static_cast<int>(std::size(kCategory2))},
    {kCategory3, static_cast<int>(std::size(kCategory3))},
    {kCategory4, static_cast<int>(std::size(kCategory4))},
    {kCategory5, static_cast<int>(std::size(kCategory5))},
};

constexpr bool EveryTextFitsItsSlot() {
  for (const auto& cat : kCategories) {
    for (int i = 0; i < cat.count; ++i) {
      if (std::string_view(cat.texts[i]).size() >= kStatusSlotBytes) return false;
    }
  }
  return true;
}
static_assert(EveryTextFitsItsSlot(), "a status text is longer than its 80-byte slot");
}  // namespace status_table

// The text at (category, index), or nullptr outside the table.
constexpr const char* StatusText(StatusId id) {
  if (id.category < 0 || id.category >= static_cast<int>(std::size(status_table::kCategories))) {
    return nullptr;
  }
  const auto& cat = status_table::kCategories[id.category];
  return id.index >= 0 && id.index < cat.count ? cat.texts[id.index] : nullptr;
}

// The messages the library formats, by name.
inline constexpr StatusId kNoOpenedHandle{0, 0};      // E2000
inline constexpr StatusId kOutOfMemory{0, 3};         // S2003
inline constexpr StatusId kReplyRefused{1, 0};        // E2100 %-.80s
inline constexpr StatusId kDataOpenRefused{1, 1};     // E2101
inline constexpr StatusId kDataRefused{1, 2};         // E2102
inline constexpr StatusId kOutOfSync{1, 3};           // E2103
inline constexpr StatusId kNoGreeting{1, 4};          // E2104
inline constexpr StatusId kLineBreakRefused{1, 5};    // E2105 %s
inline constexpr StatusId kInvalidHandle{2, 0};       // E1200
inline constexpr StatusId kBadMessageNumber{2, 1};    // E1201
inline constexpr StatusId kConnectionSevered{3, 1};   // E2301
inline constexpr StatusId kBufferTruncated{3, 2};     // W0302
inline constexpr StatusId kSendFailed{3, 3};          // E2303 "%s"
inline constexpr StatusId kSessionClosed{3, 4};       // I2304
inline constexpr StatusId kNoConnection{3, 5};        // E2305
inline constexpr StatusId kSocketError{3, 6};         // E2306 %s
inline constexpr StatusId kCreateSocketFailed{4, 1};  // E2401 %s
inline constexpr StatusId kConnectFailed{4, 2};       // E2402 %s: %s
inline constexpr StatusId kOldWinsock{4, 10};         // E2410 %d.%d
inline constexpr StatusId kSetOptionFailed{4, 11};    // E2411 %s
inline constexpr StatusId kUnknownHost{4, 14};        // E2414 %s
inline constexpr StatusId kTlsFailed{5, 0};           // E2500 %s: %s
inline constexpr StatusId kCertificateRefused{5, 1};  // E2501 %s: %s
inline constexpr StatusId kNoStartTls{5, 2};          // E2502 %s
inline constexpr StatusId kLoginRefused{5, 3};        // E2503 %-.80s
inline constexpr StatusId kPasswordNotSent{5, 4};     // E2504
inline constexpr StatusId kNoCommonLogin{5, 5};       // E2505 %-.40s
inline constexpr StatusId kBadOption{5, 6};           // E2506 %-.60s
inline constexpr StatusId kMessageTooBig{5, 7};       // E2507 %d %d
inline constexpr StatusId kNoInternationalAddresses{5, 8};  // E2508
inline constexpr StatusId kInvalidUtf8{5, 9};         // E2509 %s
inline constexpr StatusId kCancelled{5, 10};          // E2510
inline constexpr StatusId kTimedOut{5, 11};           // E2511 %d %s

// LastMessage: the status line formatted last, and the scratch area that holds
// the socket error text produced last. One record per thread, like errno, so
// sessions used from different threads do not overwrite each other's status.
inline constexpr std::size_t kLastMessageBytes = 1024;
inline constexpr std::size_t kScratchBytes = 100;
struct LastMessageRecord {
  char text[kLastMessageBytes];
  char scratch[kScratchBytes];
};
LastMessageRecord& LastMessage();
void ClearLastMessage();

namespace detail {
// Formats into LastMessage; the callers are checked by FormatStatus below.
void FormatInto(const char* format, ...);

// %d reads an int, so only int and the types that promote to it fit; a wider
// or unsigned int (a size_t, an int64_t, a uint32_t) would be read as something
// else and must be converted by the caller.
template <class T>
constexpr char ArgKind() {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return 's';
  } else if constexpr (std::is_same_v<U, int> ||
                       (std::is_integral_v<U> && sizeof(U) < sizeof(int))) {
    return 'd';
  } else {
    return '?';
  }
}

// True when the placeholders of format take exactly the given argument kinds.
template <std::size_t N>
constexpr bool ArgumentsMatch(std::string_view format, const char (&kinds)[N], std::size_t count) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    ++i;
    while (i < format.size() && (format[i] == '-' || format[i] == '.' ||
                                 (format[i] >= '0' && format[i] <= '9'))) {
      ++i;
    }
    if (i >= format.size()) return false;
    if (format[i] == '%') continue;
    if (next >= count || kinds[next] != format[i]) return false;
    ++next;
  }
  return next == count;
}
}  // namespace detail

// Formats message Id with args into this thread's LastMessage, replacing what
// was there; the line is cut at 1023 characters. The argument kinds are checked
// against the message's placeholders when the call is compiled.
template <StatusId Id, class... Args>
void FormatStatus(Args... args) {
  constexpr const char* text = StatusText(Id);
  static_assert(text != nullptr, "no such status message");
  constexpr char kinds[] = {detail::ArgKind<Args>()..., '\0'};
  static_assert(detail::ArgumentsMatch(text, kinds, sizeof...(Args)),
                "arguments do not match the message's placeholders");
  detail::FormatInto(text, args...);
}

// Text of this thread's last socket error code, written into the scratch area
// of LastMessage; valid until the next call.
const char* SocketErrorText();

// The fixed text of a Windows Sockets code, or nullptr for a code the table lacks.
const char* SocketCodeText(int code);

// The one rule by which text reaches a caller's buffer: with room for R = size - 1
// characters, all of a source of length L <= R and the result 0, or exactly R
// characters, a terminating zero and the result L - R. A size below 1 (or no
// buffer) writes nothing and returns L. Results beyond 32 bits saturate.
int32_t CopyOut(std::string_view source, char* destination, int32_t size);

}  // namespace postwire
