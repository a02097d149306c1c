#!/usr/bin/env bash
# Where the last build's time went, from its ninja log.
#   bench/build-time.sh [BUILD_DIR] [-n COUNT]
# Prints the sum of the step durations (CPU-seconds: what the build costs on any number of
# cores), the wall time from the first step's start to the last step's end, and the COUNT
# (default 20) slowest steps. Sub-builds with their own ninja log (whisper.cpp) are shown
# after it; their time is already inside the one step that ran them.
#
# The ninja log keeps the steps of earlier builds too; the last build is the run of entries
# after the last point where end times go backwards (ninja writes a step when it ends, and
# every build counts from its own start). A step with several outputs is counted once.
set -euo pipefail
BUILD_DIR=build
COUNT=20
while [ $# -gt 0 ]; do
  case "$1" in
    -n) COUNT=$2; shift ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "build-time: unknown option $1" >&2; exit 2 ;;
    *) BUILD_DIR=$1 ;;
  esac
  shift
done
LOG=$BUILD_DIR/.ninja_log
[ -f "$LOG" ] || { echo "build-time: no ninja log at $LOG (build with Ninja first)" >&2; exit 1; }

# Prints "total_ms wall_ms steps" then "duration_ms output" per step of the last build.
last_build() {
  awk -F '\t' '
    /^#/ { next }
    NF < 5 { next }
    {
      start = $1 + 0; end = $2 + 0
      if (end < last_end) { n = 0; delete seen }
      last_end = end
      key = $1 " " $2 " " $5
      if (key in seen) next
      seen[key] = 1
      n++; s[n] = start; e[n] = end; out[n] = $4
    }
    END {
      total = 0; first = -1; lastEnd = 0
      for (i = 1; i <= n; i++) {
        total += e[i] - s[i]
        if (first < 0 || s[i] < first) first = s[i]
        if (e[i] > lastEnd) lastEnd = e[i]
      }
      if (first < 0) first = 0
      printf "%d %d %d\n", total, lastEnd - first, n
      for (i = 1; i <= n; i++) printf "%d %s\n", e[i] - s[i], out[i]
    }' "$1"
}

report() {
  local log=$1 title=$2 count=$3 data
  data=$(last_build "$log")
  read -r total wall steps <<< "$(head -n 1 <<< "$data")"
  echo "$title"
  awk -v t="$total" -v w="$wall" -v n="$steps" 'BEGIN {
    printf "  steps:        %d\n", n
    printf "  CPU-seconds:  %.1f (sum of step durations)\n", t / 1000
    printf "  wall time:    %.1f s\n", w / 1000
    if (w > 0) printf "  parallelism:  %.2f\n", t / w
  }'
  if [ "$count" -gt 0 ] && [ "$steps" -gt 0 ]; then
    echo "  slowest $count steps (seconds):"
    tail -n +2 <<< "$data" | sort -k1,1nr | head -n "$count" \
      | awk '{ d = $1; $1 = ""; printf "  %8.1f %s\n", d / 1000, substr($0, 2) }'
  fi
}

report "$LOG" "build: $BUILD_DIR" "$COUNT"
while IFS= read -r sub; do
  echo
  report "$sub" "sub-build: $(dirname "$sub")" 5
done < <(find "$BUILD_DIR" -mindepth 2 -name .ninja_log 2> /dev/null | sort)
