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

# Wall-clock and CPU (user + system) seconds of one command, by bash's own timer.
TIMEFORMAT='%R %U %S'
measure() { { time "$@" > /dev/null 2>&1; } 2>&1 | awk '{ printf "%s %.3f\n", $1, $2 + $3 }'; }
oursWall=(); oursCpu=(); theirsWall=(); theirsCpu=()
for i in $(seq "$RUNS"); do
  read -r w c < <(measure "$PROGRAM" "$WORK/in.mp3" -)
  oursWall+=("$w"); oursCpu+=("$c")
  read -r w c < <(measure ffmpeg -nostdin -hide_banner -loglevel error -i "$WORK/in.mp3" -ac 1 -ar 16000 -f f32le -)
  theirsWall+=("$w"); theirsCpu+=("$c")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
ow=$(median "${oursWall[@]}"); oc=$(median "${oursCpu[@]}")
fw=$(median "${theirsWall[@]}"); fc=$(median "${theirsCpu[@]}")
echo "runs: $RUNS, alternating; medians in seconds (wall / CPU)"
echo "audio layer : $ow / $oc   (wall: ${oursWall[*]})"
echo "ffmpeg      : $fw / $fc   (wall: ${theirsWall[*]})"
echo "ratio       : wall $(ratio "$ow" "$fw"), CPU $(ratio "$oc" "$fc")  (goal: at most 1.2)"
