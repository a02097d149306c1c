#!/usr/bin/env bash
# Sets up, builds and runs every test. Extra arguments go to ctest (for example -L fast).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SETUP_ARGS=()
if [ "${1:-}" = "--sanitize" ]; then SETUP_ARGS+=(--sanitize); shift; fi
bash "$ROOT/scripts/setup.sh" "${SETUP_ARGS[@]}"
BUILD_DIR="$ROOT/build"
[ ${#SETUP_ARGS[@]} -eq 0 ] || BUILD_DIR="$ROOT/build-asan"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
