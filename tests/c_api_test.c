/* Proves that postwire.h is plain C and that the shared library answers a C
 * caller: the calls that need no server, and a refused connection. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <postwire.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int failures = 0;

#define CHECK(cond)                                                 \
  do {                                                              \
    if (!(cond)) {                                                  \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                   \
    }                                                               \
  } while (0)

static unsigned short unused_port(void) {
  struct sockaddr_in sa;
  socklen_t len = sizeof sa;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (struct sockaddr*)&sa, sizeof sa);
  getsockname(fd, (struct sockaddr*)&sa, &len);
  close(fd);
  return ntohs(sa.sin_port);
}

int main(void) {
  char text[1024];
  char host[64];
  int32_t handle;

  /* Right after loading LastMessage is empty. */
  memset(text, '#', sizeof text);
  CHECK(SMTP_LASTMSG(text, (int32_t)sizeof text) == 0);
  CHECK(text[0] == '\0');

  CHECK(SMTP_VERSION() == 100);

  CHECK(SMTP_NOOP(1) == -1);
  CHECK(POP3_LASTMSG(text, (int32_t)sizeof text) == 0);
  CHECK(strcmp(text, "E2000 There is no opened handle") == 0);

  /* A buffer too small: what fits, terminated, and the count left out. */
  CHECK(SMTP_LASTMSG(text, 6) == 26);
  CHECK(strcmp(text, "E2000") == 0);

  /* No room at all (no buffer, or size 0): nothing written, and the result is
   * the whole length, so the size to pass is one more. */
  CHECK(SMTP_NOOP(0) == -1);
  CHECK(SMTP_LASTMSG(NULL, 0) == (int32_t)strlen("E2000 There is no opened handle"));
  memset(text, '#', sizeof text);
  CHECK(SMTP_LASTMSG(text, 0) == (int32_t)strlen("E2000 There is no opened handle"));
  CHECK(text[0] == '#');

  snprintf(host, sizeof host, "127.0.0.1:%u", (unsigned)unused_port());
  handle = SMTP_OPENMAIL(host, "alice", "example.org");
  CHECK(handle == -1);
  SMTP_LASTMSG(text, (int32_t)sizeof text);
  CHECK(strncmp(text, "E2402 Error connecting to 127.0.0.1:", 36) == 0);
  CHECK(strstr(text, ": Connection refused") != NULL);

  CHECK(WEP(1) == 1);
  CHECK(WEP(0) == 1);

  if (failures == 0) puts("c_api_test: all checks passed");
  return failures == 0 ? 0 : 1;
}
