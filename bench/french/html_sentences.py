#!/usr/bin/env python3
"""Running-text sentences of French HTML documentation (such as gimp-help-fr under
/usr/share/gimp/2.0/help/fr, or libreoffice-help-fr), one a line, for the French readings
program.

Usage: html_sentences.py DIR_OR_FILE... > lines.txt   (folders are read for *.html in name order)
Scripts, styles, code and page heads are dropped; block elements end paragraphs, which are cut
into sentences as text_sentences.py cuts them, with the same filters (fewer than four words, no
common French word, repeated).
"""
import html
import pathlib
import re
import sys

FRENCH = re.compile(r"\b(le|la|les|des|une|est|sont|pour|dans|avec|qui|que|du)\b")
BLOCK = re.compile(r"(?i)</?(p|div|li|ul|ol|h[1-6]|tr|td|th|table|pre|dt|dd|br|title|section|"
                   r"blockquote)\b[^>]*>")
files = []
for name in sys.argv[1:]:
    path = pathlib.Path(name)
    files += sorted(path.rglob("*.html")) if path.is_dir() else [path]
seen = set()
for path in files:
    text = path.read_text(encoding="utf-8", errors="replace")
    text = re.sub(r"(?is)<(script|style|pre|code|head)\b.*?</\1>", " ", text)
    text = html.unescape(re.sub(r"<[^>]+>", " ", BLOCK.sub("\n\n", text)))
    for block in re.split(r"\n\s*\n", text):
        paragraph = " ".join(block.split())
        for sentence in re.split(r"(?<=[.!?])\s+(?=[«\"(A-ZÀÂÉÈÊÎÔÛÇ])", paragraph):
            if len(sentence.split()) < 4 or sentence in seen or not FRENCH.search(sentence):
                continue
            seen.add(sentence)
            print(sentence)
