#!/usr/bin/env python3
"""Converts the fetched Mandarin sources (fetch-sources.sh) into the front end's file formats.

Writes into OUT:
  pinyin_single.bin    go-pinyin's pinyin_dict.go: code point -> tone-marked readings
  pinyin_phrases.bin   the phrase dictionary bundled in npm pinyin 4.0.0 (first reading of
                       each character of a phrase)
  jieba_hmm_start.bin, jieba_hmm_trans.bin, jieba_hmm_emit.bin
                       python3-jieba's finalseg tables as binary32: -3.14e100 becomes -inf,
                       transitions the tables omit are -inf, and a state a character lacks
                       is -inf in its record
  jieba_oracle.tsv     real sentences (Han runs of fortunes-zh whose characters have all four
                       emission entries) with jieba.finalseg's words, its tables rounded to
                       binary32 as the files hold them: "sentence<TAB>word word ..."

  scripts/mandarin-data/convert.py SCRATCH OUT [--sentences N]
"""
import argparse
import json
import random
import re
import runpy
import struct
import sys
from pathlib import Path

import numpy as np

GO_PINYIN = "root/usr/share/gocode/src/github.com/mozillazg/go-pinyin/pinyin_dict.go"
JIEBA_PACKAGES = "root/usr/lib/python3/dist-packages"
FINALSEG = JIEBA_PACKAGES + "/jieba/finalseg"
FORTUNES = "root/usr/share/games/fortunes"
PINYIN_BUNDLE = "npm/node_modules/pinyin/lib/cjs/pinyin.js"
STATES = "BMES"  # begin, middle, end, single: the files' column order


def reading(text):
    data = text.encode("utf-8")
    if len(data) > 255:
        raise ValueError(f"reading too long: {text!r}")
    return bytes([len(data)]) + data


def readings(texts):
    if len(texts) > 255:
        raise ValueError(f"too many readings: {texts!r}")
    return bytes([len(texts)]) + b"".join(reading(t) for t in texts)


def singles(scratch):
    entry = re.compile(r'^\s*0x([0-9A-Fa-f]+):\s*"([^"]*)",\s*$')
    table = {}
    for line in (scratch / GO_PINYIN).read_text(encoding="utf-8").splitlines():
        match = entry.match(line)
        if match:
            table[int(match.group(1), 16)] = [r for r in match.group(2).split(",") if r]
    if len(table) < 40000:
        raise SystemExit(f"{GO_PINYIN}: only {len(table)} characters found")
    return b"".join(struct.pack("<I", cp) + readings(table[cp]) for cp in sorted(table)), len(table)


def phrases(scratch):
    bundle = (scratch / PINYIN_BUNDLE).read_text(encoding="utf-8")
    start = bundle.index("const phrases_dict = {")
    end = bundle.index("\n};", start)
    entry = re.compile(r'^\s*("(?:[^"\\]|\\.)*"):\s*(\[.*\]),?\s*$')
    table = {}
    for line in bundle[start:end].splitlines()[1:]:
        match = entry.match(line)
        if not match:
            raise SystemExit(f"unexpected phrase line: {line[:80]!r}")
        key = json.loads(match.group(1))
        table[key] = [alternatives[0] for alternatives in json.loads(match.group(2))]
    out = bytearray()
    for key, values in table.items():
        data = key.encode("utf-8")
        out += struct.pack("<H", len(data)) + data + readings(values)
    return bytes(out), len(table)


def binary32(value):
    with np.errstate(over="ignore"):
        return float(np.float32(value))


def f32(value):
    return struct.pack("<f", binary32(value))


def jieba_tables(scratch):
    start = runpy.run_path(str(scratch / FINALSEG / "prob_start.py"))["P"]
    trans = runpy.run_path(str(scratch / FINALSEG / "prob_trans.py"))["P"]
    emit = runpy.run_path(str(scratch / FINALSEG / "prob_emit.py"))["P"]
    inf = float("-inf")
    start_bin = b"".join(f32(start.get(s, inf)) for s in STATES)
    trans_bin = b"".join(f32(trans[p].get(s, inf)) for p in STATES for s in STATES)
    characters = sorted(set().union(*(emit[s].keys() for s in STATES)), key=ord)
    emit_bin = b"".join(
        struct.pack("<I", ord(c)) + b"".join(f32(emit[s].get(c, inf)) for s in STATES)
        for c in characters)
    complete = {c for c in characters if all(c in emit[s] for s in STATES)}
    return (start_bin, trans_bin, emit_bin), len(characters), complete


def oracle_sentences(scratch, complete, count):
    runs = []
    seen = set()
    for name in ("tang300", "song100", "chinese"):
        text = (scratch / FORTUNES / name).read_text(encoding="utf-8", errors="replace")
        for run in re.findall(r"[\u4e00-\u9fff]{2,}", text):
            if run not in seen and all(c in complete for c in run):
                seen.add(run)
                runs.append(run)
    random.Random(2024).shuffle(runs)
    return runs[:count]


def jieba_oracle(scratch, sentences):
    sys.path.insert(0, str(scratch / JIEBA_PACKAGES))
    import jieba.finalseg as finalseg

    # Round the loaded tables in place, so that the segmenter sees what the files hold.
    for state in list(finalseg.start_P):
        finalseg.start_P[state] = binary32(finalseg.start_P[state])
    for table in list(finalseg.trans_P.values()) + list(finalseg.emit_P.values()):
        for key in list(table):
            table[key] = binary32(table[key])
    return [(s, list(finalseg.cut(s))) for s in sentences]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scratch", type=Path)
    parser.add_argument("out", type=Path)
    parser.add_argument("--sentences", type=int, default=400)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    data, count = singles(args.scratch)
    (args.out / "pinyin_single.bin").write_bytes(data)
    print(f"pinyin_single.bin: {count} characters")
    data, count = phrases(args.scratch)
    (args.out / "pinyin_phrases.bin").write_bytes(data)
    print(f"pinyin_phrases.bin: {count} phrases")
    (start, trans, emit), count, complete = jieba_tables(args.scratch)
    (args.out / "jieba_hmm_start.bin").write_bytes(start)
    (args.out / "jieba_hmm_trans.bin").write_bytes(trans)
    (args.out / "jieba_hmm_emit.bin").write_bytes(emit)
    print(f"jieba_hmm_emit.bin: {count} characters, {len(complete)} with all four states")

    results = jieba_oracle(args.scratch, oracle_sentences(args.scratch, complete, args.sentences))
    with open(args.out / "jieba_oracle.tsv", "w", encoding="utf-8") as out:
        for sentence, words in results:
            out.write(sentence + "\t" + " ".join(words) + "\n")
    print(f"jieba_oracle.tsv: {len(results)} sentences")


if __name__ == "__main__":
    main()
