#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from what clang-format makes of it with the root
# .clang-format; prints the offending lines. Run `clang-format -i FILE` to mend one.
# Also fails on an include of a DrovanAudio header not written from DrovanAudio/
# ("ASR/Parakeet/ParakeetRunner.h"), one line per include; scripts/refactor/toolkit-includes.py
# mends them.
# Also fails on a toolkit link line or include that points up or sideways between the areas
# (scripts/check-layers.py: Shared at the bottom, then VAD, Diarizer and TTS, then ASR).
# Also fails on a toolkit error type whose case accessor is not errorCase()
# (scripts/refactor/one-error-accessor.py mends them).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format > /dev/null \
  || { echo "check-format: clang-format is missing (scripts/setup.sh installs it)" >&2; exit 1; }
status=0
if git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' \
    | xargs -0 -r -n 64 -P "$(nproc)" clang-format --dry-run --Werror; then
  echo "check-format: every C and C++ file is formatted"
else
  echo "check-format: the files above are not formatted (clang-format -i FILE)" >&2
  status=1
fi
if python3 scripts/refactor/toolkit-includes.py --check; then
  echo "check-format: every toolkit include is written from DrovanAudio/"
else
  status=1
fi
if python3 scripts/check-layers.py; then
  echo "check-format: every toolkit link line and include points down"
else
  status=1
fi
if python3 scripts/refactor/one-error-accessor.py --check; then
  echo "check-format: every toolkit error type reads its case through errorCase()"
else
  echo "check-format: run python3 scripts/refactor/one-error-accessor.py to rename them" >&2
  status=1
fi
exit "$status"
