#!/usr/bin/python3
"""Real TLS peers for the TLS backend test, and the test run among them.

    tls_backend_peers.py [--windows] -- COMMAND [ARG...]

Makes a test PKI with the openssl command (a CA, a second CA that signed
nothing the peers show, and server leaves: good, expired, wrong name, expired
with a wrong name, and a self-signed RSA one), starts the peers and runs
COMMAND with their addresses in its environment, twice:
  1. as it is;
  2. with --gtest_filter=SystemTrust.* and PWTEST_TLS_SYSTEM_TRUSTS_CA=1, the
     run in which the system's trust store holds the test CA: for OpenSSL
     through SSL_CERT_FILE. Wine's root store is the host's certificate
     bundle (WINE_ROOT_BUNDLE) alone: certificates added to the current
     user's Root store do not reach it. So with --windows the command runs
     in a mount namespace of its own, in which a copy of the bundle with the
     test CA added is bound over the bundle; that takes root, and without
     it this run is left out (said on stderr).
Then stops the peers and exits with the first failing status (0 when both
passed). With --windows the paths handed over are Windows paths (Z:/...), for
a program run under Wine.

The peers:
  Dovecot (dovecot_tls.py) with ssl = required on 127.0.0.2: pop3s and STLS
  aiosmtpd (maildir_smtpd.py) with STARTTLS and a login, delivering into
      Dovecot's mailbox, so that what is sent comes back over POP3
  certificate cases, each on a port of 127.0.0.1 and one of ::1, a small
      SMTP server of this file: greeting, EHLO offering STARTTLS,
      STARTTLS, then over TLS an EHLO reply whose last line is
      "X-SNI <the server name the client sent, or none>", NOOP and QUIT:
        good, expired, wrong_name, expired_wrong_name, self_signed
                                  STARTTLS with that leaf
        good_implicit             TLS from the first byte
        goodbye                   as good_implicit; its EHLO reply also has
                                  "X-PREVIOUS-END <how>": how the session
                                  before ended after QUIT, "close_notify" or
                                  "eof" (the connection closed without it)
        old_protocol              TLS 1.0 and 1.1 only
        silent_handshake          never answers the ClientHello
        closed_handshake          closes on the ClientHello
        mute                      answers nothing after the EHLO over TLS
  fragmented: a relay to good_implicit that passes the server's bytes on a
      few at a time, so that the client receives every record, the
      handshake's included, in pieces
  renegotiate: openssl s_server with TLS 1.2 and one cipher suite
      (ECDHE-ECDSA-AES256-GCM-SHA384) from the first byte, which asks the
      client to renegotiate when it gets a NOOP

Environment of COMMAND (PWTEST_TLS_...):
  CA, OTHER_CA      PEM files of the two CAs
  CA_DIR            a directory with the CA under its subject hash, and a
                    file without certificates
  EMPTY_DIR         a directory with the file without certificates alone
  PIN_GOOD, PIN_SELF_SIGNED   pin_sha256 values of those leaves
  USER, PASSWORD    the mailbox login (Dovecot and aiosmtpd)
  POP3S, POP3, SMTP Dovecot's two ports and aiosmtpd's, as host:port
  <CASE>, <CASE>6   127.0.0.1:port and [::1]:port of each certificate case,
                    in capitals (GOOD, EXPIRED, ..., MUTE)
  FRAGMENTED, RENEGOTIATE     127.0.0.1:port of the relay and of s_server
"""

import argparse
import datetime
import hashlib
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import warnings

PEERS_DIR = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
USER = "alice"
PASSWORD = "Tls-Backend-Pa55"
DOVECOT_ADDRESS = "127.0.0.2"
START_TIMEOUT_S = 20.0
# The first of the places Wine's crypt32 reads its root certificates from
# that Debian has (package ca-certificates).
WINE_ROOT_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

# The openssl command's configuration for the test PKI: the extensions of
# each kind of certificate, and a CA that signs with any dates.
OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
[ca]
default_ca = test_ca
[test_ca]
database = {dir}/index.txt
new_certs_dir = {dir}/issued
rand_serial = yes
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
organizationName = optional
commonName = supplied
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = critical, CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:127.0.0.2, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[wrong_name_ext]
basicConstraints = critical, CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[self_signed_ext]
basicConstraints = critical, CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:127.0.0.2, IP:::1
subjectKeyIdentifier = hash
"""


def log(msg):
    print("tls_backend_peers: " + msg, file=sys.stderr, flush=True)


class Pki:
    """The CAs and leaves, as PEM files in a directory: EC P-256 keys, but
    for the self-signed leaf's RSA key (the pin of a key with algorithm
    parameters, NULL for RSA, is computed alike on both backends too)."""

    def __init__(self, d):
        self.dir = d
        os.makedirs(os.path.join(d, "issued"))
        open(os.path.join(d, "index.txt"), "w").close()
        self.config = os.path.join(d, "openssl.cnf")
        with open(self.config, "w") as f:
            f.write(OPENSSL_CONFIG.format(dir=d))
        self.ca = self._ca("ca", "Postwire Test CA")
        self.other_ca = self._ca("other-ca", "Postwire Other CA")
        # A directory as OpenSSL reads it, the CA under its subject hash
        # (c_rehash's layout), and one with no certificate at all; both with
        # a file that holds none.
        self.ca_dir = os.path.join(d, "ca-dir")
        self.empty_dir = os.path.join(d, "empty-dir")
        for directory in (self.ca_dir, self.empty_dir):
            os.mkdir(directory)
            with open(os.path.join(directory, "README"), "w") as f:
                f.write("Trust anchors of the TLS backend test.\n")
        subject_hash = self._openssl("x509", "-hash", "-noout", "-in", self.ca).decode().strip()
        shutil.copy(self.ca, os.path.join(self.ca_dir, subject_hash + ".0"))
        hour, day = datetime.timedelta(hours=1), datetime.timedelta(days=1)
        self.leaves = {
            "good": self._leaf("good", "leaf_ext", -hour, day),
            "expired": self._leaf("expired", "leaf_ext", -2 * day, -day),
            "wrong_name": self._leaf("wrong-name", "wrong_name_ext", -hour, day, cn="wrong.example"),
            "expired_wrong_name": self._leaf("expired-wrong-name", "wrong_name_ext", -2 * day, -day,
                                             cn="wrong.example"),
            "self_signed": self._self_signed("self-signed"),
        }

    def _openssl(self, *args):
        done = subprocess.run(["openssl"] + list(args), capture_output=True)
        if done.returncode != 0:
            raise RuntimeError("openssl %s: %s" % (args[0], done.stderr.decode(errors="replace")))
        return done.stdout

    def _path(self, name):
        return os.path.join(self.dir, name)

    @staticmethod
    def _subject(cn):
        return "/O=Postwire tests/CN=" + cn

    def _ca(self, name, cn):
        self._openssl("req", "-x509", "-config", self.config, "-extensions", "ca_ext", "-newkey", "ec",
                      "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", self._subject(cn),
                      "-keyout", self._path(name + ".key"), "-out", self._path(name + ".crt"))
        return self._path(name + ".crt")

    def _finish(self, name, chain_of):
        """The leaf's chain file (the leaf, then what signed it) and pin."""
        with open(self._path(name + "-chain.crt"), "wb") as out:
            for part in chain_of:
                with open(part, "rb") as f:
                    out.write(f.read())
        spki = self._openssl("pkey", "-in", self._path(name + ".key"), "-pubout", "-outform", "DER")
        return {"key": self._path(name + ".key"), "cert": self._path(name + ".crt"),
                "chain": self._path(name + "-chain.crt"), "pin": hashlib.sha256(spki).hexdigest()}

    def _leaf(self, name, extensions, not_before, not_after, cn="localhost"):
        """A leaf of the CA valid from now+not_before to now+not_after."""
        now = datetime.datetime.now(datetime.timezone.utc)
        stamp = lambda t: (now + t).strftime("%Y%m%d%H%M%SZ")
        self._openssl("req", "-new", "-config", self.config, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-subj", self._subject(cn), "-keyout", self._path(name + ".key"),
                      "-out", self._path(name + ".csr"))
        self._openssl("ca", "-config", self.config, "-batch", "-notext", "-cert", self.ca,
                      "-keyfile", self._path("ca.key"), "-extensions", extensions,
                      "-startdate", stamp(not_before), "-enddate", stamp(not_after),
                      "-in", self._path(name + ".csr"), "-out", self._path(name + ".crt"))
        return self._finish(name, [self._path(name + ".crt"), self.ca])

    def _self_signed(self, name):
        self._openssl("req", "-x509", "-config", self.config, "-extensions", "self_signed_ext",
                      "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", self._subject("localhost"),
                      "-keyout", self._path(name + ".key"), "-out", self._path(name + ".crt"))
        return self._finish(name, [self._path(name + ".crt")])


class CaseServer:
    """One certificate case: a small SMTP server on its own ports."""

    def __init__(self, name, context, mode):
        self.name, self.context, self.mode = name, context, mode
        # Mode goodbye: the TLS sessions numbered as they say EHLO, and how
        # those that said QUIT ended, in order.
        self.sessions, self.ends, self.ended = 0, [], threading.Condition()
        self.hosts = []
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            listener = socket.socket(family, socket.SOCK_STREAM)
            listener.bind((address, 0))
            listener.listen(16)
            port = listener.getsockname()[1]
            self.hosts.append(("[%s]:%d" if family == socket.AF_INET6 else "%s:%d") % (address, port))
            threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(60)
            implicit = self.mode in ("implicit", "goodbye")
            if implicit:
                conn = self._wrap(conn)
            self._dialogue(conn, tls=implicit)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _wrap(self, conn):
        # A close without close_notify is an error here, not an end of data.
        return self.context.wrap_socket(conn, server_side=True, suppress_ragged_eofs=False)

    def _previous_end(self, count):
        """How session number `count` (from 1) ended, once it has."""
        with self.ended:
            self.ended.wait_for(lambda: len(self.ends) >= count, timeout=10)
            return self.ends[count - 1] if len(self.ends) >= count else "not yet"

    def _record_end(self, conn):
        """After "221": whether the client says close_notify before it closes."""
        try:
            end = "close_notify" if conn.recv(1) == b"" else "data"
        except ssl.SSLEOFError:
            end = "eof"
        except (OSError, ssl.SSLError):
            end = "error"
        with self.ended:
            self.ends.append(end)
            self.ended.notify_all()

    def _dialogue(self, conn, tls):
        reader = LineReader(conn)
        send = lambda text: conn.sendall(text.encode())
        send("220 tls-case.test ready\r\n")
        session = None
        while True:
            line = reader.line()
            if line is None:
                return
            verb = line.split(" ", 1)[0].upper()
            if verb == "EHLO" and not tls:
                send("250-tls-case.test\r\n250 STARTTLS\r\n")
            elif verb == "EHLO":
                previous = ""
                if self.mode == "goodbye":
                    with self.ended:
                        self.sessions += 1
                        session = self.sessions
                    if session > 1:
                        previous = "250-X-PREVIOUS-END %s\r\n" % self._previous_end(session - 1)
                send("250-tls-case.test\r\n%s250 X-SNI %s\r\n" % (previous, getattr(conn, "sni", None) or "none"))
                if self.mode == "mute":
                    while reader.line() is not None:
                        pass
                    return
            elif verb == "STARTTLS" and not tls:
                send("220 go ahead\r\n")
                if self.mode == "silent_handshake":
                    while conn.recv(4096):
                        pass
                    return
                if self.mode == "closed_handshake":
                    conn.recv(4096)
                    return
                conn = self._wrap(conn)
                reader = LineReader(conn)
                send = lambda text: conn.sendall(text.encode())
                tls = True
            elif verb == "NOOP":
                send("250 ok\r\n")
            elif verb == "QUIT":
                send("221 bye\r\n")
                if self.mode == "goodbye" and session is not None:
                    self._record_end(conn)
                return
            else:
                send("502 not here\r\n")


class LineReader:
    def __init__(self, conn):
        self.conn, self.buffer = conn, b""

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.conn.recv(4096)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("utf-8", "replace")


def context_for(leaf, old_protocol=False):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(leaf["chain"], leaf["key"])

    def remember_name(sock, server_name, _context):
        sock.sni = server_name

    context.sni_callback = remember_name
    if old_protocol:
        warnings.filterwarnings("ignore", "ssl.TLSVersion.TLSv1", DeprecationWarning)
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    else:
        context.minimum_version = ssl.TLSVersion.TLSv1_2
    return context


class FragmentingRelay:
    """Relays TCP connections to a server, passing the server's bytes on a
    few at a time (1, 2, 3, 5, 7, ... in turn) with a pause between them, so
    that they reach the client in pieces; the client's bytes go on as they
    come."""

    PIECES = (1, 2, 3, 5, 7, 11)
    PAUSE_S = 0.0005

    def __init__(self, to_host, to_port):
        self.to = (to_host, to_port)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        self.port = listener.getsockname()[1]
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.to)
            except OSError:
                client.close()
                continue
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._pass, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self._pass, args=(server, client, True), daemon=True).start()

    def _pass(self, source, sink, in_pieces):
        turn = 0
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if not in_pieces:
                    sink.sendall(data)
                    continue
                while data:
                    n = self.PIECES[turn % len(self.PIECES)]
                    turn += 1
                    sink.sendall(data[:n])
                    data = data[n:]
                    time.sleep(self.PAUSE_S)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class Renegotiator:
    """openssl s_server, TLS 1.2 from the first byte: greets, answers EHLO,
    and asks the client to renegotiate on NOOP (it answers nothing else)."""

    CIPHER = "ECDHE-ECDSA-AES256-GCM-SHA384"

    def __init__(self, leaf, ca):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.child = subprocess.Popen(
            ["openssl", "s_server", "-tls1_2", "-cipher", self.CIPHER, "-accept", "127.0.0.1:%d" % self.port,
             "-cert", leaf["cert"], "-key", leaf["key"], "-cert_chain", ca, "-crlf"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.ready = threading.Event()
        threading.Thread(target=self._script, daemon=True).start()
        if not self.ready.wait(START_TIMEOUT_S):
            raise RuntimeError("openssl s_server did not start")

    def _say(self, text):
        self.child.stdin.write(text.encode())
        self.child.stdin.flush()

    def _script(self):
        for raw in self.child.stdout:
            line = raw.decode("utf-8", "replace").strip()
            if line == "ACCEPT":
                self.ready.set()
            elif line.startswith("CIPHER is"):
                self._say("220 renegotiate.test ready\n")
            elif line.upper().startswith("EHLO"):
                self._say("250 renegotiate.test\n")
            elif line.upper().startswith("NOOP"):
                self._say("r\n")

    def stop(self):
        self.child.kill()
        self.child.wait()


def read_ports(child, names, timeout):
    """The "PORT <name> <n>" (or "PORT <n>") lines a peer prints."""
    ports, deadline = {}, time.monotonic() + timeout
    while time.monotonic() < deadline and len(ports) < len(names):
        line = child.stdout.readline().decode()
        if not line:
            raise RuntimeError("peer exited before telling its ports")
        words = line.split()
        if len(words) == 3 and words[0] == "PORT":
            ports[words[1]] = int(words[2])
        elif len(words) == 2 and words[0] == "PORT" and names == ("port",):
            ports["port"] = int(words[1])
    if len(ports) < len(names):
        raise RuntimeError("peer gave no ports in time")
    return ports


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--windows", action="store_true")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        ap.error("no command")
    as_path = (lambda p: "Z:" + p) if args.windows else (lambda p: p)

    # Short, and outside a private TMPDIR: Dovecot's socket paths must stay
    # short, and its users must reach the directory.
    work = tempfile.mkdtemp(prefix="pwtb.", dir="/tmp")
    os.chmod(work, 0o755)  # Dovecot's users pass through it
    children, env, renegotiator = [], dict(os.environ), None
    try:
        pki = Pki(os.path.join(work, "pki"))
        good = pki.leaves["good"]
        # The password reaches the peers through a file, not their command lines.
        password_file = os.path.join(work, "password")
        with open(password_file, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(password_file, 0o600)

        dovecot_dir = os.path.join(work, "dovecot")
        dovecot = subprocess.Popen(
            [PYTHON, os.path.join(PEERS_DIR, "dovecot_tls.py"), "--dir", dovecot_dir, "--cert", good["chain"],
             "--key", good["key"], "--user", USER, "--password-file", password_file, "--address", DOVECOT_ADDRESS],
            stdout=subprocess.PIPE, start_new_session=True)
        children.append(dovecot)
        ports = read_ports(dovecot, ("pop3s", "pop3"), START_TIMEOUT_S)
        maildir = os.path.join(dovecot_dir, "mail", USER, "Maildir")
        smtpd = subprocess.Popen(
            [PYTHON, os.path.join(PEERS_DIR, "maildir_smtpd.py"), "--maildir", maildir, "--port", "0",
             "--tls-cert", good["chain"], "--tls-key", good["key"], "--auth-user", USER,
             "--auth-password-file", password_file],
            stdout=subprocess.PIPE, start_new_session=True)
        children.append(smtpd)
        smtp_port = read_ports(smtpd, ("port",), START_TIMEOUT_S)["port"]

        leaves = pki.leaves
        cases = {
            "good": CaseServer("good", context_for(good), "starttls"),
            "good_implicit": CaseServer("good_implicit", context_for(good), "implicit"),
            "goodbye": CaseServer("goodbye", context_for(good), "goodbye"),
            "expired": CaseServer("expired", context_for(leaves["expired"]), "starttls"),
            "wrong_name": CaseServer("wrong_name", context_for(leaves["wrong_name"]), "starttls"),
            "expired_wrong_name": CaseServer("expired_wrong_name", context_for(leaves["expired_wrong_name"]),
                                             "starttls"),
            "self_signed": CaseServer("self_signed", context_for(leaves["self_signed"]), "starttls"),
            "old_protocol": CaseServer("old_protocol", context_for(good, old_protocol=True), "starttls"),
            "silent_handshake": CaseServer("silent_handshake", context_for(good), "silent_handshake"),
            "closed_handshake": CaseServer("closed_handshake", context_for(good), "closed_handshake"),
            "mute": CaseServer("mute", context_for(good), "mute"),
        }
        implicit_port = int(cases["good_implicit"].hosts[0].rsplit(":", 1)[1])
        relay = FragmentingRelay("127.0.0.1", implicit_port)
        renegotiator = Renegotiator(good, pki.ca)

        env.update({
            "PWTEST_TLS_CA": as_path(pki.ca),
            "PWTEST_TLS_OTHER_CA": as_path(pki.other_ca),
            "PWTEST_TLS_CA_DIR": as_path(pki.ca_dir),
            "PWTEST_TLS_EMPTY_DIR": as_path(pki.empty_dir),
            "PWTEST_TLS_PIN_GOOD": good["pin"],
            "PWTEST_TLS_PIN_SELF_SIGNED": leaves["self_signed"]["pin"],
            "PWTEST_TLS_USER": USER,
            "PWTEST_TLS_PASSWORD": PASSWORD,
            "PWTEST_TLS_POP3S": "%s:%d" % (DOVECOT_ADDRESS, ports["pop3s"]),
            "PWTEST_TLS_POP3": "%s:%d" % (DOVECOT_ADDRESS, ports["pop3"]),
            "PWTEST_TLS_SMTP": "127.0.0.1:%d" % smtp_port,
            "PWTEST_TLS_FRAGMENTED": "127.0.0.1:%d" % relay.port,
            "PWTEST_TLS_RENEGOTIATE": "127.0.0.1:%d" % renegotiator.port,
        })
        for name, server in cases.items():
            env["PWTEST_TLS_" + name.upper()], env["PWTEST_TLS_" + name.upper() + "6"] = server.hosts
        rc = subprocess.call(command, env=env)
        trusting = dict(env, PWTEST_TLS_SYSTEM_TRUSTS_CA="1", SSL_CERT_FILE=pki.ca)
        trusting_command = command + ["--gtest_filter=SystemTrust.*"]
        if args.windows:
            if os.geteuid() != 0:
                log("the run with the test CA in the system's trust store needs root (a mount namespace): left out")
                return rc
            bundle = os.path.join(work, "root-bundle.crt")
            with open(bundle, "wb") as out:
                for part in (WINE_ROOT_BUNDLE, pki.ca):
                    with open(part, "rb") as f:
                        out.write(f.read())
            trusting_command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                'mount --bind "$0" "$1" && shift && exec "$@"', bundle, WINE_ROOT_BUNDLE] + \
                trusting_command
        rc_trusting = subprocess.call(trusting_command, env=trusting)
        return rc if rc != 0 else rc_trusting
    finally:
        if renegotiator is not None:
            renegotiator.stop()
        for child in children:
            try:
                os.killpg(child.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for child in children:
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
