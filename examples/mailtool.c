/*
 * mailtool: sends a message, or looks into a mailbox, with Postwire.
 *
 *   mailtool send HOST[:PORT] USER DOMAIN TO SUBJECT < body.txt
 *       Sends one message as USER@DOMAIN (DOMAIN is also the HELO argument).
 *       TO may hold several addresses separated by commas. Every server reply
 *       is printed.
 *
 *   mailtool mailbox HOST[:PORT] USER [NUMBER]
 *       Logs in to a POP3 mailbox, prints its status and listing, and with a
 *       NUMBER prints that message's From, Subject and Date and the whole
 *       message. The password is taken from the environment variable
 *       POSTWIRE_PASSWORD, or else read from the first line of standard input,
 *       never from the command line.
 */
#include <postwire.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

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

static void print_smtp_replies(int32_t session) {
  char reply[4096];
  if (SMTP_GETREPLY(session, reply, (int32_t)sizeof reply) > 0) fputs("(reply cut short)\n", stderr);
  fputs(reply, stdout);
}

static int send_message(char** argv) {
  int32_t session;
  int32_t result;
  char* body = read_all(stdin);
  if (body == NULL) {
    fputs("out of memory\n", stderr);
    return 1;
  }
  session = SMTP_OPENMAIL(argv[0], argv[1], argv[2]);
  if (session <= 0) {
    print_status();
    free(body);
    return 1;
  }
  print_smtp_replies(session);
  result = SMTP_SENDMAIL(session, argv[3], "", "", argv[4], body);
  print_smtp_replies(session);
  if (result != 0) print_status();
  SMTP_QUIT(session);
  free(body);
  puts(result == 0 ? "Mail sent." : "Mail not sent.");
  return result == 0 ? 0 : 1;
}

/* The password: POSTWIRE_PASSWORD, or one line of standard input (not echoed
 * when it is a terminal). */
static int read_password(char* password, size_t size) {
  const char* env = getenv("POSTWIRE_PASSWORD");
#ifdef _WIN32
  HANDLE console = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  int terminal = _isatty(_fileno(stdin)) && GetConsoleMode(console, &saved);
#else
  struct termios saved, quiet;
  int terminal = isatty(STDIN_FILENO);
#endif
  size_t len;
  if (env != NULL) {
    if (strlen(env) >= size) return -1;
    strcpy(password, env);
    return 0;
  }
  if (terminal) {
    fputs("Password: ", stderr);
#ifdef _WIN32
    SetConsoleMode(console, saved & ~(DWORD)ENABLE_ECHO_INPUT);
#else
    tcgetattr(STDIN_FILENO, &saved);
    quiet = saved;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
#endif
  }
  if (fgets(password, (int)size, stdin) == NULL) password[0] = '\0';
  if (terminal) {
#ifdef _WIN32
    SetConsoleMode(console, saved);
#else
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
#endif
    fputc('\n', stderr);
  }
  len = strlen(password);
  while (len > 0 && (password[len - 1] == '\n' || password[len - 1] == '\r')) password[--len] = '\0';
  return 0;
}

/* Copies a text the library holds into a buffer of the size it needs. */
static char* results_text(int32_t session) {
  int32_t size = POP3_RESULTSSIZE(session);
  char* text = size >= 0 ? malloc((size_t)size + 1) : NULL;
  if (text != NULL) POP3_GETRESULTS(session, text, size + 1);
  return text;
}

static int show_mailbox(char** argv, int argc) {
  char password[256];
  char field[512];
  char* text;
  int32_t session, count, number = 0;
  if (read_password(password, sizeof password) != 0) {
    fputs("password too long\n", stderr);
    return 2;
  }
  if (argc > 2) number = (int32_t)atol(argv[2]);
  session = POP3_OPENMAIL(argv[0], argv[1], password);
  memset(password, 0, sizeof password);
  if (session <= 0) {
    print_status();
    fputs("Could not open the mailbox.\n", stderr);
    return 1;
  }
  count = POP3_MAILSTATUS(session);
  if (count < 0) {
    print_status();
  } else {
    printf("%ld message(s)\n", (long)count);
  }
  if (POP3_LISTMAILS(session) >= 0 && (text = results_text(session)) != NULL) {
    fputs(text, stdout);
    free(text);
  }
  if (number > 0) {
    if (POP3_RETRIEVEMAIL(session, number) < 0) {
      print_status();
    } else {
      POP3_GETMAILFROM(session, field, (int32_t)sizeof field);
      printf("\nFrom:    %s\n", field);
      POP3_GETMAILSUBJECT(session, field, (int32_t)sizeof field);
      printf("Subject: %s\n", field);
      POP3_GETMAILDATE(session, field, (int32_t)sizeof field);
      printf("Date:    %s\n\n", field);
      if ((text = results_text(session)) != NULL) {
        fputs(text, stdout);
        free(text);
      }
    }
  }
  POP3_QUIT(session);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 7 && strcmp(argv[1], "send") == 0) return send_message(argv + 2);
  if ((argc == 4 || argc == 5) && strcmp(argv[1], "mailbox") == 0) {
    return show_mailbox(argv + 2, argc - 2);
  }
  fprintf(stderr,
          "usage: %s send HOST[:PORT] USER DOMAIN TO SUBJECT < body\n"
          "       %s mailbox HOST[:PORT] USER [NUMBER]   (password: $POSTWIRE_PASSWORD or stdin)\n",
          argv[0], argv[0]);
  return 2;
}
