#!/usr/bin/env bash
# Sets up, builds, then transcribes a short spoken sample with parlune-asr.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
bash "$ROOT/scripts/setup.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
espeak-ng -w "$work/sample.wav" "Hello from Parlune. This is a short transcription sample."
"$ROOT/build/bin/parlune-asr" transcribe --engine parakeet --in "$work/sample.wav" \
  --out "$work/transcript.json" --lang en
cat "$work/transcript.json"
