#!/usr/bin/env python3
"""Sentences of Chinese HTML documentation (such as Debian's debian-reference-zh-cn,
debian-faq-zh-cn, maint-guide-zh-cn, debian-edu-doc-zh-cn or gimp-help-zh-cn) for the Mandarin
reading comparison, one a line on standard output; a source beside fortunes-zh
(extract-sentences.py) and the manual pages (manpage-sentences.py).

  bench/mandarin/html-sentences.py FOLDER_OR_FILE ... > sentences.txt

The .html/.htm files under each argument are read in path order. Scripts, styles and comments
are dropped; a block element (paragraph, heading, list item, table cell, line break, pre)
ends a paragraph, other tags are removed; entities are decoded; inside a paragraph, white
space between two non-ASCII characters is dropped and other runs become one space. Each
paragraph is cut after 。！？ and ；, pieces without a Han character are dropped, and each
sentence is kept once, in the order first met.
"""
import html
import re
import sys
from pathlib import Path

HAN = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff]")
END = re.compile(r"(?<=[。！？；])")
DROPPED = re.compile(r"(?is)<(script|style)\b.*?</\1\s*>|<!--.*?-->")
BLOCK = re.compile(
    r"(?i)</?(p|div|h[1-6]|li|dt|dd|td|th|tr|br|pre|table|ul|ol|dl|title|blockquote|hr)\b[^>]*>"
)
TAG = re.compile(r"<[^>]*>")
WIDE_GAP = re.compile(r"(?<=[^\x00-\x7f])\s+(?=[^\x00-\x7f])")


def paragraphs(text):
    text = BLOCK.sub("\n\n", DROPPED.sub(" ", text))
    for block in re.split(r"\n\s*\n", TAG.sub("", text)):
        block = html.unescape(block)
        block = " ".join(WIDE_GAP.sub("", block).split())
        if block:
            yield block


def files(arguments):
    for argument in arguments:
        path = Path(argument)
        if path.is_dir():
            yield from sorted(p for p in path.rglob("*") if p.suffix in (".html", ".htm"))
        else:
            yield path


def main():
    seen = set()
    for path in files(sys.argv[1:]):
        text = path.read_text(encoding="utf-8", errors="replace")
        for paragraph in paragraphs(text):
            for piece in END.split(paragraph):
                sentence = piece.strip()
                if sentence and HAN.search(sentence) and sentence not in seen:
                    seen.add(sentence)
                    print(sentence)


if __name__ == "__main__":
    main()
