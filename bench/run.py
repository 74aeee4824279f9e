#!/usr/bin/python3
"""Runs the benchmark workloads W1-W5 for Postwire and its peers, alternating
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

        log("== Peers")
        sink = peers.start_smtp_sink()
        fast_smtp, fast_smtp_raw = peers.start("bench_sink", [os.path.join(bench, "bench_sink")],
                                               ("PORT", "RAW_PORT"))
        w3_files = [files["w3", mib] for mib in (64, 32, 16)]  # messages 1, 2, 3
        fast_pop, fast_pop_raw = peers.start("bench_pop3", [os.path.join(bench, "bench_pop3")] + w3_files,
                                             ("PORT", "RAW_PORT"))
        dv_dir = os.path.join(work, "dv")
        (dovecot,) = peers.start("dovecot", [PY, os.path.join(ROOT, "tests", "peers", "dovecot_pop3.py"),
                                             "--dir", dv_dir, "--user", POP_USER,
                                             "--password", POP_PASSWORD])
        fill_dovecot(os.path.join(dv_dir, "mail", POP_USER, "Maildir"), [files["w3", 64]])
        smtp = lambda port: "127.0.0.1:%d" % port
        log("smtp-sink %d, bench_sink %d (raw %d), bench_pop3 %d (raw %d), Dovecot %d"
            % (sink, fast_smtp, fast_smtp_raw, fast_pop, fast_pop_raw, dovecot))

        rows = []

        def row(*a, **k):
            r = Row(*a, **k)
            rows.append(r)
            return r

        # W1: message rate over one session, on smtp-sink.
        w1 = "W1 2000 x 1 KiB, one session, smtp-sink"
        row(w1, "postwire SMTP_SENDMAIL", [pw, "w1", smtp(sink), str(W1_COUNT), w1_body],
            "msg/s", W1_COUNT, kind="ours", check=expect(MESSAGES=W1_COUNT))
        row(w1, "python smtplib", pyc + ["w1", smtp(sink), str(W1_COUNT), w1_body],
            "msg/s", W1_COUNT, check=expect(MESSAGES=W1_COUNT))
        row(w1, "postfix smtp-source -d", ["smtp-source", "-s", "1", "-m", str(W1_COUNT), "-l", "1024",
                                           "-d", "-f", "bench@x.test", "-t", "sink@x.test", "-M", "x.test",
                                           smtp(sink)], "msg/s", W1_COUNT, wall=True)
        row(w1, "plain TCP, fixed bytes (limit)", [pw, "tcp-w1", smtp(sink), str(W1_COUNT), w1_body],
            "msg/s", W1_COUNT, kind="limit", check=expect(MESSAGES=W1_COUNT))

        # W2: one big message, every second line dotted, on bench_sink.
        size = 64 * MIB
        w2 = "W2 64 MiB, 50% dot lines, SMTP_MAILDATA, bench_sink"
        row(w2, "postwire SMTP_MAILDATA", [pw, "w2", smtp(fast_smtp), files["w2", 64, 50]],
            "MB/s", size / 1e6, kind="ours", check=expect_reply(size))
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
            if r.kind not in ("ours", "part") and ours is not None:
                ratio = "%.2f" % (ours.value / r.value)
            peak = "%.1f" % r.peak if r.rss else "-"
            print("| %s | %s | %.0f %s | %s | %s |" % (g, r.label, r.value, r.unit, peak, ratio))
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
    w1o, w1p = value("W1", "postwire"), value("W1", "python")
    w2o, w2c, w2t = value("W2", "postwire"), value("W2", "curl"), value("W2", "plain")
    w3o, w3c, w3t = value("W3 64 MiB RETR, bench", "postwire"), value("W3 64 MiB RETR, bench", "curl"), \
        value("W3 64 MiB RETR, bench", "plain")
    w3do = value("W3 64 MiB RETR, Dovecot", "postwire")
    w3dp = [r for (g, l), r in by.items() if g.startswith("W3 64 MiB RETR, Dovecot") and r.kind == "peer"]
    size_mib = 64
    targets = [
        ("W1 >= 1.5 x python smtplib", w1o.value / w1p.value, 1.5, ">="),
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
    ]
    print("| target | measured | met |")
    print("|---|---:|---|")
    for name, got, bound, op in targets:
        met = {">=": got >= bound, "<=": got <= bound, ">": got > bound}[op]
        print("| %s | %.2f | %s |" % (name, got, "yes" if met else "NO"))


if __name__ == "__main__":
    main()
