#!/usr/bin/env python3
"""Sentences of the English fortune files (Debian's fortunes package), one a line, for
luxtts_corpus_reader: every fortune's white space folded to single spaces, then cut after ".",
"!" or "?" where a space and a capital, digit or quotation mark follow, but not after a title or
"St." before a name. Attributions ("-- Name") are sentences of their own; a sentence without a
letter is dropped, and so is one holding CJK text or terminal colour escapes. Each distinct
sentence is written once.
  bench/luxtts/fortune_sentences.py [/usr/share/games/fortunes] > sentences.txt"""
import os
import re
import sys

SKIP = {"art", "ascii-art"}  # pictures, not text
FOREIGN = re.compile("[\x1b\u2e80-\uffff]")  # colour escapes, CJK text of a few files
NO_CUT_AFTER = "".join(rf"(?<!\b{t}\.)" for t in ("Mr", "Mrs", "Ms", "Dr", "St", "Mt"))
CUT = re.compile(r"(?<=[.!?])" + NO_CUT_AFTER + r"[\"')\]]*\s+(?=[\"'(\[]?[A-Z0-9])")


def fortunes(folder):
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if "." in name or name in SKIP or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            yield from f.read().split("\n%\n")


def sentences(fortune):
    for part in re.split(r"\n\s*--", fortune):
        for sentence in CUT.split(" ".join(part.split())):
            sentence = sentence.strip()
            if re.search("[A-Za-z]", sentence) and not FOREIGN.search(sentence):
                yield sentence


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/games/fortunes"
    seen = set()
    for fortune in fortunes(folder):
        for sentence in sentences(fortune):
            if sentence not in seen:
                seen.add(sentence)
                print(sentence)


if __name__ == "__main__":
    main()
