#!/usr/bin/python3
"""Runs the benchmark workloads W1-W6 for Postwire and its peers, alternating
over several rounds, and prints the medians, the ratios (ours / peer) and the
targets. bench/run.sh builds the programs and calls this; see bench/README.md.

    run.py --build DIR [--rounds N]

Every client is its own process: it prints "SECONDS s" for the part it measures
(from its first connection to the end of its session; curl's own time_total;
the process's wall time for smtp-source) and the peak RSS is the process's
ru_maxrss. MB/s is millions of message bytes per second.
"""

import argparse
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PY = "/usr/bin/python3"  # Debian's, with the distribution's smtplib and poplib
MIB = 1 << 20
W1_COUNT = 2000
W5_COUNT = 1000
W6_OPENS = 500       # secure sessions opened and quit in a loop, per client run
W6_CURL_OPENS = 50   # the same with curl, which needs a process per session
POP_USER, POP_PASSWORD = "bench", "bench-pw"


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ------------------------------------------------------------------ peers

class Peers:
    """The servers, on free loopback ports, stopped by their PIDs."""

    def __init__(self, work):
        self.work = work
        self.procs = []

    def start(self, name, argv, want=("PORT",)):
        """Starts a server that prints "PORT n" lines; returns the ports."""
        out = open(os.path.join(self.work, name + ".out"), "w+")
        err = open(os.path.join(self.work, name + ".err"), "w")
        proc = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        self.procs.append(proc)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            out.seek(0)
            found = dict(re.findall(r"^(\w+) (\d+)$", out.read(), re.M))
            if all(k in found for k in want):
                return [int(found[k]) for k in want]
            if proc.poll() is not None:
                break
            time.sleep(0.02)
        sys.exit("%s did not start; see %s" % (name, err.name))

    def start_smtp_sink(self):
        """Postfix's smtp-sink on a free port (it takes the port it is given)."""
        for _ in range(5):
            port = free_port()
            argv = ["smtp-sink"]  # -m: up to 4096 sessions at once (256 by default)
            if os.geteuid() == 0:
                argv += ["-u", "nobody"]
            proc = subprocess.Popen(argv + ["-m", "4096", "127.0.0.1:%d" % port, "1024"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(200):
                if proc.poll() is not None:
                    break
                if greets(port, b"220"):
                    self.procs.append(proc)
                    return port
                time.sleep(0.01)
            proc.kill()
            proc.wait()
        sys.exit("smtp-sink did not start")

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def greets(port, prefix):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            return s.recv(64).startswith(prefix)
    except OSError:
        return False


# ---------------------------------------------------------------- running

LAUNCHER = None  # bench_rss, set by main()


def run_client(argv, wall=False):
    """Runs one client; (seconds, peak RSS in MiB, the facts it printed)."""
    with tempfile.TemporaryFile("w+") as out:
        start = time.perf_counter()
        proc = subprocess.run([LAUNCHER] + argv, stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        out.seek(0)
        text = out.read()
    if proc.returncode != 0:
        sys.exit("failed (%d): %s\n%s%s" % (proc.returncode, " ".join(argv), text,
                                           proc.stderr.decode(errors="replace")))
    facts = dict(re.findall(r"^([A-Z_]+) (.*)$", text, re.M))
    text = text[:text.rfind("PEAK_RSS_KIB")]
    if wall:
        seconds = elapsed
    elif "SECONDS" in facts:
        seconds = float(facts["SECONDS"])
    else:  # curl -w: the last line is time_total
        seconds = float(text.strip().split()[-1])
    return seconds, int(facts["PEAK_RSS_KIB"]) / 1024.0, facts


class Row:
    def __init__(self, group, label, argv, unit, amount, kind="peer", wall=False, check=None):
        self.group, self.label, self.argv = group, label, argv
        self.unit, self.amount = unit, amount  # value = amount / seconds
        self.kind, self.wall, self.check = kind, wall, check
        self.seconds, self.rss = [], []

        self.parts = []  # (row, fact): rows whose figure is a part of this row's run

    def run(self):
        seconds, rss, facts = run_client(self.argv, self.wall)
        if self.check is not None:
            problem = self.check(facts)
            if problem:
                sys.exit("%s / %s: %s" % (self.group, self.label, problem))
        self.seconds.append(seconds)
        self.rss.append(rss)
        for part, fact in self.parts:
            part.seconds.append(float(facts[fact]))

    @property
    def value(self):
        return self.amount / statistics.median(self.seconds)

    @property
    def peak(self):
        return statistics.median(self.rss) if self.rss else float("nan")


def expect(**wanted):
    def check(facts):
        for key, value in wanted.items():
            if facts.get(key) != str(value):
                return "%s is %r, expected %r" % (key, facts.get(key), value)
        return None
    return check


def expect_reply(octets):
    """bench-sink's answer to the end of data names the octets it took."""
    def check(facts):
        m = re.search(r"taken (\d+) octets", facts.get("REPLY", ""))
        if not m or int(m.group(1)) < octets:
            return "the sink took %r, expected at least %d octets" % (facts.get("REPLY"), octets)
        return None
    return check


def expect_ok(octets):
    """The limit sinks answer "OK n" with the bytes they took."""
    def check(facts):
        m = re.match(r"OK (\d+)", facts.get("REPLY", ""))
        if not m or int(m.group(1)) < octets:
            return "the sink answered %r, expected OK and at least %d bytes" % (facts.get("REPLY"), octets)
        return None
    return check


def expect_at_least(key, amount):
    def check(facts):
        got = facts.get(key, "")
        return None if got.isdigit() and int(got) >= amount else "%s is %r, expected at least %d" % (key, got, amount)
    return check


# ------------------------------------------------------------------ setup

def machine_line():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "Machine: %d cores (nproc), %s, Linux %s; load average %.1f at the end" % (
        len(os.sched_getaffinity(0)), model, os.uname().release, os.getloadavg()[0])


def fnv_of(pw_bench, path):
    out = subprocess.run([pw_bench, "fnv", path], check=True, capture_output=True, text=True).stdout
    return dict(re.findall(r"^([A-Z_]+) (.*)$", out, re.M))["FNV"]


def fill_dovecot(box, paths):
    """Delivers the files into the Maildir, in order: message 1 is the first."""
    for i, path in enumerate(paths):
        name = "%d.bench%d.localhost" % (1000000000 + i, i)
        tmp = os.path.join(box, "tmp", name)
        shutil.copyfile(path, tmp)
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(tmp, nobody.pw_uid, nobody.pw_gid)
        os.chmod(tmp, 0o644)
        os.rename(tmp, os.path.join(box, "new", name))


def make_certificates(work):
    """A CA and a leaf it signs for IP:127.0.0.1 and DNS:localhost (P-256 keys,
    valid for a week), made with the openssl command into work/tls; and a
    second CA that signed nothing, to show that every client checks.
    Returns (ca, leaf, key, stranger_ca)."""
    d = os.path.join(work, "tls")
    os.mkdir(d)
    path = lambda name: os.path.join(d, name)

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for name, cn in (("ca", "Postwire bench CA"), ("stranger-ca", "Another CA")):
        openssl("req", "-x509", *ec, "-keyout", path(name + ".key"), "-out", path(name + ".pem"),
                "-days", "7", "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", *ec, "-keyout", path("leaf.key"), "-out", path("leaf.csr"), "-subj", "/CN=localhost")
    with open(path("leaf.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "subjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid,issuer\n")
    openssl("x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
            "-CAcreateserial", "-CAserial", path("ca.srl"), "-days", "7", "-extfile", path("leaf.ext"),
            "-out", path("leaf.pem"))
    openssl("verify", "-x509_strict", "-CAfile", path("ca.pem"), path("leaf.pem"))
    return path("ca.pem"), path("leaf.pem"), path("leaf.key"), path("stranger-ca.pem")


def refuses_stranger(clients):
    """Every TLS client, given a CA that did not sign the server's certificate,
    must fail on it: [(name, argv, a text its output must hold)]."""
    for name, argv, sign in clients:
        proc = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
        said = proc.stdout + proc.stderr
        if proc.returncode == 0 or sign not in said:
            sys.exit("%s was to refuse a certificate it cannot verify (%r in its output); exit %d:\n%s"
                     % (name, sign, proc.returncode, said))
    log("every TLS client refuses the server with a CA that did not sign it (%d clients)" % len(clients))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="the build directory with bench/")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    bench = os.path.join(os.path.abspath(args.build), "bench")
    pw = os.path.join(bench, "pw_bench")
    pyc = [PY, os.path.join(HERE, "peers", "py_clients.py")]
    global LAUNCHER
    LAUNCHER = os.path.join(bench, "bench_rss")

    # 1000 sessions at once need more descriptors than the usual soft limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    # Dovecot's sockets need a short path that its users can reach.
    work = tempfile.mkdtemp(prefix="pwb.", dir="/tmp")
    os.chmod(work, 0o755)
    peers = Peers(work)
    try:
        log("== Messages")
        files = {}

        def gen(kind, mib, dots=None):
            path = os.path.join(work, "%s-%d%s.txt" % (kind, mib, "" if dots is None else "-%d" % dots))
            extra = [] if dots is None else [str(dots)]
            subprocess.run([pw, "gen-" + kind, path, str(mib * MIB)] + extra, check=True)
            return path

        for mib in (16, 32, 64):
            files["w2", mib, 50] = gen("w2", mib, 50)
            files["w3", mib] = gen("w3", mib)
        for dots in (0, 10):
            files["w2", 64, dots] = gen("w2", 64, dots)
        w1_body = os.path.join(work, "w1-1k.txt")
        subprocess.run([pw, "gen-w2", w1_body, "1024", "0"], check=True)
        w3_fnv = {mib: fnv_of(pw, files["w3", mib]) for mib in (16, 32, 64)}

        log("== Certificates")
        ca, leaf, leaf_key, stranger_ca = make_certificates(work)

        log("== Peers")
        sink = peers.start_smtp_sink()
        fast_smtp, fast_smtp_raw, tls_smtp, tls_smtp_raw = peers.start(
            "bench_sink", [os.path.join(bench, "bench_sink"), leaf, leaf_key],
            ("PORT", "RAW_PORT", "STARTTLS_PORT", "TLS_RAW_PORT"))
        w3_files = [files["w3", mib] for mib in (64, 32, 16)]  # messages 1, 2, 3
        fast_pop, fast_pop_raw, tls_pop, tls_pop_raw = peers.start(
            "bench_pop3", [os.path.join(bench, "bench_pop3"), "--tls", leaf, leaf_key] + w3_files,
            ("PORT", "RAW_PORT", "TLS_PORT", "TLS_RAW_PORT"))
        dv_dir = os.path.join(work, "dv")
        (dovecot,) = peers.start("dovecot", [PY, os.path.join(ROOT, "tests", "peers", "dovecot_pop3.py"),
                                             "--dir", dv_dir, "--user", POP_USER,
                                             "--password", POP_PASSWORD])
        fill_dovecot(os.path.join(dv_dir, "mail", POP_USER, "Maildir"), [files["w3", 64]])
        smtp = lambda port: "127.0.0.1:%d" % port
        log("smtp-sink %d, bench_sink %d (raw %d, STARTTLS %d, TLS raw %d), bench_pop3 %d (raw %d, "
            "pop3s %d, TLS raw %d), Dovecot %d"
            % (sink, fast_smtp, fast_smtp_raw, tls_smtp, tls_smtp_raw, fast_pop, fast_pop_raw, tls_pop,
               tls_pop_raw, dovecot))

        rows = []

        def row(*a, **k):
            r = Row(*a, **k)
            rows.append(r)
            return r

        # W1: message rate over one session, on smtp-sink.
        w1 = "W1 2000 x 1 KiB, one session, smtp-sink"
        row(w1, "postwire SMTP_SENDMAIL", [pw, "w1", smtp(sink), str(W1_COUNT), w1_body],
            "msg/s", W1_COUNT, kind="ours", check=expect(MESSAGES=W1_COUNT))
        # The same text as a complete message (its own From, To and Subject
        # lines), over an EHLO session whose server offers PIPELINING.
        row(w1, "postwire SMTP_SENDMESSAGE (pipelined)", [pw, "w1-message", smtp(sink), str(W1_COUNT), w1_body],
            "msg/s", W1_COUNT, kind="ours-also", check=expect(MESSAGES=W1_COUNT, PIPELINING="yes"))
        row(w1, "python smtplib", pyc + ["w1", smtp(sink), str(W1_COUNT), w1_body],
            "msg/s", W1_COUNT, check=expect(MESSAGES=W1_COUNT))
        row(w1, "postfix smtp-source -d", ["smtp-source", "-s", "1", "-m", str(W1_COUNT), "-l", "1024",
                                           "-d", "-f", "bench@x.test", "-t", "sink@x.test", "-M", "x.test",
                                           smtp(sink)], "msg/s", W1_COUNT, wall=True)
        row(w1, "plain TCP, fixed bytes (limit)", [pw, "tcp-w1", smtp(sink), str(W1_COUNT), w1_body],
            "msg/s", W1_COUNT, kind="limit", check=expect(MESSAGES=W1_COUNT))

        # W2: one big message, every second line dotted, on bench_sink.
        size = 64 * MIB
        w2 = "W2 64 MiB, 50% dot lines, bench_sink"
        row(w2, "postwire SMTP_MAILDATA", [pw, "w2", smtp(fast_smtp), files["w2", 64, 50]],
            "MB/s", size / 1e6, kind="ours", check=expect_reply(size))
        row(w2, "postwire SMTP_SENDMESSAGE", [pw, "w2-message", smtp(fast_smtp), files["w2", 64, 50]],
            "MB/s", size / 1e6, kind="ours-also", check=expect_reply(size))
        row(w2, "python smtplib", pyc + ["w2", smtp(fast_smtp), files["w2", 64, 50]], "MB/s", size / 1e6,
            check=expect(REFUSED=0))
        row(w2, "curl smtp:// -T", ["curl", "-sS", "--fail", "smtp://127.0.0.1:%d" % fast_smtp,
                                    "--mail-from", "bench@x.test", "--mail-rcpt", "sink@x.test",
                                    "-T", files["w2", 64, 50], "-w", "%{time_total}\n"], "MB/s", size / 1e6)
        row(w2, "plain TCP (limit)", [pw, "tcp-send", smtp(fast_smtp_raw), files["w2", 64, 50]],
            "MB/s", size / 1e6, kind="limit")

        curl_out = os.path.join(work, "curl-retrieved.eml")

        def curl_file_check(facts):
            got = fnv_of(pw, curl_out)
            os.unlink(curl_out)
            return None if got == w3_fnv[64] else "curl's file differs from the message"

        def curl_rows(group, port):
            url = "pop3://%s:%s@127.0.0.1:%d/1" % (POP_USER, POP_PASSWORD, port)
            row(group, "curl pop3:// -o FILE", ["curl", "-sS", "--fail", url, "-o", curl_out,
                                                "-w", "%{time_total}\n"], "MB/s", size / 1e6,
                check=curl_file_check)
            # For reference: curl throwing the message away, which no retrieval does.
            row(group, "(curl pop3:// -o /dev/null)", ["curl", "-sS", "--fail", url, "-o", "/dev/null",
                                                       "-w", "%{time_total}\n"], "MB/s", size / 1e6,
                kind="reference")

        # W3: one big message of 80-character lines, from the fast source and from Dovecot.
        w3 = "W3 64 MiB RETR, bench_pop3"
        ok64 = expect(BYTES=size, FNV=w3_fnv[64])
        w3_ours = row(w3, "postwire RETRIEVEMAIL+GETRESULTS", [pw, "w3", smtp(fast_pop), POP_USER,
                                                               POP_PASSWORD, "1"],
                      "MB/s", size / 1e6, kind="ours", check=ok64)
        # The same runs up to the end of POP3_RETRIEVEMAIL: the library's part,
        # before the caller's buffer is allocated and filled.
        w3_ours.parts.append((row(w3, "(postwire RETRIEVEMAIL alone)", None, "MB/s", size / 1e6,
                                  kind="part"), "RETRIEVED_AT"))
        row(w3, "python poplib", pyc + ["w3", smtp(fast_pop), POP_USER, POP_PASSWORD, "1"], "MB/s",
            size / 1e6, check=expect(BYTES=size))
        curl_rows(w3, fast_pop)
        row(w3, "plain TCP (limit)", [pw, "tcp-recv", smtp(fast_pop_raw), "1"], "MB/s", size / 1e6,
            kind="limit")
        w3d = "W3 64 MiB RETR, Dovecot"
        w3d_ours = row(w3d, "postwire RETRIEVEMAIL+GETRESULTS", [pw, "w3", smtp(dovecot), POP_USER,
                                                                 POP_PASSWORD, "1"],
                       "MB/s", size / 1e6, kind="ours", check=ok64)
        w3d_ours.parts.append((row(w3d, "(postwire RETRIEVEMAIL alone)", None, "MB/s", size / 1e6,
                                   kind="part"), "RETRIEVED_AT"))
        row(w3d, "python poplib", pyc + ["w3", smtp(dovecot), POP_USER, POP_PASSWORD, "1"], "MB/s",
            size / 1e6, check=expect(BYTES=size))
        curl_rows(w3d, dovecot)

        # W4: cost growth of our library (time per MiB), sizes and dot shares.
        w4 = "W4 cost growth (postwire)"
        w4_rows = {}
        for mib in (16, 32, 64):
            w4_rows["w2", mib] = row(w4, "W2 %d MiB, 50%% dots" % mib,
                                     [pw, "w2", smtp(fast_smtp), files["w2", mib, 50]], "MB/s",
                                     mib * MIB / 1e6, kind="ours", check=expect_reply(mib * MIB))
        for dots in (0, 10):
            w4_rows["dots", dots] = row(w4, "W2 64 MiB, %d%% dots" % dots,
                                        [pw, "w2", smtp(fast_smtp), files["w2", 64, dots]], "MB/s",
                                        size / 1e6, kind="ours", check=expect_reply(size))
        w4_rows["dots", 50] = w4_rows["w2", 64]
        for number, mib in ((3, 16), (2, 32), (1, 64)):
            w4_rows["w3", mib] = row(w4, "W3 %d MiB" % mib,
                                     [pw, "w3", smtp(fast_pop), POP_USER, POP_PASSWORD, str(number)],
                                     "MB/s", mib * MIB / 1e6, kind="ours",
                                     check=expect(BYTES=mib * MIB, FNV=w3_fnv[mib]))

        # W5: sessions, on smtp-sink.
        w5l = "W5 1000 sessions opened and quit in a loop, smtp-sink"
        row(w5l, "postwire OPENMAIL+QUIT", [pw, "w5-loop", smtp(sink), str(W5_COUNT)], "sessions/s",
            W5_COUNT, kind="ours", check=expect(SESSIONS=W5_COUNT))
        row(w5l, "python smtplib", pyc + ["w5-loop", smtp(sink), str(W5_COUNT)], "sessions/s", W5_COUNT,
            check=expect(SESSIONS=W5_COUNT))
        w5o = "W5 1000 sessions open at once, one NOOP each, smtp-sink"
        row(w5o, "postwire OPENMAIL+NOOP+QUIT", [pw, "w5-open", smtp(sink), str(W5_COUNT)], "sessions/s",
            W5_COUNT, kind="ours", check=expect(SESSIONS=W5_COUNT))
        row(w5o, "python smtplib", pyc + ["w5-open", smtp(sink), str(W5_COUNT)], "sessions/s", W5_COUNT,
            check=expect(SESSIONS=W5_COUNT))

        # W6: the big message over STARTTLS and over pop3s, and secure opens,
        # every client checking the server's certificate against our CA.
        smtp_url = "smtp://127.0.0.1:%d" % tls_smtp
        pop3s_url = lambda what: "pop3s://%s:%s@127.0.0.1:%d/%s" % (POP_USER, POP_PASSWORD, tls_pop, what)
        curl_smtp = ["curl", "-sS", "--fail", smtp_url, "--ssl-reqd", "--cacert", ca]
        curl_pop3s = lambda what, cafile: ["curl", "-sS", "--fail", pop3s_url(what), "--cacert", cafile]
        refuses_stranger([
            ("postwire SMTP_OPENSECURE", [pw, "w6-smtp-open", smtp(tls_smtp), stranger_ca, "1"], "E2501"),
            ("postwire POP3_OPENSECURE", [pw, "w6-pop3-open", smtp(tls_pop), stranger_ca, POP_USER,
                                          POP_PASSWORD, "1"], "E2501"),
            ("python smtplib starttls", pyc + ["w6-smtp-open", smtp(tls_smtp), stranger_ca, "1"],
             "CERTIFICATE_VERIFY_FAILED"),
            ("python poplib POP3_SSL", pyc + ["w6-pop3-open", smtp(tls_pop), stranger_ca, POP_USER,
                                              POP_PASSWORD, "1"], "CERTIFICATE_VERIFY_FAILED"),
            ("curl smtp:// --ssl-reqd", ["curl", "-sS", smtp_url, "--ssl-reqd", "--cacert", stranger_ca,
                                         "-X", "NOOP", "-I"], "certificate"),
            ("curl pop3s://", curl_pop3s("", stranger_ca) + ["-X", "NOOP", "-I"], "certificate"),
            ("TLS limit (sink)", [pw, "tls-send", smtp(tls_smtp_raw), stranger_ca, w1_body], "verify"),
            ("TLS limit (source)", [pw, "tls-recv", smtp(tls_pop_raw), stranger_ca, "1"], "verify"),
        ])

        def verified(facts):
            security = facts.get("SECURITY", "")
            return None if security.endswith(", verified") else "security is %r" % security

        def both(*checks):
            def check(facts):
                return next((p for p in (c(facts) for c in checks) if p), None)
            return check

        def tls_on(facts):
            return None if facts.get("SECURITY", "").startswith("TLS") else "no TLS: %r" % facts.get("SECURITY")

        w6s = "W6 64 MiB over STARTTLS, 50% dot lines, bench_sink"
        row(w6s, "postwire SMTP_OPENSECURE+MAILDATA", [pw, "w6-send", smtp(tls_smtp), ca, files["w2", 64, 50]],
            "MB/s", size / 1e6, kind="ours", check=both(verified, expect_reply(size)))
        row(w6s, "python smtplib starttls", pyc + ["w6-send", smtp(tls_smtp), ca, files["w2", 64, 50]],
            "MB/s", size / 1e6, check=both(tls_on, expect(REFUSED=0)))
        row(w6s, "curl smtp:// --ssl-reqd -T", curl_smtp + ["--mail-from", "bench@x.test", "--mail-rcpt",
                                                            "sink@x.test", "-T", files["w2", 64, 50],
                                                            "-w", "%{time_total}\n"], "MB/s", size / 1e6)
        row(w6s, "TLS, same bytes (limit)", [pw, "tls-send", smtp(tls_smtp_raw), ca, files["w2", 64, 50]],
            "MB/s", size / 1e6, kind="limit", check=expect_ok(size))

        w6r = "W6 64 MiB RETR over pop3s, bench_pop3"
        w6_ours = row(w6r, "postwire POP3_OPENSECURE+RETRIEVEMAIL+GETRESULTS",
                      [pw, "w6-recv", smtp(tls_pop), ca, POP_USER, POP_PASSWORD, "1"], "MB/s", size / 1e6,
                      kind="ours", check=both(verified, ok64))
        w6_ours.parts.append((row(w6r, "(postwire RETRIEVEMAIL alone)", None, "MB/s", size / 1e6, kind="part"),
                              "RETRIEVED_AT"))
        row(w6r, "python poplib POP3_SSL", pyc + ["w6-recv", smtp(tls_pop), ca, POP_USER, POP_PASSWORD, "1"],
            "MB/s", size / 1e6, check=both(tls_on, expect(BYTES=size)))
        row(w6r, "curl pop3s:// -o FILE", curl_pop3s("1", ca) + ["-o", curl_out, "-w", "%{time_total}\n"],
            "MB/s", size / 1e6, check=curl_file_check)
        row(w6r, "(curl pop3s:// -o /dev/null)", curl_pop3s("1", ca) + ["-o", "/dev/null",
                                                                       "-w", "%{time_total}\n"],
            "MB/s", size / 1e6, kind="reference")
        row(w6r, "TLS, same bytes (limit)", [pw, "tls-recv", smtp(tls_pop_raw), ca, "1"], "MB/s", size / 1e6,
            kind="limit", check=expect_at_least("WIRE_BYTES", size))

        # curl opens one session per process (it keeps a connection for the
        # next transfer of the same process), so its row is a process per
        # session, with one NOOP (curl sends a command) and no QUIT.
        def curl_loop(argv):
            return ["/bin/sh", "-c", 'i=0; while [ "$i" -lt %d ]; do "$@" >/dev/null || exit 1; i=$((i+1)); done'
                    % W6_CURL_OPENS, "curl-loop"] + argv

        w6so = "W6 %d STARTTLS opens + QUIT in a loop, bench_sink" % W6_OPENS
        row(w6so, "postwire SMTP_OPENSECURE+QUIT", [pw, "w6-smtp-open", smtp(tls_smtp), ca, str(W6_OPENS)],
            "sessions/s", W6_OPENS, kind="ours", check=both(verified, expect(SESSIONS=W6_OPENS)))
        row(w6so, "python smtplib starttls+EHLO+QUIT", pyc + ["w6-smtp-open", smtp(tls_smtp), ca, str(W6_OPENS)],
            "sessions/s", W6_OPENS, check=both(tls_on, expect(SESSIONS=W6_OPENS)))
        row(w6so, "(curl, a process per session, + NOOP)", curl_loop(curl_smtp + ["-X", "NOOP", "-I"]),
            "sessions/s", W6_CURL_OPENS, kind="reference", wall=True)
        w6po = "W6 %d pop3s opens + QUIT in a loop, bench_pop3" % W6_OPENS
        row(w6po, "postwire POP3_OPENSECURE+QUIT", [pw, "w6-pop3-open", smtp(tls_pop), ca, POP_USER, POP_PASSWORD,
                                                    str(W6_OPENS)],
            "sessions/s", W6_OPENS, kind="ours", check=both(verified, expect(SESSIONS=W6_OPENS)))
        row(w6po, "python poplib POP3_SSL+CAPA+USER+PASS+QUIT",
            pyc + ["w6-pop3-open", smtp(tls_pop), ca, POP_USER, POP_PASSWORD, str(W6_OPENS)],
            "sessions/s", W6_OPENS, check=both(tls_on, expect(SESSIONS=W6_OPENS)))
        row(w6po, "(curl, a process per session, + NOOP)", curl_loop(curl_pop3s("", ca) + ["-X", "NOOP", "-I"]),
            "sessions/s", W6_CURL_OPENS, kind="reference", wall=True)

        groups = []
        for r in rows:
            if r.group not in groups:
                groups.append(r.group)
        for n in range(args.rounds):
            log("== Round %d of %d" % (n + 1, args.rounds))
            for g in groups:
                members = [r for r in rows if r.group == g and r.kind != "part"]
                # Alternate: each round starts the group one client later.
                k = n % len(members)
                for r in members[k:] + members[:k]:
                    r.run()

        report(rows, groups, w4_rows, args.rounds)
    finally:
        peers.stop()
        shutil.rmtree(work, ignore_errors=True)


# ----------------------------------------------------------------- report

def report(rows, groups, w4_rows, rounds):
    print(machine_line())
    print("Medians of %d alternating rounds; ratio = postwire / that client." % rounds)
    print()
    print("| workload | client | median | peak RSS MiB | postwire / client |")
    print("|---|---|---:|---:|---:|")
    for g in groups:
        members = [r for r in rows if r.group == g]
        ours = next((r for r in members if r.kind == "ours"), None)
        for r in members:
            ratio = ""
            if r.kind not in ("ours", "ours-also", "part") and ours is not None:
                ratio = "%.2f" % (ours.value / r.value)
            peak = "%.1f" % r.peak if r.rss else "-"
            print("| %s | %s | %.0f %s | %s | %s |" % (g, r.label, r.value, r.unit, peak, ratio))
    print()
    # The group's other Postwire rows against every other client of the group.
    for g in groups:
        members = [r for r in rows if r.group == g and r.kind != "part"]
        for also in (r for r in members if r.kind == "ours-also"):
            print("%s, %s / client: %s" % (g, also.label, ", ".join(
                "%s %.2f" % (r.label, also.value / r.value) for r in members if r is not also)))
    print()

    def per_mib(r):
        return statistics.median(r.seconds) / (r.amount * 1e6 / MIB)

    def growth(a, b):
        return per_mib(b) / per_mib(a)

    by = {(r.group, r.label): r for r in rows}

    def value(group_prefix, label):
        return next(r for (g, l), r in by.items() if g.startswith(group_prefix) and l.startswith(label))

    print("W4 time per MiB, largest / smallest: W2 64/16 MiB %.2f, W2 50%%/0%% dots %.2f, W3 64/16 MiB %.2f"
          % (growth(w4_rows["w2", 16], w4_rows["w2", 64]), growth(w4_rows["dots", 0], w4_rows["dots", 50]),
             growth(w4_rows["w3", 16], w4_rows["w3", 64])))
    print()
    w1o, w1p = value("W1", "postwire SMTP_SENDMAIL"), value("W1", "python")
    w1m, w1s = value("W1", "postwire SMTP_SENDMESSAGE"), value("W1", "postfix smtp-source")
    w2m = value("W2", "postwire SMTP_SENDMESSAGE")
    w2o, w2c, w2t = value("W2", "postwire SMTP_MAILDATA"), value("W2", "curl"), value("W2", "plain")
    w3o, w3c, w3t = value("W3 64 MiB RETR, bench", "postwire"), value("W3 64 MiB RETR, bench", "curl"), \
        value("W3 64 MiB RETR, bench", "plain")
    w3do = value("W3 64 MiB RETR, Dovecot", "postwire")
    w6so, w6sc = value("W6 64 MiB over STARTTLS", "postwire"), value("W6 64 MiB over STARTTLS", "curl")
    w6ro, w6rc = value("W6 64 MiB RETR over pop3s", "postwire"), value("W6 64 MiB RETR over pop3s", "curl pop3s")
    w3dp = [r for (g, l), r in by.items() if g.startswith("W3 64 MiB RETR, Dovecot") and r.kind == "peer"]
    size_mib = 64
    targets = [
        ("W1 >= 1.5 x python smtplib", w1o.value / w1p.value, 1.5, ">="),
        ("W1 SENDMESSAGE >= 2 x python smtplib", w1m.value / w1p.value, 2.0, ">="),
        ("W1 SENDMESSAGE >= 1.5 x postfix smtp-source", w1m.value / w1s.value, 1.5, ">="),
        ("W2 SENDMESSAGE >= 1.0 x SMTP_MAILDATA", w2m.value / w2o.value, 1.0, ">="),
        ("W2 >= 1.2 x curl", w2o.value / w2c.value, 1.2, ">="),
        ("W2 >= 0.5 x plain TCP", w2o.value / w2t.value, 0.5, ">="),
        ("W2 peak RSS <= 2.3 x size + 16 MiB (MiB)", w2o.peak, 2.3 * size_mib + 16, "<="),
        ("W3 (bench_pop3) >= 1.2 x curl", w3o.value / w3c.value, 1.2, ">="),
        ("W3 (bench_pop3) >= 0.5 x plain TCP", w3o.value / w3t.value, 0.5, ">="),
        ("W3 (Dovecot) ahead of every peer", min(w3do.value / p.value for p in w3dp), 1.0, ">"),
        ("W3 peak RSS <= 2.3 x size + 16 MiB (MiB)", max(w3o.peak, w3do.peak), 2.3 * size_mib + 16, "<="),
        ("W4 W2 64/16 MiB time per MiB <= 1.2", growth(w4_rows["w2", 16], w4_rows["w2", 64]), 1.2, "<="),
        ("W4 W2 50%/0% dots time per MiB <= 1.2", growth(w4_rows["dots", 0], w4_rows["dots", 50]), 1.2, "<="),
        ("W4 W3 64/16 MiB time per MiB <= 1.2", growth(w4_rows["w3", 16], w4_rows["w3", 64]), 1.2, "<="),
        ("W6 STARTTLS send ahead of curl", w6so.value / w6sc.value, 1.0, ">"),
        ("W6 pop3s retrieval ahead of curl (-o FILE)", w6ro.value / w6rc.value, 1.0, ">"),
    ]
    # What TLS costs each client: its median time over TLS / over plain TCP,
    # the same message from the same server program.
    def slowdown(tls_group, plain_group, label_tls, label_plain):
        return statistics.median(value(tls_group, label_tls).seconds) / \
            statistics.median(value(plain_group, label_plain).seconds)

    w2g, w3g = "W2 64 MiB", "W3 64 MiB RETR, bench"
    w6sg, w6rg = "W6 64 MiB over STARTTLS", "W6 64 MiB RETR over pop3s"
    print("W6 time over TLS / plain TCP (W2, W3): send postwire %.2f, python %.2f, curl %.2f, limit %.2f; "
          "retrieval postwire %.2f, python %.2f, curl %.2f, limit %.2f"
          % (slowdown(w6sg, w2g, "postwire", "postwire SMTP_MAILDATA"), slowdown(w6sg, w2g, "python", "python"),
             slowdown(w6sg, w2g, "curl", "curl"), slowdown(w6sg, w2g, "TLS", "plain"),
             slowdown(w6rg, w3g, "postwire", "postwire"), slowdown(w6rg, w3g, "python", "python"),
             slowdown(w6rg, w3g, "curl pop3s", "curl pop3://"), slowdown(w6rg, w3g, "TLS", "plain")))
    print()
    print("| target | measured | met |")
    print("|---|---:|---|")
    for name, got, bound, op in targets:
        met = {">=": got >= bound, "<=": got <= bound, ">": got > bound}[op]
        print("| %s | %.2f | %s |" % (name, got, "yes" if met else "NO"))


if __name__ == "__main__":
    main()
