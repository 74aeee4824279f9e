// bench_pop3: a POP3 source for retrieval throughput, faster than any client
// it measures. It serves the given message files (message 1 is the first
// file) to any user and password; RETR sends the prepared wire form (status
// line, dot-stuffed text, final ".") in large writes.
//
// A second listener is the plain-TCP limit: it reads one line with a message
// number and sends exactly the bytes RETR would send for it, then closes.
//
// With --tls CERT KEY, two more listeners speak TLS from the first byte
// (OpenSSL 3): POP3 as on the plain port (pop3s), and the TLS limit, which is
// the plain limit after a handshake, ending with close_notify.
//
//   bench_pop3 [--tls CERT KEY] FILE...
//                        prints "PORT n" (POP3) and "RAW_PORT n", with --tls
//                        also "TLS_PORT n" and "TLS_RAW_PORT n", then serves
//                        until killed. Loopback only; one thread per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_tls.h"

namespace {

using bench_tls::Connection;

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

// Sends in writes of 1 MiB (TLS cuts them into records of 16 KiB).
bool SendText(Connection& c, const std::string& s) { return c.Send(s.data(), s.size(), 1 << 20); }

// The context of the TLS listeners; null without --tls.
SSL_CTX* gTls = nullptr;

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

void ServePop3(Connection& c) {
  std::string pending;
  char buf[4096];
  bool open = SendText(c, "+OK bench-pop3 ready\r\n");
  while (open) {
    std::size_t lf;
    while ((lf = pending.find('\n')) == std::string::npos) {
      const long k = c.Receive(buf, sizeof buf);
      if (k <= 0) return;
      pending.append(buf, static_cast<std::size_t>(k));
    }
    std::string line = pending.substr(0, lf + 1);
    pending.erase(0, lf + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const std::string verb = Upper(line.substr(0, line.find(' ')));
    const char* arg = line.size() > verb.size() ? line.c_str() + verb.size() + 1 : "";
    if (verb == "USER" || verb == "PASS" || verb == "NOOP" || verb == "RSET" || verb == "DELE") {
      open = SendText(c, "+OK\r\n");
    } else if (verb == "CAPA") {
      open = SendText(c, "+OK\r\nUSER\r\n.\r\n");
    } else if (verb == "STAT") {
      std::size_t total = 0;
      for (const auto& m : gMessages) total += m.octets;
      open = SendText(c, "+OK " + std::to_string(gMessages.size()) + " " + std::to_string(total) + "\r\n");
    } else if (verb == "LIST" && *arg == '\0') {
      std::string r = "+OK " + std::to_string(gMessages.size()) + " messages\r\n";
      for (std::size_t i = 0; i < gMessages.size(); ++i) {
        r += std::to_string(i + 1) + " " + std::to_string(gMessages[i].octets) + "\r\n";
      }
      open = SendText(c, r + ".\r\n");
    } else if (verb == "LIST" || verb == "RETR") {
      const Message* m = Find(arg);
      if (m == nullptr) {
        open = SendText(c, "-ERR no such message\r\n");
      } else if (verb == "LIST") {
        open = SendText(c, "+OK " + std::string(arg) + " " + std::to_string(m->octets) + "\r\n");
      } else {
        open = SendText(c, m->wire);
      }
    } else if (verb == "QUIT") {
      SendText(c, "+OK bye\r\n");
      open = false;
    } else {
      open = SendText(c, "-ERR unknown command\r\n");
    }
  }
}

void ServePlainPop3(int fd) {
  Connection c(fd);
  ServePop3(c);
}

void ServeTlsPop3(int fd) {
  Connection c(fd);
  if (c.Accept(gTls)) ServePop3(c);
}

// The limit: one line with a message number, then the message's wire bytes.
void ServeRaw(Connection& c) {
  std::string request;
  char ch;
  while (c.Receive(&ch, 1) == 1 && ch != '\n') request.push_back(ch);
  if (const Message* m = Find(request.c_str())) SendText(c, m->wire);
}

void ServePlainRaw(int fd) {
  Connection c(fd);
  ServeRaw(c);
}

void ServeTlsRaw(int fd) {
  Connection c(fd);
  if (c.Accept(gTls)) ServeRaw(c);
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
  std::signal(SIGPIPE, SIG_IGN);  // a TLS write to a peer that has gone
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--tls") == 0) {
    if (argc < 4) {
      std::fprintf(stderr, "usage: bench_pop3 [--tls CERT KEY] FILE...\n");
      return 2;
    }
    gTls = bench_tls::ServerContext("bench_pop3", argv[2], argv[3]);
    first = 4;
  }
  for (int i = first; i < argc; ++i) gMessages.push_back(Prepare(argv[i]));
  uint16_t pop3Port = 0, rawPort = 0, tlsPort = 0, tlsRawPort = 0;
  int pop3 = Listen(&pop3Port);
  int raw = Listen(&rawPort);
  std::printf("PORT %u\nRAW_PORT %u\n", pop3Port, rawPort);
  if (gTls != nullptr) {
    int tls = Listen(&tlsPort);
    int tlsRaw = Listen(&tlsRawPort);
    std::printf("TLS_PORT %u\nTLS_RAW_PORT %u\n", tlsPort, tlsRawPort);
    std::thread(AcceptLoop, tls, ServeTlsPop3).detach();
    std::thread(AcceptLoop, tlsRaw, ServeTlsRaw).detach();
  }
  std::fflush(stdout);
  std::thread(AcceptLoop, raw, ServePlainRaw).detach();
  AcceptLoop(pop3, ServePlainPop3);
}
