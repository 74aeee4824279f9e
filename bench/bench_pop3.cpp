// bench_pop3: a POP3 source for retrieval throughput, faster than any client
// it measures. It serves the given message files (message 1 is the first
// file) to any user and password; RETR sends the prepared wire form (status
// line, dot-stuffed text, final ".") in large writes.
//
// A second listener is the plain-TCP limit: it reads one line with a message
// number and sends exactly the bytes RETR would send for it, then closes.
//
//   bench_pop3 FILE...   prints "PORT n" (POP3) and "RAW_PORT n", then serves
//                        until killed. Loopback only; one thread per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Message {
  std::size_t octets = 0;
  std::string wire;  // "+OK n octets\r\n", the stuffed text, ".\r\n"
};
std::vector<Message> gMessages;

Message Prepare(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "bench_pop3: cannot read %s\n", path);
    std::exit(1);
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Message m;
  m.octets = text.size();
  m.wire = "+OK " + std::to_string(text.size()) + " octets\r\n";
  m.wire.reserve(m.wire.size() + text.size() + text.size() / 64 + 8);
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && c == '.') m.wire.push_back('.');
    m.wire.push_back(c);
    lineStart = c == '\n';
  }
  m.wire.append(lineStart ? ".\r\n" : "\r\n.\r\n");
  return m;
}

int Listen(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("bench_pop3: listen");
    std::exit(1);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

bool SendBytes(int fd, const char* p, std::size_t n) {
  constexpr std::size_t kWrite = 1 << 20;
  while (n > 0) {
    ssize_t k = ::send(fd, p, n < kWrite ? n : kWrite, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}
bool SendText(int fd, const std::string& s) { return SendBytes(fd, s.data(), s.size()); }

// The message a number names, or nullptr.
const Message* Find(const char* digits) {
  long n = std::strtol(digits, nullptr, 10);
  if (n < 1 || static_cast<std::size_t>(n) > gMessages.size()) return nullptr;
  return &gMessages[static_cast<std::size_t>(n) - 1];
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

void ServePop3(int fd) {
  std::string pending;
  char buf[4096];
  bool open = SendText(fd, "+OK bench-pop3 ready\r\n");
  while (open) {
    std::size_t lf;
    while ((lf = pending.find('\n')) == std::string::npos) {
      ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k <= 0) {
        ::close(fd);
        return;
      }
      pending.append(buf, static_cast<std::size_t>(k));
    }
    std::string line = pending.substr(0, lf + 1);
    pending.erase(0, lf + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::string verb = Upper(line.substr(0, line.find(' ')));
    const char* arg = line.size() > verb.size() ? line.c_str() + verb.size() + 1 : "";
    if (verb == "USER" || verb == "PASS" || verb == "NOOP" || verb == "RSET" || verb == "DELE") {
      open = SendText(fd, "+OK\r\n");
    } else if (verb == "CAPA") {
      open = SendText(fd, "+OK\r\nUSER\r\n.\r\n");
    } else if (verb == "STAT") {
      std::size_t total = 0;
      for (const auto& m : gMessages) total += m.octets;
      open = SendText(fd, "+OK " + std::to_string(gMessages.size()) + " " + std::to_string(total) + "\r\n");
    } else if (verb == "LIST" && *arg == '\0') {
      std::string r = "+OK " + std::to_string(gMessages.size()) + " messages\r\n";
      for (std::size_t i = 0; i < gMessages.size(); ++i) {
        r += std::to_string(i + 1) + " " + std::to_string(gMessages[i].octets) + "\r\n";
      }
      open = SendText(fd, r + ".\r\n");
    } else if (verb == "LIST" || verb == "RETR") {
      const Message* m = Find(arg);
      if (m == nullptr) {
        open = SendText(fd, "-ERR no such message\r\n");
      } else if (verb == "LIST") {
        open = SendText(fd, "+OK " + std::string(arg) + " " + std::to_string(m->octets) + "\r\n");
      } else {
        open = SendText(fd, m->wire);
      }
    } else if (verb == "QUIT") {
      SendText(fd, "+OK bye\r\n");
      open = false;
    } else {
      open = SendText(fd, "-ERR unknown command\r\n");
    }
  }
  ::close(fd);
}

void ServeRaw(int fd) {
  std::string request;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') request.push_back(c);
  if (const Message* m = Find(request.c_str())) SendText(fd, m->wire);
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

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) gMessages.push_back(Prepare(argv[i]));
  uint16_t pop3Port = 0, rawPort = 0;
  int pop3 = Listen(&pop3Port);
  int raw = Listen(&rawPort);
  std::printf("PORT %u\nRAW_PORT %u\n", pop3Port, rawPort);
  std::fflush(stdout);
  std::thread(AcceptLoop, raw, ServeRaw).detach();
  AcceptLoop(pop3, ServePop3);
}
