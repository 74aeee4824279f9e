#!/usr/bin/env bash
# The README's run command, with Relaydesk on Qt's offscreen platform: its
# servers start with STARTTLS and a login, the profile holds no password in
# clear, the demo passwords show on no command line, message 1 is the welcome
# even when a message whose file name sorts first arrives before the first
# retrieval, and the servers stop when Relaydesk exits.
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
read -r smtp_port pop3_port < <(sed -n 's/^SMTP server on 127.0.0.1:\([0-9]*\), POP3 server on 127.0.0.2:\([0-9]*\).*/\1 \2/p' "$out")
[ -n "$pop3_port" ] || fail "no ports in the run command's output"
pid=
for _ in $(seq 100); do
  pid=$(pgrep -f "^$root/build/relaydesk/relaydesk" | head -n1) && break
  sleep 0.1
done
[ -n "$pid" ] || fail "no Relaydesk process"
profile=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^RELAYDESK_PROFILE=//p')
work=$(dirname "$(dirname "$profile")")
password=$(head -n1 "$work/secret/password")
smtp_password=$(head -n1 "$work/secret/smtp-password")
[ -n "$password" ] && [ -n "$smtp_password" ] || fail "no demo passwords"
ca=$(sed -n 's/^CA File=//p' "$profile")
grep -q '^Smtp Security=STARTTLS$' "$profile" && grep -q '^Pop3 Security=STARTTLS$' "$profile" &&
  grep -q '^Smtp passwd sealed=' "$profile" && grep -q '^Pop3 passwd sealed=' "$profile" ||
  fail "the profile is not a secure account: $(cat "$profile")"
if grep -qF -e "$password" -e "$smtp_password" "$profile"; then fail "a password in clear in the profile"; fi

# No process shows a password in its arguments.
for secret in "$password" "$smtp_password"; do
  if ps -eo args= | grep -F -- "$secret" | grep -vq grep; then fail "a password is on a command line"; fi
done

# The SMTP side takes a message over STARTTLS with the login, checked
# against the demo's CA.
PW="$smtp_password" CA="$ca" /usr/bin/python3 - "$smtp_port" <<'PY' || fail "SMTP with STARTTLS and the login"
import os, smtplib, ssl, sys
s = smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=10)
s.starttls(context=ssl.create_default_context(cafile=os.environ["CA"]))
s.login("demo", os.environ["PW"])
s.sendmail("demo@example.org", ["demo@example.org"], b"Subject: through the demo\r\n\r\nhi\r\n")
s.quit()
PY

# A message another program delivered, with a file name that sorts before the
# welcome's, then the first retrieval.
maildir="$work/dovecot/mail/demo/Maildir"
printf 'Subject: delivered early\n\nearly\n' >"$maildir/tmp/0000000001.early"
chmod 644 "$maildir/tmp/0000000001.early"
mv "$maildir/tmp/0000000001.early" "$maildir/new/"
subjects=$(PW="$password" CA="$ca" /usr/bin/python3 - "$pop3_port" <<'PY'
import os, poplib, ssl, sys
box = poplib.POP3("127.0.0.2", int(sys.argv[1]), timeout=10)
box.stls(ssl.create_default_context(cafile=os.environ["CA"]))
box.user("demo")
box.pass_(os.environ["PW"])
for n in range(1, box.stat()[0] + 1):
    print([l.decode() for l in box.top(n, 0)[1] if l.startswith(b"Subject:")][0])
box.quit()
PY
) || fail "POP3 login with the demo password"
[ "$(head -n1 <<<"$subjects")" = "Subject: Welcome to Relaydesk" ] || fail "mailbox order: $subjects"
grep -qx "Subject: delivered early" <<<"$subjects" && grep -qx "Subject: through the demo" <<<"$subjects" ||
  fail "mailbox: $subjects"

# Relaydesk exits; both servers go with it.
kill "$pid"
wait "$run" || true
for address in "127.0.0.1/$smtp_port" "127.0.0.2/$pop3_port"; do
  if (exec 3<>"/dev/tcp/$address") 2>/dev/null; then fail "$address still open"; fi
done
rm -f "$out"
echo "demo: servers up with STARTTLS and logins, passwords sealed and in no ps line, welcome is message 1, servers stopped"
