#!/usr/bin/env bash
# Writes spoken test audio with known pauses: three English phrases said by espeak-ng,
# each trimmed to its voiced part, after 0.5 s of silence, 1.5 s apart, with 2.5 s of
# silence at the end.
#   make-spoken-pauses.sh OUTDIR
# OUTDIR/speech.wav    16 kHz mono 16-bit
# OUTDIR/speech.flac   44.1 kHz stereo
# OUTDIR/speech.mp3    16 kHz mono
# OUTDIR/speech.ogg    22.05 kHz mono Ogg Vorbis
# OUTDIR/speech.timeline  one line per phrase: start and end of its speech in seconds
set -euo pipefail
out=${1:?usage: $0 OUTDIR}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

phrases=(
  "the quick brown fox jumps over the lazy dog"
  "she sells sea shells by the sea shore"
  "peter piper picked a peck of pickled peppers"
)
lead=0.5
gap=1.5
tail=2.5

quiet() { sox -n -r 16000 -c 1 -b 16 "$1" trim 0 "$2"; }
quiet "$work/lead.wav" "$lead"
quiet "$work/gap.wav" "$gap"
quiet "$work/tail.wav" "$tail"

parts=("$work/lead.wav")
t=$lead
: > "$work/speech.timeline"
for i in "${!phrases[@]}"; do
  espeak-ng -v en -s 160 -w "$work/raw$i.wav" "${phrases[$i]}"
  # Strip espeak's own leading and trailing silence so the phrase is speech end to end.
  sox "$work/raw$i.wav" -r 16000 -c 1 -b 16 "$work/phrase$i.wav" \
    silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse
  d=$(soxi -D "$work/phrase$i.wav")
  awk -v t="$t" -v d="$d" 'BEGIN { printf "%.4f %.4f\n", t, t + d }' >> "$work/speech.timeline"
  parts+=("$work/phrase$i.wav")
  if [ "$i" -lt $((${#phrases[@]} - 1)) ]; then
    parts+=("$work/gap.wav")
    t=$(awk -v t="$t" -v d="$d" -v g="$gap" 'BEGIN { printf "%.6f", t + d + g }')
  fi
done
parts+=("$work/tail.wav")

sox "${parts[@]}" "$work/speech.wav"
sox "$work/speech.wav" -r 44100 -c 2 "$work/speech.flac"
sox "$work/speech.wav" -C 64 "$work/speech.mp3"
sox "$work/speech.wav" -r 22050 "$work/speech.ogg"
for f in speech.wav speech.flac speech.mp3 speech.ogg speech.timeline; do
  mv "$work/$f" "$out/$f"
done
