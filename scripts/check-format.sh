#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from what clang-format makes of it with the root
# .clang-format; prints the offending lines. Run `clang-format -i FILE` to mend one.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format > /dev/null \
  || { echo "check-format: clang-format is missing (scripts/setup.sh installs it)" >&2; exit 1; }
if git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' \
    | xargs -0 -r -n 64 -P "$(nproc)" clang-format --dry-run --Werror; then
  echo "check-format: every C and C++ file is formatted"
else
  echo "check-format: the files above are not formatted (clang-format -i FILE)" >&2
  exit 1
fi
