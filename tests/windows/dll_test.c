/* postwire.dll from a plain C program: the header as C with its dllimport
 * declarations, calls through the import library, and the DLL loaded by name
 * with exports found by ordinal (SMTP_VERSION is @20) and by name. */
#include <winsock2.h>
#include <windows.h>

#include <postwire.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

typedef int32_t (*VersionFunction)(void);
typedef int32_t (*LastMessageFunction)(char*, int32_t);
typedef int32_t (*OpenFunction)(const char*, const char*, const char*);

/* GetProcAddress gives a FARPROC; the cast through void (*)(void) says the
 * caller knows the real type. */
#define AS(type, proc) ((type)(void (*)(void))(proc))

/* A loopback port with nothing listening on it. */
static unsigned short unused_port(void) {
  WSADATA data;
  struct sockaddr_in sa;
  int len = (int)sizeof sa;
  SOCKET s;
  unsigned short port = 0;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
  s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s != INVALID_SOCKET && bind(s, (struct sockaddr*)&sa, (int)sizeof sa) == 0 &&
      getsockname(s, (struct sockaddr*)&sa, &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  if (s != INVALID_SOCKET) closesocket(s);
  WSACleanup();
  return port;
}

static void check_refused(const char* which, int32_t (*open_mail)(const char*, const char*, const char*),
                          int32_t (*last_message)(char*, int32_t)) {
  char host[64];
  char text[1024];
  char expected[128];
  unsigned short port = unused_port();
  CHECK(port != 0);
  snprintf(host, sizeof host, "127.0.0.1:%u", (unsigned)port);
  snprintf(expected, sizeof expected, "E2402 Error connecting to %s: Connection refused", host);
  CHECK(open_mail(host, "alice", "example.org") == -1);
  CHECK(last_message(text, (int32_t)sizeof text) == 0);
  if (strcmp(text, expected) != 0) {
    fprintf(stderr, "%s: \"%s\", expected \"%s\"\n", which, text, expected);
    ++failures;
  }
}

int main(void) {
  char text[1024];
  HMODULE dll;
  FARPROC by_ordinal, by_name;

  /* Through the import library. */
  memset(text, '#', sizeof text);
  CHECK(SMTP_LASTMSG(text, (int32_t)sizeof text) == 0);
  CHECK(text[0] == '\0');
  CHECK(SMTP_VERSION() == 100);
  CHECK(SMTP_NOOP(1) == -1);
  CHECK(POP3_LASTMSG(text, (int32_t)sizeof text) == 0);
  CHECK(strcmp(text, "E2000 There is no opened handle") == 0);
  CHECK(SMTP_LASTMSG(text, 6) == 26);
  CHECK(strcmp(text, "E2000") == 0);
  check_refused("SMTP_OPENMAIL", SMTP_OPENMAIL, SMTP_LASTMSG);
  check_refused("POP3_OPENMAIL", POP3_OPENMAIL, POP3_LASTMSG);

  /* The secure opens connect before TLS starts: a refused connection is
   * reported as by the plain opens, whatever the security. The TLS itself is
   * SChannel's (tls_backend_test runs it against real peers). */
  {
    char host[64];
    char expected[128];
    snprintf(host, sizeof host, "127.0.0.1:%u", (unsigned)unused_port());
    snprintf(expected, sizeof expected, "E2402 Error connecting to %s: Connection refused", host);
    CHECK(SMTP_OPENSECURE(host, "alice", "example.org", "security=tls") == -1);
    CHECK(SMTP_LASTMSG(text, (int32_t)sizeof text) == 0);
    CHECK(strcmp(text, expected) == 0);
    CHECK(POP3_OPENSECURE(host, "alice", "pw", NULL) == -1);
    CHECK(POP3_LASTMSG(text, (int32_t)sizeof text) == 0);
    CHECK(strcmp(text, expected) == 0);
    CHECK(SMTP_OPENSECURE(host, "alice", "example.org", "security=none") == -1);
    CHECK(SMTP_LASTMSG(text, (int32_t)sizeof text) == 0);
    CHECK(strcmp(text, expected) == 0);
    CHECK(POSTWIRE_VERSION(text, (int32_t)sizeof text) == 0);
    CHECK(strcmp(text, "Postwire 1.1.0; SChannel") == 0);
  }

  /* Loaded by name: the module the import library bound, with its exports. */
  dll = LoadLibraryA("postwire.dll");
  CHECK(dll != NULL);
  if (dll == NULL) return 1;
  CHECK(dll == GetModuleHandleA("postwire.dll"));

  by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(20));
  CHECK(by_ordinal != NULL);
  CHECK(by_ordinal == GetProcAddress(dll, "SMTP_VERSION"));
  if (by_ordinal != NULL) CHECK(AS(VersionFunction, by_ordinal)() == 100);

  by_name = GetProcAddress(dll, "SMTP_OPENMAIL");
  CHECK(by_name != NULL);
  CHECK(by_name == GetProcAddress(dll, MAKEINTRESOURCEA(12)));
  by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(8)); /* SMTP_LASTMSG */
  CHECK(by_ordinal == GetProcAddress(dll, "SMTP_LASTMSG"));
  if (by_name != NULL && by_ordinal != NULL) {
    check_refused("SMTP_OPENMAIL by name", AS(OpenFunction, by_name),
                  AS(LastMessageFunction, by_ordinal));
  }

  /* The first version's table ends at POP3_GETMAILCC, @41; the secure
   * sessions' calls follow at their own ordinals, up to POP3_PROGRESS, @59. */
  CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(41)) == GetProcAddress(dll, "POP3_GETMAILCC"));
  CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(42)) == GetProcAddress(dll, "SMTP_OPENSECURE"));
  CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(42)) != NULL);
  CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(55)) == GetProcAddress(dll, "POSTWIRE_VERSION"));
  CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(59)) == GetProcAddress(dll, "POP3_PROGRESS"));
  CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(60)) == NULL);

  CHECK(WEP(1) == 1);
  CHECK(WEP(0) == 1);
  CHECK(FreeLibrary(dll));

  if (failures == 0) puts("dll_test: all checks passed");
  return failures == 0 ? 0 : 1;
}
