#!/usr/bin/env bash
# Builds Postwire, starts a local SMTP server (aiosmtpd) that delivers into a
# Maildir and a private Dovecot POP3 server on that Maildir, both on free
# loopback ports, sends one message with the example program (printing every
# server reply), then reads the mailbox back over POP3, and stops both servers.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${BASE_PACKAGES[@]}"
cmake -S "$PROJECT_ROOT" -B "$PROJECT_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$PROJECT_ROOT/build" -j "$JOBS" --target mailtool >/dev/null
mailtool="$PROJECT_ROOT/build/examples/mailtool"

# Dovecot's sockets need a short path, and its processes must reach it.
work=$(mktemp -d /tmp/pwdemo.XXXXXX)
chmod 755 "$work"
cleanup() {
  stop_peers
  rm -rf "$work"
}
trap cleanup EXIT

user=demo
password=demo-password
start_peer pop3_port "$work/dovecot" -- /usr/bin/python3 "$PROJECT_ROOT/tests/peers/dovecot_pop3.py" \
  --dir "$work/dovecot" --user "$user" --password "$password"
start_peer smtp_port "$work/smtpd" -- /usr/bin/python3 "$PROJECT_ROOT/tests/peers/maildir_smtpd.py" \
  --maildir "$work/dovecot/mail/$user/Maildir" --port 0
echo "Local SMTP server on 127.0.0.1:$smtp_port, POP3 server on 127.0.0.1:$pop3_port"
echo "(user $user, password $password)"
echo

echo "== mailtool send"
printf 'Hello from Postwire.\n.This line starts with a dot.\nBye.\n' |
  "$mailtool" send "127.0.0.1:$smtp_port" "$user" example.org "$user@example.org" "A first message"

echo
echo "== mailtool mailbox (message 1)"
POSTWIRE_PASSWORD=$password "$mailtool" mailbox "127.0.0.1:$pop3_port" "$user" 1
