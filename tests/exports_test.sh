#!/usr/bin/env bash
# The shared library's dynamic symbol table holds exactly the names of the
# Windows export table, each under the library's version node.
set -euo pipefail
library=$1
def=$2
expected=$(awk '$2 ~ /^@[0-9]+$/ {print $1}' "$def" | sort)
actual=$(nm -D --defined-only "$library" | awk '$2 == "T" {print $3}' | sed 's/@@POSTWIRE_1\(\.[0-9]*\)\?$//' | sort)
if [ "$expected" != "$actual" ]; then
  echo "exported names differ from $def:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
# The first version's 41 exports keep ordinals 1..41; later ones take their
# own numbers above, each once.
count=$(echo "$expected" | wc -l)
ordinals=$(awk '$2 ~ /^@[0-9]+$/ {sub("@", "", $2); print $2}' "$def" | sort -n)
if [ "$(head -n 41 <<<"$ordinals" | tr '\n' ' ')" != "$(seq 1 41 | tr '\n' ' ')" ] ||
  [ -n "$(uniq -d <<<"$ordinals")" ] || [ "$(wc -l <<<"$ordinals")" -ne "$count" ]; then
  echo "ordinals are not 1..41 and unique numbers above: $(tr '\n' ' ' <<<"$ordinals")"
  exit 1
fi
echo "$count exports, ordinals $(tr '\n' ' ' <<<"$ordinals")"
