#!/usr/bin/python3
"""A private Postfix smtpd or Exim for the interoperability tests.

    mta.py postfix|exim --work DIR --mailbase MAILDIR_BASE --user NAME...
                        [--exim BINARY]

Writes its own configuration under DIR (nothing in /etc is read or changed),
listens on a free port of 127.0.0.1, prints "PORT <n>" once the server
greets, and runs until SIGTERM or SIGINT.

Mail for NAME@x.test and NAME@example.org is delivered into
MAILDIR_BASE/NAME/Maildir (the layout dovecot_pop3.py serves), owned by
nobody when run as root. Every other recipient is refused at RCPT, and
neither server has a way off the machine: no DNS, no remote transport.

  postfix   the Debian postfix package's master and smtpd, with the
            configuration in DIR/etc, the master in the foreground; bare LF in DATA is refused
            (smtpd_forbid_bare_newline = reject), so a client that lets one through
            shows at once. Log: DIR/maillog.
  exim      an Exim binary unpacked from exim4-daemon-light (--exim), run as
            "exim -C DIR/exim.conf -bdf" by root. The binary looks up the
            user Debian-exim when it starts, so that user has to exist (the
            test script creates it); the daemon itself runs as nobody.
            Log: DIR/log/mainlog.
"""

import argparse
import os
import pwd
import grp
import signal
import socket
import subprocess
import sys
import time

READY_TIMEOUT_S = 30.0
START_ATTEMPTS = 4
DOMAINS = ("x.test", "example.org")


def log(msg):
    print("mta: " + msg, file=sys.stderr, flush=True)


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
    finally:
        s.close()


def greets(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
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
    if os.geteuid() == 0:
        nobody = pwd.getpwnam("nobody")
        return nobody.pw_uid, nobody.pw_gid
    return os.geteuid(), os.getegid()


# --------------------------------------------------------------- Postfix

POSTFIX_MAIN = """\
# Written by mta.py: a private instance, loopback only, no way off the machine.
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
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
relay_domains =
alias_maps =
alias_database =
biff = no
smtputf8_enable = no
smtpd_relay_restrictions = reject_unauth_destination
virtual_mailbox_domains = {domains}
virtual_mailbox_base = {mailbase}
virtual_mailbox_maps = texthash:{work}/etc/vmailbox
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
virtual_minimum_uid = 1
default_transport = error:local only
relay_transport = error:local only
local_transport = error:local only
smtp_dns_support_level = disabled
local_header_rewrite_clients =
smtpd_forbid_bare_newline = reject
smtpd_forbid_bare_newline_exclusions =
smtpd_banner = $myhostname ESMTP Postfix
"""

POSTFIX_MASTER = """\
127.0.0.1:{port} inet n - n - - smtpd
pickup    unix  n - n 60   1 pickup
cleanup   unix  n - n -    0 cleanup
qmgr      unix  n - n 300  1 qmgr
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


def postfix_prepare(args, port):
    etc = os.path.join(args.work, "etc")
    os.makedirs(etc, exist_ok=True)
    os.makedirs(os.path.join(args.work, "spool"), exist_ok=True)
    os.makedirs(os.path.join(args.work, "data"), exist_ok=True)
    # Postfix wants its data directory to belong to mail_owner.
    postfix = pwd.getpwnam("postfix")
    os.chown(os.path.join(args.work, "data"), postfix.pw_uid, postfix.pw_gid)
    uid, gid = mail_owner()
    with open(os.path.join(etc, "main.cf"), "w") as f:
        f.write(POSTFIX_MAIN.format(work=args.work, mailbase=args.mailbase, uid=uid, gid=gid,
                                    domains=" ".join(DOMAINS)))
    with open(os.path.join(etc, "master.cf"), "w") as f:
        f.write(POSTFIX_MASTER.format(port=port))
    with open(os.path.join(etc, "vmailbox"), "w") as f:
        for user in args.user:
            for domain in DOMAINS:
                f.write("%s@%s %s/Maildir/\n" % (user, domain, user))
    # "postfix check" makes the queue directories with their owners; the
    # master then runs in the foreground (-d) inside this process group, so
    # stopping the group stops every Postfix process.
    subprocess.run([args.postfix, "-c", etc, "check"], check=True, stdin=subprocess.DEVNULL,
                   stdout=sys.stderr)
    return [args.master, "-c", etc, "-d"]


# ------------------------------------------------------------------ Exim

EXIM_CONF = """\
# Written by mta.py: a private instance, loopback only, no way off the machine.
primary_hostname = pwtest-exim.test
exim_path = {exim}
# The daemon and every delivery run as the mail owner: deliveries never need
# root again, so Exim has no reason to re-execute itself with privilege
# (which it refuses for a configuration given with -C).
exim_user = {uid}
exim_group = {gid}
deliver_drop_privilege = true
qualify_domain = x.test
domainlist local_domains = {domains}
spool_directory = {work}/spool
log_file_path = {work}/log/%slog
pid_file_path = {work}/exim.pid
local_interfaces = 127.0.0.1
daemon_smtp_ports = {port}
keep_environment =
host_lookup =
rfc1413_hosts =
tls_advertise_hosts =
never_users = root
acl_smtp_rcpt = check_rcpt

begin acl
check_rcpt:
  accept domains = +local_domains
         local_parts = {users}
  deny   message = Unrouteable address

begin routers
maildir_user:
  driver = accept
  domains = +local_domains
  local_parts = {users}
  transport = maildir_delivery

begin transports
maildir_delivery:
  driver = appendfile
  directory = {mailbase}/${{local_part_data}}/Maildir
  maildir_format
  create_directory
  user = {uid}
  group = {gid}
  mode = 0600

begin retry
* * F,1m,1m
"""


def exim_prepare(args, port):
    for sub in ("spool", "log"):
        os.makedirs(os.path.join(args.work, sub), exist_ok=True)
    uid, gid = mail_owner()
    conf = os.path.join(args.work, "exim.conf")
    with open(conf, "w") as f:
        f.write(EXIM_CONF.format(work=args.work, mailbase=args.mailbase, port=port, uid=uid,
                                 gid=gid, domains=" : ".join(DOMAINS), exim=args.exim,
                                 users=" : ".join(args.user)))
    os.chmod(conf, 0o644)
    for sub in ("spool", "log"):
        os.chown(os.path.join(args.work, sub), uid, gid)
    return [args.exim, "-C", conf, "-bdf"]


# ------------------------------------------------------------------ main

def show_logs(args):
    for name in ("maillog", "log/mainlog", "log/paniclog"):
        path = os.path.join(args.work, name)
        try:
            with open(path, errors="replace") as f:
                tail = f.read()[-2000:]
            if tail:
                log(name + ":\n" + tail)
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("kind", choices=("postfix", "exim"))
    ap.add_argument("--work", required=True)
    ap.add_argument("--mailbase", required=True)
    ap.add_argument("--user", action="append", required=True)
    ap.add_argument("--exim", default="exim4")
    ap.add_argument("--postfix", default="/usr/sbin/postfix")
    ap.add_argument("--master", default="/usr/lib/postfix/sbin/master")
    args = ap.parse_args()
    args.work = os.path.abspath(args.work)
    args.mailbase = os.path.abspath(args.mailbase)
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

    prepare = postfix_prepare if args.kind == "postfix" else exim_prepare
    for attempt in range(START_ATTEMPTS):
        port = free_port()
        command = prepare(args, port)
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=sys.stderr)
        state["child"] = child
        deadline = time.monotonic() + READY_TIMEOUT_S
        while time.monotonic() < deadline and not state["stopping"]:
            if child.poll() is not None:
                break
            if greets(port):
                print("PORT %d" % port, flush=True)
                rc = child.wait()
                if not state["stopping"]:
                    log("%s exited with %d" % (args.kind, rc))
                    show_logs(args)
                    sys.exit(1)
                sys.exit(0)
            time.sleep(0.02)
        if state["stopping"]:
            child.wait()
            sys.exit(0)
        if child.poll() is None:
            child.terminate()
            child.wait()
        log("%s did not start on port %d (attempt %d)" % (args.kind, port, attempt + 1))
        show_logs(args)
    sys.exit(1)


if __name__ == "__main__":
    main()
