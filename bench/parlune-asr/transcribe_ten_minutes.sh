#!/usr/bin/env bash
# Times `parlune-asr transcribe --engine parakeet` on a 10-minute file with tiny Parakeet-shaped
# models and reports the command's own time outside model predictions (process start, decode,
# resample, voice activity outside the detector's predictions, transducer decoding, word
# assembly, JSON) as a multiple of real time.
#
#   bench/parlune-asr/transcribe_ten_minutes.sh [BUILD_DIR] [SECONDS]
#
# Prediction time is separated by sampling the command with perf (DWARF call chains, every
# thread): a CPU sample whose stack passes through the Core ML runtime or the BLAS library
# (including the runtime's idle workers) counts as prediction, one in the dynamic loader as
# process start, every other one as the command's own work. The shares are applied to the
# command's CPU time (user + system, every thread) of an unsampled run; wall time is reported
# beside it. Two inputs: the 16 kHz float WAV the tiny
# models understand, and the same audio as a 44.1 kHz stereo MP3 (the usual decode and
# resample cost; the tiny models hear little in it).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build}
SECONDS_OF_AUDIO=${2:-600}
PROGRAM=$BUILD_DIR/bin/parlune-asr
FIXTURE=$BUILD_DIR/bench/parlune_bench_fixture
for f in "$PROGRAM" "$FIXTURE"; do
  [ -x "$f" ] || { echo "build $f first (cmake --build $BUILD_DIR --target parlune_bench_fixture)" >&2; exit 1; }
done
command -v perf > /dev/null || { echo "perf is needed (apt-get install linux-perf)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

export HOME=$WORK/home
export XDG_DATA_HOME=$HOME/.local/share
unset REGISTRY_URL MODEL_REGISTRY_URL https_proxy http_proxy
"$FIXTURE" "$XDG_DATA_HOME/DrovanAudio/Models" "$WORK/speech.wav" "$SECONDS_OF_AUDIO"
ffmpeg -nostdin -hide_banner -loglevel error -i "$WORK/speech.wav" -ar 44100 -ac 2 \
  -c:a libmp3lame -b:a 192k "$WORK/speech.mp3"

# The models are installed: the command must not need a network. Without privileges to make a
# private one, it runs on the host's.
ISOLATE=()
if unshare -n true 2> /dev/null; then ISOLATE=(unshare -n); fi
"${ISOLATE[@]}" "$PROGRAM" status --engine parakeet | grep -qx installed

# Sorts perf samples (blank-line separated call chains) into model predictions (a Core ML
# frame, the BLAS library, or the runtime's spinning workers), process start (the dynamic
# loader) and the command's own work; prints the three counts.
CLASSIFY='
import sys
counts = {"pred": 0, "start": 0, "own": 0}
def classify(frames):
    text = " ".join(frames)
    if "coreml::" in text or "libopenblas" in text or "sched_yield" in text:
        return "pred"
    if "_dl_" in text or "ld-linux" in text:
        return "start"
    return "own"
for block in sys.stdin.read().split("\n\n"):
    frames = [line.strip() for line in block.strip().splitlines() if line.strip()]
    if frames:
        counts[classify(frames)] += 1
print(counts["pred"], counts["start"], counts["own"])
'
TIMEFORMAT='%R %U %S'
for input in speech.wav speech.mp3; do
  out=$WORK/$input.json
  # One unsampled run for the wall and CPU times.
  { time "${ISOLATE[@]}" "$PROGRAM" transcribe --engine parakeet --in "$WORK/$input" --out "$out" \
      --lang en > /dev/null; } 2> "$WORK/time.txt"
  read -r wall user sys < <(tail -n 1 "$WORK/time.txt")
  words=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["words"]))' "$out")
  # One sampled run for the split.
  "${ISOLATE[@]}" perf record -q -F 499 --call-graph dwarf,16384 -o "$WORK/perf.data" -- \
    "$PROGRAM" transcribe --engine parakeet --in "$WORK/$input" --out "$out" --lang en > /dev/null 2>&1
  perf script -i "$WORK/perf.data" -F ip,sym,dso 2> /dev/null | python3 -c "$CLASSIFY" > "$WORK/split.txt"
  read -r predSamples startSamples ownSamples < "$WORK/split.txt"
  python3 - "$input" "$SECONDS_OF_AUDIO" "$wall" "$user" "$sys" "$predSamples" "$startSamples" \
    "$ownSamples" "$words" <<'PY'
import sys
name, audio, wall, user, sys_, pred, start, own, words = sys.argv[1:]
audio, wall, cpu = float(audio), float(wall), float(user) + float(sys_)
pred, start, own = int(pred), int(start), int(own)
total = max(pred + start + own, 1)
own_cpu, start_cpu, pred_cpu = (cpu * n / total for n in (own, start, pred))
print(f"{name}: {audio:.0f} s of audio, {words} words; wall {wall:.2f} s "
      f"({audio / wall:.0f}x real time), CPU {cpu:.2f} s")
print(f"  model predictions (runtime, BLAS, its idle threads): {pred_cpu:.2f} s ({pred} samples)")
print(f"  process start (dynamic loading): {start_cpu:.2f} s ({start} samples)")
print(f"  own work outside predictions: {own_cpu:.2f} s ({own} samples) -> "
      f"{audio / max(own_cpu, 1e-9):.0f}x real time; with the start "
      f"{audio / max(own_cpu + start_cpu, 1e-9):.0f}x real time")
PY
done
