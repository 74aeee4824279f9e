#!/usr/bin/env bash
# The shared library's dynamic symbol table holds exactly the names of the
# Windows export table, each under the library's version node.
set -euo pipefail
library=$1
def=$2
expected=$(awk '$2 ~ /^@[0-9]+$/ {print $1}' "$def" | sort)
actual=$(nm -D --defined-only "$library" | awk '$2 == "T" {print $3}' | sed 's/@@POSTWIRE_1$//' | sort)
if [ "$expected" != "$actual" ]; then
  echo "exported names differ from $def:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
count=$(echo "$expected" | wc -l)
ordinals=$(awk '$2 ~ /^@[0-9]+$/ {sub("@", "", $2); print $2}' "$def" | sort -n | tr '\n' ' ')
if [ "$ordinals" != "$(seq 1 "$count" | tr '\n' ' ')" ]; then
  echo "ordinals are not 1..$count: $ordinals"
  exit 1
fi
echo "$count exports, ordinals 1..$count"
