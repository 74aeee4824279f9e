#!/usr/bin/python3
"""SMTP sink for end-to-end tests: stores every message byte for byte.

    maildir_smtpd.py --maildir DIR [--port 0] [--host 127.0.0.1]
                     [--line-length-limit N] [--data-size-limit N]
                     [--tls-cert CERT --tls-key KEY]
                     [--auth-user USER (--auth-password PW | --auth-password-file FILE)]
                     [--refuse ADDRESS=REPLY]...

Listens on HOST:PORT (PORT 0 picks a free port), prints "PORT <n>" on stdout
once it accepts connections, and serves until SIGTERM or SIGINT.

With --tls-cert and --tls-key (PEM; the leaf may be followed by its chain)
the server offers STARTTLS and requires it: before it, every command but
EHLO, STARTTLS, NOOP and QUIT gets "530 Must issue a STARTTLS command
first". With --auth-user and --auth-password, a client has to log in (AUTH
PLAIN or LOGIN, that user and password only) before MAIL, RCPT, DATA, VRFY
or HELP ("530 5.7.0 Authentication required"); with TLS, AUTH is offered
only after STARTTLS, without TLS in clear. Without these options: plain
SMTP, no AUTH, as before.

--refuse ADDRESS=REPLY (repeatable) answers RCPT TO that address (compared
without regard to case) with REPLY, for example
"later@x.test=451 4.2.1 Mailbox busy, try again later" or
"nobody@x.test=550 5.1.1 No such user"; every other recipient is taken.

For each accepted message, one copy per recipient:
  DIR/new/<name>              the DATA content exactly as received, after
                              removing dot-stuffing; no header is added, and
                              bare CR and bare LF are kept as they came
  DIR/envelopes/<name>.json   {"mail_from", "rcpt_tos", "rcpt", "mail_options",
                              "rcpt_options", "helo", "size"}; the null
                              reverse-path comes out as "<>", addresses
                              otherwise without angle brackets; with
                              --auth-user also "login", the user name the
                              client logged in with
Both are written to DIR/tmp first and renamed into place, the envelope before
the message, and both exist before the client sees the 250 reply. Names start
with a zero-padded sequence number, so sorted names follow delivery order.

Run it with Debian's /usr/bin/python3, which has python3-aiosmtpd.
"""

import argparse
import asyncio
import hmac
import itertools
import json
import logging
import os
import signal
import ssl
import sys
import time
import warnings

from aiosmtpd.smtp import SMTP, AuthResult


class MaildirHandler:
    def __init__(self, maildir, with_login=False, refusals=None):
        self.maildir = maildir
        self.with_login = with_login
        self.refusals = refusals or {}
        self.seq = itertools.count(1)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        reply = self.refusals.get(address.lower())
        if reply is not None:
            return reply
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    def _write(self, final_path, data):
        tmp = os.path.join(self.maildir, "tmp", os.path.basename(final_path))
        with open(tmp, "wb") as f:
            f.write(data)
        os.rename(tmp, final_path)

    async def handle_DATA(self, server, session, envelope):
        content = envelope.original_content
        if content is None:
            content = b""
        for rcpt in envelope.rcpt_tos:
            name = "%08d.M%dP%d.pwtest" % (next(self.seq), time.time_ns(), os.getpid())
            meta = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": list(envelope.rcpt_tos),
                "rcpt": rcpt,
                "mail_options": list(envelope.mail_options),
                "rcpt_options": list(envelope.rcpt_options),
                "helo": session.host_name,
                "size": len(content),
            }
            if self.with_login:
                login = getattr(session, "auth_data", None)
                login = getattr(login, "login", None)
                meta["login"] = login.decode("utf-8", "replace") if login is not None else None
            self._write(os.path.join(self.maildir, "envelopes", name + ".json"),
                        json.dumps(meta, sort_keys=True).encode("utf-8"))
            self._write(os.path.join(self.maildir, "new", name), content)
        return "250 OK"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--maildir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--host", default="127.0.0.1")
    # aiosmtpd's default (RFC 5321: 1000 octets with CRLF, plus one of slack).
    # A line past it makes the server answer 500 to the whole DATA.
    ap.add_argument("--line-length-limit", type=int, default=SMTP.line_length_limit)
    ap.add_argument("--data-size-limit", type=int, default=256 * 1024 * 1024)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--auth-user")
    ap.add_argument("--auth-password")
    # The same from the first line of a file, so that it shows on no command line.
    ap.add_argument("--auth-password-file")
    ap.add_argument("--refuse", action="append", default=[], metavar="ADDRESS=REPLY")
    args = ap.parse_args()
    if args.auth_password_file is not None:
        with open(args.auth_password_file) as f:
            args.auth_password = f.readline().rstrip("\r\n")
    refusals = {}
    for entry in args.refuse:
        address, sep, reply = entry.partition("=")
        if not sep or len(reply) < 3 or not reply[:3].isdigit():
            ap.error("--refuse takes ADDRESS=REPLY with a reply code: " + entry)
        refusals[address.lower()] = reply
    if (args.tls_cert is None) != (args.tls_key is None):
        ap.error("--tls-cert and --tls-key go together")
    if (args.auth_user is None) != (args.auth_password is None):
        ap.error("--auth-user and --auth-password go together")

    tls_options = {}
    if args.tls_cert is not None:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.tls_cert, args.tls_key)
        tls_options = dict(tls_context=context, require_starttls=True)
    auth_options = {}
    if args.auth_user is not None:
        user = args.auth_user.encode("utf-8")
        password = args.auth_password.encode("utf-8")

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (hmac.compare_digest(auth_data.login or b"", user)
                  & hmac.compare_digest(auth_data.password or b"", password))
            if ok:
                return AuthResult(success=True, auth_data=auth_data)
            # Not handled: aiosmtpd then answers "535 5.7.8 Authentication
            # credentials invalid" itself.
            return AuthResult(success=False, handled=False)

        auth_options = dict(authenticator=authenticator, auth_required=True,
                            auth_require_tls=bool(tls_options))
        # aiosmtpd sets the attribute it deprecates itself, and logs that at
        # every login.
        logging.getLogger("mail.log").addFilter(
            lambda record: "login_data is deprecated" not in record.getMessage())
        if not tls_options:
            # Login in clear is what was asked for: no warning per session.
            warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
            logging.getLogger("mail.log").setLevel(logging.ERROR)

    for sub in ("tmp", "new", "cur", "envelopes"):
        os.makedirs(os.path.join(args.maildir, sub), exist_ok=True)

    handler = MaildirHandler(args.maildir, with_login=bool(auth_options), refusals=refusals)

    class SinkSMTP(SMTP):
        # Also the StreamReader limit, so it has to be set on the class.
        line_length_limit = args.line_length_limit

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SinkSMTP(
            handler,
            data_size_limit=args.data_size_limit,
            decode_data=False,          # keep content as bytes, untouched
            enable_SMTPUTF8=True,
            hostname="pwtest.smtpd",    # no getfqdn(): no DNS lookups
            loop=loop,
            **tls_options,
            **auth_options,
        )

    server = loop.run_until_complete(
        loop.create_server(factory, host=args.host, port=args.port))
    port = server.sockets[0].getsockname()[1]

    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    print("PORT %d" % port, flush=True)
    try:
        loop.run_until_complete(stop.wait())
    finally:
        server.close()
    sys.stdout.flush()
    # Open sessions would keep the loop busy; nothing is left to save.
    os._exit(0)


if __name__ == "__main__":
    main()
