#!/usr/bin/env python3
"""Sentences of the Chinese manual pages (Debian manpages-zh) for the Mandarin reading
comparison, one a line on standard output; a second source beside fortunes-zh
(extract-sentences.py).

  bench/mandarin/manpage-sentences.py [DIR] > sentences.txt   (DIR: /usr/share/man/zh_CN)

Pages are read in name order. Roff comments and requests are dropped (the text of font macros
and of headings kept), escapes are turned into the characters they stand for, the lines of a
paragraph are joined (with no space between two non-ASCII characters, else with one), each
paragraph is cut after 。！？ and ；, pieces without a Han character are dropped, and each
sentence is kept once, in the order first met.
"""
import gzip
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from roff_text import FONT_MACROS, clean  # noqa: E402

HAN = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff]")
END = re.compile(r"(?<=[。！？；])")
TEXT_MACROS = FONT_MACROS | {"SH", "SS"}
# Italic corrections, beside the escapes every page has.
ITALIC_CORRECTIONS = [(r"\,", ""), (r"\/", "")]


def paragraphs(text):
    current = []

    def joined():
        out = current[0]
        for nxt in current[1:]:
            both_wide = out and nxt and ord(out[-1]) >= 0x80 and ord(nxt[0]) >= 0x80
            out += nxt if both_wide else " " + nxt
        return out

    for raw in text.splitlines():
        if raw.startswith((".\\\"", "'\\\"", "\\\"")):
            continue
        if raw.startswith((".", "'")):
            macro, _, rest = raw[1:].strip().partition(" ")
            if macro in TEXT_MACROS and rest and not macro.startswith("S"):
                current.append(clean(rest.replace('"', ""), ITALIC_CORRECTIONS).strip())
                continue
            if current:
                yield joined()
                current = []
            if macro.startswith("S") and macro in TEXT_MACROS and rest:
                yield clean(rest.replace('"', ""), ITALIC_CORRECTIONS).strip()
            continue
        if raw.strip():
            current.append(clean(raw, ITALIC_CORRECTIONS).strip())
    if current:
        yield joined()


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/man/zh_CN")
    seen = set()
    for path in sorted(root.glob("man*/*.gz")):
        text = gzip.decompress(path.read_bytes()).decode("utf-8", errors="replace")
        for paragraph in paragraphs(text):
            for piece in END.split(paragraph):
                sentence = " ".join(piece.split())
                if sentence and HAN.search(sentence) and sentence not in seen:
                    seen.add(sentence)
                    print(sentence)


if __name__ == "__main__":
    main()
