// bench_sink: an SMTP sink for big-message throughput, faster than any client
// it measures. It accepts every command, reads message data in large blocks,
// finds the end of data with memchr, and answers the end of data with the
// number of octets it took ("250 2.0.0 taken N octets"), so the client side
// can check that the whole message arrived. Nothing is stored.
//
// A second listener is the plain-TCP limit: it reads until the peer ends its
// side, then writes "OK <bytes>\n" and closes.
//
//   bench_sink        prints "PORT n" (SMTP) and "RAW_PORT n", then serves
//                     until killed. Loopback only; one thread per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBlock = 4 << 20;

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

bool SendText(int fd, const std::string& s) {
  const char* p = s.data();
  std::size_t n = s.size();
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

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

void ServeSmtp(int fd) {
  std::vector<char> buf(kBlock);
  std::size_t have = 0;  // bytes in buf
  bool inData = false;
  std::size_t dataBytes = 0;  // octets of the current message before buf[0]
  if (!SendText(fd, "220 bench-sink ESMTP\r\n")) {
    ::close(fd);
    return;
  }
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() * 2);  // a command line without end
    ssize_t k = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (k <= 0) break;
    have += static_cast<std::size_t>(k);
    std::size_t used = 0;
    bool quit = false;
    while (!quit) {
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
        if (!SendText(fd, "250 2.0.0 taken " + std::to_string(dataBytes - 3) + " octets\r\n")) quit = true;
        continue;
      }
      const char* line = buf.data() + used;
      const char* lf = static_cast<const char*>(std::memchr(line, '\n', have - used));
      if (lf == nullptr) break;
      const std::size_t n = static_cast<std::size_t>(lf + 1 - line);
      used += n;
      std::string reply;
      if (StartsWithNoCase(line, n, "EHLO")) {
        reply = "250-bench-sink\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
      } else if (StartsWithNoCase(line, n, "DATA")) {
        reply = "354 end with <CRLF>.<CRLF>\r\n";
        inData = true;
        dataBytes = 0;
      } else if (StartsWithNoCase(line, n, "QUIT")) {
        reply = "221 2.0.0 bye\r\n";
        quit = true;
      } else {
        reply = "250 2.0.0 ok\r\n";
      }
      if (!SendText(fd, reply)) quit = true;
    }
    if (quit) break;
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
  }
  ::close(fd);
}

void ServeRaw(int fd) {
  std::vector<char> buf(kBlock);
  std::size_t total = 0;
  for (;;) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k <= 0) break;
    total += static_cast<std::size_t>(k);
  }
  SendText(fd, "OK " + std::to_string(total) + "\n");
  ::close(fd);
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

int main() {
  uint16_t smtpPort = 0, rawPort = 0;
  int smtp = Listen(&smtpPort);
  int raw = Listen(&rawPort);
  std::printf("PORT %u\nRAW_PORT %u\n", smtpPort, rawPort);
  std::fflush(stdout);
  std::thread(AcceptLoop, raw, ServeRaw).detach();
  AcceptLoop(smtp, ServeSmtp);
}
