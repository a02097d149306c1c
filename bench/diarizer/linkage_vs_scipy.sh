#!/usr/bin/env bash
# Centroid linkage of 5000 unit vectors of 256 values: ours (diarizer_clustering_benchmark)
# against scipy.cluster.hierarchy.linkage(method='centroid') (python3-scipy) on the same
# points in one run, then the clustering stage on one and three hours of synthetic
# embeddings. Prints the medians and the ratio, with the load average.
#   bench/diarizer/linkage_vs_scipy.sh [BUILD_DIR]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build}
PROGRAM=$BUILD_DIR/bench/diarizer_clustering_benchmark
[ -x "$PROGRAM" ] || { echo "build $PROGRAM first" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
/usr/bin/python3 - "$WORK/points.bin" <<'PY'
import sys, numpy as np
rng = np.random.default_rng(5000)
p = rng.normal(size=(5000, 256))
p /= np.linalg.norm(p, axis=1, keepdims=True)
p.astype('<f8').tofile(sys.argv[1])
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
ours=$(DIARIZER_LINKAGE_POINTS="$WORK/points.bin" "$PROGRAM" --benchmark_filter=CentroidLinkage \
  --benchmark_format=csv 2>/dev/null | awk -F, '/BM_CentroidLinkage/ {print $3}')
theirs=$(/usr/bin/python3 - "$WORK/points.bin" <<'PY'
import sys, time, numpy as np
from scipy.cluster.hierarchy import linkage
p = np.fromfile(sys.argv[1], dtype='<f8').reshape(5000, 256)
times = []
for _ in range(3):
    t = time.perf_counter(); linkage(p, method='centroid'); times.append(time.perf_counter() - t)
print(sorted(times)[1] * 1000)
PY
)
printf 'centroid linkage, 5000 x 256: ours %.1f ms, scipy %.1f ms, ratio %.2f\n' "$ours" "$theirs" \
  "$(echo "$ours / $theirs" | bc -l)"
"$PROGRAM" --benchmark_filter=ClusteringStage 2>/dev/null | grep BM_
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
