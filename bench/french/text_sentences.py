#!/usr/bin/env python3
"""Running-text sentences of French documents in plain text (such as the Debian reference and
FAQ, debian-reference-fr and debian-faq-fr), one a line, for the French readings program.

Usage: text_sentences.py FILE... > lines.txt   (FILE: plain text, gzip-compressed or not)
Paragraphs are the runs of indented lines between blank lines; tables, numbered headings and
lines of symbols are left out. Sentences with fewer than four words, those without a common
French word (left-over English) and repeated ones are dropped.
"""
import gzip
import pathlib
import re
import sys

FRENCH = re.compile(r"\b(le|la|les|des|une|est|sont|pour|dans|avec|qui|que|du)\b")
seen = set()
for name in sys.argv[1:]:
    data = pathlib.Path(name).read_bytes()
    if name.endswith(".gz"):
        data = gzip.decompress(data)
    text = data.decode("utf-8", errors="replace")
    for block in re.split(r"\n\s*\n", text):
        lines = [line.strip() for line in block.splitlines()]
        if any(line.startswith(("|", "+", "$", "#")) for line in lines):
            continue
        paragraph = " ".join(line for line in lines if line)
        paragraph = re.sub(r"\^\[\d+\]", "", paragraph)
        if re.match(r"^[\d.]+ ", paragraph):
            continue
        for sentence in re.split(r"(?<=[.!?])\s+(?=[«\"(A-ZÀÂÉÈÊÎÔÛÇ])", paragraph):
            sentence = " ".join(sentence.split())
            if len(sentence.split()) < 4 or sentence in seen or not FRENCH.search(sentence):
                continue
            seen.add(sentence)
            print(sentence)
