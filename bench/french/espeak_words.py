#!/usr/bin/env python3
"""Word readings for french_readings --words: each word of standard input (one a line) with
espeak-ng's French reading, stress and word marks removed, as "word<TAB>phonemes".

espeak-ng joins lines into clauses and may answer a word with more than one line (a word it
reads as English), so one run over the whole list drifts out of step with it. Words are read
100 at a time, each ended as a sentence of its own; a batch whose answer has another number of
lines is read again one word at a time.
"""
import re
import subprocess
import sys

BATCH = 100


def clean(reading):
    reading = re.sub(r"\([a-z]*\)", "", reading)
    return re.sub(r"[ˈˌ‿ \n-]", "", reading)


def espeak(text):
    return subprocess.run(["espeak-ng", "-v", "fr", "-q", "--ipa"], input=text,
                          capture_output=True, text=True, check=True).stdout


words = [line.rstrip("\n") for line in sys.stdin if line.strip()]
for start in range(0, len(words), BATCH):
    batch = words[start:start + BATCH]
    lines = [line for line in espeak("\n\n".join(w + " ." for w in batch) + "\n").split("\n")
             if line.strip()]
    if len(lines) == len(batch):
        readings = [clean(line) for line in lines]
    else:
        readings = [clean(espeak(w + "\n")) for w in batch]
    for word, reading in zip(batch, readings):
        print(f"{word}\t{reading}")
