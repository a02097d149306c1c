#!/usr/bin/env python3
"""Running-text sentences of French message catalogues (the translated campaigns and help of a
game, such as the fr catalogues of the wesnoth-1.16-* packages), one a line, for the French
readings program.

Usage: po_sentences.py FILE_OR_DIR... > lines.txt   (*.mo, read with msgunfmt, or *.po; folders
are read for both in name order)
Each translated message is a paragraph: markup and format fields are dropped and it is cut into
sentences as text_sentences.py cuts them, with the same filters (fewer than four words, no
common French word, repeated).
"""
import pathlib
import re
import subprocess
import sys

FRENCH = re.compile(r"\b(le|la|les|des|une|est|sont|pour|dans|avec|qui|que|du)\b")


def catalogue(path):
    if path.suffix == ".mo":
        return subprocess.run(["msgunfmt", str(path)], capture_output=True, text=True,
                              check=True).stdout
    return path.read_text(encoding="utf-8", errors="replace")


def translations(text):
    """The msgstr strings of a catalogue, each joined from its quoted pieces."""
    current, inside = [], False
    for line in text.splitlines() + [""]:
        if line.startswith("msgstr"):
            inside = True
            current = [line[line.index('"'):]] if '"' in line else []
        elif inside and line.startswith('"'):
            current.append(line)
        elif inside:
            inside = False
            pieces = [piece.strip()[1:-1] for piece in current]
            yield bytes("".join(pieces), "utf-8").decode("unicode_escape").encode(
                "latin-1", errors="replace").decode("utf-8", errors="replace")


files = []
for name in sys.argv[1:]:
    path = pathlib.Path(name)
    files += sorted(p for p in path.rglob("*") if p.suffix in (".mo", ".po")) if path.is_dir() \
        else [path]
seen = set()
for path in files:
    for message in translations(catalogue(path)):
        message = re.sub(r"<[^>]+>|\$[\w.|]+|\{[^}]*\}|%\w", " ", message)
        for block in re.split(r"\n\s*\n", message):
            paragraph = " ".join(block.split())
            for sentence in re.split(r"(?<=[.!?])\s+(?=[«\"(A-ZÀÂÉÈÊÎÔÛÇ—–-])", paragraph):
                sentence = " ".join(sentence.split())
                if len(sentence.split()) < 4 or sentence in seen or not FRENCH.search(sentence):
                    continue
                seen.add(sentence)
                print(sentence)
