#!/usr/bin/env bash
# Runs the secrets test with a fresh random password and then searches what it
# wrote to standard output and error for that password.
set -uo pipefail
program=$1
password="Sx-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
SECRETS_TEST_PASSWORD=$password "$program" >"$out" 2>&1
rc=$?
cat "$out"
if grep -qF -- "$password" "$out"; then
  echo "FAIL: the password appeared in the program's output"
  exit 1
fi
exit $rc
