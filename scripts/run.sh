#!/usr/bin/env bash
# Builds Postwire and Relaydesk, starts a local SMTP server (aiosmtpd) that
# delivers into a Maildir and a private Dovecot POP3 server on that Maildir,
# both on free loopback ports, writes a throwaway profile that points
# Relaydesk at them, puts a welcome message into the mailbox, and starts
# Relaydesk. Both servers stop when Relaydesk exits. Nothing of the user's own
# profile or password key is read or written.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${BASE_PACKAGES[@]}"
cmake -S "$PROJECT_ROOT" -B "$PROJECT_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$PROJECT_ROOT/build" -j "$JOBS" --target relaydesk >/dev/null

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "Relaydesk is a desktop program and there is no display here (neither DISPLAY nor" >&2
  echo "WAYLAND_DISPLAY is set). Run this from a desktop session, or under a virtual X server:" >&2
  echo "  xvfb-run -a scripts/run.sh" >&2
  exit 1
fi

# Dovecot's sockets need a short path, and its processes must reach it.
work=$(mktemp -d /tmp/relaydesk-demo.XXXXXX)
chmod 755 "$work"
cleanup() {
  stop_peers
  rm -rf "$work"
}
trap cleanup EXIT

user=demo
password=demo-$RANDOM$RANDOM
maildir="$work/dovecot/mail/$user/Maildir"
# The password goes to the server through a file only this user reads, never
# on a command line, where every user's ps shows it.
mkdir -m 700 "$work/secret"
(umask 077 && printf '%s\n' "$password" > "$work/secret/password")
start_peer pop3_port "$work/dovecot" -- /usr/bin/python3 "$PROJECT_ROOT/tests/peers/dovecot_pop3.py" \
  --dir "$work/dovecot" --user "$user" --password-file "$work/secret/password"
start_peer smtp_port "$work/smtpd" -- /usr/bin/python3 "$PROJECT_ROOT/tests/peers/maildir_smtpd.py" \
  --maildir "$maildir" --port 0

# The welcome message, delivered the Maildir way: written, then moved in.
welcome="$(date +%s).welcome.relaydesk"
cat > "$maildir/tmp/$welcome" <<MAIL
From: Relaydesk <relaydesk@localhost>
To: $user@example.org
Subject: Welcome to Relaydesk
Date: $(LC_ALL=C date -R)

This mailbox lives on a private Dovecot server on 127.0.0.1:$pop3_port.
Messages you send with Mail > Send or Mail > SendMail go through a local
SMTP server on 127.0.0.1:$smtp_port and arrive here.

Try Mail > Mail Status, Mail > List Mail and Mail > Retrieve Mail (number 1).
MAIL
chmod 644 "$maildir/tmp/$welcome"
mv "$maildir/tmp/$welcome" "$maildir/new/$welcome"
# One login now makes Dovecot number the welcome: it stays message 1 whatever
# arrives later (new messages are numbered in the order of their file names).
POP3_PORT=$pop3_port POP3_USER=$user /usr/bin/python3 - "$work/secret/password" <<'PY'
import os, poplib, sys
with open(sys.argv[1]) as f:
    password = f.readline().rstrip("\n")
box = poplib.POP3("127.0.0.1", int(os.environ["POP3_PORT"]), timeout=10)
box.user(os.environ["POP3_USER"])
box.pass_(password)
box.stat()
box.quit()
PY

# A throwaway profile; the demo password is kept in it the plain way (the
# program reads it while no sealed value exists), inside this private folder
# that goes when the demo ends.
mkdir -m 700 "$work/profile" "$work/data"
cat > "$work/profile/Relaydesk.ini" <<INI
[Mail Address]
Smtp Host=127.0.0.1:$smtp_port
Pop3 Host=127.0.0.1:$pop3_port
Domain=example.org
Smtp id=$user
Pop3 id=$user
Pop3 passwd=$password
INI
chmod 600 "$work/profile/Relaydesk.ini"

echo "SMTP server on 127.0.0.1:$smtp_port, POP3 server on 127.0.0.1:$pop3_port (user $user)."
echo "Starting Relaydesk; the servers stop when it exits."
RELAYDESK_PROFILE="$work/profile/Relaydesk.ini" XDG_DATA_HOME="$work/data" \
  "$PROJECT_ROOT/build/relaydesk/relaydesk" "$@"
