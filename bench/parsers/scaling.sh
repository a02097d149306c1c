#!/usr/bin/env bash
# Runs each case of parser_scaling_bench in a process of its own (so that "peak_rss_mb" is the
# case's own peak) and prints, per reader, the time at n and 4n, time(4n)/time(n) (goal: at
# most 4.5) and the peak resident sizes. Times are the process's CPU time, which a machine busy
# with other work disturbs less than the wall time.
#   bash bench/parsers/scaling.sh [path/to/parser_scaling_bench]
set -euo pipefail
BENCH=${1:-build/bench/parser_scaling_bench}
run() {  # case, argument → "milliseconds peak_rss_mb"
  "$BENCH" --benchmark_filter="^$1/$2/" --benchmark_format=json 2> /dev/null | python3 -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
print("%.1f %.1f" % (b["cpu_time"] * scale, b["peak_rss_mb"]))'
}
printf "%-22s %8s %12s %8s %12s %12s %14s\n" reader n "cpu(n) ms" 4n "cpu(4n) ms" "4n/n" "peak RSS MB"
for spec in "BM_LexiconLoad 100000 400000" "BM_SafetensorsHeader 50000 200000" "BM_ArpaLoad 9 36"; do
  read -r name n n4 <<< "$spec"
  read -r t1 m1 <<< "$(run "$name" "$n")"
  read -r t4 m4 <<< "$(run "$name" "$n4")"
  ratio=$(python3 -c "print('%.2f' % ($t4 / $t1))")
  printf "%-22s %8s %12s %8s %12s %12s %6s / %s\n" "$name" "$n" "$t1" "$n4" "$t4" "$ratio" "$m1" "$m4"
done
