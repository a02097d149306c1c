#!/usr/bin/env python3
"""Compares the LuxTTS English lexicon with espeak-ng on a word sample: a sanity check of the
ARPAbet-to-IPA conversion, not a test oracle (the two differ by design in places, such as
espeak-ng's flapped t and its reduced vowels).

    scripts/luxtts-lexicon-vs-espeak.py [--bundle DIR] [--text FILE] [--spread N] [--show K]

The sample is every distinct word of --text (default: the GPL-3 text of base-files) that the
lexicon holds, plus every N-th purely alphabetic key of the lexicon. Each word's reading alone
(its `final` form when it has one, else `mid`, as for a chunk of one word) is compared with
`espeak-ng -q --ipa -v en-us` of the word alone. Prints the share of exact
matches, of matches once stress marks are ignored, and once stress and length are ignored with
espeak-ng's allophones folded (ɾ -> t or d, ᵻ -> ɪ, ɐ -> ə, ...), then the most frequent
symbol differences and K sample mismatches.
"""

import argparse
import collections
import difflib
import os
import re
import subprocess
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_BUNDLE = os.path.join(ROOT, "build", "bin", "DrovanAudio_LuxTtsG2pResources.bundle")
STRESS = "ˈˌ"
# espeak-ng symbols folded onto the lexicon's for the loosest comparison.
FOLD = {"ɾ": "t", "ᵻ": "ɪ", "ɐ": "ə", "ʔ": "t", "ɬ": "l", "n̩": "ən", "ɫ": "l", "ɚː": "ɚ"}


def read_lexicon(bundle):
    with open(os.path.join(bundle, "luxtts_en_us_lexicon.tsv.zz"), "rb") as f:
        text = zlib.decompress(f.read(), -15).decode("utf-8")
    rows = {}
    for line in text.split("\n"):
        fields = line.split("\t")
        if len(fields) >= 2:
            final = fields[2] if len(fields) > 2 else ""
            rows[fields[0]] = final or fields[1]
    return rows


def espeak(words):
    """One IPA line per word; falls back to one call per word if espeak-ng merges lines."""
    run = subprocess.run(["espeak-ng", "-q", "--ipa", "-v", "en-us"], input="\n".join(words),
                         capture_output=True, text=True, check=True)
    lines = [l.strip() for l in run.stdout.split("\n") if l.strip()]
    if len(lines) == len(words):
        return lines
    return [subprocess.run(["espeak-ng", "-q", "--ipa", "-v", "en-us", w], capture_output=True,
                           text=True, check=True).stdout.strip() for w in words]


def strip_stress(s):
    return "".join(c for c in s if c not in STRESS)


def loose(s):
    s = strip_stress(s).replace("ː", "")
    for a, b in FOLD.items():
        s = s.replace(a.replace("ː", ""), b)
    return s.replace(" ", "")


def loose_equal(ours, theirs):
    # A flap stands for t or d: try both readings of each ɾ.
    a, b = loose(ours), strip_stress(theirs).replace("ː", "")
    for x, y in FOLD.items():
        if x != "ɾ":
            b = b.replace(x.replace("ː", ""), y)
    b = b.replace(" ", "")
    if len(a) != len(b):
        return False
    return all(p == q or (q == "ɾ" and p in "td") for p, q in zip(a, b))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bundle", default=DEFAULT_BUNDLE)
    parser.add_argument("--text", default="/usr/share/common-licenses/GPL-3")
    parser.add_argument("--spread", type=int, default=250,
                        help="also take every N-th alphabetic key of the lexicon")
    parser.add_argument("--show", type=int, default=25, help="sample mismatches to print")
    args = parser.parse_args()

    rows = read_lexicon(args.bundle)
    with open(args.text, encoding="utf-8") as f:
        text_words = sorted({w.lower() for w in re.findall(r"[A-Za-z]+(?:'[A-Za-z]+)?", f.read())})
    common = [w for w in text_words if w in rows]
    alphabetic = sorted(k for k in rows if re.fullmatch(r"[a-z]+", k))
    spread = [w for w in alphabetic[:: args.spread] if w not in set(common)]

    symbol_diffs = collections.Counter()
    espeak_only = collections.Counter()
    ours_symbols = set("".join(rows.values()))
    for label, sample in (("GPL-3 words", common), ("lexicon spread", spread)):
        theirs = espeak(sample)
        exact = nostress = close = 0
        mismatches = []
        for word, other in zip(sample, theirs):
            mine = rows[word]
            for c in other:
                if c not in ours_symbols and not c.isspace():
                    espeak_only[c] += 1
            if mine == other:
                exact += 1
            if strip_stress(mine) == strip_stress(other):
                nostress += 1
            if loose_equal(mine, other):
                close += 1
            else:
                mismatches.append((word, mine, other))
                ops = difflib.SequenceMatcher(a=strip_stress(mine), b=strip_stress(other),
                                              autojunk=False).get_opcodes()
                for tag, i1, i2, j1, j2 in ops:
                    if tag != "equal":
                        a = strip_stress(mine)[i1:i2] or "∅"
                        b = strip_stress(other)[j1:j2] or "∅"
                        symbol_diffs[f"{a} -> {b}"] += 1
        n = len(sample)
        pct = lambda k: f"{k:5d} ({100.0 * k / n:5.1f} %)" if n else "0"
        print(f"{label}: {n} words")
        print(f"  identical                         {pct(exact)}")
        print(f"  identical without stress marks    {pct(nostress)}")
        print(f"  close (no stress/length, folded)  {pct(close)}")
        for word, mine, other in mismatches[: args.show]:
            print(f"    {word:16s} ours {mine:18s} espeak-ng {other}")
    print("most frequent differences (ours -> espeak-ng, stress ignored):")
    for diff, count in symbol_diffs.most_common(20):
        print(f"  {count:5d}  {diff}")
    print("symbols espeak-ng emits that the lexicon never does:",
          " ".join(f"{c} ({n})" for c, n in espeak_only.most_common()) or "none")


if __name__ == "__main__":
    try:
        main()
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"luxtts-lexicon-vs-espeak: {e}", file=sys.stderr)
        sys.exit(1)
