#!/usr/bin/python3
"""A private Dovecot POP3 server that requires TLS, for end-to-end tests.

    dovecot_tls.py --dir DIR --cert CERT --key KEY --user USER (--password PW | --password-file FILE)
                   [--user2 USER2 --password2 PW2] [--address 127.0.0.2]
                   [--scheme PLAIN|SCRAM-SHA-256]
                   [--mechanisms "plain login scram-sha-256"] [--login-penalty]

CERT and KEY are PEM files (the leaf may be followed by its chain). Dovecot
runs with ssl = required and two listeners on ADDRESS:
  pop3s   TLS from the first byte
  pop3    plain; offers STLS, and refuses USER, PASS and AUTH before it
          ("-ERR [AUTH] Plaintext authentication disallowed on non-secure
          (SSL/TLS) connections.")
The default address is 127.0.0.2 on purpose: Dovecot counts a client that
connects from the server's own address as secured, and would let it log in
in clear on 127.0.0.1. A client on this machine reaches 127.0.0.2 from
127.0.0.1.

Login mechanisms are --mechanisms (Dovecot's auth_mechanisms; add "apop" for
APOP, "cram-md5" for CRAM-MD5, both need --scheme PLAIN). Passwords are
stored with --scheme: PLAIN (the default, good for every mechanism) or
SCRAM-SHA-256 (a salted hash; PLAIN, LOGIN and SCRAM-SHA-256 still work).

Dovecot's auth service also listens on the UNIX socket DIR/run/auth-smtpd
(mode 0666), which Postfix uses for SASL (smtpd_sasl_type = dovecot,
smtpd_sasl_path = DIR/run/auth-smtpd; see postfix_tls.py).

Layout of DIR, as for dovecot_pop3.py: DIR/dovecot.conf, DIR/passwd,
DIR/mail/USER/Maildir/ (empty; owned by nobody when run as root),
DIR/dovecot.log, DIR/run, DIR/state, and DIR/ports. Keep DIR short: the
socket paths under DIR/run have to stay below 108 bytes.

Once both listeners are up and the pop3 port greets with "+OK", prints, in
one write:
  PORT <pop3s port>        the usual line for start_peer and PeerProcess
  PORT pop3s <n>
  PORT pop3 <n>
DIR/ports holds the same as "pop3s <n>" and "pop3 <n>" lines, written
before. Runs until SIGTERM or SIGINT, which stop Dovecot.

A refused login is answered after about 0.5 s. Dovecot's usual penalty,
which delays the following logins from the same client address by several
seconds (up to 15; POP3 and Postfix's SASL alike, as they share the auth
service), is off: its anvil-auth-penalty socket is not made.
--login-penalty keeps it.
"""

import argparse
import base64
import hashlib
import hmac
import os
import pwd
import signal
import socket
import subprocess
import sys
import time

from dovecot_pop3 import chown_tree, identities, open_path_to

DOVECOT = "/usr/sbin/dovecot"
START_ATTEMPTS = 5
READY_TIMEOUT_S = 15.0
SCRAM_ITERATIONS = 4096
# Without this socket the auth service keeps no record of failed logins, so
# it never delays the next login from the same address.
NO_PENALTY_LISTENER = """\
  unix_listener anvil-auth-penalty {
    mode = 0
  }
"""

CONF_TEMPLATE = """\
# Written by dovecot_tls.py; reads nothing from /etc/dovecot.
instance_name = test-pop3-tls-{pop3s}
base_dir = {dir}/run
state_dir = {dir}/state
log_path = {dir}/dovecot.log
info_log_path = {dir}/dovecot.log
protocols = pop3
listen = {address}
ssl = required
ssl_cert = <{cert}
ssl_key = <{key}
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = yes
auth_mechanisms = {mechanisms}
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
  args = scheme={scheme} username_format=%u {dir}/passwd
}}
userdb {{
  driver = static
  args = home={dir}/mail/%u allow_all_users=yes
}}

service pop3-login {{
  chroot =
  inet_listener pop3 {{
    address = {address}
    port = {pop3}
  }}
  inet_listener pop3s {{
    address = {address}
    port = {pop3s}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
{penalty_listener}}}
service auth {{
  unix_listener auth-smtpd {{
    mode = 0666
  }}
}}
"""


def log(msg):
    print("dovecot_tls: " + msg, file=sys.stderr, flush=True)


def scram_sha256(password):
    """Dovecot's {SCRAM-SHA-256} entry: iterations,salt,StoredKey,ServerKey."""
    salt = os.urandom(16)
    salted = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, SCRAM_ITERATIONS)
    client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
    server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
    stored_key = hashlib.sha256(client_key).digest()
    b64 = lambda b: base64.b64encode(b).decode("ascii")
    return "{SCRAM-SHA-256}%d,%s,%s,%s" % (SCRAM_ITERATIONS, b64(salt), b64(stored_key),
                                           b64(server_key))


def prepare(args, ident):
    for sub in ("run", "state", "mail"):
        os.makedirs(os.path.join(args.dir, sub), exist_ok=True)
    users = [(args.user, args.password)]
    if args.user2 is not None:
        users.append((args.user2, args.password2 or ""))
    with open(os.path.join(args.dir, "passwd"), "w") as f:
        for user, password in users:
            if args.scheme == "PLAIN":
                f.write("%s:{PLAIN}%s\n" % (user, password))
            else:
                f.write("%s:%s\n" % (user, scram_sha256(password)))
    os.chmod(os.path.join(args.dir, "passwd"), 0o600)
    if os.geteuid() == 0:
        # Readable by the auth process alone, which runs as Dovecot's internal user.
        internal = pwd.getpwnam(ident["internal_user"])
        os.chown(os.path.join(args.dir, "passwd"), internal.pw_uid, internal.pw_gid)
    for user, _ in users:
        for sub in ("tmp", "new", "cur"):
            os.makedirs(os.path.join(args.dir, "mail", user, "Maildir", sub), exist_ok=True)
    if ident["owner"] is not None:
        open_path_to(args.dir)
        chown_tree(os.path.join(args.dir, "mail"), ident["owner"])


def free_ports(address, count):
    """Distinct free ports on address (held open together so they differ)."""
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


def greets_ok(address, port):
    try:
        with socket.create_connection((address, port), timeout=1) as s:
            line = b""
            while not line.endswith(b"\n"):
                chunk = s.recv(512)
                if not chunk:
                    return False
                line += chunk
            if line.startswith(b"+OK"):
                s.sendall(b"QUIT\r\n")
                return True
    except OSError:
        pass
    return False


def accepts(address, port):
    try:
        with socket.create_connection((address, port), timeout=1):
            return True
    except OSError:
        return False


def show_log(directory):
    try:
        with open(os.path.join(directory, "dovecot.log"), errors="replace") as f:
            tail = f.read()[-2000:]
        if tail:
            log("dovecot.log:\n" + tail)
    except OSError:
        pass


def start(args, ident, running):
    """Starts Dovecot on free ports; returns (child, ports) or exits."""
    conf_path = os.path.join(args.dir, "dovecot.conf")
    socket_path = os.path.join(args.dir, "run", "auth-smtpd")
    for attempt in range(START_ATTEMPTS):
        pop3s, pop3 = free_ports(args.address, 2)
        fields = dict(ident, dir=args.dir, address=args.address, pop3=pop3, pop3s=pop3s,
                      cert=args.cert, key=args.key, scheme=args.scheme,
                      mechanisms=args.mechanisms,
                      penalty_listener="" if args.login_penalty else NO_PENALTY_LISTENER)
        with open(conf_path, "w") as f:
            f.write(CONF_TEMPLATE.format(**fields))
        # Dovecot's stdout would mix with the PORT lines: send it to stderr.
        child = subprocess.Popen([DOVECOT, "-F", "-c", conf_path],
                                 stdin=subprocess.DEVNULL, stdout=sys.stderr)
        running["child"] = child
        deadline = time.monotonic() + READY_TIMEOUT_S
        while time.monotonic() < deadline and not running["stopping"]:
            if child.poll() is not None:
                break
            if (greets_ok(args.address, pop3) and accepts(args.address, pop3s)
                    and os.path.exists(socket_path)):
                return child, {"pop3s": pop3s, "pop3": pop3}
            time.sleep(0.01)
        if running["stopping"]:
            child.wait()
            sys.exit(0)
        if child.poll() is None:
            log("not ready on ports %d/%d within %.0f s" % (pop3s, pop3, READY_TIMEOUT_S))
            child.terminate()
            child.wait()
        else:
            log("dovecot exited with %s on ports %d/%d (attempt %d)"
                % (child.returncode, pop3s, pop3, attempt + 1))
        show_log(args.dir)
    log("giving up")
    sys.exit(1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--user", required=True)
    password = ap.add_mutually_exclusive_group(required=True)
    password.add_argument("--password")
    # The same from the first line of a file, so that it shows on no command line.
    password.add_argument("--password-file")
    ap.add_argument("--user2")
    ap.add_argument("--password2")
    ap.add_argument("--address", default="127.0.0.2")
    ap.add_argument("--scheme", choices=("PLAIN", "SCRAM-SHA-256"), default="PLAIN")
    ap.add_argument("--mechanisms", default="plain login scram-sha-256")
    ap.add_argument("--login-penalty", action="store_true")
    args = ap.parse_args()
    if args.password_file is not None:
        with open(args.password_file) as f:
            args.password = f.readline().rstrip("\r\n")
    if not os.path.exists(DOVECOT):
        log(DOVECOT + " is missing (Debian package dovecot-pop3d)")
        sys.exit(2)
    args.dir = os.path.abspath(args.dir)
    args.cert = os.path.abspath(args.cert)
    args.key = os.path.abspath(args.key)
    for path in (args.cert, args.key):
        if not os.access(path, os.R_OK):
            log("cannot read " + path)
            sys.exit(2)

    ident = identities()
    prepare(args, ident)

    running = {"child": None, "stopping": False}

    def on_signal(signum, frame):
        running["stopping"] = True
        child = running["child"]
        if child is not None and child.returncode is None:
            try:
                os.kill(child.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    child, ports = start(args, ident, running)
    names = ("pop3s", "pop3")
    ports_path = os.path.join(args.dir, "ports")
    with open(ports_path + ".tmp", "w") as f:
        f.write("".join("%s %d\n" % (n, ports[n]) for n in names))
    os.rename(ports_path + ".tmp", ports_path)
    sys.stdout.write("PORT %d\n" % ports["pop3s"]
                     + "".join("PORT %s %d\n" % (n, ports[n]) for n in names))
    sys.stdout.flush()
    rc = child.wait()
    if not running["stopping"]:
        log("dovecot exited with %d" % rc)
        show_log(args.dir)
        sys.exit(1)
    sys.exit(0)


if __name__ == "__main__":
    main()
