#!/usr/bin/env bash
# The figures of each product unit on this machine, in one run:
#
#   bench/coreml/unit_figures.sh BUILD SCRATCH [ROUNDS]
#
# 1. The fp32 encoder (4 layers, width 1024, 10 s) against ONNX Runtime at 1 and 8 threads,
#    once per unit (COREML_PRODUCT_UNIT: the library's product, the tile kernel on 8-lane and
#    on 16-lane vectors; a unit the processor lacks runs as the next narrower one),
#    encoder_vs_onnxruntime.py with ROUNDS alternating processes per side (default 3).
# 2. Peak resident memory of the fp32, int4 blockwise and palettized (per 16 rows) encoders at
#    1, 4 and 8 threads (whole teams, one warm prediction per process), the units alternating
#    process by process over ROUNDS rounds; each line is one process's JSON.
# Each section prints the load average before it. The npm install and the models stay in
# SCRATCH for the next run.
set -euo pipefail
build=${1:?build folder}
scratch=${2:?scratch folder}
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
bench=$build/bench/coreml_encoder_bench
units=(library avx2 avx512)
mkdir -p "$scratch"

for unit in "${units[@]}"; do
  echo "== encoder against ONNX Runtime, unit $unit; $(uptime)"
  COREML_PRODUCT_UNIT=$unit /usr/bin/python3 "$here/encoder_vs_onnxruntime.py" "$build" \
    --threads 1,8 --rounds "$rounds" --runs 10 --scratch "$scratch/ort" --no-blocks \
    --busy 0 --formats '' --large-layers 0
done

declare -A folders=([fp32]=fp32 [int4]=int4-blockwise [palette]=palettized4)
for form in fp32 int4 palette; do
  folder=$scratch/Encoder-$form.mlmodelc
  [ -d "$folder" ] || "$bench" write "$folder" 4 "${folders[$form]}"
done
echo "== peak resident memory; $(uptime)"
echo "weight file MiB: fp32 $(du -m "$scratch/Encoder-fp32.mlmodelc/weights/weight.bin" | cut -f1)," \
  "int4 $(stat -c %s "$scratch/Encoder-int4.mlmodelc/weights/weight.bin")" \
  "palette $(stat -c %s "$scratch/Encoder-palette.mlmodelc/weights/weight.bin") bytes"
for round in $(seq "$rounds"); do
  for threads in 1 4 8; do
    for form in fp32 int4 palette; do
      for unit in "${units[@]}"; do
        printf '%s %s %s %s: ' "$round" "$unit" "$form" "$threads"
        COREML_PRODUCT_UNIT=$unit "$bench" run "$scratch/Encoder-$form.mlmodelc" "$threads" 1 \
          /dev/null whole-teams | tail -n 1
      done
    done
  done
done
echo "== end; $(uptime)"
