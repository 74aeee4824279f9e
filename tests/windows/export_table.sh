#!/usr/bin/env bash
# postwire.dll's export table (objdump -p) holds exactly the entries of
# postwire.def, each name at its ordinal and no address beyond the last one
# (ordinals not yet given to a call stay empty slots), and the
# DLL imports system DLLs only (the C++ runtime is linked in).
set -euo pipefail
dll=$1
def=$2
table=$("${OBJDUMP:-x86_64-w64-mingw32-objdump}" -p "$dll")

# "ORDINAL NAME" lines from the .def file and from the name pointer table, whose
# rows are "[N] NAME" with N the ordinal less the base (newer binutils add
# "+base[ORDINAL]").
expected=$(awk '$2 ~ /^@[0-9]+$/ {sub("@", "", $2); print $2, $1}' "$def" | sort -n)
base=$(sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\)$/\1/p' <<<"$table")
actual=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$table" |
  awk -v base="$base" '
    /^[[:space:]]+\[/ {
      line = $0
      if (match(line, /\+base\[ *[0-9]+\]/)) {
        ordinal = substr(line, RSTART + 6, RLENGTH - 7) + 0
      } else {
        match(line, /\[ *[0-9]+\]/)
        ordinal = substr(line, RSTART + 1, RLENGTH - 2) + base
      }
      print ordinal, $NF
    }' | sort -n)
if [ -z "$base" ] || [ "$expected" != "$actual" ]; then
  echo "export table of $dll differs from $def (< expected, > actual):"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
count=$(wc -l <<<"$expected")
first=$(head -n1 <<<"$expected" | cut -d' ' -f1)
last=$(tail -n1 <<<"$expected" | cut -d' ' -f1)
addresses=$(sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-fA-F]*\)$/\1/p' <<<"$table" | head -n1)
if [ -z "$addresses" ] || [ $((16#$addresses)) -ne $((last - first + 1)) ]; then
  echo "$dll has ${addresses:-no} (hex) export addresses for ordinals $first to $last"
  exit 1
fi

imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$table" | tr 'A-Z' 'a-z' | sort -u)
unexpected=$(grep -vxE 'kernel32\.dll|msvcrt\.dll|user32\.dll|ws2_32\.dll|bcrypt\.dll|crypt32\.dll|secur32\.dll' <<<"$imports" || true)
if [ -n "$unexpected" ]; then
  echo "$dll needs DLLs that Windows does not have:" $unexpected
  exit 1
fi
echo "$count exports, ordinals $(head -n1 <<<"$expected" | cut -d' ' -f1) to $(tail -n1 <<<"$expected" | cut -d' ' -f1) as in $(basename "$def"); imports:" $imports
