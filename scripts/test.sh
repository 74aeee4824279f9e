#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, runs the test suite, then
# builds the library tests with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs them again, then builds the Windows DLL and runs its tests under Wine.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${BASE_PACKAGES[@]}"

echo "== Build"
configure_and_build "$PROJECT_ROOT/build"
echo "== Tests"
ctest --test-dir "$PROJECT_ROOT/build" -j "$JOBS" --output-on-failure

echo "== Library tests under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build "$PROJECT_ROOT/build-asan" -DPOSTWIRE_SANITIZE=ON -DPOSTWIRE_BUILD_RELAYDESK=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$PROJECT_ROOT/build-asan" -L library -j "$JOBS" --output-on-failure

echo "== The Windows DLL, its export table and the C interface tests under Wine"
"$PROJECT_ROOT/scripts/test_windows.sh"

echo "== All tests passed"
