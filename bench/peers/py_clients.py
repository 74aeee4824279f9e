#!/usr/bin/python3
"""Python's smtplib and poplib doing the benchmark workloads.

    py_clients.py w1 HOST:PORT COUNT FILE     COUNT x sendmail of FILE's text, one session
    py_clients.py w2 HOST:PORT FILE           one sendmail of FILE's text
    py_clients.py w3 HOST:PORT USER PASS N    retr(N), the lines joined into one text
    py_clients.py w5-loop HOST:PORT COUNT     COUNT x (connect, HELO, QUIT)
    py_clients.py w5-open HOST:PORT COUNT     COUNT sessions open at once, one NOOP each

Over TLS, the server's certificate checked against the CA file CA by a
verifying ssl.SSLContext (ssl.create_default_context(cafile=CA): the chain,
and the address the client connects to):

    py_clients.py w6-send HOST:PORT CA FILE   SMTP, starttls(context), EHLO again, sendmail
    py_clients.py w6-recv HOST:PORT CA USER PASS N
                                              POP3_SSL(context), user, pass_, retr(N)
    py_clients.py w6-smtp-open HOST:PORT CA COUNT
                                              COUNT x (SMTP, starttls, EHLO, QUIT)
    py_clients.py w6-pop3-open HOST:PORT CA USER PASS COUNT
                                              COUNT x (POP3_SSL, CAPA, USER, PASS, QUIT)

Prints "SECONDS s" for the measured part (from the first connection to the
end of the session) and facts to check that the work was done, as pw_bench does.
"""

import poplib
import smtplib
import ssl
import sys
import time

FROM = "bench@x.test"
TO = ["sink@x.test"]
DOMAIN = "x.test"  # the EHLO name, as Postwire is given it (smtplib would look up this host's)


def hostport(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def w1(target, count, path):
    with open(path, "rb") as f:
        body = f.read()
    host, port = hostport(target)
    start = time.perf_counter()
    s = smtplib.SMTP(host, port)
    for _ in range(count):
        s.sendmail(FROM, TO, body)
    s.quit()
    print("SECONDS %.6f\nMESSAGES %d" % (time.perf_counter() - start, count))


def w2(target, path):
    with open(path, "rb") as f:
        text = f.read()
    host, port = hostport(target)
    start = time.perf_counter()
    s = smtplib.SMTP(host, port)
    refused = s.sendmail(FROM, TO, text)  # raises unless the message was taken
    s.quit()
    print("SECONDS %.6f\nBYTES %d\nREFUSED %d" % (time.perf_counter() - start, len(text), len(refused)))


def w3(target, user, password, number):
    host, port = hostport(target)
    start = time.perf_counter()
    p = poplib.POP3(host, port)
    p.user(user)
    p.pass_(password)
    _, lines, _ = p.retr(number)
    text = b"\r\n".join(lines) + b"\r\n"
    p.quit()
    print("SECONDS %.6f\nBYTES %d" % (time.perf_counter() - start, len(text)))


def w5_loop(target, count):
    host, port = hostport(target)
    start = time.perf_counter()
    for _ in range(count):
        s = smtplib.SMTP(host, port)
        s.helo("x.test")
        s.quit()
    print("SECONDS %.6f\nSESSIONS %d" % (time.perf_counter() - start, count))


def w5_open(target, count):
    host, port = hostport(target)
    start = time.perf_counter()
    sessions = []
    for _ in range(count):
        s = smtplib.SMTP(host, port)
        s.helo("x.test")
        sessions.append(s)
    for s in sessions:
        if s.noop()[0] != 250:
            sys.exit("NOOP refused")
    for s in sessions:
        s.quit()
    print("SECONDS %.6f\nSESSIONS %d" % (time.perf_counter() - start, count))


def verifying_context(ca):
    context = ssl.create_default_context(cafile=ca)  # only this CA; chain and address checked
    assert context.verify_mode == ssl.CERT_REQUIRED and context.check_hostname
    return context


def security_line(sock):
    return "SECURITY %s %s" % (sock.version(), sock.cipher()[0])


def smtp_secure(host, port, context):
    """Greeting, EHLO, STARTTLS, handshake, EHLO again: SMTP_OPENSECURE's steps."""
    s = smtplib.SMTP(host, port, local_hostname=DOMAIN)
    s.starttls(context=context)  # EHLO first when none was sent
    s.ehlo()
    return s


def w6_send(target, ca, path):
    with open(path, "rb") as f:
        text = f.read()
    host, port = hostport(target)
    start = time.perf_counter()
    s = smtp_secure(host, port, verifying_context(ca))
    refused = s.sendmail(FROM, TO, text)  # raises unless the message was taken
    security = security_line(s.sock)
    s.quit()
    print("SECONDS %.6f\nBYTES %d\nREFUSED %d\n%s" % (time.perf_counter() - start, len(text), len(refused),
                                                     security))


def w6_recv(target, ca, user, password, number):
    host, port = hostport(target)
    start = time.perf_counter()
    p = poplib.POP3_SSL(host, port, context=verifying_context(ca))
    p.user(user)
    p.pass_(password)
    _, lines, _ = p.retr(number)
    text = b"\r\n".join(lines) + b"\r\n"
    security = security_line(p.sock)
    p.quit()
    print("SECONDS %.6f\nBYTES %d\n%s" % (time.perf_counter() - start, len(text), security))


def w6_smtp_open(target, ca, count):
    host, port = hostport(target)
    start = time.perf_counter()
    context = verifying_context(ca)  # one context for every session, as a program keeps it
    for i in range(count):
        s = smtp_secure(host, port, context)
        if i == 0:
            security = security_line(s.sock)
        s.quit()
    print("SECONDS %.6f\nSESSIONS %d\n%s" % (time.perf_counter() - start, count, security))


def w6_pop3_open(target, ca, user, password, count):
    host, port = hostport(target)
    start = time.perf_counter()
    context = verifying_context(ca)
    for i in range(count):
        p = poplib.POP3_SSL(host, port, context=context)
        p.capa()  # POP3_OPENSECURE asks CAPA before it logs in
        p.user(user)
        p.pass_(password)
        if i == 0:
            security = security_line(p.sock)
        p.quit()
    print("SECONDS %.6f\nSESSIONS %d\n%s" % (time.perf_counter() - start, count, security))


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "w1":
        w1(args[0], int(args[1]), args[2])
    elif mode == "w2":
        w2(args[0], args[1])
    elif mode == "w3":
        w3(args[0], args[1], args[2], int(args[3]))
    elif mode == "w5-loop":
        w5_loop(args[0], int(args[1]))
    elif mode == "w5-open":
        w5_open(args[0], int(args[1]))
    elif mode == "w6-send":
        w6_send(args[0], args[1], args[2])
    elif mode == "w6-recv":
        w6_recv(args[0], args[1], args[2], args[3], int(args[4]))
    elif mode == "w6-smtp-open":
        w6_smtp_open(args[0], args[1], int(args[2]))
    elif mode == "w6-pop3-open":
        w6_pop3_open(args[0], args[1], args[2], args[3], int(args[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
