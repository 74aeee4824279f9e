#!/usr/bin/python3
"""A private Dovecot POP3 server for end-to-end tests.

    dovecot_pop3.py --dir DIR --user USER (--password PW | --password-file FILE)
                    [--user2 USER2 --password2 PW2]

--password-file reads the password from the first line of FILE, so that it
does not show in the process list.

Creates DIR with its own configuration (nothing is read from /etc/dovecot):
  DIR/dovecot.conf          the configuration
  DIR/passwd                "user:{PLAIN}password" per user, readable by
                            Dovecot's auth process alone
  DIR/mail/USER/Maildir/    the user's mailbox ({tmp,new,cur}), empty
  DIR/dovecot.log           Dovecot's log
  DIR/run, DIR/state        Dovecot's sockets and state
Keep DIR short: Dovecot's UNIX sockets live under DIR/run, and a socket path
has to stay below 108 bytes.

Listens on a free loopback port, prints "PORT <n>" on stdout once the server
answers "+OK", and runs until SIGTERM or SIGINT, which stop Dovecot.

To put a message into a mailbox, write it to Maildir/tmp and rename it into
Maildir/new. Run as root, Dovecot reads the mail as "nobody", so the file has
to belong to nobody (or at least be readable by it); the directories already
do. A file in Maildir/new with the bare LF line ends comes out of RETR with
CR LF, dot-stuffed, and ended by CR LF if it lacked one.

After a failed login, Dovecot delays the following logins from the same
address by several seconds; start a separate instance for such a test.
"""

import argparse
import os
import grp
import pwd
import signal
import socket
import subprocess
import sys
import time

DOVECOT = "/usr/sbin/dovecot"
START_ATTEMPTS = 5
READY_TIMEOUT_S = 15.0

CONF_TEMPLATE = """\
# Written by dovecot_pop3.py; reads nothing from /etc/dovecot.
instance_name = test-pop3-{port}
base_dir = {dir}/run
state_dir = {dir}/state
log_path = {dir}/dovecot.log
info_log_path = {dir}/dovecot.log
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
pop3_enable_last = yes
auth_failure_delay = 0
mail_max_userip_connections = 100
mail_location = maildir:~/Maildir:INDEX=MEMORY
default_internal_user = {internal_user}
default_internal_group = {internal_group}
default_login_user = {login_user}
mail_uid = {mail_uid}
mail_gid = {mail_gid}
first_valid_uid = {first_valid_uid}
first_valid_gid = {first_valid_gid}

passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {dir}/passwd
}}
userdb {{
  driver = static
  args = home={dir}/mail/%u allow_all_users=yes
}}

service pop3-login {{
  chroot =
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
service anvil {{
  chroot =
}}
"""


def log(msg):
    print("dovecot_pop3: " + msg, file=sys.stderr, flush=True)


def identities():
    """Who Dovecot runs as, and who owns the mail tree."""
    if os.geteuid() == 0:
        # Dovecot refuses root for the login processes and for mail access.
        nobody = pwd.getpwnam("nobody")
        return {
            "internal_user": "dovecot",
            "internal_group": "dovecot",
            "login_user": "dovenull",
            "mail_uid": "nobody",
            "mail_gid": grp.getgrgid(nobody.pw_gid).gr_name,
            "first_valid_uid": nobody.pw_uid,
            "first_valid_gid": nobody.pw_gid,
            "owner": (nobody.pw_uid, nobody.pw_gid),
        }
    me = pwd.getpwuid(os.geteuid())
    group = grp.getgrgid(os.getegid()).gr_name
    return {
        "internal_user": me.pw_name,
        "internal_group": group,
        "login_user": me.pw_name,
        "mail_uid": me.pw_name,
        "mail_gid": group,
        "first_valid_uid": me.pw_uid,
        "first_valid_gid": os.getegid(),
        "owner": None,
    }


def open_path_to(path):
    """Gives DIR and every parent o+x, so Dovecot's unprivileged users reach it."""
    path = os.path.abspath(path)
    while True:
        mode = os.stat(path).st_mode
        if not mode & 0o001:
            os.chmod(path, (mode & 0o7777) | 0o001)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent


def chown_tree(top, owner):
    os.chown(top, *owner)
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), *owner)


def prepare(args, ident):
    os.makedirs(args.dir, exist_ok=True)
    for sub in ("run", "state", "mail"):
        os.makedirs(os.path.join(args.dir, sub), exist_ok=True)
    users = [(args.user, args.password)]
    if args.user2 is not None:
        users.append((args.user2, args.password2 or ""))
    with open(os.path.join(args.dir, "passwd"), "w") as f:
        for user, password in users:
            f.write("%s:{PLAIN}%s\n" % (user, password))
    os.chmod(os.path.join(args.dir, "passwd"), 0o600)
    if os.geteuid() == 0:
        # The auth process runs as Dovecot's internal user.
        internal = pwd.getpwnam(ident["internal_user"])
        os.chown(os.path.join(args.dir, "passwd"), internal.pw_uid, internal.pw_gid)
    for user, _ in users:
        for sub in ("tmp", "new", "cur"):
            os.makedirs(os.path.join(args.dir, "mail", user, "Maildir", sub), exist_ok=True)
    if ident["owner"] is not None:
        open_path_to(args.dir)
        chown_tree(os.path.join(args.dir, "mail"), ident["owner"])


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
    finally:
        s.close()


def answers_ok(port):
    """True once a connection to the port reads a "+OK" greeting."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            greeting = b""
            while not greeting.endswith(b"\n"):
                chunk = s.recv(512)
                if not chunk:
                    break
                greeting += chunk
            if greeting.startswith(b"+OK"):
                s.sendall(b"QUIT\r\n")
                return True
    except OSError:
        pass
    return False


def start(args, ident, running):
    """Starts Dovecot on a free port; returns (child, port) or exits."""
    conf_path = os.path.join(args.dir, "dovecot.conf")
    for attempt in range(START_ATTEMPTS):
        port = free_port()
        fields = dict(ident, dir=os.path.abspath(args.dir), port=port)
        with open(conf_path, "w") as f:
            f.write(CONF_TEMPLATE.format(**fields))
        # Dovecot's stdout would mix with the PORT line: send it to stderr.
        child = subprocess.Popen([DOVECOT, "-F", "-c", conf_path],
                                 stdin=subprocess.DEVNULL, stdout=sys.stderr)
        running["child"] = child
        deadline = time.monotonic() + READY_TIMEOUT_S
        while time.monotonic() < deadline and not running["stopping"]:
            if child.poll() is not None:
                break
            if answers_ok(port):
                return child, port
            time.sleep(0.01)
        if running["stopping"]:
            child.wait()
            sys.exit(0)
        if child.poll() is None:
            log("no +OK on port %d within %.0f s" % (port, READY_TIMEOUT_S))
            child.terminate()
            child.wait()
        else:
            log("dovecot exited with %s on port %d (attempt %d)"
                % (child.returncode, port, attempt + 1))
        show_log(args.dir)
    log("giving up")
    sys.exit(1)


def show_log(directory):
    try:
        with open(os.path.join(directory, "dovecot.log"), errors="replace") as f:
            tail = f.read()[-2000:]
        if tail:
            log("dovecot.log:\n" + tail)
    except OSError:
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--user", required=True)
    password = ap.add_mutually_exclusive_group(required=True)
    password.add_argument("--password")
    password.add_argument("--password-file")
    ap.add_argument("--user2")
    ap.add_argument("--password2")
    args = ap.parse_args()
    if args.password_file is not None:
        with open(args.password_file) as f:
            args.password = f.readline().rstrip("\r\n")
    if not os.path.exists(DOVECOT):
        log(DOVECOT + " is missing (Debian package dovecot-pop3d)")
        sys.exit(2)

    ident = identities()
    prepare(args, ident)

    running = {"child": None, "stopping": False}

    def on_signal(signum, frame):
        # Only signals here; the main flow waits for Dovecot to finish.
        running["stopping"] = True
        child = running["child"]
        if child is not None and child.returncode is None:
            try:
                os.kill(child.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    child, port = start(args, ident, running)
    print("PORT %d" % port, flush=True)
    rc = child.wait()
    if not running["stopping"]:
        log("dovecot exited with %d" % rc)
        show_log(args.dir)
        sys.exit(1)
    sys.exit(0)

if __name__ == "__main__":
    main()
