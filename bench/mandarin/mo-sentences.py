#!/usr/bin/env python3
"""Sentences of Chinese message catalogues (the zh_CN .mo files of Debian's game and program
packages, such as the campaigns of wesnoth-1.16-* or freeciv-data) for the Mandarin reading
comparison, one a line on standard output; a source beside fortunes-zh (extract-sentences.py),
the manual pages (manpage-sentences.py) and HTML documentation (html-sentences.py).

  bench/mandarin/mo-sentences.py FILE.mo ... > sentences.txt

Every translated message of each catalogue is read in the catalogue's order: markup (<...>),
printf and brace placeholders, $variables and entities are replaced by a space; each line of a
message is a paragraph, whose white space between two non-ASCII characters is dropped and
other runs become one space (a tab too, so that the readers' columns stay apart). Each
paragraph is cut after 。！？ and ；, pieces without a Han character are dropped, and each
sentence is kept once, in the order first met.
"""
import gettext
import re
import sys

HAN = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff]")
END = re.compile(r"(?<=[。！？；])")
MARK = re.compile(r"<[^>]*>|%[-0-9.]*[sdiuf]|\{[^}]*\}|\$[A-Za-z_][A-Za-z0-9_.]*|&[a-z]+;")
WIDE_GAP = re.compile(r"(?<=[^\x00-\x7f]) (?=[^\x00-\x7f])")


def messages(path):
    with open(path, "rb") as catalogue:
        translations = gettext.GNUTranslations(catalogue)
    for key, text in translations._catalog.items():
        if key != "" and text:
            yield text


def main():
    seen = set()
    for path in sys.argv[1:]:
        for text in messages(path):
            for paragraph in MARK.sub(" ", text).splitlines():
                paragraph = WIDE_GAP.sub("", " ".join(paragraph.split()))
                for piece in END.split(paragraph):
                    piece = piece.strip()
                    if piece and HAN.search(piece) and piece not in seen:
                        seen.add(piece)
                        print(piece)


if __name__ == "__main__":
    main()
