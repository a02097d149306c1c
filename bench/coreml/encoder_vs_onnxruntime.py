#!/usr/bin/python3
"""The speech encoder of EncoderModel.h through our runtime and through ONNX Runtime, timed
in the same run.

Installs onnxruntime-node 1.x from npm into a scratch folder (a peer for this comparison
only, never a dependency of the product), writes the encoder as a compiled folder
(coreml_encoder_bench, our MilWriter) and as ONNX (make_encoder_onnx.py, same seeded
values), then for each thread count runs both, alternating, and prints the median warm
prediction time of each and their ratio (ours / ONNX Runtime: below 1 means we are faster),
the first prediction's time, load time and peak memory. Checks that the outputs agree
within 1e-5 of the output's largest magnitude. Finally prints, as coreml_bench measures it,
each model block's speed as a share of bare sgemm on the same shapes.

usage: encoder_vs_onnxruntime.py BUILD_DIR [--threads 1,8] [--runs 10] [--rounds 2]
                                 [--scratch DIR] [--no-blocks]
Run with Debian's python3 (python3-numpy, python3-onnx) and node on the PATH.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_encoder_onnx  # noqa: E402


def run_json(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def install_onnxruntime(scratch):
    package = os.path.join(scratch, "node_modules", "onnxruntime-node", "package.json")
    if not os.path.exists(package):
        with open(os.path.join(scratch, "package.json"), "w") as f:
            f.write('{"name": "encoder-bench-scratch", "private": true}\n')
        # The package ships its CPU binaries; its install script only fetches GPU ones.
        subprocess.run(["npm", "install", "--prefix", scratch, "--no-audit", "--no-fund",
                        "--ignore-scripts", "onnxruntime-node@1"], check=True,
                       stdout=subprocess.DEVNULL)
    with open(package) as f:
        return json.load(f)["version"]


def compare(ours_path, ort_path):
    ours = np.fromfile(ours_path, np.float32)
    ort = np.fromfile(ort_path, np.float32)
    if ours.shape != ort.shape:
        return False, f"output sizes differ: {ours.size} and {ort.size}"
    scale = float(np.abs(ort).max())
    worst = float(np.abs(ours - ort).max())
    rel = worst / scale if scale else worst
    return rel <= 1e-5, f"max |ours - ort| = {worst:.3g} = {rel:.2g} of max |ort| ({scale:.3g})"


def sgemm_blocks(build):
    bench = os.path.join(build, "bench", "coreml_bench")
    if not os.path.exists(bench):
        return []
    out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_min_time=0.5"],
                         check=True, capture_output=True, text=True).stdout
    # Only the block benchmarks carry a ratio; the overhead benchmark beside them does not.
    return [(b["name"], b["ratio"]) for b in json.loads(out)["benchmarks"] if "ratio" in b]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", help="the CMake build folder (with bench/coreml_encoder_bench)")
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--runs", type=int, default=10, help="warm predictions per process")
    ap.add_argument("--rounds", type=int, default=2, help="alternating processes per side")
    ap.add_argument("--scratch", help="folder for the npm install and the models (kept)")
    ap.add_argument("--no-blocks", action="store_true", help="skip the sgemm block ratios")
    args = ap.parse_args()

    encoder_bench = os.path.join(args.build, "bench", "coreml_encoder_bench")
    scratch = args.scratch or tempfile.mkdtemp(prefix="encoder-bench-")
    os.makedirs(scratch, exist_ok=True)
    try:
        version = install_onnxruntime(scratch)
        onnx_path = os.path.join(scratch, "encoder.onnx")
        folder = os.path.join(scratch, "Encoder.mlmodelc")
        input_path = os.path.join(scratch, "mel.f32")
        make_encoder_onnx.seeded_values(
            1, make_encoder_onnx.FRAMES * make_encoder_onnx.MELS, 2.0).tofile(input_path)
        subprocess.run([sys.executable, os.path.join(HERE, "make_encoder_onnx.py"), onnx_path],
                       check=True)
        subprocess.run([encoder_bench, "write", folder], check=True)
        node_runner = os.path.join(HERE, "encoder_onnxruntime.mjs")

        print(f"encoder: {make_encoder_onnx.LAYERS} layers, width {make_encoder_onnx.WIDTH}, "
              f"{make_encoder_onnx.FRAMES} frames in; onnxruntime-node {version}")
        rows, agree = [], True
        for threads in [int(t) for t in args.threads.split(",")]:
            ours, ort = [], []
            for r in range(args.rounds):
                ours_out = os.path.join(scratch, f"ours-{threads}.f32")
                ort_out = os.path.join(scratch, f"ort-{threads}.f32")
                ours.append(run_json([encoder_bench, "run", folder, str(threads), str(args.runs),
                                      ours_out]))
                ort.append(run_json(["node", node_runner, scratch, onnx_path, str(threads),
                                     str(args.runs), input_path, ort_out]))
                ok, text = compare(ours_out, ort_out)
                agree &= ok
            rows.append((threads, ours, ort, text, ok))

        def med(runs, key):
            return statistics.median(r[key] for r in runs)

        print(f"{'threads':>7} {'ours ms':>9} {'ORT ms':>9} {'ratio':>6} {'first ours/ORT':>16} "
              f"{'load ours/ORT':>16} {'peak MiB ours/ORT':>18}")
        for threads, ours, ort, text, ok in rows:
            print(f"{threads:>7} {med(ours, 'median_ms'):>9.1f} {med(ort, 'median_ms'):>9.1f} "
                  f"{med(ours, 'median_ms') / med(ort, 'median_ms'):>6.2f} "
                  f"{med(ours, 'first_ms'):>7.0f}/{med(ort, 'first_ms'):<8.0f} "
                  f"{med(ours, 'load_ms'):>7.0f}/{med(ort, 'load_ms'):<8.0f} "
                  f"{max(r['peak_mib'] for r in ours):>8.0f}/{max(r['peak_mib'] for r in ort):<9.0f}")
            print(f"{'':>7} outputs {'agree' if ok else 'DISAGREE'}: {text}")
        if len(rows) > 1:
            first, last = rows[0], rows[-1]
            print(f"ours, {last[0]} threads against {first[0]}: "
                  f"{med(first[1], 'median_ms') / med(last[1], 'median_ms'):.2f}x faster")
        if not args.no_blocks:
            print("blocks as a share of bare sgemm on the same shapes (coreml_bench):")
            for name, ratio in sgemm_blocks(args.build):
                print(f"  {name:<28} {ratio:.2f}")
        return 0 if agree else 1
    finally:
        if not args.scratch:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
