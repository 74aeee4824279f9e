#!/usr/bin/env bash
# Builds Postwire, starts a local SMTP server that stores what it receives,
# sends one message through it with the example program (printing every
# server reply), shows the message as the server stored it, and stops the
# server.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${BASE_PACKAGES[@]}"
cmake -S "$PROJECT_ROOT" -B "$PROJECT_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$PROJECT_ROOT/build" -j "$JOBS" --target mailtool >/dev/null

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 "$PROJECT_ROOT/tests/peers/maildir_smtpd.py" --maildir "$work/Maildir" --port 0 \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^PORT ' "$work/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 's/^PORT //p' "$work/server.out" | head -n1)
[ -n "$port" ] || { echo "the local SMTP server did not start" >&2; exit 1; }
echo "Local SMTP server on 127.0.0.1:$port"
echo

printf 'Hello from Postwire.\n.This line starts with a dot.\nBye.\n' |
  "$PROJECT_ROOT/build/examples/mailtool" send "127.0.0.1:$port" demo example.org \
    "friend@example.org" "A first message"

echo
echo "== The message as the server stored it:"
for f in "$work/Maildir/new/"*; do cat "$f"; done
