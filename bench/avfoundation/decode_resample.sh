#!/usr/bin/env bash
# Times decoding and resampling a 10-minute 44.1 kHz stereo MP3 to 16 kHz mono float: the
# audio layer (avf_decode_resample) against `ffmpeg -i in.mp3 -ac 1 -ar 16000 -f f32le -`,
# side by side in one run, and prints the ratio (the goal is at most 1.2).
#   bench/avfoundation/decode_resample.sh [BUILD_DIR] [RUNS]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build}
RUNS=${2:-5}
PROGRAM=$BUILD_DIR/bench/avf_decode_resample
[ -x "$PROGRAM" ] || { echo "build $PROGRAM first (cmake --build $BUILD_DIR --target avf_decode_resample)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Ten minutes of two different tones with a little noise, as 192 kb/s joint stereo.
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi \
  -i "aevalsrc=0.4*sin(2*PI*440*t)+0.05*(random(0)-0.5)|0.3*sin(2*PI*660*t)+0.05*(random(1)-0.5):s=44100:d=600" \
  -c:a libmp3lame -b:a 192k "$WORK/in.mp3"

now() { date +%s%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
ours=(); theirs=()
for i in $(seq "$RUNS"); do
  t0=$(now); "$PROGRAM" "$WORK/in.mp3" - 2>/dev/null > /dev/null; t1=$(now)
  ffmpeg -nostdin -hide_banner -loglevel error -i "$WORK/in.mp3" -ac 1 -ar 16000 -f f32le - > /dev/null; t2=$(now)
  ours+=("$(elapsed "$t0" "$t1")"); theirs+=("$(elapsed "$t1" "$t2")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
o=$(median "${ours[@]}"); f=$(median "${theirs[@]}")
echo "runs: $RUNS (alternating), medians in seconds"
echo "audio layer : $o   (all: ${ours[*]})"
echo "ffmpeg      : $f   (all: ${theirs[*]})"
echo "ratio       : $(awk -v a="$o" -v b="$f" 'BEGIN { printf "%.3f", a / b }')"
