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

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from roff_text import FONT_MACROS, clean  # noqa: E402

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/man/fr")
limit = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
# French quotation marks, beside the escapes every page has.
GUILLEMETS = [(r"\(Fo", "«"), (r"\(Fc", "»")]


def paragraphs(text):
    current = []
    for raw in text.splitlines():
        if raw.startswith((".\\\"", "'\\\"", "\\\"")):
            continue
        if raw.startswith((".", "'")):
            macro, _, rest = raw[1:].strip().partition(" ")
            if macro in FONT_MACROS and rest:
                current.append(clean(rest.replace('"', ""), GUILLEMETS))
                continue
            if current:
                yield " ".join(current)
                current = []
            continue
        if raw.strip():
            current.append(clean(raw.strip(), GUILLEMETS))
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
