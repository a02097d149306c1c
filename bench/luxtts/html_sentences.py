#!/usr/bin/env python3
"""Running-text sentences of English HTML documentation, one a line, for luxtts_corpus_reader:
sources beside the fortunes and the manual pages, such as the HTML that Debian's
debian-handbook, debian-reference-en, python3.11-doc, postgresql-doc-15, git-doc,
debian-policy, developers-reference and gnu-standards ship.

Usage: html_sentences.py FOLDER > sentences.txt
Every .html file under FOLDER, in path order: the text of each block (a paragraph <div>, a <p>,
a list item, a table cell or a heading) with its markup dropped and its white space folded,
displayed examples (<pre>) left out, cut into sentences after ".", "!" or "?" before a capital;
sentences of fewer than four words, without a lower-case word of three letters, or repeated are
dropped.
"""
import html.parser
import pathlib
import re
import sys

CUT = re.compile(r"(?<=[.!?])[\"')\]]*\s+(?=[\"'(\[]?[A-Z])")
BLOCKS = {"p", "li", "dd", "dt", "td", "th", "h1", "h2", "h3", "h4", "h5", "h6", "div"}


class Paragraphs(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.out, self.text, self.skip = [], [], 0

    def flush(self):
        paragraph = " ".join("".join(self.text).split())
        if paragraph:
            self.out.append(paragraph)
        self.text = []

    def handle_starttag(self, tag, attrs):
        if tag in ("pre", "script", "style"):
            self.flush()
            self.skip += 1
        elif tag in BLOCKS or tag == "br":
            self.flush()

    def handle_endtag(self, tag):
        if tag in ("pre", "script", "style"):
            self.skip = max(0, self.skip - 1)
        elif tag in BLOCKS:
            self.flush()

    def handle_data(self, data):
        if not self.skip:
            self.text.append(data)


def main():
    folder = pathlib.Path(sys.argv[1])
    seen = set()
    for path in sorted(p for p in folder.rglob("*.html") if p.is_file()):
        parser = Paragraphs()
        parser.feed(path.read_text(encoding="utf-8", errors="replace"))
        parser.close()
        parser.flush()
        for paragraph in parser.out:
            for sentence in CUT.split(paragraph):
                if len(sentence.split()) < 4 or sentence in seen:
                    continue
                if not re.search(r"\b[a-z]{3,}\b", sentence):
                    continue
                seen.add(sentence)
                print(sentence)


if __name__ == "__main__":
    main()
