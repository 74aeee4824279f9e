/*
 * mailtool: sends a message, or looks into a mailbox, with Postwire.
 *
 *   mailtool send [FLAGS] HOST[:PORT] USER DOMAIN TO SUBJECT < body.txt
 *       Sends one message as USER@DOMAIN (DOMAIN is also the HELO or EHLO
 *       argument), composed as a standard message (SMTP_SENDMAILEX: Date,
 *       From, To, Subject, Message-ID, MIME fields); --legacy sends it the
 *       first version's way (SMTP_SENDMAIL). TO may hold several addresses
 *       separated by commas; each refused one is listed. Every server reply is
 *       printed.
 *
 *   mailtool mailbox [FLAGS] HOST[:PORT] USER [NUMBER]
 *       Logs in to a POP3 mailbox as USER, prints its status and listing (with
 *       --uidl also the unique ids), and with a NUMBER prints that message's
 *       From, Subject and Date and the whole message.
 *
 * FLAGS, between the mode and HOST:
 *   --security tls|starttls|none   TLS from the first byte, plain then
 *                                  STARTTLS (STLS for POP3), or plain TCP
 *   --ca-file PATH                 PEM trust anchors instead of the system's
 *   --login NAME                   send: log in as NAME after the open
 *   --options 'KEY=VALUE ...'      further options of the secure open
 *                                  (pin_sha256, timeout, auth,
 *                                  allow_plaintext_password ...); a key set by
 *                                  one of the flags above may not be repeated
 * With any flag the session is opened with SMTP_OPENSECURE or POP3_OPENSECURE
 * (the security and, for SMTP, the extensions are printed); without flags with
 * SMTP_OPENMAIL or POP3_OPENMAIL (plain TCP, HELO, USER and PASS).
 *
 * Passwords are taken from the environment variable POSTWIRE_PASSWORD, or
 * else read from the first line of standard input (not echoed on a terminal),
 * never from the command line. For send --login without POSTWIRE_PASSWORD,
 * that first line is the password and the rest of standard input the body.
 * The password is never printed.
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

/* Room for a long bearer token as well as a password. */
#define PASSWORD_SIZE 4096

struct flags {
  const char* security;
  const char* ca_file;
  const char* login;
  const char* options;
  int secure; /* any of the above given */
  int legacy; /* send: SMTP_SENDMAIL instead of SMTP_SENDMAILEX */
  int uidl;   /* mailbox: the unique ids too */
};

static void print_smtp_replies(int32_t session) {
  char reply[4096];
  if (SMTP_GETREPLY(session, reply, (int32_t)sizeof reply) > 0) fputs("(reply cut short)\n", stderr);
  fputs(reply, stdout);
}

static void print_status(void) {
  char status[1024];
  SMTP_LASTMSG(status, (int32_t)sizeof status);
  if (status[0] != '\0') fprintf(stderr, "%s\n", status);
}

/* A failed SMTP call's replies, then its status: taken first, as reading the
 * replies empties LastMessage. */
static void print_smtp_failure(int32_t session) {
  char status[1024];
  SMTP_LASTMSG(status, (int32_t)sizeof status);
  print_smtp_replies(session);
  if (status[0] != '\0') fprintf(stderr, "%s\n", status);
}

static void wipe(char* secret, size_t size) {
  volatile char* p = secret;
  while (size-- > 0) *p++ = '\0';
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

/* The password: POSTWIRE_PASSWORD, or one line of standard input (not echoed
 * when it is a terminal). -1 when it does not fit; a longer line is not cut,
 * so nothing of it is left over to be read as the body. */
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
  int fits = 1;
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
  len = strlen(password);
  if (len == size - 1 && password[len - 1] != '\n') {
    /* A full buffer: the line fits only if it ends right here. */
    int next = getc(stdin);
    if (next != '\n' && next != EOF) {
      fits = 0;
      while (next != '\n' && next != EOF) next = getc(stdin);
    }
  }
  if (terminal) {
#ifdef _WIN32
    SetConsoleMode(console, saved);
#else
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
#endif
    fputc('\n', stderr);
  }
  if (!fits) {
    wipe(password, size);
    return -1;
  }
  while (len > 0 && (password[len - 1] == '\n' || password[len - 1] == '\r')) password[--len] = '\0';
  return 0;
}

/* Reads the flags that follow the mode; returns the index of the first
 * operand, or -1 for an unknown flag or one without its value. */
static int parse_flags(int argc, char** argv, int first, struct flags* flags) {
  int i = first;
  while (i < argc && argv[i][0] == '-') {
    const char** slot = NULL;
    if (strcmp(argv[i], "--legacy") == 0 || strcmp(argv[i], "--uidl") == 0) {
      *(argv[i][2] == 'l' ? &flags->legacy : &flags->uidl) = 1;
      ++i;
      continue;
    }
    if (strcmp(argv[i], "--security") == 0) {
      slot = &flags->security;
    } else if (strcmp(argv[i], "--ca-file") == 0) {
      slot = &flags->ca_file;
    } else if (strcmp(argv[i], "--login") == 0) {
      slot = &flags->login;
    } else if (strcmp(argv[i], "--options") == 0) {
      slot = &flags->options;
    } else {
      fprintf(stderr, "unknown flag %s\n", argv[i]);
      return -1;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "%s needs a value\n", argv[i]);
      return -1;
    }
    *slot = argv[i + 1];
    flags->secure = 1;
    i += 2;
  }
  return i;
}

/* Appends " key=value" to text, the value single-quoted (with \' and \\)
 * when it is empty or holds a blank or a quote. */
static void append_option(char* text, const char* key, const char* value) {
  char* out = text + strlen(text);
  int quote = value[0] == '\0' || strpbrk(value, " \t'") != NULL;
  if (out != text) *out++ = ' ';
  out += sprintf(out, "%s=", key);
  if (quote) *out++ = '\'';
  for (; *value != '\0'; ++value) {
    if (quote && (*value == '\'' || *value == '\\')) *out++ = '\\';
    *out++ = *value;
  }
  if (quote) *out++ = '\'';
  *out = '\0';
}

/* The options argument of the secure opens: the flags' pairs, then --options. */
static char* options_text(const struct flags* flags) {
  size_t size = 64;
  char* text;
  if (flags->security != NULL) size += 2 * strlen(flags->security);
  if (flags->ca_file != NULL) size += 2 * strlen(flags->ca_file);
  if (flags->options != NULL) size += strlen(flags->options);
  text = malloc(size);
  if (text == NULL) return NULL;
  text[0] = '\0';
  if (flags->security != NULL) append_option(text, "security", flags->security);
  if (flags->ca_file != NULL) append_option(text, "ca_file", flags->ca_file);
  if (flags->options != NULL) {
    if (text[0] != '\0') strcat(text, " ");
    strcat(text, flags->options);
  }
  return text;
}

typedef int32_t (*copy_out_call)(int32_t session, char* buffer, int32_t size);

/* The whole of a text the library copies out, in a buffer of its size. */
static char* copy_out(copy_out_call call, int32_t session) {
  int32_t length = call(session, NULL, 0);
  char* text = length >= 0 ? malloc((size_t)length + 1) : NULL;
  if (text != NULL && call(session, text, length + 1) != 0) text[0] = '\0';
  return text;
}

/* "Security: ..." and, given an extensions call, the keywords indented one
 * per line. */
static void print_security(int32_t session, copy_out_call security, copy_out_call extensions) {
  char* text = copy_out(security, session);
  printf("Security: %s\n", text != NULL ? text : "");
  free(text);
  if (extensions == NULL) return;
  text = copy_out(extensions, session);
  if (text == NULL || text[0] == '\0') {
    puts("Extensions: none");
  } else {
    char* line = text;
    char* end;
    puts("Extensions:");
    while ((end = strstr(line, "\r\n")) != NULL) {
      *end = '\0';
      printf("  %s\n", line);
      line = end + 2;
    }
  }
  free(text);
}

static int send_message(const struct flags* flags, char** argv) {
  char password[PASSWORD_SIZE];
  char* options = NULL;
  char* body;
  int32_t session;
  int32_t result;
  if (flags->login != NULL && read_password(password, sizeof password) != 0) {
    fputs("password too long\n", stderr);
    return 2;
  }
  body = read_all(stdin);
  if (body == NULL || (flags->secure && (options = options_text(flags)) == NULL)) {
    fputs("out of memory\n", stderr);
    if (flags->login != NULL) wipe(password, sizeof password);
    free(body);
    return 1;
  }
  if (flags->secure) {
    session = SMTP_OPENSECURE(argv[0], argv[1], argv[2], options);
  } else {
    session = SMTP_OPENMAIL(argv[0], argv[1], argv[2]);
  }
  free(options);
  if (session <= 0) {
    print_status();
    if (flags->login != NULL) wipe(password, sizeof password);
    free(body);
    return 1;
  }
  print_smtp_replies(session);
  if (flags->secure) print_security(session, SMTP_SECURITY, SMTP_EXTENSIONS);
  if (flags->login != NULL) {
    result = SMTP_LOGIN(session, flags->login, password, NULL);
    wipe(password, sizeof password);
    if (result != 0) {
      print_smtp_failure(session);
      SMTP_QUIT(session);
      free(body);
      puts("Mail not sent.");
      return 1;
    }
    print_smtp_replies(session);
    printf("Logged in as %s.\n", flags->login);
  }
  if (flags->legacy) {
    result = SMTP_SENDMAIL(session, argv[3], "", "", argv[4], body);
  } else {
    result = SMTP_SENDMAILEX(session, "", argv[3], "", "", argv[4], body);
  }
  if (result < 0) {
    print_smtp_failure(session);
  } else {
    print_smtp_replies(session);
  }
  if (result > 0) {
    /* Sent to the others; the refused ones, with the server's words. */
    char refused[4096];
    SMTP_RECIPIENTS(session, refused, (int32_t)sizeof refused);
    printf("%ld recipient(s) refused:\n%s", (long)result, refused);
  }
  SMTP_QUIT(session);
  free(body);
  puts(result >= 0 ? "Mail sent." : "Mail not sent.");
  return result == 0 ? 0 : 1;
}

/* Copies a text the library holds into a buffer of the size it needs. */
static char* results_text(int32_t session) {
  int32_t size = POP3_RESULTSSIZE(session);
  char* text = size >= 0 ? malloc((size_t)size + 1) : NULL;
  if (text != NULL) POP3_GETRESULTS(session, text, size + 1);
  return text;
}

static int show_mailbox(const struct flags* flags, char** argv, int argc) {
  char password[PASSWORD_SIZE];
  char field[512];
  char* text;
  char* options = NULL;
  int32_t session, count, number = 0;
  if (read_password(password, sizeof password) != 0) {
    fputs("password too long\n", stderr);
    return 2;
  }
  if (argc > 2) number = (int32_t)atol(argv[2]);
  if (flags->secure) {
    options = options_text(flags);
    session = options != NULL ? POP3_OPENSECURE(argv[0], argv[1], password, options) : -1;
    free(options);
  } else {
    session = POP3_OPENMAIL(argv[0], argv[1], password);
  }
  wipe(password, sizeof password);
  if (session <= 0) {
    print_status();
    fputs("Could not open the mailbox.\n", stderr);
    return 1;
  }
  if (flags->secure) print_security(session, POP3_SECURITY, NULL);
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
  if (flags->uidl) {
    if (POP3_UIDL(session, 0, NULL, 0) >= 0 && (text = results_text(session)) != NULL) {
      printf("Unique ids:\n%s", text);
      free(text);
    } else {
      print_status();
    }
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
  struct flags flags;
  int first = -1;
  memset(&flags, 0, sizeof flags);
  if (argc > 2) first = parse_flags(argc, argv, 2, &flags);
  if (first > 0) {
    int operands = argc - first;
    if (strcmp(argv[1], "send") == 0 && operands == 5) return send_message(&flags, argv + first);
    if (strcmp(argv[1], "mailbox") == 0 && (operands == 2 || operands == 3)) {
      if (flags.login == NULL) return show_mailbox(&flags, argv + first, operands);
      fputs("--login is for send; mailbox logs in as USER\n", stderr);
    }
  }
  fprintf(stderr,
          "usage: %s send [FLAGS] HOST[:PORT] USER DOMAIN TO SUBJECT < body\n"
          "       %s mailbox [FLAGS] HOST[:PORT] USER [NUMBER]\n"
          "FLAGS: --security tls|starttls|none  --ca-file PATH  --options 'KEY=VALUE ...'\n"
          "       --login NAME (send: log in as NAME)  --legacy (send: the 1.0 message)\n"
          "       --uidl (mailbox: the unique ids too)\n"
          "Passwords: $POSTWIRE_PASSWORD, else the first line of standard input\n"
          "(for send --login, the rest of standard input is the body).\n",
          argv[0], argv[0]);
  return 2;
}
