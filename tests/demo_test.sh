#!/usr/bin/env bash
# The README's run command, with Relaydesk on Qt's offscreen platform: its
# servers start, the demo password shows on no command line, message 1 is the
# welcome even when a message whose file name sorts first arrives before the
# first retrieval, and the servers stop when Relaydesk exits.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mktemp)
QT_QPA_PLATFORM=offscreen setsid "$root/scripts/run.sh" >"$out" 2>&1 &
run=$!
fail() {
  echo "FAIL: $*" >&2
  cat "$out" >&2
  kill -- -"$run" 2>/dev/null || true
  exit 1
}
for _ in $(seq 600); do
  grep -q "^Starting Relaydesk" "$out" && break
  kill -0 "$run" 2>/dev/null || fail "the run command ended early"
  sleep 0.1
done
grep -q "^Starting Relaydesk" "$out" || fail "the run command did not start Relaydesk"
read -r smtp_port pop3_port < <(sed -n 's/^SMTP server on 127.0.0.1:\([0-9]*\), POP3 server on 127.0.0.1:\([0-9]*\).*/\1 \2/p' "$out")
pid=
for _ in $(seq 100); do
  pid=$(pgrep -f "^$root/build/relaydesk/relaydesk" | head -n1) && break
  sleep 0.1
done
[ -n "$pid" ] || fail "no Relaydesk process"
profile=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^RELAYDESK_PROFILE=//p')
work=$(dirname "$(dirname "$profile")")
password=$(sed -n 's/^Pop3 passwd=//p' "$profile")
[ -n "$password" ] || fail "no demo password in the profile"

# No process shows the password in its arguments.
if ps -eo args= | grep -F -- "$password" | grep -vq grep; then fail "the password is on a command line"; fi

# A message another program delivered, with a file name that sorts before the
# welcome's, then the first retrieval.
maildir="$work/dovecot/mail/demo/Maildir"
printf 'Subject: delivered early\n\nearly\n' >"$maildir/tmp/0000000001.early"
chmod 644 "$maildir/tmp/0000000001.early"
mv "$maildir/tmp/0000000001.early" "$maildir/new/"
subjects=$(PW="$password" /usr/bin/python3 - "$pop3_port" <<'PY'
import os, poplib, sys
box = poplib.POP3("127.0.0.1", int(sys.argv[1]), timeout=10)
box.user("demo")
box.pass_(os.environ["PW"])
for n in range(1, box.stat()[0] + 1):
    print([l.decode() for l in box.top(n, 0)[1] if l.startswith(b"Subject:")][0])
box.quit()
PY
) || fail "POP3 login with the demo password"
[ "$subjects" = $'Subject: Welcome to Relaydesk\nSubject: delivered early' ] || fail "mailbox order: $subjects"

# Relaydesk exits; both servers go with it.
kill "$pid"
wait "$run" || true
for port in "$smtp_port" "$pop3_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then fail "port $port still open"; fi
done
rm -f "$out"
echo "demo: servers up, no password in ps, welcome is message 1, servers stopped"
