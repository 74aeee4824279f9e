#!/usr/bin/env bash
# Benchmarks Postwire against its peers: installs what is missing, builds the
# library and the benchmark programs (Release), starts the peers on free
# loopback ports (Postfix's smtp-sink, a private Dovecot, and the fast sink and
# POP3 source of bench/, which speak TLS for W6 with a CA and certificate
# made at run time), runs W1-W6 for our library and the peers alternating over
# several rounds, and prints the medians, the ratios and the targets.
#
#   bench/run.sh [ROUNDS]        (default 7; BENCH_BUILD_DIR overrides the build directory)
#
# The figures are printed, never judged: the command fails only when a client
# or peer cannot run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

# smtp-sink and smtp-source come with Postfix, which is installed without a
# configuration and never started.
BENCH_PACKAGES=(postfix curl python3 dovecot-pop3d)

if ! dpkg-query -W -f='${Status}' postfix 2>/dev/null | grep -q "install ok installed"; then
  echo "postfix postfix/main_mailer_type select No configuration" | as_root debconf-set-selections
fi
ensure_packages "${BASE_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"

build=${BENCH_BUILD_DIR:-$PROJECT_ROOT/build-bench}
echo "== Build ($build, Release)"
cmake -S "$PROJECT_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPOSTWIRE_BUILD_BENCH=ON >/dev/null
if ! cmake --build "$build" -j "$JOBS" --target pw_bench bench_sink bench_pop3 bench_rss >"$build/bench-build.log" 2>&1; then
  cat "$build/bench-build.log" >&2
  exit 1
fi

echo "== Benchmarks"
exec /usr/bin/python3 "$PROJECT_ROOT/bench/run.py" --build "$build" --rounds "${1:-7}"
