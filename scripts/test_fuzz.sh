#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for FUZZ_SECONDS (default 30),
# up to one target per core at a time. Each starts from the seed corpus and
# the regression cases in fuzz/; what it learns is kept in the build tree
# ($FUZZ_BUILD_DIR/fuzz-corpus), so later runs go on from there. A failing
# input is saved in $FUZZ_BUILD_DIR/fuzz-artifacts/<target>/ and the run fails;
# put that file into fuzz/regressions/<target>/ with the mend.
#
#   scripts/test_fuzz.sh                  the brief run of the test command
#   FUZZ_SECONDS=600 scripts/test_fuzz.sh a longer one (scripts/fuzz_long.sh)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-$PROJECT_ROOT/build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
TARGETS=(smtp_reply pop3_reply pop3_collect pop3_header mime_message)

ensure_packages "${BASE_PACKAGES[@]}" clang libclang-rt-14-dev  # of PEER_TEST_PACKAGES

echo "== Build the fuzz targets (clang)"
CC=clang CXX=clang++ cmake -S "$PROJECT_ROOT" -B "$FUZZ_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPOSTWIRE_FUZZ=ON -DPOSTWIRE_SANITIZE=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$FUZZ_BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]/#/fuzz_}"

echo "== Fuzz each target for ${FUZZ_SECONDS} s"
run_one() {
  local t=$1
  local corpus="$FUZZ_BUILD_DIR/fuzz-corpus/$t" artifacts="$FUZZ_BUILD_DIR/fuzz-artifacts/$t"
  local log="$FUZZ_BUILD_DIR/fuzz-$t.log"
  mkdir -p "$corpus" "$artifacts"
  local dirs=("$corpus" "$PROJECT_ROOT/fuzz/corpus/$t")
  [ -d "$PROJECT_ROOT/fuzz/regressions/$t" ] && dirs+=("$PROJECT_ROOT/fuzz/regressions/$t")
  # Relaydesk's message reader also starts from its test messages.
  [ "$t" = mime_message ] && dirs+=("$PROJECT_ROOT/relaydesk/tests/messages")
  # The first directory receives new inputs; the others are only read.
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$FUZZ_BUILD_DIR/fuzz/fuzz_$t" -max_total_time="$FUZZ_SECONDS" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${dirs[@]}" >"$log" 2>&1; then
    echo "fuzz_$t: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -n1), no failure"
  else
    echo "fuzz_$t FAILED; input saved in $artifacts/ ; log: $log" >&2
    grep -E 'ERROR|SUMMARY|==[0-9]+==' "$log" | head -n 20 >&2 || true
    return 1
  fi
}

pids=()
failed=0
for t in "${TARGETS[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 1; done
  run_one "$t" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ $failed -eq 0 ] || { echo "== Fuzzing found a failure" >&2; exit 1; }
echo "== Fuzzing found nothing"
