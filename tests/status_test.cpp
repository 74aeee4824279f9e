// Status lines, socket error texts and the copy-out rule.
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "net.h"
#include "status.h"

using namespace postwire;

namespace {

// Looks up each text by category and index and checks the number it starts with. {3, 2} must give
// W0302 although its neighbours are E2301 and E2303, so the numbers are written out.
TEST(StatusTable, EveryMessageSitsAtItsCategoryAndIndex) {
  // The number is part of each text and is not derived from the position.
  const char* numbers[6][15] = {
      {"E2000", "S2001", "S2002", "S2003"},
      {"E2100", "E2101", "E2102", "E2103", "E2104", "E2105"},
      {"E1200", "E1201"},
      {"E0300", "E2301", "W0302", "E2303", "I2304", "E2305", "E2306"},
      {"E2400", "E2401", "E2402", "E2403", "E2404", "E2405", "E2406", "E2407", "E2408", "I2409",
       "E2410", "E2411", "E2412", "E2413", "E2414"},
      {"E2500", "E2501", "E2502", "E2503", "E2504", "E2505", "E2506", "E2507", "E2508", "E2509",
       "E2510", "E2511"},
  };
  // Each size has to equal the count of strings on the matching row above. The rest of a row is
  // null pointers, and too large a size would read one as a string.
  const int sizes[6] = {4, 6, 2, 7, 15, 12};
  for (int c = 0; c < 6; ++c) {
    for (int i = 0; i < sizes[c]; ++i) {
      const char* text = StatusText({c, i});
      ASSERT_NE(text, nullptr) << c << "," << i;
      EXPECT_EQ(std::string(text, 5), numbers[c][i]) << c << "," << i;
      EXPECT_LT(std::strlen(text), kStatusSlotBytes);
    }
    // One past the last index must give null, so a message added to the table but not to this test
    // fails here instead of going unchecked.
    EXPECT_EQ(StatusText({c, sizes[c]}), nullptr);
  }
  // The loop sees only the first five characters; these lines compare whole texts, placeholders
  // and their precision included.
  EXPECT_STREQ(StatusText({1, 1}), "E2101 Error openning DATA channel. %-.80s");
  EXPECT_STREQ(StatusText({1, 5}), "E2105 Line break not allowed in %s");
  EXPECT_STREQ(StatusText({2, 1}), "E1201 Syntax: pop3_GetMailSize requires mail message number > 0");
  EXPECT_STREQ(StatusText({3, 3}), "E2303 Error sending \"%s\", possible connection severed");
  EXPECT_STREQ(StatusText({4, 10}), "E2410 Winsock %d.%d, need winsock.dll version 1.1 and above to run");
  EXPECT_EQ(StatusText({6, 0}), nullptr);
}

TEST(StatusTable, ExtendedSessionTextsByName) {
  const std::pair<StatusId, const char*> rows[] = {
      {kTlsFailed, "E2500 TLS with %s failed: %s"},
      {kCertificateRefused, "E2501 Certificate of %s not accepted: %s"},
      {kNoStartTls, "E2502 %s does not offer STARTTLS"},
      {kLoginRefused, "E2503 Login refused: %-.80s"},
      {kPasswordNotSent, "E2504 Password not sent over an unencrypted connection"},
      {kNoCommonLogin, "E2505 No login method in common (server offers: %-.40s)"},
      {kBadOption, "E2506 Bad option: %-.60s"},
      {kMessageTooBig, "E2507 Message of %d octets over the server's limit of %d"},
      {kNoInternationalAddresses, "E2508 Server does not accept international addresses"},
      {kInvalidUtf8, "E2509 Text is not valid UTF-8 (%s)"},
      {kCancelled, "E2510 Cancelled"},
      {kTimedOut, "E2511 Timed out after %d seconds waiting for %s"},
  };
  for (const auto& [id, text] : rows) {
    ASSERT_NE(StatusText(id), nullptr) << text;
    EXPECT_STREQ(StatusText(id), text);
  }
}

// The precision of 80 cuts the argument, not the line: 200 characters go in and 86 come out, six
// for the number and its blank and 80 of the reply.
TEST(FormatStatus, ReplyTextShowsAtMost80Characters) {
  const std::string reply(200, 'r');
  FormatStatus<kReplyRefused>(reply.c_str());
  EXPECT_EQ(std::string(LastMessage().text), "E2100 " + std::string(80, 'r'));
}

// Each call overwrites the thread's line, so a check has to come before the next call.
TEST(FormatStatus, ExtendedSessionLinesWithTheirArgumentsAndCuts) {
  const std::string longText(200, 'x');
  FormatStatus<kTlsFailed>("mail.example.org", "handshake failure");
  EXPECT_STREQ(LastMessage().text, "E2500 TLS with mail.example.org failed: handshake failure");
  FormatStatus<kCertificateRefused>("127.0.0.2", "expired");
  EXPECT_STREQ(LastMessage().text, "E2501 Certificate of 127.0.0.2 not accepted: expired");
  FormatStatus<kNoStartTls>("mail.example.org");
  EXPECT_STREQ(LastMessage().text, "E2502 mail.example.org does not offer STARTTLS");
  FormatStatus<kLoginRefused>(longText.c_str());
  EXPECT_EQ(std::string(LastMessage().text), "E2503 Login refused: " + std::string(80, 'x'));
  FormatStatus<kNoCommonLogin>(longText.c_str());
  // Only the list of methods is cut, to 40 characters; the closing bracket after it must still
  // appear.
  EXPECT_EQ(std::string(LastMessage().text),
            "E2505 No login method in common (server offers: " + std::string(40, 'x') + ")");
  FormatStatus<kNoCommonLogin>("GSSAPI NTLM");
  EXPECT_STREQ(LastMessage().text, "E2505 No login method in common (server offers: GSSAPI NTLM)");
  FormatStatus<kBadOption>(longText.c_str());
  EXPECT_EQ(std::string(LastMessage().text), "E2506 Bad option: " + std::string(60, 'x'));
  FormatStatus<kMessageTooBig>(2147483647, 10240000);
  EXPECT_STREQ(LastMessage().text,
               "E2507 Message of 2147483647 octets over the server's limit of 10240000");
  FormatStatus<kInvalidUtf8>("subject");
  EXPECT_STREQ(LastMessage().text, "E2509 Text is not valid UTF-8 (subject)");
  FormatStatus<kCancelled>();
  EXPECT_STREQ(LastMessage().text, "E2510 Cancelled");
  FormatStatus<kTimedOut>(60, "the reply to RCPT");
  EXPECT_STREQ(LastMessage().text, "E2511 Timed out after 60 seconds waiting for the reply to RCPT");
}

// A %d placeholder reads an int: wider or unsigned integers are refused when
// the call is compiled, so a size cannot be printed as a different number.
static_assert(detail::ArgKind<int>() == 'd' && detail::ArgKind<short>() == 'd');
// An unsigned 4294967295 read as an int would typically print as -1. A short is accepted above
// because C++ promotes it to int in a variable argument list.
static_assert(detail::ArgKind<std::size_t>() == '?' && detail::ArgKind<int64_t>() == '?' &&
              detail::ArgKind<unsigned>() == '?');

// This format has no precision on its argument, so the line's own limit applies. The fixed start
// takes 21 characters, 1002 of the 5000 follow, and the closing quote and the words after it are
// lost.
TEST(FormatStatus, LongArgumentIsCutAt1023Characters) {
  const std::string command(5000, 'c');
  FormatStatus<kSendFailed>(command.c_str());
  const std::string text = LastMessage().text;
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.substr(0, 21), "E2303 Error sending \"");
}

TEST(FormatStatus, ReplacesTheEarlierLine) {
  FormatStatus<kInvalidHandle>();
  FormatStatus<kConnectFailed>("mail.example.org", "Connection refused");
  EXPECT_STREQ(LastMessage().text, "E2402 Error connecting to mail.example.org: Connection refused");
}

// The new thread starts with an empty line although this one has set its own. The join makes sure
// the other thread has written before this thread's line is compared.
TEST(LastMessage, IsKeptPerThread) {
  FormatStatus<kInvalidHandle>();
  std::thread other([] {
    EXPECT_STREQ(LastMessage().text, "");
    FormatStatus<kNoOpenedHandle>();
  });
  other.join();
  EXPECT_STREQ(LastMessage().text, "E1200 Invalid handle");
}

// SocketErrorText takes no argument: it words the code last stored with net::SetLastError. The
// text is also found in the scratch field of LastMessage.
TEST(SocketErrorText, KnownAndUnknownCodes) {
  net::SetLastError(10061);
  EXPECT_STREQ(SocketErrorText(), "Connection refused");
  EXPECT_STREQ(LastMessage().scratch, "Connection refused");
  net::SetLastError(10022);
  EXPECT_STREQ(SocketErrorText(), "Winsock version specified is not supported");
  net::SetLastError(11004);
  EXPECT_STREQ(SocketErrorText(), "Valid name, no data record of requested type");
  net::SetLastError(12345);
  EXPECT_STREQ(SocketErrorText(), "Winsock error 12345");
}

TEST(SocketErrorText, SystemErrorsMapToWindowsSocketsCodes) {
  const std::pair<int, int> errnos[] = {
      {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},  {ECONNRESET, 10054},     {ECONNABORTED, 10053},
      {EHOSTUNREACH, 10065}, {EHOSTDOWN, 10064},  {ENETDOWN, 10050},       {ENETUNREACH, 10051},
      {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {EAFNOSUPPORT, 10047}, {EMFILE, 10024},
      {ENOBUFS, 10055},      {ENOTCONN, 10057},   {ENOTSOCK, 10038},       {EINTR, 10004},
      {EINVAL, 10022},       {EWOULDBLOCK, 10035}, {EINPROGRESS, 10036},   {EALREADY, 10036},
      {EPROTOTYPE, 10041},   {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
      {EPIPE, 10054},        {EBADF, 10009},
  };
  // The mapping is not one to one: EPIPE and ECONNRESET both give 10054, so an errno cannot always
  // be recovered from its code.
  for (auto [err, code] : errnos) EXPECT_EQ(net::CodeFromErrno(err), code) << err;
  // A system code without a Windows Sockets meaning must not borrow another's text.
  EXPECT_EQ(SocketCodeText(net::CodeFromErrno(ENOSYS)), nullptr);
  EXPECT_EQ(net::CodeFromResolver(EAI_NONAME), 11001);
  EXPECT_EQ(net::CodeFromResolver(EAI_AGAIN), 11002);
  EXPECT_EQ(net::CodeFromResolver(EAI_FAIL), 11003);
  EXPECT_EQ(net::CodeFromResolver(EAI_NODATA), 11004);
}

// size is the capacity of the target including the terminating null, result the number of source
// characters that did not fit, and copied what must stand before the null.
struct CopyCase {
  std::string source;
  int32_t size;
  int32_t result;
  std::string copied;
};

TEST(CopyOut, CopiesAllOrCutsAndCountsWhatDidNotFit) {
  const std::string text31(31, 't');
  // For 31 characters, 32 bytes hold them all and the null, 31 bytes keep 30 and report 1, and 1
  // byte holds just the null and reports 31. The last row has a null inside the text, so the copy
  // must go by length.
  const CopyCase cases[] = {
      {"", 1, 0, ""},
      {"", 64, 0, ""},
      {text31, 32, 0, text31},
      {text31, 31, 1, text31.substr(0, 30)},
      {text31, 1, 31, ""},
      {std::string("a\0b", 3), 8, 0, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    // The four extra # bytes lie past the size passed to CopyOut, so a write of even one byte too
    // many changes them.
    std::string buffer(static_cast<size_t>(c.size) + 4, '#');
    EXPECT_EQ(CopyOut(c.source, buffer.data(), c.size), c.result) << c.size;
    EXPECT_EQ(buffer.substr(0, c.copied.size()), c.copied);
    EXPECT_EQ(buffer[c.copied.size()], '\0');
    EXPECT_EQ(buffer.substr(static_cast<size_t>(c.size)), "####") << "wrote past the buffer";
  }
}

// With no room even for the terminating null, the full length 3 is returned and the guard stays as
// it was. A null buffer counts as no room even when the size says 10.
TEST(CopyOut, SizeBelowOneWritesNothing) {
  char guard[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(CopyOut("abc", guard, 0), 3);
  EXPECT_EQ(CopyOut("abc", guard, -7), 3);
  EXPECT_EQ(CopyOut("abc", nullptr, 0), 3);
  EXPECT_EQ(CopyOut("abc", nullptr, 10), 3);
  EXPECT_EQ(std::string(guard, 4), "####");
}

}  // namespace
