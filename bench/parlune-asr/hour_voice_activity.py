#!/usr/bin/python3
"""Long audio through `parlune-asr transcribe` beside `speech-segmenter -t 1`, timed in the
same run.

Installs, in a private home, a tiny Parakeet-shaped bundle and a voice-activity network of the
real detector's shapes and cost (`parlune_bench_fixture ... network`), writes audio of each
length asked for (default 15 and 60 minutes: n and 4n), and runs, alternating round by round:

- `parlune-asr transcribe --engine parakeet` as the desktop runs it (its own thread setting
  and wait policy): the voice-activity phase is the time from its first progress line (sent
  right before the detector starts) to the next one (the recogniser's first), the whole run
  the process's wall time; peak resident memory from the kernel's accounting;
- `speech-segmenter -t 1` on the same file with the detector model under models/.

Prints medians over rounds, each as seconds and as times real time, their ratio, and the load
average (1/5/15 min) seen after each run; then each program's CPU time (user + system) and
context switches from the kernel's accounting of the child. With `--before OTHER_BUILD_DIR` the other build's
`parlune-asr` runs too, in the same rounds (before, after, speech-segmenter), and gets a row of
its own, the two builds' order turning round every round, and the after/before ratios of
wall, CPU and switches. Never run by the tests.

usage: hour_voice_activity.py [BUILD_DIR] [--minutes 15,60] [--rounds 3] [--segmenter PATH]
                              [--before OTHER_BUILD_DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def loadavg():
    return "/".join(f"{v:.1f}" for v in os.getloadavg())


def wait_with_usage(proc):
    """Waits for the child; returns its kernel accounting: (peak MiB, user + system CPU s,
    voluntary switches, involuntary switches)."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return (usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime, usage.ru_nvcsw,
            usage.ru_nivcsw)


def run_parlune(program, wav, out, env):
    """Returns (voice-activity seconds, whole seconds, peak MiB, CPU s, vol, invol switches)."""
    start = time.monotonic()
    proc = subprocess.Popen([program, "transcribe", "--engine", "parakeet", "--in", wav,
                             "--out", out, "--lang", "en"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, text=True)
    first = second = None
    for line in proc.stdout:
        if not line.startswith("progress = "):
            continue
        now = time.monotonic()
        if first is None:
            first = now
        elif second is None:
            second = now
    peak, cpu, vol, invol = wait_with_usage(proc)
    end = time.monotonic()
    if proc.returncode != 0 or first is None:
        sys.exit(f"parlune-asr failed on {wav} (exit {proc.returncode})")
    return (second or end) - first, end - start, peak, cpu, vol, invol


def run_segmenter(program, wav, model):
    start = time.monotonic()
    proc = subprocess.Popen([program, "--file", wav, "--vad-model", model, "--no-prints",
                             "-t", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak, cpu, vol, invol = wait_with_usage(proc)
    end = time.monotonic()
    if proc.returncode != 0:
        sys.exit(f"speech-segmenter failed on {wav} (exit {proc.returncode})")
    return end - start, peak, cpu, vol, invol


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    ap.add_argument("--minutes", default="15,60")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--segmenter", help="speech-segmenter program (default: BUILD_DIR/bin's)")
    ap.add_argument("--before", help="another build whose parlune-asr runs in the same rounds")
    args = ap.parse_args()

    program = os.path.join(args.build, "bin", "parlune-asr")
    segmenter = args.segmenter or os.path.join(args.build, "bin", "speech-segmenter")
    fixture = os.path.join(args.build, "bench", "parlune_bench_fixture")
    detector = os.path.join(ROOT, "models", "silero-vad", "ggml-silero-vad.bin")
    programs = {"after" if args.before else "parlune-asr": program}
    if args.before:
        programs = {"before": os.path.join(args.before, "bin", "parlune-asr"), **programs}
    for f in (*programs.values(), segmenter, fixture, detector):
        if not os.path.exists(f):
            sys.exit(f"missing {f} (build parlune_bench_fixture and speech-segmenter first)")

    work = tempfile.mkdtemp(prefix="hour-vad-")
    try:
        env = {k: v for k, v in os.environ.items()
               if k not in ("REGISTRY_URL", "MODEL_REGISTRY_URL", "https_proxy", "http_proxy")}
        env["HOME"] = os.path.join(work, "home")
        env["XDG_DATA_HOME"] = os.path.join(env["HOME"], ".local", "share")
        models = os.path.join(env["XDG_DATA_HOME"], "DrovanAudio", "Models")
        lengths = [int(m) for m in args.minutes.split(",")]
        wavs = {}
        for minutes in lengths:
            wavs[minutes] = os.path.join(work, f"speech-{minutes}.wav")
            subprocess.run([fixture, models, wavs[minutes], str(minutes * 60), "network"],
                           check=True)
        print(f"parlune-asr transcribe --engine parakeet (detector of the real network's shapes) "
              f"beside speech-segmenter -t 1; {args.rounds} alternating rounds, medians; "
              f"{os.cpu_count()} cores")
        print(f"{'build':>11} {'minutes':>7} {'VAD s':>7} {'VAD xRT':>8} {'run s':>7} "
              f"{'run xRT':>8} {'peak MiB':>9} {'segmenter s':>12} {'seg xRT':>8} "
              f"{'seg MiB':>8} {'VAD/seg speed':>14} {'run/seg speed':>14}  "
              f"load average per round")
        for minutes in lengths:
            ours = {name: [] for name in programs}
            theirs, loads = [], []
            for r in range(args.rounds):
                # The builds' order turns round every round: neither always runs first.
                order = list(programs.items())
                for name, path in (order if r % 2 == 0 else order[::-1]):
                    ours[name].append(run_parlune(path, wavs[minutes],
                                                  os.path.join(work, "out.json"), env))
                theirs.append(run_segmenter(segmenter, wavs[minutes], detector))
                loads.append(loadavg())
            audio = minutes * 60.0
            seg = statistics.median(t[0] for t in theirs)
            seg_peak = max(t[1] for t in theirs)
            for name, runs in ours.items():
                vad = statistics.median(o[0] for o in runs)
                whole = statistics.median(o[1] for o in runs)
                peak = max(o[2] for o in runs)
                print(f"{name:>11} {minutes:>7} {vad:>7.2f} {audio / vad:>7.0f}x {whole:>7.2f} "
                      f"{audio / whole:>7.0f}x {peak:>9.0f} {seg:>12.2f} {audio / seg:>7.0f}x "
                      f"{seg_peak:>8.0f} {seg / vad:>14.2f} {seg / whole:>14.2f}  "
                      f"{' '.join(loads)}")
            print(f"{'':>11} {'minutes':>7} {'CPU s':>7} {'vol sw':>7} {'invol sw':>8} "
                  f"{'switches':>8}  (medians of the kernel's accounting per process)")
            rows = {name: [(o[3], o[4], o[5]) for o in runs] for name, runs in ours.items()}
            rows["segmenter"] = [(t[2], t[3], t[4]) for t in theirs]
            for name, runs in rows.items():
                print(f"{name:>11} {minutes:>7} {statistics.median(c for c, _, _ in runs):>7.2f} "
                      f"{statistics.median(v for _, v, _ in runs):>7.0f} "
                      f"{statistics.median(i for _, _, i in runs):>8.0f} "
                      f"{statistics.median(v + i for _, v, i in runs):>8.0f}")
            if args.before:
                med = {name: [statistics.median(o[k] for o in ours[name]) for k in (1, 3)]
                       + [statistics.median(o[4] + o[5] for o in ours[name])]
                       for name in ours}
                ratios = [a / b for a, b in zip(med["after"], med["before"])]
                print(f"{'after/before':>11} {minutes:>7} wall {ratios[0]:.3f}  CPU {ratios[1]:.3f}  "
                      f"switches {ratios[2]:.3f}")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
