// bench_sink: an SMTP sink for big-message throughput, faster than any client
// it measures. It accepts every command, reads message data in large blocks,
// finds the end of data with memchr, and answers the end of data with the
// number of octets it took ("250 2.0.0 taken N octets"), so the client side
// can check that the whole message arrived. Nothing is stored.
//
// A second listener is the plain-TCP limit: it reads until the peer ends its
// side, then writes "OK <bytes>\n" and closes.
//
// Given a certificate and its key, two more listeners speak TLS (OpenSSL 3):
// an SMTP port whose EHLO offers STARTTLS (the plain port above never does),
// and the TLS limit: after the handshake the client sends a line with a byte
// count and that many bytes, which are read and dropped; the answer is
// "OK <bytes>\n". (TLS 1.2 has no half-close, hence the count instead of the
// end of the stream.)
//
//   bench_sink [CERT KEY]  prints "PORT n" (SMTP) and "RAW_PORT n", with CERT
//                          and KEY also "STARTTLS_PORT n" and "TLS_RAW_PORT n",
//                          then serves until killed. Loopback only; one thread
//                          per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_tls.h"

namespace {

using bench_tls::Connection;

constexpr std::size_t kBlock = 4 << 20;
constexpr std::size_t kCommandBlock = 64 << 10;

int Listen(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("bench_sink: listen");
    std::exit(1);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

bool SendText(Connection& c, const std::string& s) { return c.Send(s.data(), s.size()); }

bool StartsWithNoCase(const char* line, std::size_t n, const char* word) {
  std::size_t w = std::strlen(word);
  if (n < w) return false;
  for (std::size_t i = 0; i < w; ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

// The position just past "\r\n.\r\n" in buf[0, n) (or past ".\r\n" at the
// very start of the data: an empty message), or 0 when the end of data is not
// there yet.
std::size_t FindEndOfData(const char* buf, std::size_t n, bool atStart) {
  if (atStart && n >= 3 && std::memcmp(buf, ".\r\n", 3) == 0) return 3;
  const char* p = buf;
  const char* end = buf + n;
  while (p < end) {
    const char* dot = static_cast<const char*>(std::memchr(p, '.', static_cast<std::size_t>(end - p)));
    if (dot == nullptr) return 0;
    if (dot - buf >= 2 && end - dot >= 3 && dot[-2] == '\r' && dot[-1] == '\n' && dot[1] == '\r' &&
        dot[2] == '\n') {
      return static_cast<std::size_t>(dot + 3 - buf);
    }
    p = dot + 1;
  }
  return 0;
}

// The TLS context of the STARTTLS and TLS limit listeners; null without a
// certificate.
SSL_CTX* gTls = nullptr;

// One SMTP session. With offerTls, EHLO lists STARTTLS until TLS is on, and
// STARTTLS starts it.
void ServeSmtp(int fd, bool offerTls) {
  Connection c(fd);
  // Commands need little room; the blocks of message data come with DATA.
  // (Sessions that never send a message, as in the handshake rounds, do not
  // pay for touching 4 MiB.)
  std::vector<char> buf(kCommandBlock);
  std::size_t have = 0;  // bytes in buf
  bool inData = false;
  std::size_t dataBytes = 0;  // octets of the current message before buf[0]
  if (!SendText(c, "220 bench-sink ESMTP\r\n")) return;
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() * 2);  // a command line without end
    const long k = c.Receive(buf.data() + have, buf.size() - have);
    if (k <= 0) break;
    have += static_cast<std::size_t>(k);
    std::size_t used = 0;
    bool quit = false;
    bool startTls = false;
    while (!quit && !startTls) {
      if (inData) {
        std::size_t past = FindEndOfData(buf.data() + used, have - used, dataBytes == 0);
        if (past == 0) {
          // Keep the last 4 bytes: an end of data may straddle two blocks.
          std::size_t keep = have - used < 4 ? have - used : 4;
          dataBytes += have - used - keep;
          used = have - keep;
          break;
        }
        dataBytes += past;
        used += past;
        inData = false;
        // Octets of the message text: without the final ".\r\n".
        if (!SendText(c, "250 2.0.0 taken " + std::to_string(dataBytes - 3) + " octets\r\n")) quit = true;
        continue;
      }
      const char* line = buf.data() + used;
      const char* lf = static_cast<const char*>(std::memchr(line, '\n', have - used));
      if (lf == nullptr) break;
      const std::size_t n = static_cast<std::size_t>(lf + 1 - line);
      used += n;
      std::string reply;
      if (StartsWithNoCase(line, n, "EHLO")) {
        reply = offerTls && !c.secure() ? "250-bench-sink\r\n250-PIPELINING\r\n250-STARTTLS\r\n250 8BITMIME\r\n"
                                        : "250-bench-sink\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
      } else if (offerTls && !c.secure() && StartsWithNoCase(line, n, "STARTTLS")) {
        reply = "220 2.0.0 ready to start TLS\r\n";
        startTls = true;
      } else if (StartsWithNoCase(line, n, "DATA")) {
        reply = "354 end with <CRLF>.<CRLF>\r\n";
        if (buf.size() < kBlock) buf.resize(kBlock);
        inData = true;
        dataBytes = 0;
      } else if (StartsWithNoCase(line, n, "QUIT")) {
        reply = "221 2.0.0 bye\r\n";
        quit = true;
      } else {
        reply = "250 2.0.0 ok\r\n";
      }
      if (!SendText(c, reply)) quit = true;
    }
    if (quit) break;
    if (startTls) {
      // Whatever came in clear after STARTTLS is dropped, not read as
      // commands of the secure session; the handshake starts afresh.
      have = 0;
      if (!c.Accept(gTls)) break;
      continue;
    }
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
  }
}

void ServePlainSmtp(int fd) { ServeSmtp(fd, false); }
void ServeStartTlsSmtp(int fd) { ServeSmtp(fd, true); }

void ServeRaw(int fd) {
  Connection c(fd);
  std::vector<char> buf(kBlock);
  std::size_t total = 0;
  for (;;) {
    const long k = c.Receive(buf.data(), buf.size());
    if (k <= 0) break;
    total += static_cast<std::size_t>(k);
  }
  SendText(c, "OK " + std::to_string(total) + "\n");
}

// The TLS limit: a line with the byte count, then that many bytes, read into
// one reused buffer and dropped.
void ServeTlsRaw(int fd) {
  Connection c(fd);
  if (!c.Accept(gTls)) return;
  std::vector<char> buf(kBlock);
  std::string header;
  std::size_t lf;
  long k = 0;
  while ((lf = header.find('\n')) == std::string::npos) {
    k = c.Receive(buf.data(), buf.size());
    if (k <= 0) return;
    header.append(buf.data(), static_cast<std::size_t>(k));
  }
  const std::size_t expected = std::strtoull(header.c_str(), nullptr, 10);
  std::size_t total = header.size() - lf - 1;  // the bytes that came with the line
  while (total < expected) {
    k = c.Receive(buf.data(), buf.size());
    if (k <= 0) break;
    total += static_cast<std::size_t>(k);
  }
  SendText(c, "OK " + std::to_string(total) + "\n");
}

void AcceptLoop(int listener, void (*serve)(int)) {
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, fd).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1 && argc != 3) {
    std::fprintf(stderr, "usage: bench_sink [CERT KEY]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a TLS write to a peer that has gone
  uint16_t smtpPort = 0, rawPort = 0, startTlsPort = 0, tlsRawPort = 0;
  int smtp = Listen(&smtpPort);
  int raw = Listen(&rawPort);
  std::printf("PORT %u\nRAW_PORT %u\n", smtpPort, rawPort);
  if (argc == 3) {
    gTls = bench_tls::ServerContext("bench_sink", argv[1], argv[2]);
    int startTls = Listen(&startTlsPort);
    int tlsRaw = Listen(&tlsRawPort);
    std::printf("STARTTLS_PORT %u\nTLS_RAW_PORT %u\n", startTlsPort, tlsRawPort);
    std::thread(AcceptLoop, startTls, ServeStartTlsSmtp).detach();
    std::thread(AcceptLoop, tlsRaw, ServeTlsRaw).detach();
  }
  std::fflush(stdout);
  std::thread(AcceptLoop, raw, ServeRaw).detach();
  AcceptLoop(smtp, ServePlainSmtp);
}
