#!/usr/bin/env bash
# The long fuzzing run: every target of fuzz/ for FUZZ_SECONDS each (default
# 1800, half an hour), one per core at a time, going on from the corpus the
# earlier runs kept in the fuzz build tree. Not part of the test command.
#
#   scripts/fuzz_long.sh
#   FUZZ_SECONDS=7200 scripts/fuzz_long.sh
set -euo pipefail
FUZZ_SECONDS=${FUZZ_SECONDS:-1800} exec "$(dirname "${BASH_SOURCE[0]}")/test_fuzz.sh"
