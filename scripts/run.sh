#!/usr/bin/env bash
# Builds Postwire and Relaydesk, starts a local SMTP server (aiosmtpd) that
# delivers into a Maildir and a private Dovecot POP3 server on that Maildir,
# both on free loopback ports and both with STARTTLS (a certificate of a CA
# made for this run) and a login, writes a throwaway profile that points
# Relaydesk at them with that CA and both passwords sealed, puts a welcome
# message into the mailbox, and starts Relaydesk. Both servers stop when
# Relaydesk exits. Nothing of the user's own profile or password key is read
# or written.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${BASE_PACKAGES[@]}"
cmake -S "$PROJECT_ROOT" -B "$PROJECT_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$PROJECT_ROOT/build" -j "$JOBS" --target relaydesk relaydesk_seal >/dev/null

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
smtp_password=demo-smtp-$RANDOM$RANDOM
maildir="$work/dovecot/mail/$user/Maildir"
# The passwords go to the servers through files only this user reads, never
# on a command line, where every user's ps shows them.
mkdir -m 700 "$work/secret"
(umask 077 && printf '%s\n' "$password" > "$work/secret/password" &&
  printf '%s\n' "$smtp_password" > "$work/secret/smtp-password")

# A throwaway CA for this run and a certificate for 127.0.0.1 and 127.0.0.2
# signed by it: the servers speak TLS, and Relaydesk checks their certificate
# against this CA as it would a provider's against the system's.
pki=$work/pki
mkdir -m 755 "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Relaydesk Demo CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/secret/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$pki/server.key" -out "$work/secret/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost\nextendedKeyUsage=serverAuth\n' > "$work/secret/ext"
openssl x509 -req -in "$work/secret/server.csr" -CA "$pki/ca.pem" -CAkey "$work/secret/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/secret/ext" -out "$pki/server.pem" 2>/dev/null
cat "$pki/server.pem" "$pki/ca.pem" > "$pki/chain.pem"
chmod 644 "$pki"/*.pem
chmod 600 "$pki/server.key"

# Dovecot on 127.0.0.2 (on 127.0.0.1 it would count the connection as
# secure and take a password in clear): STLS on its pop3 port, which is the
# one the profile names, and pop3s beside it.
start_peer pop3s_port "$work/dovecot" -- /usr/bin/python3 "$PROJECT_ROOT/tests/peers/dovecot_tls.py" \
  --dir "$work/dovecot" --cert "$pki/chain.pem" --key "$pki/server.key" --user "$user" \
  --password-file "$work/secret/password"
pop3_port=$(sed -n 's/^pop3 //p' "$work/dovecot/ports")
# aiosmtpd offers STARTTLS and requires it, then a login.
start_peer smtp_port "$work/smtpd" -- /usr/bin/python3 "$PROJECT_ROOT/tests/peers/maildir_smtpd.py" \
  --maildir "$maildir" --port 0 --tls-cert "$pki/chain.pem" --tls-key "$pki/server.key" \
  --auth-user "$user" --auth-password-file "$work/secret/smtp-password"

# The welcome message, delivered the Maildir way: written, then moved in.
welcome="$(date +%s).welcome.relaydesk"
cat > "$maildir/tmp/$welcome" <<MAIL
From: Relaydesk <relaydesk@localhost>
To: $user@example.org
Subject: Welcome to Relaydesk
Date: $(LC_ALL=C date -R)

This mailbox lives on a private Dovecot server on 127.0.0.2:$pop3_port.
Messages you send with Mail > Send or Mail > SendMail go through a local
SMTP server on 127.0.0.1:$smtp_port and arrive here.

Both servers work as a provider's do: STARTTLS with a certificate (of a
CA made for this demo, in $pki/ca.pem) and a login.
Mail > Setup shows the account.

Try Mail > Mail Status, Mail > List Mail and Mail > Retrieve Mail (number 1).
MAIL
chmod 644 "$maildir/tmp/$welcome"
mv "$maildir/tmp/$welcome" "$maildir/new/$welcome"
# One login now makes Dovecot number the welcome: it stays message 1 whatever
# arrives later (new messages are numbered in the order of their file names).
POP3_PORT=$pop3_port POP3_USER=$user CA_FILE=$pki/ca.pem /usr/bin/python3 - "$work/secret/password" <<'PY'
import os, poplib, ssl, sys
with open(sys.argv[1]) as f:
    password = f.readline().rstrip("\n")
box = poplib.POP3("127.0.0.2", int(os.environ["POP3_PORT"]), timeout=10)
box.stls(ssl.create_default_context(cafile=os.environ["CA_FILE"]))
box.user(os.environ["POP3_USER"])
box.pass_(password)
box.stat()
box.quit()
PY

# A throwaway profile: STARTTLS on both sides with the demo CA, an SMTP login,
# and the identity; both passwords sealed into it as Setup seals them.
mkdir -m 700 "$work/profile" "$work/data"
cat > "$work/profile/Relaydesk.ini" <<INI
[Mail Address]
Smtp Host=127.0.0.1:$smtp_port
Pop3 Host=127.0.0.2:$pop3_port
Domain=example.org
Smtp id=$user
Pop3 id=$user
Smtp Security=STARTTLS
Pop3 Security=STARTTLS
Smtp Login=$user
CA File=$pki/ca.pem
Your Name=Demo User
Your Address=$user@example.org
INI
chmod 600 "$work/profile/Relaydesk.ini"
for side in pop3 smtp; do
  secret=$work/secret/password
  [ "$side" = smtp ] && secret=$work/secret/smtp-password
  RELAYDESK_PROFILE="$work/profile/Relaydesk.ini" XDG_DATA_HOME="$work/data" \
    "$PROJECT_ROOT/build/relaydesk/relaydesk_seal" "$side" < "$secret"
done

echo "SMTP server on 127.0.0.1:$smtp_port, POP3 server on 127.0.0.2:$pop3_port (user $user), both with STARTTLS."
echo "Starting Relaydesk; the servers stop when it exits."
RELAYDESK_PROFILE="$work/profile/Relaydesk.ini" XDG_DATA_HOME="$work/data" \
  "$PROJECT_ROOT/build/relaydesk/relaydesk" "$@"
