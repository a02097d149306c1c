#!/usr/bin/env bash
# Sets up and builds, then runs on a short spoken sample what needs no download: speech-segmenter
# finds its speech with the Silero model committed under models/. Then it tries the
# transcription with parlune-asr, which needs a recognizer model that `prepare` downloads;
# without network that ends with the one-line "no-model" error.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
bash "$ROOT/scripts/setup.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Two sentences a second apart, as 16 kHz mono.
espeak-ng -w "$work/first.wav" "Hello from Parlune."
espeak-ng -w "$work/second.wav" "This is a short transcription sample."
sox "$work/first.wav" -r 16000 -c 1 -b 16 "$work/first16.wav"
sox "$work/second.wav" -r 16000 -c 1 -b 16 "$work/second16.wav"
sox -n -r 16000 -c 1 -b 16 "$work/pause.wav" trim 0 1.0
sox "$work/first16.wav" "$work/pause.wav" "$work/second16.wav" "$work/sample.wav"

echo "== speech-segmenter: where the speech is (times in hundredths of a second)"
"$ROOT/build/bin/speech-segmenter" --file "$work/sample.wav" \
  --vad-model "$ROOT/models/silero-vad/ggml-silero-vad.bin" --no-prints

echo "== parlune-asr: transcription"
echo "(it needs the Parakeet recognizer's models, which 'parlune-asr prepare --engine parakeet'" \
  "downloads from the model hub; without network it stops with \"no-model\")"
status=0
"$ROOT/build/bin/parlune-asr" transcribe --engine parakeet --in "$work/sample.wav" \
  --out "$work/transcript.json" --lang en || status=$?
if [ $status -eq 0 ]; then cat "$work/transcript.json"; fi
exit $status
