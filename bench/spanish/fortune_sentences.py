#!/usr/bin/env python3
"""Sentences of the Debian fortunes-es cookies, one a line, for the Spanish readings program.

Usage: fortune_sentences.py [DIR] > sentences.txt   (DIR: /usr/share/games/fortunes/es)
Every cookie file under DIR is read (those of the "off" folder are stored in rot13 and are
decoded); each cookie's lines are joined
and cut after ". ", "! ", "? " before a capital or an opening mark; repeated sentences are
kept once, in the order first met.
"""
import codecs
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/games/fortunes/es")
seen = set()
for path in sorted(root.rglob("*.fortunes")):
    text = path.read_text(encoding="utf-8", errors="replace")
    if path.parent.name == "off":
        text = codecs.decode(text, "rot13")
    for cookie in text.split("\n%\n"):
        joined = " ".join(line.strip() for line in cookie.splitlines() if line.strip())
        for sentence in re.split(r"(?<=[.!?»])\s+(?=[¿¡«\"(A-ZÁÉÍÓÚÑ-])", joined):
            sentence = sentence.strip()
            if re.search(r"[A-Za-zÁÉÍÓÚÑáéíóúñ]{2}", sentence) and sentence not in seen:
                seen.add(sentence)
                print(sentence)
