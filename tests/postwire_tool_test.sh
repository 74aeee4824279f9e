#!/usr/bin/env bash
# postwire, the command-line tool, end to end against real servers over TLS
# with certificates made here: aiosmtpd with STARTTLS and a login (some
# recipients refused, with 5xx and with 4xx) for send and the sendmail name,
# a private Dovecot with ssl = required (pop3s and STLS) for fetch and check,
# a slow relay in front of Dovecot to stop a fetch in the middle, and the
# configuration's refusals. Every password comes from a password_command and
# shows in no output.
#
#   postwire_tool_test.sh POSTWIRE SOURCE_DIR            aiosmtpd and Dovecot
#   postwire_tool_test.sh POSTWIRE SOURCE_DIR postfix    Postfix (root only) and Dovecot
set -euo pipefail
tool=$1
source_dir=$2
mode=${3:-main}
source "$source_dir/scripts/common.sh"  # start_peer, stop_peers
peers=$source_dir/tests/peers
sendmail=$(dirname "$tool")/sendmail

if [ "$mode" = postfix ] && [ "$(id -u)" -ne 0 ]; then
  if [ "${PWTEST_REQUIRE_PEERS:-}" = 1 ]; then
    echo "FAIL: Postfix runs only as root"
    exit 1
  fi
  echo "SKIP: Postfix runs only as root"
  exit 0
fi

# Dovecot's sockets need a short path, and its processes must reach it.
work=$(mktemp -d /tmp/pwto.XXXXXX)
chmod 755 "$work"
trap 'stop_peers; rm -rf "$work"' EXIT

password="Tool-pa55 word 7"
wrong="Wr0ng-pa55 4410"
printf '%s\n' "$password" >"$work/pw"
printf '%s\n' "$wrong" >"$work/wrong"
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
# No keyring here: the tool must not look for a session bus.
unset DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR
mkdir -p "$HOME" "$XDG_CONFIG_HOME/postwire"

fail() {
  echo "FAIL: $*"
  echo "--- standard output of the last run:"
  cat "$work/out" 2>/dev/null || true
  echo "--- standard error of the last run:"
  cat "$work/err" 2>/dev/null || true
  exit 1
}

# run RC INPUT COMMAND...: the command with the file INPUT on standard input
# (- for none), its output in $work/out and $work/err; fails unless it exits
# with RC and neither password shows in what it printed.
run() {
  local want=$1 input=$2 rc=0
  shift 2
  [ "$input" = - ] && input=/dev/null
  timeout 60 "$@" <"$input" >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" -eq "$want" ] || fail "exit $rc, not $want: $*"
  if grep -qF -- "$password" "$work/out" "$work/err" || grep -qF -- "$wrong" "$work/out" "$work/err"; then
    fail "a password was printed: $*"
  fi
}
expect_out() { grep -qF -- "$1" "$work/out" || fail "no \"$1\" on standard output"; }
expect_err() { grep -qF -- "$1" "$work/err" || fail "no \"$1\" on standard error"; }
quiet() { [ ! -s "$work/err" ] || fail "standard error is not empty"; }

# -- Certificates: a test CA and a leaf for both loopback addresses.
pki=$work/pki
mkdir -p "$pki"
printf '%s\n' "subjectAltName = DNS:localhost, IP:127.0.0.1, IP:127.0.0.2" \
  "extendedKeyUsage = serverAuth" >"$pki/leaf.ext"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${ec[@]}" -days 2 -subj "/CN=Postwire Tool Test CA" -keyout "$pki/ca.key" \
  -out "$pki/ca.pem" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req "${ec[@]}" -subj "/CN=localhost" -keyout "$pki/leaf.key" -out "$pki/leaf.csr" 2>/dev/null
openssl x509 -req -in "$pki/leaf.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -set_serial 2 \
  -days 2 -extfile "$pki/leaf.ext" -out "$pki/leaf.pem" 2>/dev/null
cat "$pki/leaf.pem" "$pki/ca.pem" >"$pki/chain.pem"
chmod 644 "$pki"/*
pin=$(openssl x509 -in "$pki/leaf.pem" -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum | cut -c1-64)

# -- Dovecot: pop3s and STLS on 127.0.0.2, alice's Maildir.
start_peer pop3s_port "$work/dovecot" -- /usr/bin/python3 "$peers/dovecot_tls.py" --dir "$work/dv" \
  --cert "$pki/chain.pem" --key "$pki/leaf.key" --user alice --password "$password"
pop3_port=$(sed -n 's/^pop3 //p' "$work/dv/ports")
mailbox=$work/dv/mail/alice/Maildir
owner=$(stat -c %u:%g "$mailbox")

# The messages on the server, whether Dovecot has moved them to cur/ or not.
on_server() { find "$mailbox/new" "$mailbox/cur" -type f | wc -l; }

# seed NAME TEXT...: one message per line of text into alice's mailbox, as
# a delivery would put it there.
seed() {
  local name=$1
  shift
  printf '%s\n' "$@" >"$mailbox/tmp/$name"
  chown "$owner" "$mailbox/tmp/$name"
  mv "$mailbox/tmp/$name" "$mailbox/new/$name"
}

# write_config TEXT: the configuration, readable by its owner alone.
write_config() {
  printf '%s\n' "$1" >"$XDG_CONFIG_HOME/postwire/config"
  chmod 600 "$XDG_CONFIG_HOME/postwire/config"
}

# The same file's checksums, whichever order the directories list them in.
sums() { (cd "$1" && find . -type f -exec sha256sum {} + | cut -c1-64 | sort); }

if [ "$mode" = main ]; then
  sink=$work/sink
  start_peer smtp_port "$work/smtpd" -- /usr/bin/python3 "$peers/maildir_smtpd.py" --maildir "$sink" \
    --tls-cert "$pki/chain.pem" --tls-key "$pki/leaf.key" --auth-user alice --auth-password "$password" \
    --refuse "nobody@example.org=550 5.1.1 No such user here" \
    --refuse "later@example.org=451 4.2.1 Mailbox busy, try again later"
  start_peer slow_port "$work/slow" -- /usr/bin/python3 "$peers/slow_proxy.py" \
    --to "127.0.0.2:$pop3s_port" --rate 300000

  # One account for each way in: [main] with the test CA (the command run
  # directly), [stls] with STLS and a pinned key (the command through the
  # shell), a wrong password, a server that is not there, and the slow relay.
  servers="smtp_host = 127.0.0.1
ca_file = $pki/ca.pem
pop3_host = 127.0.0.2
login = alice
address = alice@example.org
name = Alice Example"
  write_config "# postwire test accounts
default = main

[main]
$servers
smtp_port = $smtp_port
pop3_port = $pop3s_port
pop3_security = tls
password_command = cat $work/pw

[stls]
$servers
smtp_port = $smtp_port
pop3_port = $pop3_port
pop3_security = starttls
pop3_pin_sha256 = $pin
password_command = sed -n '1p' '$work/pw'

[wrong]
$servers
smtp_port = $smtp_port
pop3_port = $pop3s_port
pop3_security = tls
password_command = cat $work/wrong

[down]
$servers
smtp_port = 1
password_command = cat $work/pw

[slow]
$servers
smtp_port = $smtp_port
pop3_port = $slow_port
pop3_security = tls
password_command = cat $work/pw"

  delivered() { find "$sink/new" -type f | wc -l; }
  newest() { find "$sink/new" -type f | sort | tail -n "${1:-1}"; }
  envelope() { cat "$sink/envelopes/$(basename "$1").json"; }

  # -- send with recipients: the Bcc field is dropped, its address unused.
  cat >"$work/m1" <<'EOF'
From: Alice <alice@example.org>
To: Bob <bob@example.org>
Bcc: hidden@example.org
Subject: With recipients

Line one.
.A line with a dot.
EOF
  run 0 "$work/m1" "$tool" send bob@example.org "Carol <carol@example.org>"
  quiet
  [ "$(delivered)" -eq 2 ] || fail "not two copies"
  for copy in $(newest 2); do
    ! grep -qi "^bcc:\|hidden@" "$copy" || fail "the Bcc field went out"
    grep -q "^Subject: With recipients" "$copy" || fail "the message did not arrive whole"
    grep -q "^\.A line with a dot\." "$copy" || fail "the dot line was not kept"
  done
  envelope "$(newest)" | grep -q '"rcpt_tos": \["bob@example.org", "carol@example.org"\]' ||
    fail "the envelope is not the two recipients: $(envelope "$(newest)")"
  envelope "$(newest)" | grep -q '"mail_from": "alice@example.org"' || fail "not sent as the account's address"
  envelope "$(newest)" | grep -q '"login": "alice"' || fail "not logged in"

  # -- send -t: To, Cc and a folded Bcc become the recipients; no copy
  # shows the Bcc field or its folded line.
  cat >"$work/m2" <<'EOF'
From: Alice <alice@example.org>
To: bob@example.org
Cc: "Carol, C." <carol@example.org>
BCC: hidden@example.org,
  other@example.org
Subject: Taken from the header

Body.
EOF
  run 0 "$work/m2" "$tool" send -t
  quiet
  envelope "$(newest)" |
    grep -q '"rcpt_tos": \["bob@example.org", "carol@example.org", "hidden@example.org", "other@example.org"\]' ||
    fail "-t did not take To, Cc and Bcc: $(envelope "$(newest)")"
  for copy in $(newest 4); do
    ! grep -qi "bcc\|hidden@\|other@" "$copy" || fail "a copy shows the blind recipients: $copy"
  done

  # -- Refused recipients: one line each on standard error, and the status
  # says whether to try again. RECIPIENTS | STATUS | COPIES | REFUSED...
  refusals=(
    "nobody@example.org|67|0|nobody@example.org: 550 5.1.1 No such user here"
    "bob@example.org nobody@example.org|67|1|nobody@example.org: 550 5.1.1 No such user here"
    "later@example.org|75|0|later@example.org: 451 4.2.1 Mailbox busy, try again later"
    "later@example.org bob@example.org nobody@example.org|75|1|later@example.org: 451|nobody@example.org: 550"
  )
  for row in "${refusals[@]}"; do
    IFS='|' read -r recipients status copies refused <<<"$row"
    before=$(delivered)
    # shellcheck disable=SC2086
    run "$status" "$work/m1" "$tool" send $recipients
    [ "$(delivered)" -eq $((before + copies)) ] || fail "$recipients: not $copies copies"
    IFS='|' read -ra lines <<<"$refused"
    for line in "${lines[@]}"; do expect_err "postwire: $line"; done
    [ "$(grep -c "^postwire: .*@example.org: [0-9]" "$work/err")" -eq "${#lines[@]}" ] ||
      fail "$recipients: not one line per refused recipient"
    if [ "$copies" -eq 0 ]; then expect_err "postwire: message not sent: no recipient was taken"; fi
  done
  # The next session after refusals sends as before.
  run 0 "$work/m1" "$tool" send bob@example.org

  # A server that is not there: try again later.
  run 75 "$work/m1" "$tool" send -a down bob@example.org
  expect_err "E2402 Error connecting to 127.0.0.1:1"

  # -- The sendmail name, as cron calls it: no From, Date or Message-ID of
  # its own, flags it must take and ignore.
  printf 'To: bob@example.org\nSubject: cron job\n\ncron output\n' >"$work/m3"
  run 0 "$work/m3" "$sendmail" -FCronDaemon -i -B8BITMIME -oem -t
  copy=$(newest)
  grep -q "^From: CronDaemon <alice@example.org>" "$copy" || fail "no From field added"
  grep -q "^Date: [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] 20[0-9][0-9] [0-9:]* [-+][0-9]\{4\}" "$copy" ||
    fail "no Date field added"
  grep -q "^Message-ID: <[0-9a-f]\{32\}@example.org>" "$copy" || fail "no Message-ID added"
  # Without -i a line of one dot ends the message; -f sets the sender.
  printf 'Subject: dot\n\nbefore\n.\nafter\n' >"$work/m4"
  run 0 "$work/m4" "$sendmail" -f other@example.org bob@example.org
  grep -q "^before" "$(newest)" && ! grep -q "after" "$(newest)" || fail "the dot line did not end the message"
  envelope "$(newest)" | grep -q '"mail_from": "other@example.org"' || fail "-f was not the sender"
  run 0 "$work/m4" "$sendmail" -oi bob@example.org
  grep -q "^after" "$(newest)" || fail "-oi: the message ended at the dot"
  run 64 "$work/m4" "$sendmail" -bs
  expect_err "-bs is not supported"
  printf 'Subject: nobody\n\nx\n' >"$work/m5"
  run 65 "$work/m5" "$sendmail" -t
  expect_err "no recipients"

  # -- fetch: three messages, kept, fetched once; then deleted.
  inbox=$work/inbox
  seed one "From: a@example.org" "Subject: first" "" "One."
  seed two "From: b@example.org" "Subject: second" "" ".dot" "Two."
  seed three "From: c@example.org" "Subject: third" "" "Three."
  seeded=$(sums "$mailbox/new")
  run 0 - "$tool" fetch --keep --maildir "$inbox"
  quiet
  [ "$(sums "$inbox/new")" = "$seeded" ] || fail "the fetched messages are not the ones on the server"
  [ -z "$(ls "$inbox/tmp")" ] || fail "something was left in tmp/"
  [ "$(on_server)" -eq 3 ] || fail "--keep deleted messages"
  run 0 - "$tool" fetch --keep --maildir "$inbox"
  [ "$(sums "$inbox/new")" = "$seeded" ] || fail "a second fetch fetched again"
  # Without --keep what is on disk goes from the server, and nothing is
  # fetched twice.
  run 0 - "$tool" fetch --maildir "$inbox"
  [ "$(sums "$inbox/new")" = "$seeded" ] || fail "fetch without --keep fetched again"
  [ "$(on_server)" -eq 0 ] || fail "fetch did not delete what it had on disk"
  # On a terminal: the progress bar and what was done; into ~/Maildir.
  seed four "Subject: fourth" "" "Four."
  script -qec "$tool fetch" /dev/null >"$work/out" 2>&1 </dev/null || fail "fetch on a terminal failed"
  expect_out "message 1 of 1"
  expect_out "1 new message in $HOME/Maildir, 1 deleted from the server"
  [ "$(find "$HOME/Maildir/new" -type f | wc -l)" -eq 1 ] || fail "not into ~/Maildir"
  [ "$(on_server)" -eq 0 ] || fail "the fourth message was not deleted"

  # -- Stopped in the middle of a message: through the slow relay (300 kB/s)
  # a 1.5 MB message takes 5 s. Ctrl+C's SIGINT, and SIGKILL, which leaves
  # no time for anything: nothing half in new/ or tmp/, nothing deleted that
  # is not on disk, and the next fetch brings the rest.
  big=$(head -c 1100000 /dev/urandom | base64 -w 76)
  for signal in INT KILL; do
    box=$work/inbox-$signal
    rm -f "$XDG_STATE_HOME/postwire/slow.uidl"
    seed a "Subject: small first" "" "A."
    seed b "Subject: big" "" "$big"
    seed c "Subject: small last" "" "C."
    seeded=$(sums "$mailbox/new")
    first=$(sha256sum "$mailbox/new/a" | cut -c1-64)
    # Started with SIGINT at its default (a script's background job would
    # have it ignored).
    /usr/bin/python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])' "$tool" fetch -a slow --maildir "$box" >"$work/out" 2>"$work/err" &
    pid=$!
    for _ in $(seq 100); do
      [ "$(find "$box/new" -type f 2>/dev/null | wc -l)" -ge 1 ] && break
      sleep 0.1
    done
    sleep 1  # well inside the big message
    kill -s "$signal" "$pid"
    rc=0
    { wait "$pid"; } 2>/dev/null || rc=$?  # bash would report the kill
    if [ "$signal" = INT ]; then
      [ "$rc" -eq 130 ] || fail "SIGINT: exit $rc, not 130 (ended by SIGINT)"
      expect_err "postwire: stopped by Interrupt: 1 new message saved in $box"
    else
      [ "$rc" -eq 137 ] || fail "SIGKILL: exit $rc"
    fi
    [ "$(sums "$box/new")" = "$first" ] || fail "$signal: new/ does not hold exactly the first message"
    [ -z "$(ls "$box/tmp")" ] || fail "$signal: a partial message was left in tmp/"
    [ "$(on_server)" -eq 3 ] || fail "$signal: the server lost messages: $(on_server) left"
    run 0 - "$tool" fetch -a slow --maildir "$box"
    [ "$(sums "$box/new")" = "$seeded" ] || fail "$signal: the next fetch did not complete the mailbox"
    [ "$(on_server)" -eq 0 ] || fail "$signal: the next fetch did not delete"
  done

  # -- check: what each server offers, over TLS, and the logins.
  run 0 - "$tool" check
  for line in "Account [main] in $XDG_CONFIG_HOME/postwire/config" "SMTP 127.0.0.1:$smtp_port" \
    "  TLS:          TLSv1." "issuer CN=Postwire Tool Test CA, verified" "  Extensions:   " "AUTH LOGIN PLAIN" \
    "  Login:        alice accepted" "POP3 127.0.0.2:$pop3s_port (security tls)" "  Capabilities: " \
    "               UIDL" "  Login:        alice accepted, 0 messages waiting"; do
    expect_out "$line"
  done
  run 0 - "$tool" check -a stls
  expect_out "POP3 127.0.0.2:$pop3_port (security starttls)"
  expect_out "pinned"
  run 77 - "$tool" check -a wrong
  expect_out "  Login:        alice refused: E2503 Login refused: 535"
  expect_out "  Login:        alice refused: E2503 Login refused: -ERR"

  # -- The configuration's refusals name the file and the line.
  # TEXT | MODE | ARGUMENTS | MESSAGE
  config=$XDG_CONFIG_HOME/postwire/config
  cases=(
    "[main]\nhost = 127.0.0.1\nhots = x|600|check|$config:3: unknown key \"hots\" in account [main]"
    "[main]\nhost = 127.0.0.1|644|check|bad permissions on $config (mode 0644): readable by others"
    "[main]\nhost = 127.0.0.1|620|check|bad permissions on $config (mode 0620): writable by others"
    "[main]\nhost = 127.0.0.1|600|check -a nope|no account [nope] in $config (accounts: main)"
    "default = work\n[main]\nhost = x|600|check|$config:1: default names account [work], which is not in the file"
    "[main]\nhost = 127.0.0.1\nsecurity = maybe|600|check|$config:3: security must be starttls, tls or none"
    "[main]\nhost = 127.0.0.1\nport = 1\nlogin = a\npassword_command = false|600|fetch|$config:5: password_command failed with exit status 1"
    "[main]\nhost = 127.0.0.1\nlogin = a|600|fetch|no password for a at 127.0.0.1: account [main] has no password_command"
  )
  for row in "${cases[@]}"; do
    IFS='|' read -r text mode arguments message <<<"$row"
    printf "$text\n" >"$config"
    chmod "$mode" "$config"
    # No terminal to ask on: a session of its own has none.
    # shellcheck disable=SC2086
    run 78 - setsid -w "$tool" $arguments
    expect_err "postwire: $message"
  done
  echo "postwire: send, -t, Bcc, refusals, sendmail, fetch, a stop in the middle, check, configuration errors"
fi

if [ "$mode" = postfix ]; then
  start_peer submission "$work/postfix" -- /usr/bin/python3 "$peers/postfix_tls.py" --work "$work/pf" \
    --cert "$pki/chain.pem" --key "$pki/leaf.key" --auth-socket "$work/dv/run/auth-smtpd" \
    --mailbase "$work/dv/mail" --user alice
  smtps=$(sed -n 's/^smtps //p' "$work/pf/ports")
  write_config "[postfix]
smtp_host = 127.0.0.1
smtp_port = $submission
pop3_host = 127.0.0.2
pop3_port = $pop3s_port
pop3_security = tls
ca_file = $pki/ca.pem
login = alice
address = alice@x.test
password_command = cat $work/pw

[smtps]
host = 127.0.0.1
port = $smtps
security = tls
pin_sha256 = $pin
login = alice
address = alice@x.test
password_command = cat $work/pw"

  wait_on_server() {
    for _ in $(seq 100); do
      [ "$(on_server)" -ge "$1" ] && return 0
      sleep 0.1
    done
    fail "$1 message(s) did not arrive"
  }

  # -t through Postfix's submission port: two copies for alice, one
  # recipient refused by Postfix itself, no Bcc in what arrives.
  cat >"$work/m1" <<'EOF'
From: Alice <alice@x.test>
To: alice@example.org, stranger@elsewhere.test
Bcc: alice@x.test
Subject: Through Postfix

Pipelined.
EOF
  run 67 "$work/m1" "$tool" send -t
  expect_err "postwire: stranger@elsewhere.test: 554 5.7.1"
  [ "$(grep -c "^postwire: " "$work/err")" -eq 1 ] || fail "more than the one refused recipient reported"
  # The same over wrapper-mode TLS with a pinned key, to a named recipient.
  printf 'Subject: Over smtps\n\nPinned.\n' >"$work/m2"
  run 0 "$work/m2" "$tool" send -a smtps alice@x.test
  quiet
  wait_on_server 3
  run 0 - "$tool" fetch -a postfix --maildir "$work/inbox"
  [ "$(find "$work/inbox/new" -type f | wc -l)" -eq 3 ] || fail "not three messages fetched"
  ! grep -qi "^bcc:" "$work/inbox/new"/* || fail "the Bcc field reached the mailbox"
  [ "$(grep -l "^Subject: Through Postfix" "$work/inbox/new"/* | wc -l)" -eq 2 ] || fail "not two copies"
  grep -q "^Message-ID: <[0-9a-f]\{32\}@x.test>" "$(grep -l "^Subject: Over smtps" "$work/inbox/new"/*)" ||
    fail "the added Message-ID did not arrive"
  [ "$(on_server)" -eq 0 ] || fail "fetch left messages on the server"

  run 0 - "$tool" check -a postfix
  for line in "SMTP 127.0.0.1:$submission" "               PIPELINING" "issuer CN=Postwire Tool Test CA, verified" \
    "  Login:        alice accepted" "  Login:        alice accepted, 0 messages waiting"; do
    expect_out "$line"
  done
  echo "postwire: send -t and to recipients through Postfix (STARTTLS, and smtps pinned), fetch, check"
fi
