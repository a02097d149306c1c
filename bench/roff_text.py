"""Plain text from manual-page (roff) source lines, for the sentence scripts of the language
benchmarks (french/manpage_sentences.py, luxtts/manpage_sentences.py,
mandarin/manpage-sentences.py), which import it from the folder above them.

FONT_MACROS are the requests whose arguments are running text. ESCAPES are the escapes every
script turns into the characters they stand for; a script passes its own additions to clean().
"""
import re

FONT_MACROS = {"B", "I", "BR", "BI", "IB", "RB", "RI", "IR", "SM", "SB"}
ESCAPES = [(r"\(aq", "'"), (r"\(cq", "'"), (r"\(oq", "'"), (r"\(em", "—"), (r"\(en", "–"),
           (r"\(rq", "”"), (r"\(lq", "“"), (r"\(dq", '"'), (r"\-", "-"), (r"\e", "\\"),
           (r"\&", ""), (r"\ ", " "), (r"\~", " "), (r"\:", ""), (r"\|", ""), (r"\^", ""),
           (r"\%", "")]


def clean(line, extra=()):
    """The line with escapes turned into characters (a script's own after the common ones),
    font changes, strings, registers and other named characters dropped, and any backslash
    left removed."""
    for escape, character in (*ESCAPES, *extra):
        line = line.replace(escape, character)
    line = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", line)
    line = re.sub(r"\\[*n](\[[^]]*\]|\(..|.)", "", line)
    line = re.sub(r"\\\(..", "", line)
    line = re.sub(r"\\\[[^]]*\]", "", line)
    return line.replace("\\", "")
