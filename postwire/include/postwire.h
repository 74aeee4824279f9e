/*
 * postwire.h - the C interface of Postwire, an SMTP and POP3 client library.
 *
 * Conventions
 *
 * Handles. A session is opened with SMTP_OPENMAIL or POP3_OPENMAIL, which
 * connect, greet or log in, and return a handle greater than 0, or -1. Every other call that works on a
 * session takes that handle first. A handle stays valid until the QUIT call of
 * its protocol, which always ends the session, whatever the server answered.
 * Handle values are never handed out twice while the library is loaded, and
 * SMTP handles are not POP3 handles.
 *
 * Results. Every call returns a signed 32-bit value: 0 (or a count) for
 * success, -1 for failure. The exceptions are stated at the call: the OPENMAIL
 * calls (a handle), SMTP_VERSION (100), SMTP_REPLYCODE (the last reply code),
 * SMTP_CLOSEDATA (the class of a refused final reply, so test for 0), the
 * copy-out calls (the copy-out result) and the header calls of POP3 (the full
 * length found).
 *
 * LastMessage. Each call leaves a status line in LastMessage: a severity letter
 * (E failure, I information, W warning, S internal fault), four digits, a blank
 * and a sentence, for example "E2000 There is no opened handle". Read it with
 * SMTP_LASTMSG or POP3_LASTMSG (the same text). Every SMTP call that takes a
 * handle empties it first, so after success it is usually empty. LastMessage is
 * kept per thread, like errno.
 *
 * Copy-out. Text reaches the caller through a buffer and its size in bytes,
 * terminator included. With room for R = size - 1 characters, a text of length
 * L <= R is copied whole with its terminator and the result is 0; a longer text
 * is cut to R characters, terminated, and the result is L - R, the number of
 * characters that did not fit. A size below 1 (or a null buffer) writes nothing
 * and returns L.
 * Text arguments are zero-terminated and only read during the call; a null
 * text is read as an empty one.
 *
 * Hosts. A host argument is a host name or dotted IPv4 address, optionally
 * followed by ":PORT" ("mail.example.org", "127.0.0.1:2525"). Without a port
 * SMTP uses 25 and POP3 110.
 *
 * Safety. A CR or LF in an argument that would go into a command line (the HELO
 * domain, the user name, an address, a VRFY/EXPN/HELP argument, the POP3 user
 * name or password, an unfolded subject) is refused before anything is sent:
 * -1 and "E2105 Line break not allowed in ...". Whole-message sends turn bare
 * LF and bare CR into CR LF before dot-stuffing.
 *
 * Time limits. A session waits at most 10 seconds for each reply line (and
 * each line of a listing or message), counted from the start of the wait to
 * the line's end, and at most 10 seconds for the connection to be made.
 *
 * Faults. When a reply does not complete (no whole line within the limit, the
 * server closed or reset the connection, a reply over 1 MiB, a listing or
 * message without its final "." line or over 1 GiB) or a send fails, the call
 * fails and the session's connection is closed, so that nothing the server
 * sends later is read as the answer to another command. Every later call that
 * would talk to the server then fails at once with "E2305 No control
 * connection established" and sends nothing; QUIT still ends the session. The
 * calls that read what was kept (GETREPLY, REPLYCODE, RESULTSSIZE, GETRESULTS,
 * the header calls) go on working.
 */
#ifndef POSTWIRE_H
#define POSTWIRE_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(POSTWIRE_BUILDING)
#define POSTWIRE_API __declspec(dllexport)
#else
#define POSTWIRE_API __declspec(dllimport)
#endif
#elif defined(POSTWIRE_BUILDING)
#define POSTWIRE_API __attribute__((visibility("default")))
#else
#define POSTWIRE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's exit routine. 0: the library is being freed (gives up every
 * sockets registration, which closes every socket still open); 1: the system
 * shuts down (nothing happens); any other value beeps. Always returns 1. */
POSTWIRE_API int32_t WEP(int32_t exitCode);

/* ---- SMTP ---------------------------------------------------------------- */

/* Connects to host (port 25 unless given), reads the greeting and sends
 * "HELO domain". Mail is sent as user@domain. Returns a handle, or -1 with the
 * failing step's report in LastMessage (no session is left open). Afterwards
 * SMTP_GETREPLY shows the greeting and the HELO reply. */
POSTWIRE_API int32_t SMTP_OPENMAIL(const char* host, const char* user, const char* domain);

/* QUIT; the session is ended and its handle void whatever the result. 0 or -1;
 * LastMessage may hold "I2304 Session closed successfully". */
POSTWIRE_API int32_t SMTP_QUIT(int32_t handle);

/* MAIL FROM: <user@domain>. 0 or -1 ("E2100 <reply>"). */
POSTWIRE_API int32_t SMTP_FROM(int32_t handle);

/* RCPT TO:<address> with the whole string (no splitting at commas). 0 or -1. */
POSTWIRE_API int32_t SMTP_TO(int32_t handle, const char* address);

/* DATA. 0 or -1 ("E2101 Error openning DATA channel. <reply>"). */
POSTWIRE_API int32_t SMTP_OPENDATA(int32_t handle);

/* Sends a piece of message text as it is; only a "." at the very start of the
 * piece is doubled. 0 or -1 ("E2306 Error on socket: ..."). */
POSTWIRE_API int32_t SMTP_WRITEDATA(int32_t handle, const char* piece);

/* SMTP_WRITEDATA of the piece, then of CR LF: one line. */
POSTWIRE_API int32_t SMTP_WRITERAWDATA(int32_t handle, const char* piece);

/* Ends the message text with CR LF "." CR LF. 0 when the server took the
 * message; -1, or the class of the refusing reply (4 for 451, 5 for 554), with
 * "E2102 Mail DATA failed. <reply>". Test for 0. */
POSTWIRE_API int32_t SMTP_CLOSEDATA(int32_t handle);

/* DATA, the whole text (line ends made CR LF, leading dots doubled), end of
 * data. 0 or -1. */
POSTWIRE_API int32_t SMTP_MAILDATA(int32_t handle, const char* text);

/* One call: RSET if a transaction is open, MAIL FROM, RCPT TO for every
 * address of the comma-separated to, cc and bcc lists, then a message made of
 * the lines "Date: M D YYYY HHMMSS" (local time), "Subject: ", "To: ", "CC: "
 * (when cc is not empty), an empty line and the body. 0 or -1. */
POSTWIRE_API int32_t SMTP_SENDMAIL(int32_t handle, const char* to, const char* cc,
                                   const char* bcc, const char* subject, const char* body);

/* RSET; the session is ready for a new transaction whatever the reply. 0 or -1. */
POSTWIRE_API int32_t SMTP_ABORT(int32_t handle);

/* NOOP. 0 or -1. */
POSTWIRE_API int32_t SMTP_NOOP(int32_t handle);

/* VRFY, EXPN, HELP: the reply text is copied out (the copy-out result), also
 * when the server refused; the refusal shows in LastMessage (EXPN, HELP) and
 * in SMTP_REPLYCODE. -1 for an argument holding CR or LF. */
POSTWIRE_API int32_t SMTP_VERIFY(int32_t handle, const char* name, char* buffer, int32_t size);
POSTWIRE_API int32_t SMTP_EXPAND(int32_t handle, const char* name, char* buffer, int32_t size);
POSTWIRE_API int32_t SMTP_HELP(int32_t handle, const char* topic, char* buffer, int32_t size);

/* Every reply line of the last call, each with its CR LF (copy-out result). */
POSTWIRE_API int32_t SMTP_GETREPLY(int32_t handle, char* buffer, int32_t size);

/* The code of the reply line read last (250, 354 ...); 0 when none was read or
 * it was too short; -1 when it carried no number or the command failed to go
 * out. */
POSTWIRE_API int32_t SMTP_REPLYCODE(int32_t handle);

/* Copies LastMessage out (copy-out result). Needs no session. */
POSTWIRE_API int32_t SMTP_LASTMSG(char* buffer, int32_t size);

/* 100. Changes nothing. */
POSTWIRE_API int32_t SMTP_VERSION(void);

/* ---- POP3 ---------------------------------------------------------------- */
/* Message numbers are those the server gives (from 1). The command calls
 * (DELETEMAIL, GETMAILSIZE, LASTMAILREAD, LISTMAILS, MAILSTATUS, NOOP,
 * RESETMAIL, RETRIEVEMAIL), RESULTSSIZE and OPENMAIL leave LastMessage as it
 * was when they succeed; the others empty it first. A refused command reports
 * "E2100 " and the start of the session's reply history. Counts are signed
 * 32-bit and saturate at 2147483647. */

/* Connects to host (port 110 unless given), reads the greeting, sends USER and
 * PASS. Returns a handle, or -1 (the connection is closed) with the reason in
 * LastMessage: "E2104 Error establishing session with mail server" for a
 * greeting that is not "+OK" or a server that does not answer USER or PASS,
 * "E2100 " and the server's refusing line for a refused USER or PASS (for
 * example "E2100 -ERR [AUTH] Authentication failed."; a password the line
 * repeats shows as "****"), or the connect error. A CR or LF in the user name
 * or password is refused before connecting. */
POSTWIRE_API int32_t POP3_OPENMAIL(const char* host, const char* user, const char* password);

/* QUIT; the session is ended and its handle void whatever the result (the
 * server deletes the messages marked with POP3_DELETEMAIL). 0 or -1. */
POSTWIRE_API int32_t POP3_QUIT(int32_t handle);

/* STAT: the number of messages, or -1. The mailbox size is in the reply text. */
POSTWIRE_API int32_t POP3_MAILSTATUS(int32_t handle);

/* LIST: the first number of the reply, or -1; the listing ("1 120" per line,
 * each with CR LF) is collected into the results. A listing cut off before its
 * "." line is -1 with "E2301 Connection Severed by server", one over 1 GiB -1
 * with "W0302 Internal buffer not big enough, reply truncated"; either way the
 * results are empty and the connection is closed. */
POSTWIRE_API int32_t POP3_LISTMAILS(int32_t handle);

/* LIST n: the size of message n in octets, or -1. n must be above 0 ("E1201"). */
POSTWIRE_API int32_t POP3_GETMAILSIZE(int32_t handle, int32_t number);

/* RETR n (RETR 1 for n <= 0): the first number of the reply (the size in
 * octets for most servers), or -1; the message, un-dot-stuffed, each line with
 * CR LF, is collected into the results. A message cut off before its "." line
 * or over 1 GiB fails as LIST does: -1 and no partial message. */
POSTWIRE_API int32_t POP3_RETRIEVEMAIL(int32_t handle, int32_t number);

/* DELE n (DELE 1 for n <= 0). 0 or -1. */
POSTWIRE_API int32_t POP3_DELETEMAIL(int32_t handle, int32_t number);

/* LAST: the number in the reply, or -1. */
POSTWIRE_API int32_t POP3_LASTMAILREAD(int32_t handle);

/* RSET and NOOP. 0 or -1. */
POSTWIRE_API int32_t POP3_RESETMAIL(int32_t handle);
POSTWIRE_API int32_t POP3_NOOP(int32_t handle);

/* The length of the results (listing or message) without a terminator. */
POSTWIRE_API int32_t POP3_RESULTSSIZE(int32_t handle);

/* Copy-out of the results, and of every reply line of the session so far. */
POSTWIRE_API int32_t POP3_GETRESULTS(int32_t handle, char* buffer, int32_t size);
POSTWIRE_API int32_t POP3_GETREPLY(int32_t handle, char* buffer, int32_t size);

/* The retrieved message read from the results, nothing sent. Each returns the
 * full length found, whatever fitted into the buffer. The header block (up to
 * the empty line, the last header line's CR LF included) and the body (after
 * the empty line): 0 with the buffer untouched when there is no empty line or
 * the results begin with it. */
POSTWIRE_API int32_t POP3_GETMAILHEADER(int32_t handle, char* buffer, int32_t size);
POSTWIRE_API int32_t POP3_GETMAILTEXT(int32_t handle, char* buffer, int32_t size);
/* The value of one header field (names compared without regard to case; a
 * folded field joined by single blanks; repeated fields joined by CR LF and a
 * blank). 0 and an empty text when the field is absent. */
POSTWIRE_API int32_t POP3_GETMAILFROM(int32_t handle, char* buffer, int32_t size);
POSTWIRE_API int32_t POP3_GETMAILTO(int32_t handle, char* buffer, int32_t size);
POSTWIRE_API int32_t POP3_GETMAILSUBJECT(int32_t handle, char* buffer, int32_t size);
POSTWIRE_API int32_t POP3_GETMAILDATE(int32_t handle, char* buffer, int32_t size);
POSTWIRE_API int32_t POP3_GETMAILCC(int32_t handle, char* buffer, int32_t size);

/* Copies LastMessage out, exactly as SMTP_LASTMSG. */
POSTWIRE_API int32_t POP3_LASTMSG(char* buffer, int32_t size);

/* ---- Secure sessions ------------------------------------------------------
 *
 * The extended opens reach real mail services: TLS with the server's
 * certificate checked (the chain to a trust anchor, the dates, the host name
 * or address), EHLO and its extensions. Their handles work with every call of
 * their protocol above, over TLS when the session has it.
 *
 * options: NULL or "" for the defaults, else key=value pairs separated by
 * blanks; a value may be single-quoted ('a b', with \' and \\ inside).
 *   security=starttls|tls|none  starttls (the default): plain, then STARTTLS,
 *                               never falling back to plain; tls: TLS from the
 *                               first byte; none: plain TCP.
 *   ca_file=PATH, ca_dir=PATH   PEM trust anchors instead of the system's
 *                               (ca_dir: files named by subject hash, as
 *                               c_rehash makes them; on Windows every file of
 *                               the directory is read).
 *   pin_sha256=HEX              SHA-256 of the server certificate's
 *                               SubjectPublicKeyInfo (64 hex digits): that key
 *                               is accepted whatever its chain and name, no other.
 *   timeout=SECONDS             1 to 3600, default 60: the limit for each reply
 *                               line, each data block without progress, the
 *                               connect and the handshake.
 *   auth=METHOD                 auto (the default), scram-sha-256, plain, login,
 *                               cram-md5, xoauth2; for POP3 also apop, user.
 *   allow_plaintext_password=no|yes
 *                               yes lets a password or token go in clear (PLAIN,
 *                               LOGIN, XOAUTH2, USER/PASS) over plain TCP.
 *   family=any|ipv4|ipv6        the addresses of a name that are tried.
 * Each key at most once; a key given twice is a bad option.
 * A host without a port gets 587 (starttls), 465 (tls) or 25 (none); a port
 * without a security option gets tls for 465, starttls for any other. There is
 * no option that turns certificate checks off. A bad option is -1 and
 * "E2506 Bad option: ..." with nothing connected. TLS failures: "E2500 TLS
 * with HOST failed: REASON", a refused certificate "E2501 Certificate of HOST
 * not accepted: REASON" (expired, unknown issuer, name mismatch, pin
 * mismatch), a server without STARTTLS "E2502 HOST does not offer STARTTLS". */

/* Connects, reads the greeting, sends EHLO domain (HELO when EHLO is refused
 * with a 5xx reply and security is none), and with starttls sends STARTTLS,
 * starts TLS and sends EHLO again. Mail is sent as user@domain. Returns a
 * handle, or -1. SMTP_GETREPLY shows every reply of the open. */
POSTWIRE_API int32_t SMTP_OPENSECURE(const char* host, const char* user, const char* domain,
                                     const char* options);

/* AUTH as login with secret (a password, or for xoauth2 the bearer token).
 * mechanism: NULL or "" for the open's auth option; "auto" picks the strongest
 * the server offers of scram-sha-256, plain and login; cram-md5 and xoauth2
 * only when named. 0 logged in, or -1: "E2503 Login refused: ..." with the
 * server's reply line, "E2504 Password not sent over an unencrypted
 * connection" (plain, login and xoauth2 need TLS unless the open's options
 * say allow_plaintext_password=yes), "E2505 No login method in common (server
 * offers: ...)". The secret reaches neither LastMessage nor SMTP_GETREPLY. */
POSTWIRE_API int32_t SMTP_LOGIN(int32_t handle, const char* login, const char* secret,
                                const char* mechanism);

/* Copy-out of the latest EHLO reply's keywords, one per line with CR LF
 * ("PIPELINING\r\nSIZE 10240000\r\n..."); empty after HELO. */
POSTWIRE_API int32_t SMTP_EXTENSIONS(int32_t handle, char* buffer, int32_t size);

/* Copy-out of the session's security: "none", or for example "TLSv1.3
 * TLS_AES_256_GCM_SHA384; certificate CN=mail.example.org, issuer CN=Example
 * CA, verified" ("pinned" for a pinned key). */
POSTWIRE_API int32_t SMTP_SECURITY(int32_t handle, char* buffer, int32_t size);

/* Sends a complete message (RFC 5322 text: its own header and body) in one
 * transaction. from: the envelope sender, "" for user@domain; recipients:
 * addresses separated by commas ("Name <addr>" gives addr). Line ends become
 * CR LF and dots are stuffed, as SMTP_MAILDATA does; the data ends with the
 * message's own last line end and "." (CR LF first when it has none). With
 * PIPELINING, MAIL, every RCPT and DATA go in one write; SIZE= and the
 * server's limit ("E2507 Message of N octets over the server's limit of
 * M"), BODY=8BITMIME for 8-bit text, SMTPUTF8 for an address that is not
 * ASCII ("E2508 ..." when the server lacks it). 0: every recipient taken and
 * the message accepted; k > 0: accepted for the others, k refused; -1: no
 * message went (a transaction left open is reset). */
POSTWIRE_API int32_t SMTP_SENDMESSAGE(int32_t handle, const char* from, const char* recipients,
                                      const char* message);

/* Composes a standard message and sends it as SMTP_SENDMESSAGE does, with the
 * same results. Header fields: Date (with the local zone's offset), From
 * (from, "" for user@domain, or "Name <addr>"), To, Cc when not empty (no
 * Bcc field: bcc's addresses are recipients only), Subject, Message-ID,
 * MIME-Version, Content-Type (text/plain, us-ascii or UTF-8) and
 * Content-Transfer-Encoding (7bit, 8bit where the server takes it, or
 * quoted-printable). Text that is not ASCII in the subject or a name goes in
 * encoded words, raw only when the server offers SMTPUTF8; header lines are
 * folded at 78. Text that is not valid UTF-8: -1 and "E2509 Text is not valid
 * UTF-8 (...)"; a CR or LF in an address list, from or the subject (other
 * than a fold): E2105. */
POSTWIRE_API int32_t SMTP_SENDMAILEX(int32_t handle, const char* from, const char* to, const char* cc,
                                     const char* bcc, const char* subject, const char* body);

/* Copy-out, one line per recipient of the latest SMTP_SENDMESSAGE: "address
 * SP code SP reply text CR LF" (code 0 when no reply came). */
POSTWIRE_API int32_t SMTP_RECIPIENTS(int32_t handle, char* buffer, int32_t size);

/* Connects (a host without a port gets 110 for starttls and none, 995 for
 * tls; a port without a security option gets tls for 995, starttls for any
 * other), reads the greeting, asks CAPA, with starttls sends STLS, starts TLS
 * and asks CAPA again, then logs in by the auth option (auth=auto|scram-sha-256|
 * plain|login|cram-md5|xoauth2|apop|user). auto takes the first the server
 * offers of SASL SCRAM-SHA-256, SASL PLAIN, APOP and USER/PASS; PLAIN and
 * USER/PASS only over TLS unless allow_plaintext_password=yes. One method is
 * tried: a refusal is -1 and "E2503 Login refused: ..." with the server's line
 * (the password never shown); no usable method: E2504 or "E2505 No login
 * method in common (server offers: ...)". Returns a handle, or -1. */
POSTWIRE_API int32_t POP3_OPENSECURE(const char* host, const char* user, const char* password,
                                     const char* options);

/* Copy-out of the latest CAPA listing's lines, each with CR LF, without the
 * "+OK" line and the "." line; empty when CAPA was refused. */
POSTWIRE_API int32_t POP3_CAPABILITIES(int32_t handle, char* buffer, int32_t size);

/* As SMTP_SECURITY, for a POP3 session. */
POSTWIRE_API int32_t POP3_SECURITY(int32_t handle, char* buffer, int32_t size);

/* UIDL: number 0 copies out the whole listing ("1 uid\r\n2 uid\r\n", also
 * left in the results); n > 0 copies out that message's unique id alone. -1
 * when refused (E2100) or for a number below 0 (E1201). */
POSTWIRE_API int32_t POP3_UIDL(int32_t handle, int32_t number, char* buffer, int32_t size);

/* TOP n lines: the header and the first `lines` lines of message n's body into
 * the results, as POP3_RETRIEVEMAIL does (the header calls and GETMAILHEADER /
 * GETMAILTEXT then work on them). The number of body lines received (at most
 * `lines`; 0 for the header alone), or -1 when refused or cut off. */
POSTWIRE_API int32_t POP3_TOP(int32_t handle, int32_t number, int32_t lines);

/* Any header field of the results by name ("X-Mailer", case-insensitive),
 * unfolded as GETMAILSUBJECT does; the full length found. */
POSTWIRE_API int32_t POP3_GETMAILFIELD(int32_t handle, const char* name, char* buffer, int32_t size);

/* Cancel and progress, for a program with a window: both may be called from
 * any thread, also while another thread is inside a call on the handle.
 * SMTP_CANCEL / POP3_CANCEL close the session's connection: a call in
 * progress ends promptly with -1 and "E2510 Cancelled" (one that was just
 * finishing keeps its result), and every later call fails with "E2305 No
 * control connection established" except QUIT, which ends the session. 0, or
 * -1 with E2000/E1200 for a handle that names no session. */
POSTWIRE_API int32_t SMTP_CANCEL(int32_t handle);
POSTWIRE_API int32_t POP3_CANCEL(int32_t handle);

/* The octets of message data sent so far by the current or latest send
 * (SMTP), or received so far by the current or latest listing or message
 * (POP3), saturating at 2147483647; -1 for a handle that names no session. */
POSTWIRE_API int32_t SMTP_PROGRESS(int32_t handle);
POSTWIRE_API int32_t POP3_PROGRESS(int32_t handle);

/* Copy-out of the library's version and its TLS library's, for example
 * "Postwire 1.1.0; OpenSSL 3.0.17" ("Postwire 1.1.0; SChannel" on Windows). */
POSTWIRE_API int32_t POSTWIRE_VERSION(char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* POSTWIRE_H */
