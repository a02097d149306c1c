#!/usr/bin/env python3
"""Sentences of fortunes-zh for the Mandarin reading comparison, one a line on standard output.

  bench/mandarin/extract-sentences.py FORTUNES_DIR > sentences.txt

FORTUNES_DIR holds the package's "chinese", "tang300" and "song100" (fortunes-zh installs them
in /usr/share/games/fortunes; scripts/deps/78-g2p-oracles.sh unpacks them under
.deps/oracles/mandarin/root/usr/share/games/fortunes). Each fortune (between "%" lines) is cut
into paragraphs at blank lines, the lines of a paragraph are joined (with no space between
two non-ASCII characters, else with one), terminal colour codes are removed, each paragraph
is cut after 。！？, pieces without a Han character are dropped, and each sentence is kept
once, in the order first met.
"""
import re
import sys
from pathlib import Path

HAN = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff]")
END = re.compile(r"(?<=[。！？])")
COLOUR = re.compile(r"\x1b\[[0-9;]*m")


def paragraphs(text):
    lines = []
    for line in COLOUR.sub("", text).splitlines() + [""]:
        line = line.strip()
        if line and line != "%":
            lines.append(line)
            continue
        if lines:
            joined = lines[0]
            for nxt in lines[1:]:
                both_wide = ord(joined[-1]) >= 0x80 and ord(nxt[0]) >= 0x80
                joined += nxt if both_wide else " " + nxt
            yield joined
        lines = []


def main():
    folder = Path(sys.argv[1])
    seen = set()
    for name in ("chinese", "tang300", "song100"):
        text = (folder / name).read_text(encoding="utf-8", errors="replace")
        for paragraph in paragraphs(text):
            for piece in END.split(paragraph):
                sentence = " ".join(piece.split())
                if sentence and HAN.search(sentence) and sentence not in seen:
                    seen.add(sentence)
                    print(sentence)


if __name__ == "__main__":
    main()
