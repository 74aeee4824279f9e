#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, runs the test suite, then
# builds the library tests with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs them again, then runs the interoperability suite against real SMTP
# servers, ThreadSanitizer and valgrind, a brief fuzzing run, and the Windows
# DLL's tests under Wine.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${BASE_PACKAGES[@]}"

echo "== Build"
configure_and_build "$PROJECT_ROOT/build"
echo "== Tests"
# The interoperability suite runs below, once its peers are installed.
ctest --test-dir "$PROJECT_ROOT/build" -j "$JOBS" --output-on-failure -LE interop

echo "== The run command's demo, with Relaydesk on the offscreen platform"
"$PROJECT_ROOT/tests/demo_test.sh"

echo "== Screenshots of Relaydesk's windows under Xvfb (build/screenshots)"
"$PROJECT_ROOT/scripts/screenshots.sh"

echo "== Library tests under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build "$PROJECT_ROOT/build-asan" -DPOSTWIRE_SANITIZE=ON -DPOSTWIRE_BUILD_RELAYDESK=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$PROJECT_ROOT/build-asan" -L library -j "$JOBS" --output-on-failure

echo "== Interoperability with real servers"
"$PROJECT_ROOT/scripts/test_interop.sh"

echo "== ThreadSanitizer and valgrind memcheck"
"$PROJECT_ROOT/scripts/test_sanitizers.sh"

echo "== Fuzzing, briefly (scripts/fuzz_long.sh runs longer)"
"$PROJECT_ROOT/scripts/test_fuzz.sh"

echo "== The Windows DLL, its export table and the C interface tests under Wine"
"$PROJECT_ROOT/scripts/test_windows.sh"

echo "== All tests passed"
