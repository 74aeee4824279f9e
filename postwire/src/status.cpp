/*
 * Keeps the status record of each thread and fills it. A status line is formatted into the
 * record's text, while a socket error's description goes to the separate scratch area, so that it
 * can be passed as an argument to the next status line without source and destination overlapping.
 * The copy-out function works apart from the record, on whatever text and buffer it is given.
 */
#include "status.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net.h"

namespace postwire {
namespace {
thread_local LastMessageRecord tLastMessage{};

struct CodeText {
  int code;
  const char* text;
};
constexpr CodeText kSocketCodeTexts[] = {
    {10004, "Blocking call cancelled"},
    {10022, "Winsock version specified is not supported"},
    {10024, "No more file descriptors available"},
    {10035, "Operation would block a non-blocking socket"},
    {10036, "Blocking operation in progress"},
    {10038, "Descriptor is not a socket"},
    {10041, "Specified protocol is the wrong type for this socket"},
    {10043, "Specified protocol not supported"},
    {10044, "Socket type is not supported in this address family"},
    {10047, "Address family not supported"},
    {10048, "Address already in use"},
    {10049, "Address not available"},
    {10050, "The network subsystem has failed"},
    {10053, "Connection aborted"},
    {10054, "Connection reset"},
    {10055, "No buffer space available"},
    {10057, "Not connected"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10064, "Host is down"},
    {10065, "Host is unreachable"},
    {10091, "Network subsystem is unusable"},
    {10092, "The version of Windows Sockets API support is not supported"},
    {10093, "WSAStartup not initialized"},
    {11001, "Authoritative Answer Host not found"},
    {11002, "Non-Authoritative Host not found, or SERVERFAIL"},
    {11003, "Non recoverable errors, FORMERR, REFUSED, NOTIMP"},
    {11004, "Valid name, no data record of requested type"},
};
}  // namespace

LastMessageRecord& LastMessage() { return tLastMessage; }

// Only the text is emptied; the scratch area keeps its last contents.
void ClearLastMessage() { tLastMessage.text[0] = '\0'; }

namespace detail {
void FormatInto(const char* format, ...) {
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // No argument may point into the text buffer itself, since vsnprintf does not allow its output
  // to overlap its input.
  std::vsnprintf(tLastMessage.text, sizeof tLastMessage.text, format, args);
#pragma GCC diagnostic pop
  va_end(args);
}
}  // namespace detail

const char* SocketCodeText(int code) {
  for (const auto& entry : kSocketCodeTexts) {
    if (entry.code == code) return entry.text;
  }
  return nullptr;
}

const char* SocketErrorText() {
  // The code is read first, before another call can change it.
  const int code = net::LastError();
  char* scratch = tLastMessage.scratch;
  if (const char* text = SocketCodeText(code)) {
    std::snprintf(scratch, kScratchBytes, "%s", text);
  } else {
    // A code the table lacks is still reported by number: 10013 gives "Winsock error 10013".
    std::snprintf(scratch, kScratchBytes, "Winsock error %d", code);
  }
  return scratch;
}

int32_t CopyOut(std::string_view source, char* destination, int32_t size) {
  const std::size_t length = source.size();
  // Clamping keeps a huge length from turning negative in the 32-bit result.
  auto saturate = [](std::size_t n) {
    return n > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
  };
  if (size < 1 || destination == nullptr) return saturate(length);
  // One byte is held back for the terminating zero. For "hello", size 6 copies everything and
  // returns 0, size 4 stores "hel" and returns 2, and size 1 stores only the zero and returns 5.
  const std::size_t room = static_cast<std::size_t>(size) - 1;
  if (length <= room) {
    std::memcpy(destination, source.data(), length);
    destination[length] = '\0';
    return 0;
  }
  std::memcpy(destination, source.data(), room);
  destination[room] = '\0';
  return saturate(length - room);
}

}  // namespace postwire
