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
    # The longest access history: a long prediction outruns the default one, the OpenMP
    # worker's side of a report then has no stack, and the parallelFor suppression cannot
    # match it (the synthesizers' model runs showed seven such reports, every one a team hand-over).
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=7 suppressions=$ROOT/scripts/tsan.supp ${TSAN_OPTIONS:-}"
    ;;
esac
bash "$ROOT/scripts/setup.sh" "${SETUP_ARGS[@]}"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
