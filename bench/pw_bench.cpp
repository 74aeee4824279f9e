// pw_bench: the library's side of the benchmarks, plus the message generators
// and the plain-TCP limit clients that the other sides are measured against.
//
//   pw_bench gen-w2 FILE BYTES DOTPCT   message of 80-character lines, CR LF;
//                                       DOTPCT of the lines (0, 10, 50) begin with "."
//   pw_bench gen-w3 FILE BYTES          message of 80-character lines, no dots
//   pw_bench fnv FILE                   FNV-1a of the file: "BYTES n FNV x"
//   pw_bench w1 HOST:PORT COUNT FILE    COUNT x SMTP_SENDMAIL of FILE's text, one session
//   pw_bench w1-message HOST:PORT COUNT FILE
//                                       COUNT x SMTP_SENDMESSAGE of a message made of From, To
//                                       and Subject lines, an empty line and FILE's text, over
//                                       one session opened with SMTP_OPENSECURE security=none
//   pw_bench w2 HOST:PORT FILE          SMTP_MAILDATA of FILE's text
//   pw_bench w2-message HOST:PORT FILE  SMTP_SENDMESSAGE of FILE's text, SMTP_OPENSECURE
//                                       security=none
//   pw_bench w3 HOST:PORT USER PASS N   POP3_RETRIEVEMAIL N + POP3_GETRESULTS
//   pw_bench w5-loop HOST:PORT COUNT    COUNT x (SMTP_OPENMAIL, SMTP_QUIT)
//   pw_bench w5-open HOST:PORT COUNT    COUNT sessions open at once, one NOOP each
//   pw_bench tcp-send HOST:PORT FILE    FILE's wire form (dot-stuffed) over plain TCP
//   pw_bench tcp-recv HOST:PORT N       message N's wire form over plain TCP
//   pw_bench tcp-w1 HOST:PORT COUNT FILE  W1's dialogue as fixed bytes over plain TCP: one
//                                       write per step, one receive per reply
//
// Over TLS, every certificate checked against the CA file CA (PEM):
//   pw_bench w6-send HOST:PORT CA FILE  SMTP_OPENSECURE (STARTTLS) + SMTP_MAILDATA of FILE's text
//   pw_bench w6-recv HOST:PORT CA USER PASS N
//                                       POP3_OPENSECURE (TLS from the first byte) +
//                                       POP3_RETRIEVEMAIL N + POP3_GETRESULTS
//   pw_bench w6-smtp-open HOST:PORT CA COUNT
//                                       COUNT x (SMTP_OPENSECURE with STARTTLS, SMTP_QUIT)
//   pw_bench w6-pop3-open HOST:PORT CA USER PASS COUNT
//                                       COUNT x (POP3_OPENSECURE with TLS, POP3_QUIT)
//   pw_bench tls-send HOST:PORT CA FILE  FILE's wire form over TLS (OpenSSL directly), after a
//                                       line with its length
//   pw_bench tls-recv HOST:PORT CA N     message N's wire form over TLS (OpenSSL directly)
//
// Every run prints "SECONDS s" (the measured part only) and facts to check the
// work was done. Peak memory is taken by the caller from the process's rusage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_tls.h"
#include "postwire.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void Fail(const std::string& what) {
  char status[1024] = "";
  SMTP_LASTMSG(status, sizeof status);
  std::fprintf(stderr, "pw_bench: %s (LastMessage: %s)\n", what.c_str(), status);
  std::exit(1);
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(std::string("cannot read ") + path);
  in.seekg(0, std::ios::end);
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

uint64_t Fnv(const char* p, std::size_t n, uint64_t h = 1469598103934665603ull) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 1099511628211ull;
  }
  return h;
}

// Lines of 80 characters and CR LF; the last line is cut so the text has
// exactly `bytes` bytes and still ends in CR LF. A line picked by isDot begins
// with ".", the others with a letter; no other dot appears.
template <class IsDot>
void WriteLines(const char* path, std::size_t bytes, IsDot isDot) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) Fail(std::string("cannot write ") + path);
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -+=";
  std::string line;
  std::size_t written = 0;
  for (uint64_t i = 0; written < bytes; ++i) {
    std::size_t length = bytes - written >= 82 ? 80 : (bytes - written >= 2 ? bytes - written - 2 : 0);
    line.assign(length, 'x');
    for (std::size_t k = 0; k < length; ++k) line[k] = kAlphabet[(i * 7 + k * 13) % (sizeof kAlphabet - 1)];
    if (length > 0) line[0] = isDot(i) ? '.' : static_cast<char>('A' + i % 26);
    line.append("\r\n");
    if (written + line.size() > bytes) line.resize(bytes - written);
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
  }
  std::fclose(f);
}

// The dot-stuffed form of a CR LF text as it goes after DATA, with the end of
// data: what any client puts on the wire for it.
std::string WireForm(const std::string& text) {
  std::string wire;
  wire.reserve(text.size() + text.size() / 64 + 8);
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && c == '.') wire.push_back('.');
    wire.push_back(c);
    lineStart = c == '\n';
  }
  wire.append(lineStart ? ".\r\n" : "\r\n.\r\n");
  return wire;
}

int Connect(const char* hostPort) {
  std::string host(hostPort);
  std::size_t colon = host.find(':');
  int port = std::atoi(host.c_str() + colon + 1);
  host.resize(colon);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fail("connect");
  return fd;
}

void SendAllOrFail(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) Fail("send");
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

constexpr char kFrom[] = "bench";
constexpr char kDomain[] = "x.test";
constexpr char kTo[] = "sink@x.test";

std::string SmtpReply(int32_t h) {
  char reply[4096] = "";
  SMTP_GETREPLY(h, reply, sizeof reply);
  return reply;
}

int W1(const char* host, int count, const char* file) {
  const std::string body = ReadFile(file);
  const auto start = Clock::now();
  int32_t h = SMTP_OPENMAIL(host, kFrom, kDomain);
  if (h <= 0) Fail("SMTP_OPENMAIL");
  for (int i = 0; i < count; ++i) {
    if (SMTP_SENDMAIL(h, kTo, "", "", "bench message", body.c_str()) != 0) Fail("SMTP_SENDMAIL");
  }
  SMTP_QUIT(h);
  std::printf("SECONDS %.6f\nMESSAGES %d\n", Since(start), count);
  return 0;
}

// "PIPELINING yes|no": whether the session's EHLO reply offered it (a line
// of SMTP_EXTENSIONS whose keyword is PIPELINING).
std::string PipeliningLine(int32_t h) {
  char extensions[4096] = "";
  SMTP_EXTENSIONS(h, extensions, sizeof extensions);
  bool offered = false;
  for (const char* line = extensions; *line != '\0' && !offered;) {
    const std::size_t n = std::strcspn(line, " \r\n");
    offered = n == 10 && std::strncmp(line, "PIPELINING", 10) == 0;
    const char* end = std::strchr(line, '\n');
    line = end == nullptr ? line + std::strlen(line) : end + 1;
  }
  return std::string("PIPELINING ") + (offered ? "yes" : "no") + "\n";
}

// W1 with complete messages: the text the other clients send, after a header
// of its own, each SMTP_SENDMESSAGE to return 0 (every recipient taken).
int W1Message(const char* host, int count, const char* file) {
  const std::string message = std::string("From: bench@x.test\r\nTo: sink@x.test\r\nSubject: bench message\r\n\r\n") +
                              ReadFile(file);
  const auto start = Clock::now();
  int32_t h = SMTP_OPENSECURE(host, kFrom, kDomain, "security=none");
  if (h <= 0) Fail("SMTP_OPENSECURE");
  const std::string pipelining = PipeliningLine(h);
  for (int i = 0; i < count; ++i) {
    if (SMTP_SENDMESSAGE(h, "", kTo, message.c_str()) != 0) Fail("SMTP_SENDMESSAGE #" + std::to_string(i));
  }
  SMTP_QUIT(h);
  std::printf("SECONDS %.6f\nMESSAGES %d\n%s", Since(start), count, pipelining.c_str());
  return 0;
}

// W2 with SMTP_SENDMESSAGE: the same text in one call on an EHLO session.
int W2Message(const char* host, const char* file) {
  const std::string text = ReadFile(file);
  const auto start = Clock::now();
  int32_t h = SMTP_OPENSECURE(host, kFrom, kDomain, "security=none");
  if (h <= 0) Fail("SMTP_OPENSECURE");
  const std::string pipelining = PipeliningLine(h);
  if (SMTP_SENDMESSAGE(h, "", kTo, text.c_str()) != 0) Fail("SMTP_SENDMESSAGE");
  const std::string reply = SmtpReply(h);
  SMTP_QUIT(h);
  const double seconds = Since(start);
  const std::size_t last = reply.rfind("\r\n", reply.size() - 3);
  std::printf("%sSECONDS %.6f\nBYTES %zu\nREPLY %s", pipelining.c_str(), seconds, text.size(),
              reply.substr(last == std::string::npos ? 0 : last + 2).c_str());
  return 0;
}

// The options of a secure open: the security and the CA file as the only
// trust anchor (single-quoted, with \ and ' escaped).
std::string SecureOptions(const char* security, const char* caFile) {
  std::string options = std::string("security=") + security + " ca_file='";
  for (const char* p = caFile; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '\'') options.push_back('\\');
    options.push_back(*p);
  }
  return options + "'";
}

// "SECURITY ..." of a session: the protocol, the cipher and "verified".
std::string SecurityLine(int32_t (*get)(int32_t, char*, int32_t), int32_t h) {
  char text[1024] = "";
  get(h, text, sizeof text);
  return std::string("SECURITY ") + text + "\n";
}

// One message with SMTP_MAILDATA: over plain TCP (SMTP_OPENMAIL), or with
// options through SMTP_OPENSECURE.
int W2(const char* host, const char* file, const char* options = nullptr) {
  const std::string text = ReadFile(file);
  const auto start = Clock::now();
  int32_t h = options == nullptr ? SMTP_OPENMAIL(host, kFrom, kDomain)
                                 : SMTP_OPENSECURE(host, kFrom, kDomain, options);
  if (h <= 0) Fail(options == nullptr ? "SMTP_OPENMAIL" : "SMTP_OPENSECURE");
  if (SMTP_FROM(h) != 0 || SMTP_TO(h, kTo) != 0) Fail("SMTP_FROM/SMTP_TO");
  if (SMTP_MAILDATA(h, text.c_str()) != 0) Fail("SMTP_MAILDATA");
  const std::string reply = SmtpReply(h);
  const std::string security = options == nullptr ? "" : SecurityLine(SMTP_SECURITY, h);
  SMTP_QUIT(h);
  const double seconds = Since(start);
  std::printf("%sSECONDS %.6f\nBYTES %zu\nREPLY %s", security.c_str(), seconds, text.size(),
              reply.substr(reply.rfind("\r\n", reply.size() - 3) + 2).c_str());
  return 0;
}

// "ANON_HUGE_KIB n\n": memory of this process in large pages, from Linux's
// /proc/self/smaps_rollup (empty elsewhere): shows whether the results got them.
std::string HugePagesLine() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long kib = 0;
  while (in >> key) {
    if (key == "AnonHugePages:" && in >> kib) return "ANON_HUGE_KIB " + std::to_string(kib) + "\n";
  }
  return "";
}

// One message with POP3_RETRIEVEMAIL and POP3_GETRESULTS: over plain TCP
// (POP3_OPENMAIL), or with options through POP3_OPENSECURE.
int W3(const char* host, const char* user, const char* password, int number, const char* options = nullptr) {
  const auto start = Clock::now();
  int32_t h = options == nullptr ? POP3_OPENMAIL(host, user, password)
                                 : POP3_OPENSECURE(host, user, password, options);
  if (h <= 0) Fail(options == nullptr ? "POP3_OPENMAIL" : "POP3_OPENSECURE");
  if (POP3_RETRIEVEMAIL(h, number) < 0) Fail("POP3_RETRIEVEMAIL");
  const double retrieved = Since(start);
  const int32_t size = POP3_RESULTSSIZE(h);
  char* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
  if (text == nullptr || POP3_GETRESULTS(h, text, size + 1) != 0) Fail("POP3_GETRESULTS");
  const std::string huge = HugePagesLine();
  const std::string security = options == nullptr ? "" : SecurityLine(POP3_SECURITY, h);
  POP3_QUIT(h);
  const double seconds = Since(start);
  std::printf("%s%sSECONDS %.6f\nRETRIEVED_AT %.6f\nBYTES %d\nFNV %016llx\n", huge.c_str(), security.c_str(),
              seconds, retrieved, size,
              static_cast<unsigned long long>(Fnv(text, static_cast<std::size_t>(size))));
  std::free(text);
  return 0;
}

int W5Loop(const char* host, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    int32_t h = SMTP_OPENMAIL(host, kFrom, kDomain);
    if (h <= 0) Fail("SMTP_OPENMAIL");
    SMTP_QUIT(h);
  }
  std::printf("SECONDS %.6f\nSESSIONS %d\n", Since(start), count);
  return 0;
}

int W5Open(const char* host, int count) {
  std::vector<int32_t> handles;
  handles.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    int32_t h = SMTP_OPENMAIL(host, kFrom, kDomain);
    if (h <= 0) Fail("SMTP_OPENMAIL #" + std::to_string(i));
    handles.push_back(h);
  }
  for (int32_t h : handles) {
    if (SMTP_NOOP(h) != 0) Fail("SMTP_NOOP");
  }
  for (int32_t h : handles) SMTP_QUIT(h);
  std::printf("SECONDS %.6f\nSESSIONS %d\n", Since(start), count);
  return 0;
}

// The limit for W2: the same wire bytes in large writes to a sink that only
// reads, until its confirmation after our end of stream.
int TcpSend(const char* host, const char* file) {
  const std::string text = ReadFile(file);
  const std::string wire = WireForm(text);
  const auto start = Clock::now();
  int fd = Connect(host);
  constexpr std::size_t kWrite = 256 * 1024;
  for (std::size_t at = 0; at < wire.size(); at += kWrite) {
    SendAllOrFail(fd, wire.data() + at, std::min(kWrite, wire.size() - at));
  }
  ::shutdown(fd, SHUT_WR);
  char answer[128];
  ssize_t n = ::recv(fd, answer, sizeof answer - 1, 0);
  ::close(fd);
  const double seconds = Since(start);
  if (n <= 0) Fail("no confirmation from the sink");
  answer[n] = '\0';
  std::printf("SECONDS %.6f\nBYTES %zu\nREPLY %s", seconds, text.size(), answer);
  return 0;
}

// The limit for W3: the source's wire bytes for message N, read in large
// receives into one reused buffer.
int TcpRecv(const char* host, int number) {
  const auto start = Clock::now();
  int fd = Connect(host);
  const std::string request = std::to_string(number) + "\r\n";
  SendAllOrFail(fd, request.data(), request.size());
  std::vector<char> buffer(1 << 20);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) Fail("recv");
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::printf("SECONDS %.6f\nWIRE_BYTES %zu\n", Since(start), total);
  return 0;
}

// The limit for W1: the same four steps per message as any client that waits
// for each reply (MAIL, RCPT, DATA, text with end of data), with no work
// besides one send and one receive per step.
int TcpW1(const char* host, int count, const char* file) {
  const std::string text = ReadFile(file);
  const std::string steps[] = {"MAIL FROM:<bench@x.test>\r\n", "RCPT TO:<sink@x.test>\r\n", "DATA\r\n",
                               WireForm(text)};
  const auto start = Clock::now();
  int fd = Connect(host);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char reply[4096];
  // One reply: receives until it ends in a line whose code is followed by a blank.
  auto await = [&](char code) {
    std::string got;
    for (;;) {
      ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      if (n <= 0) Fail("no reply");
      got.append(reply, static_cast<std::size_t>(n));
      if (got.size() < 5 || got.compare(got.size() - 2, 2, "\r\n") != 0) continue;
      // The last line starts after the CR LF before the final one.
      std::size_t last = got.rfind("\r\n", got.size() - 3);
      last = last == std::string::npos ? 0 : last + 2;
      if (got.size() - last > 5 && got[last + 3] == ' ') {
        if (got[last] != code) Fail("refused: " + got);
        return;
      }
    }
  };
  await('2');
  const std::string helo = "HELO x.test\r\n";
  SendAllOrFail(fd, helo.data(), helo.size());
  await('2');
  for (int i = 0; i < count; ++i) {
    for (const std::string& step : steps) {
      SendAllOrFail(fd, step.data(), step.size());
      await(&step == &steps[2] ? '3' : '2');
    }
  }
  SendAllOrFail(fd, "QUIT\r\n", 6);
  await('2');
  ::close(fd);
  std::printf("SECONDS %.6f\nMESSAGES %d\n", Since(start), count);
  return 0;
}

// COUNT secure sessions opened and quit one after the other; the first
// session's security is printed.
int W6SmtpOpen(const char* host, const char* caFile, int count) {
  const std::string options = SecureOptions("starttls", caFile);
  std::string security;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    int32_t h = SMTP_OPENSECURE(host, kFrom, kDomain, options.c_str());
    if (h <= 0) Fail("SMTP_OPENSECURE #" + std::to_string(i));
    if (i == 0) security = SecurityLine(SMTP_SECURITY, h);
    if (SMTP_QUIT(h) != 0) Fail("SMTP_QUIT");
  }
  std::printf("SECONDS %.6f\nSESSIONS %d\n%s", Since(start), count, security.c_str());
  return 0;
}

int W6Pop3Open(const char* host, const char* caFile, const char* user, const char* password, int count) {
  const std::string options = SecureOptions("tls", caFile);
  std::string security;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    int32_t h = POP3_OPENSECURE(host, user, password, options.c_str());
    if (h <= 0) Fail("POP3_OPENSECURE #" + std::to_string(i));
    if (i == 0) security = SecurityLine(POP3_SECURITY, h);
    if (POP3_QUIT(h) != 0) Fail("POP3_QUIT");
  }
  std::printf("SECONDS %.6f\nSESSIONS %d\n%s", Since(start), count, security.c_str());
  return 0;
}

// The TLS limit for W6's send: a handshake checked against the CA, a line
// with the length, the wire bytes in large writes, the sink's "OK n".
int TlsSend(const char* host, const char* caFile, const char* file) {
  const std::string text = ReadFile(file);
  const std::string wire = WireForm(text);
  const std::string address(host, std::strchr(host, ':'));
  const auto start = Clock::now();
  int fd = Connect(host);
  SSL* ssl = bench_tls::ClientConnect("pw_bench", fd, caFile, address.c_str());
  const std::string header = std::to_string(wire.size()) + "\n";
  constexpr std::size_t kWrite = 256 * 1024;
  std::size_t done = 0;
  if (SSL_write_ex(ssl, header.data(), header.size(), &done) != 1) Fail("SSL_write");
  for (std::size_t at = 0; at < wire.size(); at += done) {
    if (SSL_write_ex(ssl, wire.data() + at, std::min(kWrite, wire.size() - at), &done) != 1) Fail("SSL_write");
  }
  char answer[128];
  std::size_t n = 0;
  if (SSL_read_ex(ssl, answer, sizeof answer - 1, &n) != 1) Fail("no confirmation from the sink");
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  const double seconds = Since(start);
  answer[n] = '\0';
  std::printf("SECONDS %.6f\nBYTES %zu\nREPLY %s", seconds, text.size(), answer);
  return 0;
}

// The TLS limit for W6's retrieval: message N's wire bytes after a handshake
// checked against the CA, read in large reads into one reused buffer until
// the source's close_notify.
int TlsRecv(const char* host, const char* caFile, int number) {
  const std::string address(host, std::strchr(host, ':'));
  const auto start = Clock::now();
  int fd = Connect(host);
  SSL* ssl = bench_tls::ClientConnect("pw_bench", fd, caFile, address.c_str());
  const std::string request = std::to_string(number) + "\r\n";
  std::size_t n = 0;
  if (SSL_write_ex(ssl, request.data(), request.size(), &n) != 1) Fail("SSL_write");
  std::vector<char> buffer(1 << 20);
  std::size_t total = 0;
  while (SSL_read_ex(ssl, buffer.data(), buffer.size(), &n) == 1) total += n;
  if (SSL_get_error(ssl, 0) != SSL_ERROR_ZERO_RETURN) Fail("TLS read");
  SSL_free(ssl);
  ::close(fd);
  std::printf("SECONDS %.6f\nWIRE_BYTES %zu\n", Since(start), total);
  return 0;
}

int Usage() {
  std::fprintf(stderr, "usage: see the comment at the top of bench/pw_bench.cpp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  if (mode == "gen-w2" && argc == 5) {
    const long pct = std::atol(argv[4]);
    const auto every = pct > 0 ? static_cast<uint64_t>(100 / pct) : 0;
    // 50: every second line; 10: every tenth; 0: none. The first line never.
    WriteLines(argv[2], std::strtoull(argv[3], nullptr, 10),
               [every](uint64_t i) { return every > 0 && i % every == every - 1; });
    return 0;
  }
  if (mode == "gen-w3" && argc == 4) {
    WriteLines(argv[2], std::strtoull(argv[3], nullptr, 10), [](uint64_t) { return false; });
    return 0;
  }
  if (mode == "fnv" && argc == 3) {
    const std::string text = ReadFile(argv[2]);
    std::printf("BYTES %zu\nFNV %016llx\n", text.size(),
                static_cast<unsigned long long>(Fnv(text.data(), text.size())));
    return 0;
  }
  if (mode == "w1" && argc == 5) return W1(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "w1-message" && argc == 5) return W1Message(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "w2" && argc == 4) return W2(argv[2], argv[3]);
  if (mode == "w2-message" && argc == 4) return W2Message(argv[2], argv[3]);
  if (mode == "w3" && argc == 6) return W3(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (mode == "w5-loop" && argc == 4) return W5Loop(argv[2], std::atoi(argv[3]));
  if (mode == "w5-open" && argc == 4) return W5Open(argv[2], std::atoi(argv[3]));
  if (mode == "tcp-send" && argc == 4) return TcpSend(argv[2], argv[3]);
  if (mode == "tcp-w1" && argc == 5) return TcpW1(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "tcp-recv" && argc == 4) return TcpRecv(argv[2], std::atoi(argv[3]));
  if (mode == "w6-send" && argc == 5) return W2(argv[2], argv[4], SecureOptions("starttls", argv[3]).c_str());
  if (mode == "w6-recv" && argc == 7) {
    return W3(argv[2], argv[4], argv[5], std::atoi(argv[6]), SecureOptions("tls", argv[3]).c_str());
  }
  if (mode == "w6-smtp-open" && argc == 5) return W6SmtpOpen(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "w6-pop3-open" && argc == 7) return W6Pop3Open(argv[2], argv[3], argv[4], argv[5], std::atoi(argv[6]));
  if (mode == "tls-send" && argc == 5) return TlsSend(argv[2], argv[3], argv[4]);
  if (mode == "tls-recv" && argc == 5) return TlsRecv(argv[2], argv[3], std::atoi(argv[4]));
  return Usage();
}
