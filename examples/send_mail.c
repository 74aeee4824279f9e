/*
 * send_mail: sends one message through an SMTP server with Postwire.
 *
 *   send_mail HOST[:PORT] USER DOMAIN TO SUBJECT < body.txt
 *
 * The sender is USER@DOMAIN and DOMAIN is also the HELO argument; TO may hold
 * several addresses separated by commas. Every server reply is printed.
 */
#include <postwire.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void print_replies(int32_t session) {
  char reply[4096];
  if (SMTP_GETREPLY(session, reply, (int32_t)sizeof reply) > 0) {
    fputs("(reply cut short)\n", stderr);
  }
  fputs(reply, stdout);
}

static void print_status(void) {
  char status[1024];
  SMTP_LASTMSG(status, (int32_t)sizeof status);
  if (status[0] != '\0') fprintf(stderr, "%s\n", status);
}

static char* read_all(FILE* in) {
  size_t size = 0, capacity = 4096;
  char* text = malloc(capacity);
  size_t n;
  if (text == NULL) return NULL;
  while ((n = fread(text + size, 1, capacity - size - 1, in)) > 0) {
    size += n;
    if (capacity - size < 2) {
      char* bigger = realloc(text, capacity * 2);
      if (bigger == NULL) {
        free(text);
        return NULL;
      }
      text = bigger;
      capacity *= 2;
    }
  }
  text[size] = '\0';
  return text;
}

int main(int argc, char** argv) {
  int32_t session;
  int32_t result;
  char* body;

  if (argc != 6) {
    fprintf(stderr, "usage: %s HOST[:PORT] USER DOMAIN TO SUBJECT < body\n", argv[0]);
    return 2;
  }
  body = read_all(stdin);
  if (body == NULL) {
    fputs("out of memory\n", stderr);
    return 1;
  }

  session = SMTP_OPENMAIL(argv[1], argv[2], argv[3]);
  if (session <= 0) {
    print_status();
    free(body);
    return 1;
  }
  print_replies(session);

  result = SMTP_SENDMAIL(session, argv[4], "", "", argv[5], body);
  print_replies(session);
  if (result != 0) print_status();

  SMTP_QUIT(session);
  free(body);
  puts(result == 0 ? "Mail sent." : "Mail not sent.");
  return result == 0 ? 0 : 1;
}
