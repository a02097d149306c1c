#!/usr/bin/env bash
# Sets up, builds and runs every test. Extra arguments go to ctest (for example -L fast).
#   scripts/test.sh [--sanitize | --tsan] [ctest arguments]
#     --sanitize  AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)
#     --tsan      ThreadSanitizer (build-tsan/); every report fails its test
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SETUP_ARGS=()
BUILD_DIR="$ROOT/build"
case "${1:-}" in
  --sanitize) SETUP_ARGS+=(--sanitize); BUILD_DIR="$ROOT/build-asan"; shift ;;
  --tsan)
    SETUP_ARGS+=(--tsan); BUILD_DIR="$ROOT/build-tsan"; shift
    # A longer history per thread: with the default, the stack of an OpenMP worker's earlier
    # access is often lost ("failed to restore the stack"), so a race that the team's barrier
    # orders (suppressed in tsan.supp by its parallelFor frame) is reported against whatever the
    # calling thread does next with that stack memory.
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=7 suppressions=$ROOT/scripts/tsan.supp ${TSAN_OPTIONS:-}"
    ;;
esac
bash "$ROOT/scripts/setup.sh" "${SETUP_ARGS[@]}"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
