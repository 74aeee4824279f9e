#!/usr/bin/env bash
# The example program's flags for the secure opens, end to end: logins and
# sends through aiosmtpd (AUTH in clear, and after STARTTLS with a private
# CA's certificate) into a private Dovecot's Maildir, the mail read back over
# POP3, the refusals the program has to pass on, and the password shown
# nowhere.
#   mailtool_test.sh MAILTOOL SOURCE_DIR
set -euo pipefail
mailtool=$1
source "$2/scripts/common.sh"   # start_peer, stop_peers

# Dovecot's sockets need a short path, and its processes must reach it.
work=$(mktemp -d /tmp/pwmt.XXXXXX)
chmod 755 "$work"
trap 'stop_peers; rm -rf "$work"' EXIT

password="S3cret pass-4471"
wrong="Wr0ng pass-9902"
out=

fail() {
  echo "FAIL: $*"
  echo "--- output of the last run:"
  echo "$out"
  exit 1
}

# run RC INPUT ARGS...: mailtool with INPUT on standard input; its standard
# output and error are kept in $out. Fails unless it exits with RC and neither
# password shows in what it printed.
run() {
  local want=$1 input=$2 rc=0
  shift 2
  out=$(printf '%s' "$input" | timeout 60 "$mailtool" "$@" 2>&1) || rc=$?
  [ "$rc" -eq "$want" ] || fail "exit $rc, not $want: mailtool $*"
  if grep -qF -- "$password" <<<"$out" || grep -qF -- "$wrong" <<<"$out"; then
    fail "a password was printed: mailtool $*"
  fi
}

expect() {
  grep -qF -- "$1" <<<"$out" || fail "no \"$1\" in the output"
}

# -- Refused before or at the connection; nothing listens on port 1.
POSTWIRE_PASSWORD=$password run 1 "" send --security tls --login alice \
  127.0.0.1:1 alice example.org bob@example.org Hi
expect "E2402 Error connecting to 127.0.0.1:1: Connection refused"

run 1 "" send --options "security=maybe" 127.0.0.1:1 alice example.org bob@example.org Hi
expect "E2506 Bad option: security=maybe"

# A flag's pair and the same key in --options make one options argument.
POSTWIRE_PASSWORD=$password run 1 "" mailbox --security none --options "security=tls" 127.0.0.1:1 alice
expect "E2506 Bad option: security=tls"

# A password line longer than the program takes is refused whole, before
# anything is sent, rather than cut with its tail left to be sent as the body.
run 2 "$(head -c 5000 /dev/zero | tr '\0' x)"$'\nbody\n' send --login alice \
  127.0.0.1:1 alice example.org bob@example.org Hi
expect "password too long"

run 2 "" send --login
expect "usage:"

# -- Real servers: Dovecot serving alice's Maildir, aiosmtpd delivering into it
# and requiring a login, offered in clear.
start_peer pop3_port "$work/dovecot" -- /usr/bin/python3 "$2/tests/peers/dovecot_pop3.py" \
  --dir "$work/dovecot" --user alice --password "$password"
maildir=$work/dovecot/mail/alice/Maildir
start_peer smtp_port "$work/smtpd" -- /usr/bin/python3 "$2/tests/peers/maildir_smtpd.py" \
  --maildir "$maildir" --port 0 --auth-user alice --auth-password "$password"
smtp=127.0.0.1:$smtp_port
pop3=127.0.0.1:$pop3_port
body=$'Hello from mailtool.\n.A line with a dot.\n'

# Without flags, the traditional open: HELO, no login, and the server's
# refusal is reported.
run 1 "$body" send "$smtp" alice example.org alice@example.org "Not sent"
expect "250 pwtest.smtpd"
expect "E2100 530 5.7.0 Authentication required"
[[ "$out" != *"Security:"* ]] || fail "the traditional open printed a security line"

# A password is not sent in clear unless the options allow it.
run 1 "$password"$'\n'"$body" send --security none --login alice "$smtp" alice example.org \
  alice@example.org "Not sent"
expect "E2504 Password not sent over an unencrypted connection"
expect "Mail not sent."

POSTWIRE_PASSWORD=$wrong run 1 "$body" send --security none --login alice \
  --options "allow_plaintext_password=yes" "$smtp" alice example.org alice@example.org "Not sent"
expect "E2503 Login refused: 535 5.7.8 Authentication credentials invalid"

[ -z "$(ls "$maildir/new")" ] || fail "a refused send delivered a message"

# The password as the first line of standard input, the rest the body (sent
# as the first version sends it, so the body arrives byte for byte).
run 0 "$password"$'\n'"$body" send --legacy --security none --login alice \
  --options "allow_plaintext_password=yes" "$smtp" alice example.org alice@example.org "Signed in"
expect "Security: none"
expect "Extensions:"
expect "  AUTH LOGIN PLAIN"
expect "Logged in as alice."
expect "Mail sent."
delivered=$(cat "$maildir"/new/*)
[[ "$delivered" == *$'\r\n\r\nHello from mailtool.\r\n.A line with a dot.\r\n'* ]] ||
  fail "the delivered body is not the input after the password line: $delivered"
grep -q '"login": "alice"' "$maildir"/envelopes/*.json || fail "the message was not sent logged in"

# STARTTLS with the certificate checked: a server of a private CA is refused
# on the system's trust anchors, and accepted with --ca-file naming that CA
# (at a path the options argument has to quote).
pki="$work/a dir/it's"
mkdir -p "$pki"
printf '%s\n' "subjectAltName = IP:127.0.0.1" "extendedKeyUsage = serverAuth" >"$pki/leaf.ext"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${ec[@]}" -days 2 -subj "/CN=Mailtool Test CA" -keyout "$pki/ca.key" \
  -out "$pki/ca.pem" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req "${ec[@]}" -subj "/CN=127.0.0.1" -keyout "$pki/leaf.key" -out "$pki/leaf.csr" 2>/dev/null
openssl x509 -req -in "$pki/leaf.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -set_serial 2 \
  -days 2 -extfile "$pki/leaf.ext" -out "$pki/leaf.pem" 2>/dev/null
start_peer tls_port "$work/smtpd_tls" -- /usr/bin/python3 "$2/tests/peers/maildir_smtpd.py" \
  --maildir "$maildir" --port 0 --tls-cert "$pki/leaf.pem" --tls-key "$pki/leaf.key" \
  --auth-user alice --auth-password "$password"

POSTWIRE_PASSWORD=$password run 1 "$body" send --security starttls --login alice \
  "127.0.0.1:$tls_port" alice example.org alice@example.org "Not sent"
expect "E2501 Certificate of 127.0.0.1 not accepted: unknown issuer"

POSTWIRE_PASSWORD=$password run 0 "$body" send --security starttls --ca-file "$pki/ca.pem" \
  --login alice "127.0.0.1:$tls_port" alice example.org alice@example.org "Over TLS"
expect "Security: TLSv1."
expect "issuer CN=Mailtool Test CA, verified"
expect "Logged in as alice."
expect "Mail sent."

# Mailbox mode through POP3_OPENSECURE.
POSTWIRE_PASSWORD=$password run 1 "" mailbox --security none "$pop3" alice
expect "E2504 Password not sent over an unencrypted connection"
expect "Could not open the mailbox."

run 0 "$password"$'\n' mailbox --uidl --security none --options "allow_plaintext_password=yes" \
  "$pop3" alice 2
expect "Security: none"
expect "2 message(s)"
expect "Unique ids:"
expect "2 "
expect "Subject: Over TLS"
expect "Hello from mailtool."
expect ".A line with a dot."

# By default the message is a standard one: its own header fields, the body
# after them.
POSTWIRE_PASSWORD=$password run 0 "$body" send --security none --login alice \
  --options "allow_plaintext_password=yes" "$smtp" alice example.org alice@example.org "Composed"
expect "Mail sent."
delivered=$(cat $(grep -l "^Subject: Composed" "$maildir"/new/* "$maildir"/cur/* 2>/dev/null))
for field in "Subject: Composed" "From: alice@example.org" "Message-ID: <" "MIME-Version: 1.0" \
  "Content-Transfer-Encoding: 7bit" "Hello from mailtool."; do
  [[ "$delivered" == *"$field"* ]] || fail "the composed message lacks \"$field\": $delivered"
done

echo "mailtool: secure opens, logins, STARTTLS with --ca-file, refusals, the password kept out of the output"
