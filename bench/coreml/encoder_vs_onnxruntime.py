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

Then the same comparison at each thread count with --busy busy-loop processes running beside
it (a desktop during a call, a shared CI machine); at the widest thread count the compressed weight
formats of our runtime (load time, median, peak memory and their ratios to the fp32 run);
and the fp32 encoder of --large-layers layers against ONNX Runtime, with real-time factors.
Every figure carries the load average (1/5/15 min) measured after it.

usage: encoder_vs_onnxruntime.py BUILD_DIR [--threads 1,8] [--runs 10] [--rounds 2]
                                 [--scratch DIR] [--no-blocks] [--large-layers 24]
                                 [--formats fp16,palettized4,int4-blockwise] [--busy 4]
                                 [--before BUILD_DIR]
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


def loadavg():
    return "/".join(f"{v:.1f}" for v in os.getloadavg())


def med(runs, key):
    return statistics.median(r[key] for r in runs)


# The runs of --before's build, by (tag, threads), for print_side_by_side.
BEFORE_RUNS = {}


def side_by_side(encoder_bench, node_runner, scratch, folder, onnx_path, input_path, threads,
                 args, tag):
    """Both runtimes in alternating processes; returns (ours, ort, agreement text, ok). With
    --before, that build's processes alternate with them too (first in every other round)."""
    ours, ort, agree, text = [], [], True, ""
    before = BEFORE_RUNS.setdefault((tag, threads), [])
    before_bench = (os.path.join(args.before, "bench", "coreml_encoder_bench")
                    if args.before else None)
    for round_ in range(args.rounds):
        ours_out = os.path.join(scratch, f"ours-{tag}-{threads}.f32")
        ort_out = os.path.join(scratch, f"ort-{tag}-{threads}.f32")
        before_out = os.path.join(scratch, f"before-{tag}-{threads}.f32")

        def run_before():
            before.append(run_json([before_bench, "run", folder, str(threads), str(args.runs),
                                    before_out]) | {"load": loadavg()})

        if before_bench and round_ % 2 == 0:
            run_before()
        ours.append(run_json([encoder_bench, "run", folder, str(threads), str(args.runs),
                              ours_out]) | {"load": loadavg()})
        if before_bench and round_ % 2 == 1:
            run_before()
        ort.append(run_json(["node", node_runner, scratch, onnx_path, str(threads),
                             str(args.runs), input_path, ort_out]) | {"load": loadavg()})
        ok, text = compare(ours_out, ort_out)
        agree &= ok
    return ours, ort, text, agree


def print_side_by_side(rows, seconds, tag):
    print(f"{'threads':>7} {'ours ms':>9} {'ORT ms':>9} {'ratio':>6} {'RTF ours/ORT':>13} "
          f"{'first ours/ORT':>16} {'load ours/ORT':>16} {'peak MiB ours/ORT':>18} "
          f"{'CPU ms ours/ORT':>15} {'idle CPU ms':>11}  load average")
    for threads, ours, ort, text, ok in rows:
        o, r = med(ours, "median_ms"), med(ort, "median_ms")
        print(f"{threads:>7} {o:>9.1f} {r:>9.1f} {o / r:>6.2f} "
              f"{seconds * 1000 / o:>6.1f}/{seconds * 1000 / r:<6.1f} "
              f"{med(ours, 'first_ms'):>7.0f}/{med(ort, 'first_ms'):<8.0f} "
              f"{med(ours, 'load_ms'):>7.0f}/{med(ort, 'load_ms'):<8.0f} "
              f"{max(x['peak_mib'] for x in ours):>8.0f}/{max(x['peak_mib'] for x in ort):<9.0f} "
              f"{med(ours, 'cpu_ms'):>7.0f}/{med(ort, 'cpu_ms'):<7.0f} "
              f"{med(ours, 'idle_cpu_ms'):>11.1f}  "
              f"{ours[0]['load']} .. {ort[-1]['load']}")
        print(f"{'':>7} outputs {'agree' if ok else 'DISAGREE'}: {text}")
        before = BEFORE_RUNS.get((tag, threads))
        if before:
            b = med(before, "median_ms")
            print(f"{'':>7} before: {b:.1f} ms, ratio {b / r:.2f} to ORT, CPU ms "
                  f"{med(before, 'cpu_ms'):.0f}; after / before {o / b:.2f} "
                  f"(load {before[0]['load']} .. {before[-1]['load']})")


class BusyLoops:
    """`count` processes that keep a core busy each, as other work on a desktop would."""

    def __init__(self, count):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                      for _ in range(count)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", help="the CMake build folder (with bench/coreml_encoder_bench)")
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--runs", type=int, default=10, help="warm predictions per process")
    ap.add_argument("--rounds", type=int, default=2, help="alternating processes per side")
    ap.add_argument("--scratch", help="folder for the npm install and the models (kept)")
    ap.add_argument("--no-blocks", action="store_true", help="skip the sgemm block ratios")
    ap.add_argument("--large-layers", type=int, default=24,
                    help="layers of the large encoder run at the widest thread count (0: skip)")
    ap.add_argument("--formats", default="fp16,palettized4,int4-blockwise",
                    help="compressed weight formats run against our fp32 run ('': skip)")
    ap.add_argument("--before", help="another build folder (an earlier runtime), whose "
                    "encoder runs in processes alternating with ours in each comparison")
    ap.add_argument("--busy", type=int, default=4,
                    help="busy-loop processes beside the loaded-machine run (0: skip)")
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
        seconds = make_encoder_onnx.FRAMES / 100.0

        print(f"encoder: {make_encoder_onnx.LAYERS} layers, width {make_encoder_onnx.WIDTH}, "
              f"{make_encoder_onnx.FRAMES} frames in ({seconds:g} s); onnxruntime-node {version}; "
              f"RTF = audio seconds per second of prediction")
        thread_counts = [int(t) for t in args.threads.split(",")]
        widest = max(thread_counts)
        rows, agree = [], True
        for threads in thread_counts:
            ours, ort, text, ok = side_by_side(encoder_bench, node_runner, scratch, folder,
                                               onnx_path, input_path, threads, args, "fp32")
            agree &= ok
            rows.append((threads, ours, ort, text, ok))
        print_side_by_side(rows, seconds, "fp32")
        if len(rows) > 1:
            first, last = rows[0], rows[-1]
            print(f"ours, {last[0]} threads against {first[0]}: "
                  f"{med(first[1], 'median_ms') / med(last[1], 'median_ms'):.2f}x faster")

        if args.busy:
            print(f"\nwith {args.busy} busy-loop processes beside it:")
            busy_rows = []
            with BusyLoops(args.busy):
                for threads in thread_counts:
                    ours, ort, text, ok = side_by_side(encoder_bench, node_runner, scratch,
                                                       folder, onnx_path, input_path, threads,
                                                       args, "busy")
                    agree &= ok
                    busy_rows.append((threads, ours, ort, text, ok))
            print_side_by_side(busy_rows, seconds, "busy")

        if args.formats:
            fp32 = next(r[1] for r in rows if r[0] == widest)
            print(f"\ncompressed weights, {make_encoder_onnx.LAYERS} layers, {widest} threads "
                  f"(ratios to the fp32 run above):")
            print(f"{'weights':>15} {'file MiB':>9} {'load ms':>8} {'median ms':>10} "
                  f"{'peak MiB':>9} {'load/fp32':>10} {'median/fp32':>12} {'peak/fp32':>10} "
                  f"{'max diff':>9}  load average")
            reference = np.fromfile(os.path.join(scratch, f"ours-fp32-{widest}.f32"), np.float32)
            for fmt in args.formats.split(","):
                fmt_folder = os.path.join(scratch, f"Encoder-{fmt}.mlmodelc")
                subprocess.run([encoder_bench, "write", fmt_folder,
                                str(make_encoder_onnx.LAYERS), fmt], check=True)
                size = os.path.getsize(os.path.join(fmt_folder, "weights", "weight.bin"))
                out_path = os.path.join(scratch, f"ours-{fmt}.f32")
                runs = [run_json([encoder_bench, "run", fmt_folder, str(widest), str(args.runs),
                                  out_path]) | {"load": loadavg()} for _ in range(args.rounds)]
                # Palettes and 4-bit values change the weights: the difference is their error.
                diff = float(np.abs(np.fromfile(out_path, np.float32) - reference).max() /
                             np.abs(reference).max())
                peak = max(x["peak_mib"] for x in runs)
                print(f"{fmt:>15} {size / 2**20:>9.0f} {med(runs, 'load_ms'):>8.0f} "
                      f"{med(runs, 'median_ms'):>10.1f} {peak:>9.0f} "
                      f"{med(runs, 'load_ms') / med(fp32, 'load_ms'):>10.2f} "
                      f"{med(runs, 'median_ms') / med(fp32, 'median_ms'):>12.2f} "
                      f"{peak / max(x['peak_mib'] for x in fp32):>10.2f} {diff:>9.2g}  "
                      f"{runs[0]['load']}")

        if args.large_layers:
            layers = args.large_layers
            print(f"\nfp32 encoder of {layers} layers, {widest} threads:")
            large_onnx = os.path.join(scratch, f"encoder-{layers}.onnx")
            large_folder = os.path.join(scratch, f"Encoder-{layers}.mlmodelc")
            if not os.path.exists(large_onnx):
                subprocess.run([sys.executable, os.path.join(HERE, "make_encoder_onnx.py"),
                                large_onnx, str(layers)], check=True)
            if not os.path.exists(large_folder):
                subprocess.run([encoder_bench, "write", large_folder, str(layers)], check=True)
            ours, ort, text, ok = side_by_side(encoder_bench, node_runner, scratch, large_folder,
                                               large_onnx, input_path, widest, args, "large")
            agree &= ok
            print_side_by_side([(widest, ours, ort, text, ok)], seconds, "large")
            print(f"speed ours / ORT: {med(ort, 'median_ms') / med(ours, 'median_ms'):.2f}x")

        if not args.no_blocks:
            print("\nblocks as a share of bare sgemm on the same shapes (coreml_bench):")
            for name, ratio in sgemm_blocks(args.build):
                print(f"  {name:<28} {ratio:.2f}")
        return 0 if agree else 1
    finally:
        if not args.scratch:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
