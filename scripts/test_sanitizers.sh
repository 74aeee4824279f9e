#!/usr/bin/env bash
# The library tests under the two checkers the ASan step of the test command
# does not cover:
#  1. ThreadSanitizer: the library tests and the thread stress test
#     (tests/stress), built with -fsanitize=thread in $TSAN_BUILD_DIR.
#  2. Valgrind memcheck: every library test program of the ordinary build
#     ($BUILD_DIR), each run whole under memcheck; any invalid access, use of
#     an uninitialised value or definite/indirect leak fails the run.
#
#   scripts/test_sanitizers.sh     (BUILD_DIR default build, TSAN_BUILD_DIR default build-tsan)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
BUILD_DIR=${BUILD_DIR:-$PROJECT_ROOT/build}
TSAN_BUILD_DIR=${TSAN_BUILD_DIR:-$PROJECT_ROOT/build-tsan}

ensure_packages "${BASE_PACKAGES[@]}" valgrind libtsan2  # of PEER_TEST_PACKAGES

# The 1 GiB bound on a response is reached for real by one test: too heavy
# under ThreadSanitizer (shadow memory several times the heap) and valgrind
# (every byte instrumented); the lowered bound of pop3_unit_test covers the
# same code there.
HEAVY_TESTS='AfterFaultHuge'
TSAN_EXCLUDE=$HEAVY_TESTS

echo "== Library tests and the thread stress test under ThreadSanitizer"
tsan="-fsanitize=thread"
cmake -S "$PROJECT_ROOT" -B "$TSAN_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$tsan" -DCMAKE_CXX_FLAGS="$tsan" \
  -DCMAKE_EXE_LINKER_FLAGS="$tsan" -DCMAKE_SHARED_LINKER_FLAGS="$tsan" >/dev/null
# Only what the tests of tests/ need (not the demo program).
make -C "$TSAN_BUILD_DIR/tests" -j "$JOBS" --no-print-directory >/dev/null
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  ctest --test-dir "$TSAN_BUILD_DIR" -L 'library|stress' -E "$TSAN_EXCLUDE" -j "$JOBS" --output-on-failure

echo "== Library test programs under valgrind memcheck"
cmake -S "$PROJECT_ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
make -C "$BUILD_DIR/tests" -j "$JOBS" --no-print-directory >/dev/null
vg="$BUILD_DIR/memcheck"
rm -rf "$vg"
mkdir -p "$vg"
# GoogleTest prints the bytes of test parameters that have no printer of
# their own, padding included; that is the test framework, not the library.
cat >"$vg/gtest.supp" <<'SUPP'
{
   gtest-prints-parameter-padding-value8
   Memcheck:Value8
   ...
   fun:*PrintByteSegmentInObjectTo*
}
{
   gtest-prints-parameter-padding-cond
   Memcheck:Cond
   ...
   fun:*PrintByteSegmentInObjectTo*
}
SUPP
# One run per program (the whole program, not one per test), with the
# arguments CTest gives programs that are not GoogleTest ones.
ctest --test-dir "$BUILD_DIR" -N -L library --show-only=json-v1 >"$vg/tests.json"
/usr/bin/python3 - "$vg/tests.json" >"$vg/commands" <<'PY'
import json, shlex, sys
seen = []
for t in json.load(open(sys.argv[1]))["tests"]:
    c = t.get("command")
    if not c or c[0].endswith(".sh"):
        continue
    cmd = [c[0]] if any(a.startswith("--gtest_filter") for a in c[1:]) else c
    if cmd not in seen:
        seen.append(cmd)
for cmd in seen:
    print(" ".join(shlex.quote(a) for a in cmd))
PY
run_memcheck() {
  local n=$1
  shift
  if GTEST_FILTER="-$HEAVY_TESTS.*" valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --child-silent-after-fork=yes --suppressions="$vg/gtest.supp" \
    --log-file="$vg/$n.log" "$@" >"$vg/$n.out" 2>&1; then
    echo "memcheck clean: $*"
  else
    echo "memcheck FAILED ($?): $*  (log $vg/$n.log, output $vg/$n.out)" >&2
    grep -E '^==[0-9]+== (Invalid|Use of|Conditional|Syscall|Mismatched|.*(definitely|indirectly) lost in)' -A8 \
      "$vg/$n.log" | head -n 40 >&2 || true
    tail -n 20 "$vg/$n.out" >&2
    return 1
  fi
}
pids=()
n=0
while read -r line; do
  n=$((n + 1))
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 0.5; done
  eval "run_memcheck $n $line" &
  pids+=($!)
done <"$vg/commands"
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ $failed -eq 0 ] || { echo "== memcheck found errors" >&2; exit 1; }
echo "== ThreadSanitizer and memcheck found nothing"
