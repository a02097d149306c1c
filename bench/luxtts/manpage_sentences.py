#!/usr/bin/env python3
"""Running-text sentences of the English manual pages of Debian packages, one a line, for
luxtts_corpus_reader: a second source beside the fortunes.

Usage: manpage_sentences.py [PACKAGE...] > sentences.txt   (default: manpages manpages-dev)
The pages are those `dpkg -L` lists under /usr/share/man/man*/, read in name order. Roff
requests are dropped (the text of font macros kept), escapes become the characters they stand
for, the lines of a paragraph are joined and cut into sentences after ".", "!" or "?" before a
capital; displayed examples (.nf/.EX … .fi/.EE) and the SYNOPSIS section are left out, and so
are sentences of fewer than four words, without a lower-case word of three letters, or repeated.
"""
import gzip
import pathlib
import re
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from roff_text import FONT_MACROS, clean  # noqa: E402

CUT = re.compile(r"(?<=[.!?])[\"')\]]*\s+(?=[\"'(\[]?[A-Z])")
NO_FILL = ("nf", "EX")
FILL = ("fi", "EE")


def paragraphs(text):
    current, display, synopsis = [], False, False
    for raw in text.splitlines():
        if raw.startswith((".\\\"", "'\\\"", "\\\"")):
            continue
        if raw.startswith((".", "'")):
            macro, _, rest = raw[1:].strip().partition(" ")
            if macro in NO_FILL:
                display = True
            elif macro in FILL:
                display = False
            if macro == "SH":
                synopsis = rest.strip('"').upper() == "SYNOPSIS"
            if macro in FONT_MACROS and rest and not display and not synopsis:
                current.append(clean(rest.replace('"', "")))
                continue
            if current:
                yield " ".join(current)
                current = []
            continue
        if raw.strip() and not display and not synopsis:
            current.append(clean(raw.strip()))
    if current:
        yield " ".join(current)


def pages(packages):
    listed = subprocess.run(["dpkg", "-L", *packages], capture_output=True, text=True,
                            check=True).stdout.split()
    return sorted(p for p in listed if re.search(r"/usr/share/man/man[^/]*/[^/]+\.gz$", p))


def main():
    seen = set()
    for path in pages(sys.argv[1:] or ["manpages", "manpages-dev"]):
        try:
            with open(path, "rb") as f:
                text = gzip.decompress(f.read()).decode("utf-8", errors="replace")
        except OSError:
            continue
        for paragraph in paragraphs(text):
            for sentence in CUT.split(" ".join(paragraph.split())):
                if len(sentence.split()) < 4 or sentence in seen:
                    continue
                if not re.search(r"\b[a-z]{3,}\b", sentence):
                    continue
                seen.add(sentence)
                print(sentence)


if __name__ == "__main__":
    main()
