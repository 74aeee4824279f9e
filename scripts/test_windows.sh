#!/usr/bin/env bash
# The Windows build and its tests: cross-compiles the project with mingw-w64 as
# a user does (postwire.dll, its import library, the example program), with the
# Windows tests on (tests/windows), checks the DLL's export table against
# postwire.def, and runs the tests under Wine in a temporary Wine prefix. Exits
# non-zero on any failure.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages "${WINDOWS_PACKAGES[@]}"

build=$PROJECT_ROOT/build-win
# A build directory configured from tests/windows on its own, as this script
# once did, cannot be configured from the top level: it is made anew.
if [ -f "$build/CMakeCache.txt" ] &&
  ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$PROJECT_ROOT" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
echo "== Windows build (mingw-w64)"
cmake -S "$PROJECT_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPOSTWIRE_BUILD_TESTS=ON \
  -DCMAKE_TOOLCHAIN_FILE="$PROJECT_ROOT/cmake/toolchain-mingw64.cmake" >/dev/null
cmake --build "$build" -j "$JOBS"

echo "== Windows tests under Wine"
wine64=$(sed -n 's/^POSTWIRE_WINE64:FILEPATH=//p' "$build/CMakeCache.txt")
wineserver=$(dirname "$wine64")/wineserver
[ -x "$wine64" ] && [ -x "$wineserver" ] || { echo "error: wine64 not found" >&2; exit 1; }
# The prefix, and the wineserver's directory (under TMPDIR), live in one
# temporary directory that goes when the script ends.
wine_home=$(mktemp -d "${TMPDIR:-/tmp}/postwire-wine.XXXXXX")
export WINEPREFIX=$wine_home/prefix
export TMPDIR=$wine_home/tmp
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and Wine would offer to install them.
export WINEDLLOVERRIDES="mscoree,mshtml="
stop_wine() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  rm -rf "$wine_home"
}
trap stop_wine EXIT
# One wineserver for every test, started first and kept running; the prefix is
# made once, here, so that each test program starts at once.
mkdir -p "$WINEPREFIX" "$TMPDIR"
"$wineserver" -p
"$wine64" wineboot --init >/dev/null 2>&1
ctest --test-dir "$build" -j "$JOBS" --output-on-failure --no-tests=error
