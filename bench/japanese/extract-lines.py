#!/usr/bin/env python3
"""Japanese lines with numbers from Debian's manpages-ja, for compare-readings.py.

Prints, once each and in a fixed order, the text lines of the Japanese manual pages under
/usr/share/man/ja (or the folders given) that hold kana or kanji and a number: a kanji numeral
(〇一二三四五六七八九十百千万億) or a digit. Roff requests, comments and font escapes are
removed; lines longer than 200 characters or with bytes that are not UTF-8 are skipped. HTML files (a second source of text,
such as gimp-help-ja's /usr/share/gimp/2.0/help/ja) give the text between their tags, one
sentence (up to 。) a line.
  python3 bench/japanese/extract-lines.py [folder ...] > lines.txt
"""
import gzip
import html
import os
import re
import sys

KANA_KANJI = re.compile(r"[\u3041-\u30ff\u4e00-\u9fff]")
NUMBER = re.compile(r"[〇一二三四五六七八九十百千万億0-9０-９]")
ESCAPES = re.compile(r"\\f(\[[^\]]*\]|\(..|.)|\\s[-+]?\d|\\\(..|\\\[[^\]]*\]|\\[&|^%:]|\\-|\\e")


def html_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as source:
            text = source.read()
    except OSError:
        return
    text = re.sub(r"(?s)<(script|style)\b.*?</\1>", " ", text)
    text = html.unescape(re.sub(r"<[^>]+>", " ", text))
    for block in re.split(r"\n\s*\n", text):
        for sentence in re.split(r"(?<=。)", " ".join(block.split())):
            sentence = sentence.strip()
            if sentence:
                yield sentence


def text_lines(path):
    if path.endswith((".html", ".htm")):
        yield from html_lines(path)
        return
    if path.endswith((".png", ".jpg", ".gif", ".svg", ".xml", ".css", ".js")):
        return
    opener = gzip.open if path.endswith(".gz") else open
    try:
        with opener(path, "rt", encoding="utf-8", errors="replace") as source:
            for raw in source:
                line = raw.rstrip("\n")
                if line.startswith((".\\\"", "'\\\"", "\\\"")):
                    continue
                if line.startswith((".", "'")):
                    # Text carried by font macros (.B, .I, .BR, ...) is kept, requests dropped.
                    match = re.match(r"^[.'](B|I|BR|RB|BI|IB|IR|RI|SH|SS|TP|IP)\s+(.*)$", line)
                    if not match:
                        continue
                    line = match.group(2).replace('"', "")
                line = " ".join(ESCAPES.sub("", line).replace("\\", "").split())
                if line:
                    yield line
    except OSError:
        return


def main():
    roots = sys.argv[1:] or ["/usr/share/man/ja"]
    seen = set()
    for root in roots:
        for folder, _, files in sorted(os.walk(root)):
            for name in sorted(files):
                for line in text_lines(os.path.join(folder, name)):
                    if len(line) > 200 or line in seen or "\ufffd" in line:
                        continue
                    if KANA_KANJI.search(line) and NUMBER.search(line):
                        seen.add(line)
                        print(line)


if __name__ == "__main__":
    main()
