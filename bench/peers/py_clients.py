#!/usr/bin/python3
"""Python's smtplib and poplib doing the benchmark workloads.

    py_clients.py w1 HOST:PORT COUNT FILE     COUNT x sendmail of FILE's text, one session
    py_clients.py w2 HOST:PORT FILE           one sendmail of FILE's text
    py_clients.py w3 HOST:PORT USER PASS N    retr(N), the lines joined into one text
    py_clients.py w5-loop HOST:PORT COUNT     COUNT x (connect, HELO, QUIT)
    py_clients.py w5-open HOST:PORT COUNT     COUNT sessions open at once, one NOOP each

Prints "SECONDS s" for the measured part (from the first connection to the
end of the session) and facts to check that the work was done, as pw_bench does.
"""

import poplib
import smtplib
import sys
import time

FROM = "bench@x.test"
TO = ["sink@x.test"]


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
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
