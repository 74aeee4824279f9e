#!/usr/bin/python3
"""Checks the TLS mail peers with clients that are not ours.

    tls_peers_selftest.py [--keep]

Makes a test CA and a server leaf (EC P-256, subjectAltName DNS:localhost,
IP:127.0.0.1, IP:127.0.0.2) with the openssl command in a fresh directory,
starts dovecot_tls.py, postfix_tls.py (root only; skipped otherwise) and
maildir_smtpd.py with STARTTLS and a login, and drives them with
"openssl s_client" and Python's poplib and smtplib, every certificate
checked against the test CA and the address. Mail sent through Postfix
(STARTTLS + AUTH, and wrapper-mode TLS + SCRAM-SHA-256) and through aiosmtpd
(STARTTLS + AUTH) is read back from Dovecot over pop3s.

Prints one line per check, then "selftest: N passed, 0 failed" and exits 0;
exits 1 at the first failure, after showing the peers' stderr. The work
directory is removed unless --keep is given.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import poplib
import shutil
import signal
import smtplib
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
POP_HOST = "127.0.0.2"
SMTP_HOST = "127.0.0.1"
DELIVERY_WAIT_S = 30.0
USERS = {"alice": "alice-pw", "bob": "bob-pw"}
SMTPD_LOGIN = ("carol", "carol-pw")


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


# ------------------------------------------------------------ certificates

def make_certs(d):
    ca_key, ca, key, csr, cert = (os.path.join(d, n) for n in
                                  ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    ext = os.path.join(d, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName = DNS:localhost, IP:127.0.0.1, IP:127.0.0.2\n"
                "extendedKeyUsage = serverAuth\n"
                "basicConstraints = critical, CA:FALSE\n"
                "keyUsage = critical, digitalSignature\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run = lambda *a: subprocess.run(["openssl", *a], check=True, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    run("req", "-x509", *ec, "-days", "2", "-subj", "/CN=Postwire Test CA", "-keyout", ca_key,
        "-out", ca, "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-subj", "/CN=localhost", "-keyout", key, "-out", csr)
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial", "2",
        "-days", "2", "-extfile", ext, "-out", cert)
    return ca, cert, key


# ------------------------------------------------------------------- peers

class Peer:
    """A peer script in its own process group; reads its PORT lines."""

    def __init__(self, name, argv, work, names=()):
        self.name = name
        self.err_path = os.path.join(work, name + ".stderr")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.err, start_new_session=True)
        first = self.proc.stdout.readline().decode()
        if not first.startswith("PORT ") or not first[5:].strip().isdigit():
            self.stop()
            raise Failure("%s did not start (stdout %r):\n%s" % (name, first, self.stderr()))
        self.port = int(first[5:])
        self.ports = {}
        for _ in names:
            _, label, value = self.proc.stdout.readline().decode().split()
            self.ports[label] = int(value)
        check(set(self.ports) == set(names), "%s printed the ports %s" % (name, self.ports))

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read()[-3000:].decode("utf-8", "replace")

    def terminate(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)

    def stop(self):
        if self.proc.poll() is None:
            self.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc.stdout.close()
        self.err.close()


# ------------------------------------------------------------- SCRAM client

class ScramSha256:
    """Client side of SCRAM-SHA-256 (RFC 5802/7677), no channel binding.
    Called with None for the initial response, then with each challenge."""

    def __init__(self, user, password):
        self.user = user.replace("=", "=3D").replace(",", "=2C")
        self.password = password.encode("utf-8")
        self.nonce = base64.b64encode(os.urandom(18)).decode()
        self.step = 0
        self.verified = False

    def __call__(self, challenge=None):
        if isinstance(challenge, bytes):
            challenge = challenge.decode()
        self.step += 1
        if self.step == 1:
            self.first_bare = "n=%s,r=%s" % (self.user, self.nonce)
            return "n,," + self.first_bare
        if self.step == 2:
            fields = dict(kv.split("=", 1) for kv in challenge.split(","))
            check(fields["r"].startswith(self.nonce), "SCRAM: server nonce")
            salted = hashlib.pbkdf2_hmac("sha256", self.password,
                                         base64.b64decode(fields["s"]), int(fields["i"]))
            client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
            stored_key = hashlib.sha256(client_key).digest()
            without_proof = "c=biws,r=" + fields["r"]
            self.auth_message = ",".join((self.first_bare, challenge, without_proof)).encode()
            signature = hmac.new(stored_key, self.auth_message, hashlib.sha256).digest()
            proof = bytes(a ^ b for a, b in zip(client_key, signature))
            self.server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
            return without_proof + ",p=" + base64.b64encode(proof).decode()
        expected = hmac.new(self.server_key, self.auth_message, hashlib.sha256).digest()
        check(challenge == "v=" + base64.b64encode(expected).decode(),
              "SCRAM: server signature")
        self.verified = True
        return ""


def pop3_scram(pop, user, password):
    """AUTH SCRAM-SHA-256 on a poplib session (initial response, RFC 5034)."""
    scram = ScramSha256(user, password)
    b64 = lambda s: base64.b64encode(s.encode()).decode()
    pop._putcmd("AUTH SCRAM-SHA-256 " + b64(scram()))
    reply = pop._getresp()
    while reply.startswith(b"+ ") or reply == b"+":
        pop._putcmd(b64(scram(base64.b64decode(reply[2:]))))
        reply = pop._getresp()
    check(reply.startswith(b"+OK") and scram.verified, "POP3 SCRAM: %r" % reply)


# ------------------------------------------------------------------ checks

def s_client(ca, address, port, send, *extra):
    """openssl s_client with the test CA, the address checked, errors fatal."""
    argv = ["openssl", "s_client", "-connect", "%s:%d" % (address, port), "-CAfile", ca,
            "-verify_return_error", "-ign_eof", *extra]
    if "-verify_hostname" not in extra:
        argv += ["-verify_ip", address]
    p = subprocess.run(argv, input=send.encode(), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=30)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def wait_for_messages(ctx, port, user, count):
    """The user's messages over pop3s once there are `count` of them."""
    deadline = time.monotonic() + DELIVERY_WAIT_S
    while True:
        pop = poplib.POP3_SSL(POP_HOST, port, context=ctx, timeout=10)
        try:
            pop.user(user)
            pop.pass_(USERS[user])
            n, _ = pop.stat()
            if n >= count:
                return [b"\r\n".join(pop.retr(i + 1)[1]) for i in range(n)]
        finally:
            pop.quit()
        check(time.monotonic() < deadline, "%d message(s) for %s within %.0f s"
              % (count, user, DELIVERY_WAIT_S))
        time.sleep(0.1)


def run_checks(work, peers, passed):
    def ok(what):
        passed.append(what)
        print("ok %d - %s" % (len(passed), what), flush=True)

    ca, cert, key = make_certs(work)
    ok("test CA and leaf made with openssl")
    ctx = ssl.create_default_context(cafile=ca)   # chain, dates and name checked

    dv_dir = os.path.join(work, "dv")
    dv = Peer("dovecot", [PYTHON, os.path.join(HERE, "dovecot_tls.py"), "--dir", dv_dir,
                          "--cert", cert, "--key", key, "--user", "alice", "--password",
                          USERS["alice"], "--user2", "bob", "--password2", USERS["bob"],
                          "--mechanisms", "plain login scram-sha-256 apop"],
              work, names=("pop3s", "pop3"))
    peers.append(dv)
    check(dv.port == dv.ports["pop3s"], "dovecot: first PORT line is pop3s")
    with open(os.path.join(dv_dir, "ports")) as f:
        check(dict((k, int(v)) for k, v in (l.split() for l in f)) == dv.ports,
              "dovecot: DIR/ports agrees with stdout")
    ok("dovecot_tls.py up on %s: pop3s %d, pop3 %d"
       % (POP_HOST, dv.ports["pop3s"], dv.ports["pop3"]))
    mailbase = os.path.join(dv_dir, "mail")
    auth_socket = os.path.join(dv_dir, "run", "auth-smtpd")

    smtpd_dir = os.path.join(mailbase, "bob", "Maildir")
    smtpd = Peer("aiosmtpd", [PYTHON, os.path.join(HERE, "maildir_smtpd.py"), "--maildir",
                              smtpd_dir, "--tls-cert", cert, "--tls-key", key, "--auth-user",
                              SMTPD_LOGIN[0], "--auth-password", SMTPD_LOGIN[1]], work)
    peers.append(smtpd)
    ok("maildir_smtpd.py with STARTTLS and login up on %s:%d" % (SMTP_HOST, smtpd.port))

    pf = None
    if os.geteuid() == 0:
        pf = Peer("postfix", [PYTHON, os.path.join(HERE, "postfix_tls.py"), "--work",
                              os.path.join(work, "pf"), "--cert", cert, "--key", key,
                              "--auth-socket", auth_socket, "--mailbase", mailbase,
                              "--user", "alice", "--user", "bob"],
                  work, names=("submission", "smtps"))
        peers.append(pf)
        ok("postfix_tls.py up on %s: submission %d, smtps %d"
           % (SMTP_HOST, pf.ports["submission"], pf.ports["smtps"]))
    else:
        print("skip - postfix_tls.py (Postfix's master needs root)", flush=True)

    # openssl s_client ---------------------------------------------------
    rc, out = s_client(ca, POP_HOST, dv.ports["pop3s"], "CAPA\r\nQUIT\r\n")
    check(rc == 0 and "Verify return code: 0 (ok)" in out and "+OK Dovecot" in out
          and "SASL PLAIN LOGIN SCRAM-SHA-256" in out and "+OK Logging out" in out,
          "s_client pop3s:\n" + out)
    ok("openssl s_client pop3s: verified, CAPA lists SASL PLAIN LOGIN SCRAM-SHA-256")
    rc, out = s_client(ca, POP_HOST, dv.ports["pop3s"], "QUIT\r\n",
                       "-verify_hostname", "wrong.example")
    check(rc != 0 and "hostname mismatch" in out, "s_client, wrong name:\n" + out)
    ok("openssl s_client pop3s with a wrong host name is refused (checks are on)")
    rc, out = s_client(ca, POP_HOST, dv.ports["pop3"], "CAPA\r\nQUIT\r\n", "-starttls", "pop3")
    check(rc == 0 and "Verify return code: 0 (ok)" in out and "\nUSER" in out
          and "+OK Logging out" in out, "s_client -starttls pop3:\n" + out)
    ok("openssl s_client -starttls pop3: verified, USER offered after STLS")
    smtp_targets = [("aiosmtpd", smtpd.port)]
    if pf is not None:
        smtp_targets.insert(0, ("postfix submission", pf.ports["submission"]))
    for name, port in smtp_targets:
        rc, out = s_client(ca, SMTP_HOST, port, "EHLO selftest\r\nQUIT\r\n", "-starttls", "smtp")
        check(rc == 0 and "Verify return code: 0 (ok)" in out and "AUTH" in out
              and "221" in out, "s_client -starttls smtp (%s):\n%s" % (name, out))
        ok("openssl s_client -starttls smtp (%s): verified, AUTH offered after STARTTLS" % name)
    if pf is not None:
        rc, out = s_client(ca, SMTP_HOST, pf.ports["smtps"], "EHLO selftest\r\nQUIT\r\n")
        check(rc == 0 and "Verify return code: 0 (ok)" in out and "220 " in out
              and "AUTH PLAIN LOGIN SCRAM-SHA-256" in out, "s_client smtps:\n" + out)
        ok("openssl s_client postfix smtps (wrapper mode): verified, AUTH offered")

    # poplib ----------------------------------------------------------------
    pop = poplib.POP3(POP_HOST, dv.ports["pop3"], timeout=10)
    caps = pop.capa()
    check("STLS" in caps and "USER" not in caps, "CAPA before STLS: %r" % caps)
    try:
        pop.user("alice")
        raise Failure("USER accepted before STLS")
    except poplib.error_proto as e:
        check(b"Plaintext authentication disallowed" in e.args[0], "USER before STLS: %r" % e)
    pop.stls(context=ctx)
    caps = pop.capa()
    check("USER" in caps and "SCRAM-SHA-256" in caps.get("SASL", []), "CAPA after STLS: %r" % caps)
    pop.user("alice")
    pop.pass_(USERS["alice"])
    pop.stat()
    pop.quit()
    ok("poplib STLS on %s: USER refused in clear, USER/PASS after STLS" % POP_HOST)

    pop = poplib.POP3_SSL(POP_HOST, dv.ports["pop3s"], context=ctx, timeout=10)
    pop_scram = pop
    pop3_scram(pop_scram, "bob", USERS["bob"])
    pop.stat()
    pop.quit()
    ok("poplib POP3_SSL: AUTH SCRAM-SHA-256 (server signature checked)")
    pop = poplib.POP3_SSL(POP_HOST, dv.ports["pop3s"], context=ctx, timeout=10)
    pop.apop("alice", USERS["alice"])
    pop.quit()
    ok("poplib POP3_SSL: APOP")
    pop = poplib.POP3_SSL(POP_HOST, dv.ports["pop3s"], context=ctx, timeout=10)
    pop.user("alice")
    try:
        pop.pass_("wrong")
        raise Failure("dovecot took a wrong password")
    except poplib.error_proto as e:
        check(e.args[0].startswith(b"-ERR [AUTH]"), "wrong password: %r" % e)
    pop.quit()
    ok("poplib POP3_SSL: a wrong password refused")

    # smtplib ---------------------------------------------------------------
    tag = "%d-%d" % (os.getpid(), time.time_ns())
    sent = {"alice": [], "bob": []}

    def message(subject):
        body = "Subject: %s %s\r\nFrom: alice@x.test\r\n\r\nbody of %s\r\n" % (subject, tag,
                                                                            subject)
        return subject, body.encode()

    if pf is not None:
        s = smtplib.SMTP(SMTP_HOST, pf.ports["submission"], timeout=10)
        s.ehlo("selftest")
        check(s.has_extn("starttls") and not s.has_extn("auth"), "postfix EHLO before TLS")
        s.starttls(context=ctx)
        s.ehlo("selftest")
        check("SCRAM-SHA-256" in s.esmtp_features.get("auth", ""), "postfix EHLO after TLS")
        s.login("alice", USERS["alice"])
        subject, data = message("via postfix submission")
        check(s.sendmail("alice@x.test", ["alice@x.test", "bob@example.org"], data) == {},
              "postfix submission send")
        sent["alice"].append(subject)
        sent["bob"].append(subject)
        try:
            s.sendmail("alice@x.test", ["someone@elsewhere.test"], data)
            raise Failure("postfix took a recipient elsewhere")
        except smtplib.SMTPRecipientsRefused as e:
            code, text = e.recipients["someone@elsewhere.test"]
            check(code == 554 and b"Relay access denied" in text, "relay refusal %r" % e)
        s.quit()
        ok("smtplib postfix submission: STARTTLS, login, sent; outside recipient refused")

        s = smtplib.SMTP_SSL(SMTP_HOST, pf.ports["smtps"], context=ctx, timeout=10)
        s.ehlo("selftest")
        scram = ScramSha256("alice", USERS["alice"])
        code, _ = s.auth("SCRAM-SHA-256", scram)
        check(code == 235 and scram.verified, "postfix SCRAM: %d" % code)
        subject, data = message("via postfix smtps")
        check(s.sendmail("alice@x.test", ["alice@x.test"], data) == {}, "postfix smtps send")
        sent["alice"].append(subject)
        s.quit()
        ok("smtplib postfix smtps: AUTH SCRAM-SHA-256 through Dovecot, sent")

    s = smtplib.SMTP(SMTP_HOST, smtpd.port, timeout=10)
    s.ehlo("selftest")
    code, _ = s.mail("alice@x.test")
    check(code == 530, "aiosmtpd MAIL before STARTTLS: %d" % code)
    s.starttls(context=ctx)
    s.ehlo("selftest")
    code, _ = s.mail("alice@x.test")
    check(code == 530, "aiosmtpd MAIL before login: %d" % code)
    try:
        s.login(SMTPD_LOGIN[0], "wrong")
        raise Failure("aiosmtpd took a wrong password")
    except smtplib.SMTPAuthenticationError as e:
        check(e.smtp_code == 535, "aiosmtpd wrong password: %r" % e)
    s.login(*SMTPD_LOGIN)
    subject, data = message("via aiosmtpd")
    check(s.sendmail("alice@x.test", ["bob@x.test"], data) == {}, "aiosmtpd send")
    sent["bob"].append(subject)
    s.quit()
    envelopes = os.listdir(os.path.join(smtpd_dir, "envelopes"))
    with open(os.path.join(smtpd_dir, "envelopes", envelopes[0])) as f:
        check(json.load(f).get("login") == SMTPD_LOGIN[0], "aiosmtpd envelope login")
    ok("smtplib aiosmtpd: MAIL refused before STARTTLS and before login, a wrong password "
       "refused; sent after both")

    # read back over pop3s ---------------------------------------------------
    for user in [u for u in ("alice", "bob") if sent[u]]:
        messages = wait_for_messages(ctx, dv.ports["pop3s"], user, len(sent[user]))
        for subject in sent[user]:
            line = ("Subject: %s %s" % (subject, tag)).encode()
            check(any(line in m and ("body of " + subject).encode() in m for m in messages),
                  "%s: %r not read back" % (user, subject))
        ok("pop3s read back for %s: %s" % (user, "; ".join(sent[user])))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--keep", action="store_true", help="leave the work directory")
    args = ap.parse_args()
    started = time.monotonic()
    # Short path: Dovecot's sockets live below it.
    work = tempfile.mkdtemp(prefix="pwtls-", dir="/tmp")
    peers, passed = [], []
    failed = None
    try:
        run_checks(work, peers, passed)
    except (Failure, OSError, ssl.SSLError, poplib.error_proto, smtplib.SMTPException,
            subprocess.SubprocessError) as e:
        failed = e
    finally:
        for peer in peers:
            peer.terminate()
        for peer in peers:
            peer.stop()
    if failed is not None:
        print("not ok %d - %s: %s" % (len(passed) + 1, type(failed).__name__, failed), flush=True)
        for peer in peers:
            print("--- %s stderr:\n%s" % (peer.name, peer.stderr()), flush=True)
    if args.keep:
        print("work directory kept: " + work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    print("(%.1f s)" % (time.monotonic() - started))
    print("selftest: %d passed, %d failed" % (len(passed), 0 if failed is None else 1))
    sys.exit(0 if failed is None else 1)


if __name__ == "__main__":
    main()
