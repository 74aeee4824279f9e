#!/usr/bin/python3
"""A private Postfix smtpd with TLS and SASL login, for end-to-end tests.

    postfix_tls.py --work DIR --cert CERT --key KEY --auth-socket SOCKET
                   --mailbase MAILDIR_BASE --user NAME... [--address 127.0.0.1]

Runs the Debian postfix package's master and smtpd as root (Postfix's master
will not start otherwise) with its own configuration under DIR/etc; nothing
in /etc is read or changed. CERT and KEY are PEM files (the leaf may be
followed by its chain). Two smtpd listeners on ADDRESS, free ports:
  submission  plain, offers STARTTLS (smtpd_tls_security_level = may); AUTH
              is offered only after STARTTLS (smtpd_tls_auth_only = yes)
  smtps       TLS from the first byte (smtpd_tls_wrappermode = yes)
Both log in through Dovecot's auth service on SOCKET (smtpd_sasl_type =
dovecot: the socket dovecot_tls.py makes as DIR/run/auth-smtpd), so the
users, passwords and mechanisms are Dovecot's.

Only a logged-in client may send, and only to NAME@x.test and
NAME@example.org for the NAMEs given: those are delivered into
MAILDIR_BASE/NAME/Maildir (the layout dovecot_tls.py serves), owned by nobody.
Any other recipient is refused at RCPT, for a logged-in client too ("554
5.7.1 ... Relay access denied"), and there is no way off the machine: every
transport but virtual(8) is error:test, and no DNS. Bare LF in DATA is
refused (smtpd_forbid_bare_newline = reject), as in tests/interop/mta.py.

Once the submission port greets with "220", prints, in one write:
  PORT <submission port>   the usual line for start_peer and PeerProcess
  PORT submission <n>
  PORT smtps <n>
DIR/ports holds the same as "submission <n>" and "smtps <n>" lines, written
before. Runs until SIGTERM or SIGINT. Log: DIR/maillog.
"""

import argparse
import os
import pwd
import signal
import socket
import subprocess
import sys
import time

READY_TIMEOUT_S = 30.0
START_ATTEMPTS = 4
DOMAINS = ("x.test", "example.org")

MAIN_CF = """\
# Written by postfix_tls.py: a private instance, no way off the machine.
compatibility_level = 3.6
queue_directory = {work}/spool
data_directory = {work}/data
mail_owner = postfix
setgid_group = postdrop
maillog_file = {work}/maillog
maillog_file_prefixes = {work}
myhostname = pwtest-postfix.test
mydomain = pwtest.test
myorigin = $myhostname
mydestination =
inet_interfaces = {address}
inet_protocols = ipv4
mynetworks = 127.0.0.1/32
relay_domains =
alias_maps =
alias_database =
biff = no
virtual_mailbox_domains = {domains}
virtual_mailbox_base = {mailbase}
virtual_mailbox_maps = texthash:{work}/etc/vmailbox
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
virtual_minimum_uid = 1
default_transport = error:test
relay_transport = error:test
local_transport = error:test
smtp_dns_support_level = disabled
local_header_rewrite_clients =
smtpd_forbid_bare_newline = reject
smtpd_forbid_bare_newline_exclusions =
smtpd_banner = $myhostname ESMTP Postfix

smtpd_tls_cert_file = {cert}
smtpd_tls_key_file = {key}
smtpd_tls_security_level = may
smtpd_tls_auth_only = yes
smtpd_tls_protocols = >=TLSv1.2
smtpd_tls_mandatory_protocols = >=TLSv1.2
smtpd_tls_loglevel = 1
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = {auth_socket}
smtpd_relay_restrictions = reject_unauth_destination
smtpd_recipient_restrictions = permit_sasl_authenticated, reject
"""

MASTER_CF = """\
{address}:{submission} inet n - n - - smtpd
{address}:{smtps} inet n - n - - smtpd -o smtpd_tls_wrappermode=yes
pickup    unix  n - n 60   1 pickup
cleanup   unix  n - n -    0 cleanup
qmgr      unix  n - n 300  1 qmgr
tlsmgr    unix  - - n 1000? 1 tlsmgr
rewrite   unix  - - n -    - trivial-rewrite
bounce    unix  - - n -    0 bounce
defer     unix  - - n -    0 bounce
trace     unix  - - n -    0 bounce
verify    unix  - - n -    1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -    - proxymap
showq     unix  n - n -    - showq
error     unix  - - n -    - error
retry     unix  - - n -    - error
discard   unix  - - n -    - discard
virtual   unix  - n n -    - virtual
anvil     unix  - - n -    1 anvil
scache    unix  - - n -    1 scache
postlog   unix-dgram n - n - 1 postlogd
"""


def log(msg):
    print("postfix_tls: " + msg, file=sys.stderr, flush=True)


def free_ports(address, count):
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            socks.append(s)
            s.bind((address, 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def greets(address, port):
    try:
        with socket.create_connection((address, port), timeout=2) as s:
            line = b""
            while not line.endswith(b"\n"):
                chunk = s.recv(512)
                if not chunk:
                    return False
                line += chunk
            s.sendall(b"QUIT\r\n")
            return line.startswith(b"220")
    except OSError:
        return False


def mail_owner():
    nobody = pwd.getpwnam("nobody")
    return nobody.pw_uid, nobody.pw_gid


def prepare(args, submission, smtps):
    etc = os.path.join(args.work, "etc")
    for sub in ("etc", "spool", "data"):
        os.makedirs(os.path.join(args.work, sub), exist_ok=True)
    # Postfix wants its data directory to belong to mail_owner.
    postfix = pwd.getpwnam("postfix")
    os.chown(os.path.join(args.work, "data"), postfix.pw_uid, postfix.pw_gid)
    uid, gid = mail_owner()
    fields = dict(work=args.work, mailbase=args.mailbase, uid=uid, gid=gid,
                  domains=" ".join(DOMAINS), address=args.address, cert=args.cert,
                  key=args.key, auth_socket=args.auth_socket, submission=submission,
                  smtps=smtps)
    with open(os.path.join(etc, "main.cf"), "w") as f:
        f.write(MAIN_CF.format(**fields))
    with open(os.path.join(etc, "master.cf"), "w") as f:
        f.write(MASTER_CF.format(**fields))
    with open(os.path.join(etc, "vmailbox"), "w") as f:
        for user in args.user:
            for domain in DOMAINS:
                f.write("%s@%s %s/Maildir/\n" % (user, domain, user))
    # Mailboxes the server may have to create belong to the mail owner.
    for user in args.user:
        for sub in ("", "Maildir", "Maildir/tmp", "Maildir/new", "Maildir/cur"):
            path = os.path.join(args.mailbase, user, sub)
            if not os.path.isdir(path):
                os.makedirs(path)
                os.chown(path, uid, gid)
    # Postfix reads a configuration file again, every 0.3 s, for as long as
    # its time stamp is within the last second or so (it might still be
    # being written): dating the files back saves about 2 s per start.
    past = time.time() - 10
    for name in ("main.cf", "master.cf", "vmailbox"):
        os.utime(os.path.join(etc, name), (past, past))
    # "postfix check" makes the queue directories with their owners; the
    # master then runs in the foreground (-d) inside this process group.
    subprocess.run([args.postfix, "-c", etc, "check"], check=True, stdin=subprocess.DEVNULL,
                   stdout=sys.stderr)
    return [args.master, "-c", etc, "-d"]


def show_log(args):
    try:
        with open(os.path.join(args.work, "maillog"), errors="replace") as f:
            tail = f.read()[-2000:]
        if tail:
            log("maillog:\n" + tail)
    except OSError:
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--work", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--auth-socket", required=True)
    ap.add_argument("--mailbase", required=True)
    ap.add_argument("--user", action="append", required=True)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--postfix", default="/usr/sbin/postfix")
    ap.add_argument("--master", default="/usr/lib/postfix/sbin/master")
    args = ap.parse_args()
    if os.geteuid() != 0:
        log("Postfix's master has to be started by root")
        sys.exit(2)
    if not os.path.exists(args.master):
        log(args.master + " is missing (Debian package postfix)")
        sys.exit(2)
    for name in ("work", "cert", "key", "auth_socket", "mailbase"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    os.makedirs(args.work, exist_ok=True)

    state = {"child": None, "stopping": False}

    def on_signal(signum, frame):
        state["stopping"] = True
        child = state["child"]
        if child is not None and child.returncode is None:
            try:
                os.kill(child.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    for attempt in range(START_ATTEMPTS):
        submission, smtps = free_ports(args.address, 2)
        command = prepare(args, submission, smtps)
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=sys.stderr)
        state["child"] = child
        deadline = time.monotonic() + READY_TIMEOUT_S
        while time.monotonic() < deadline and not state["stopping"]:
            if child.poll() is not None:
                break
            if greets(args.address, submission):
                ports = {"submission": submission, "smtps": smtps}
                names = ("submission", "smtps")
                ports_path = os.path.join(args.work, "ports")
                with open(ports_path + ".tmp", "w") as f:
                    f.write("".join("%s %d\n" % (n, ports[n]) for n in names))
                os.rename(ports_path + ".tmp", ports_path)
                sys.stdout.write("PORT %d\n" % submission
                                 + "".join("PORT %s %d\n" % (n, ports[n]) for n in names))
                sys.stdout.flush()
                rc = child.wait()
                if not state["stopping"]:
                    log("postfix exited with %d" % rc)
                    show_log(args)
                    sys.exit(1)
                sys.exit(0)
            time.sleep(0.02)
        if state["stopping"]:
            child.wait()
            sys.exit(0)
        if child.poll() is None:
            child.terminate()
            child.wait()
        log("postfix did not start on ports %d/%d (attempt %d)" % (submission, smtps, attempt + 1))
        show_log(args)
    sys.exit(1)


if __name__ == "__main__":
    main()
