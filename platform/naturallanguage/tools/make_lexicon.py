#!/usr/bin/env python3
"""Writes the English word-class lexicon as a C++ source from WordNet's index files.

Usage: make_lexicon.py WORDNET_DIR OUTPUT.cpp
Each entry is one line "word<TAB>classes", sorted by word; classes are the letters n (noun),
v (verb), a (adjective) and r (adverb), most senses first. Multi-word lemmas are left out.
"""
import os
import re
import sys

POS = [("noun", "n"), ("verb", "v"), ("adj", "a"), ("adv", "r")]
WORD = re.compile(r"^[a-z][a-z'-]*$")


def main():
    src, out = sys.argv[1], sys.argv[2]
    senses = {}
    for name, letter in POS:
        path = os.path.join(src, "index." + name)
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith(" "):
                    continue
                fields = line.split()
                if len(fields) < 3 or not WORD.match(fields[0]):
                    continue
                senses.setdefault(fields[0], {})[letter] = int(fields[2])
    order = "nvar"
    lines = []
    for word in sorted(senses):
        counts = senses[word]
        classes = "".join(sorted(counts, key=lambda c: (-counts[c], order.index(c))))
        lines.append(f"{word}\t{classes}\\n")
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("// Generated from the WordNet index files; do not edit.\n")
        f.write("#include <string_view>\n\nnamespace nl::detail {\n")
        f.write("extern const std::string_view kLexicon;\n")
        f.write("const std::string_view kLexicon =\n")
        for i in range(0, len(lines), 64):
            f.write('    "' + "".join(lines[i:i + 64]).replace('"', '\\"') + '"\n')
        f.write('    "";\n}  // namespace nl::detail\n')
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
