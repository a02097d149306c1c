#!/usr/bin/env python3
"""Running-text lines of the Debian manpages-fr pages, one sentence a line, for the French
readings program.

Usage: manpage_sentences.py [DIR] [LIMIT] > lines.txt   (DIR: /usr/share/man/fr, LIMIT: 4000)
Roff requests are dropped (the text of font macros kept), escapes are turned into the
characters they stand for, paragraphs are joined and cut into sentences; sentences with
fewer than four words, or repeated ones, are left out. Pages are read in name order.
"""
import gzip
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/man/fr")
limit = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
FONT_MACROS = {"B", "I", "BR", "BI", "IB", "RB", "RI", "IR", "SM", "SB"}
ESCAPES = [(r"\(aq", "'"), (r"\(cq", "'"), (r"\(oq", "'"), (r"\(em", "—"), (r"\(en", "–"),
           (r"\(Fo", "«"), (r"\(Fc", "»"), (r"\(rq", "”"), (r"\(lq", "“"), (r"\(dq", '"'),
           (r"\-", "-"), (r"\e", "\\"), (r"\&", ""), (r"\ ", " "), (r"\~", " "), (r"\:", ""),
           (r"\|", ""), (r"\^", ""), (r"\%", "")]


def clean(line):
    for escape, character in ESCAPES:
        line = line.replace(escape, character)
    line = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", line)
    line = re.sub(r"\\[*n](\[[^]]*\]|\(..|.)", "", line)
    line = re.sub(r"\\\(..", "", line)
    line = re.sub(r"\\\[[^]]*\]", "", line)
    return line.replace("\\", "")


def paragraphs(text):
    current = []
    for raw in text.splitlines():
        if raw.startswith((".\\\"", "'\\\"", "\\\"")):
            continue
        if raw.startswith((".", "'")):
            macro, _, rest = raw[1:].strip().partition(" ")
            if macro in FONT_MACROS and rest:
                current.append(clean(rest.replace('"', "")))
                continue
            if current:
                yield " ".join(current)
                current = []
            continue
        if raw.strip():
            current.append(clean(raw.strip()))
    if current:
        yield " ".join(current)


seen = set()
count = 0
for path in sorted(root.glob("man*/*.gz")):
    text = gzip.decompress(path.read_bytes()).decode("utf-8", errors="replace")
    for paragraph in paragraphs(text):
        for sentence in re.split(r"(?<=[.!?:;])\s+(?=[«\"(A-ZÀÂÉÈÊÎÔÛÇ])", paragraph):
            sentence = " ".join(sentence.split())
            if len(sentence.split()) < 4 or sentence in seen:
                continue
            if not re.search(r"[a-zàâéèêëîïôûùç]{3}", sentence):
                continue
            seen.add(sentence)
            print(sentence)
            count += 1
            if count >= limit:
                sys.exit(0)
