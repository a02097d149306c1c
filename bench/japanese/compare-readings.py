#!/usr/bin/env python3
"""Compares two readings of the same lines, as japanese_readings prints them.

  python3 bench/japanese/compare-readings.py lines.txt before.txt after.txt

Prints each line whose sounds changed (spaces and the place of ん before a consonant aside),
the line and the words that changed, then the number of such lines and of lines that changed
only in their spacing. The readings come from japanese_readings built at each point:
  python3 bench/japanese/extract-lines.py > lines.txt
  build/bench/japanese_readings < lines.txt > after.txt
"""
import difflib
import re
import sys


def sounds(reading):
    return re.sub(r"[ɴmŋnɲ](?=[^aiɯeoɨːʲ]|$)", "N", reading.replace(" ", ""))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().split("\n")
    with open(sys.argv[2], encoding="utf-8") as f:
        before = f.read().split("\n")
    with open(sys.argv[3], encoding="utf-8") as f:
        after = f.read().split("\n")
    changed = spacing = 0
    for text, old, new in zip(lines, before, after):
        if old == new:
            continue
        if sounds(old) == sounds(new):
            spacing += 1
            continue
        changed += 1
        old_words, new_words = old.split(), new.split()
        matcher = difflib.SequenceMatcher(None, old_words, new_words, autojunk=False)
        pieces = [
            " ".join(old_words[i1:i2]) + " -> " + " ".join(new_words[j1:j2])
            for tag, i1, i2, j1, j2 in matcher.get_opcodes()
            if tag != "equal"
        ]
        print(text + "\t" + " ; ".join(pieces))
    print(f"{changed} lines changed in their sounds, {spacing} in their spacing only", file=sys.stderr)


if __name__ == "__main__":
    main()
