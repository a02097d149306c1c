#!/usr/bin/env python3
"""Builds the LuxTTS English G2P resource bundle from CMUdict.

    make_bundle.py --dictionary DIR --out BUNDLE_DIR [--tokens TOKENS_TXT]

DIR is the npm package cmu-pronouncing-dictionary (its index.js holds CMUdict as one object
literal, word -> ARPAbet). Every entry is converted with the ARPAbet table below into the
lexicon's IPA symbols, stress marks standing right before the stressed vowel. Written into
BUNDLE_DIR:

    luxtts_en_us_lexicon.tsv.zz   one raw DEFLATE stream of "key<TAB>mid[<TAB>final<TAB>unstr
                                  <TAB>vowel]" lines: lower-case keys, `mid` from the first
                                  pronunciation; the function words of weak_forms.tsv take
                                  their weak form as `mid` and `unstr`, their form before a
                                  vowel as `vowel`, and the first pronunciation as `final`
    luxtts_en_us_g2p_aux.json     phrases, homographs (from CMUdict's alternates), word sets
                                  and letter names (from CMUdict's single-letter entries)
    NOTICE                        where the data comes from

Every symbol written must be listed in alphabet.txt; anything else fails the build. With
--tokens, a model's "tokens.txt" must hold every symbol of the alphabet and those the
phonemizer adds itself (space and , . ! ? ; :) as one-symbol tokens, or the build fails: the
tokenizer would drop the others. Only the standard library is used, so any python3 runs it.
"""

import argparse
import json
import os
import re
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "cmu-pronouncing-dictionary"
LEXICON = "luxtts_en_us_lexicon.tsv.zz"
AUX = "luxtts_en_us_g2p_aux.json"

PRIMARY = "ˈ"
SECONDARY = "ˌ"

# The 15 vowels: (stressed, unstressed). Unstressed AH, ER and IY reduce.
VOWELS = {
    "AA": ("ɑː", "ɑː"),
    "AE": ("æ", "æ"),
    "AH": ("ʌ", "ə"),
    "AO": ("ɔː", "ɔː"),
    "AW": ("aʊ", "aʊ"),
    "AY": ("aɪ", "aɪ"),
    "EH": ("ɛ", "ɛ"),
    "ER": ("ɜː", "ɚ"),
    "EY": ("eɪ", "eɪ"),
    "IH": ("ɪ", "ɪ"),
    "IY": ("iː", "i"),
    "OW": ("oʊ", "oʊ"),
    "OY": ("ɔɪ", "ɔɪ"),
    "UH": ("ʊ", "ʊ"),
    "UW": ("uː", "uː"),
}

# The 24 consonants.
CONSONANTS = {
    "B": "b", "CH": "tʃ", "D": "d", "DH": "ð", "F": "f", "G": "ɡ", "HH": "h", "JH": "dʒ",
    "K": "k", "L": "l", "M": "m", "N": "n", "NG": "ŋ", "P": "p", "R": "ɹ", "S": "s",
    "SH": "ʃ", "T": "t", "TH": "θ", "V": "v", "W": "w", "Y": "j", "Z": "z", "ZH": "ʒ",
}

ALTERNATE = re.compile(r"^(.*)\((\d+)\)$")
PHONE = re.compile(r"^([A-Z]+)([012]?)$")


class BuildError(Exception):
    pass


def to_ipa(arpabet, word):
    """One CMUdict pronunciation ("HH AH0 L OW1", maybe with a "# comment") in IPA."""
    phones = arpabet.split("#", 1)[0].split()
    if not phones:
        raise BuildError(f"{word}: empty pronunciation")
    out = []
    for phone in phones:
        m = PHONE.match(phone)
        if not m:
            raise BuildError(f"{word}: unknown phone {phone!r}")
        name, stress = m.groups()
        if name in VOWELS:
            if not stress:
                raise BuildError(f"{word}: vowel {phone!r} without a stress digit")
            stressed, unstressed = VOWELS[name]
            out.append({"1": PRIMARY + stressed, "2": SECONDARY + stressed, "0": unstressed}[stress])
        elif name in CONSONANTS and not stress:
            out.append(CONSONANTS[name])
        else:
            raise BuildError(f"{word}: unknown phone {phone!r}")
    return "".join(out)


def read_package(package_dir, want_version):
    meta_path = os.path.join(package_dir, "package.json")
    index_path = os.path.join(package_dir, "index.js")
    if not os.path.isfile(meta_path) or not os.path.isfile(index_path):
        raise BuildError(f"{PACKAGE} is missing from {package_dir} "
                         "(scripts/deps/77-luxtts-g2p-resources.sh installs it)")
    with open(meta_path, encoding="utf-8") as f:
        version = json.load(f).get("version")
    if version != want_version:
        raise BuildError(f"{PACKAGE} in {package_dir} is {version}, not the pinned {want_version} "
                         "(scripts/deps/77-luxtts-g2p-resources.sh installs it)")
    with open(index_path, encoding="utf-8") as f:
        text = f.read()
    start = text.find("= {")
    if start < 0:
        raise BuildError(f"{index_path}: no dictionary object")
    try:
        entries = json.loads(text[start + 2:])
    except json.JSONDecodeError as e:
        raise BuildError(f"{index_path}: {e}") from None
    if not isinstance(entries, dict) or len(entries) < 100_000:
        raise BuildError(f"{index_path}: expected CMUdict's 134 000+ entries")
    return version, entries


def pronunciations(entries):
    """Lower-case word -> its pronunciations in CMUdict order (the plain key first)."""
    words = {}
    for key, value in entries.items():
        if not isinstance(value, str):
            raise BuildError(f"{key}: pronunciation is not a string")
        m = ALTERNATE.match(key)
        word, rank = (m.group(1), int(m.group(2))) if m else (key, 1)
        words.setdefault(word.lower(), []).append((rank, value))
    return {w: [v for _, v in sorted(p, key=lambda rv: rv[0])] for w, p in words.items()}


def read_tsv(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if line and not line.startswith("#"):
                rows.append(line.split("\t"))
    return rows


def read_alphabet(path):
    symbols = set()
    for fields in read_tsv(path):
        if len(fields[0]) != 1:
            raise BuildError(f"{path}: {fields[0]!r} is not one symbol")
        symbols.add(fields[0])
    return symbols


def check_symbols(forms, alphabet):
    """Fails naming the first form (and its owner) with a symbol outside the alphabet."""
    for owner, form in forms:
        stray = sorted(set(form) - alphabet)
        if stray:
            raise BuildError(f"{owner}: {form!r} uses {' '.join(stray)}, which alphabet.txt lacks")


# What the phonemizer writes besides the tables' forms: word separators and punctuation.
ROAD_SYMBOLS = set(" ,.!?;:")


def check_tokens(path, alphabet):
    """Fails when the model's token list lacks a symbol the phonemizer may emit."""
    tokens = set()
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if "\t" in line:
                tokens.add(line.split("\t", 1)[0])
    missing = sorted((alphabet | ROAD_SYMBOLS) - tokens)
    if missing:
        raise BuildError(f"{path} lacks the symbols " + " ".join(repr(s) for s in missing))


TENS = ("twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety")
UNITS = ("one", "two", "three", "four", "five", "six", "seven", "eight", "nine")


def unstressed(phones):
    return re.sub(r"[0-9]", "", phones)


def mend_number_compounds(words):
    """A hyphenated number (twenty-one) ends as its last word alone does, with secondary
    stress: CMUdict writes "twenty-one" with the vowel of "won't", not of "one". Only such a
    wrong ending is mended; the others keep CMUdict's own pronunciation, whose tens part may be
    better than the tens word's first one (thirty-five: D IY0, where "thirty" has D IY2)."""
    for tens in TENS:
        for unit in UNITS:
            word = f"{tens}-{unit}"
            if word not in words or tens not in words or unit not in words:
                continue
            if unstressed(words[word][0]).endswith(" " + unstressed(words[unit][0])):
                continue
            tail = words[unit][0].replace("1", "2")
            words[word] = [f"{words[tens][0]} {tail}"] + words[word][1:]


def build_lexicon(words, weak_rows):
    weak = {}
    for fields in weak_rows:
        if len(fields) != 3 or not fields[1]:
            raise BuildError("weak_forms.tsv: bad line " + repr("\t".join(fields)))
        if fields[0] not in words:
            raise BuildError(f"weak_forms.tsv: {fields[0]} is not in CMUdict")
        weak[fields[0]] = (fields[1], fields[2])
    lines, forms = [], []
    for word, prons in words.items():
        if "\t" in word or "\n" in word:
            raise BuildError(f"{word!r}: a key may not hold a TAB or line feed")
        mid = to_ipa(prons[0], word)
        for p in prons[1:]:
            to_ipa(p, word)  # every alternate must convert too
        fields = [word, mid]
        if word in weak:
            # A function word reads weak in running speech: the weak form is its ordinary and
            # its unstressed form, CMUdict's (mostly stressed) form its chunk-final one.
            form, vowel = weak[word]
            fields = [word, form, mid if mid != form else "", form, vowel]
        lines.append("\t".join(fields).rstrip("\t"))
        forms += [(word, f) for f in fields[1:]]
    return "\n".join(lines) + "\n", forms


def build_aux(words, source):
    forms = []
    homographs = {}
    for word, tags in source["homographs"].items():
        if word not in words:
            raise BuildError(f"homograph {word} is not in CMUdict")
        homographs[word] = {}
        for tag, arpabet in tags.items():
            if tag not in ("verb", "past", "noun"):
                raise BuildError(f"homograph {word}: unknown tag {tag}")
            if arpabet not in [p.split("#", 1)[0].strip() for p in words[word]]:
                raise BuildError(f"homograph {word} ({tag}): {arpabet} is none of its CMUdict "
                                 "pronunciations")
            homographs[word][tag] = to_ipa(arpabet, word)
            forms.append((f"homograph {word}", homographs[word][tag]))
    letters = {}
    for letter in "abcdefghijklmnopqrstuvwxyz":
        # The letter's name: its first pronunciation with a primary stress ("a" is first the
        # article "ə", then "ˈeɪ").
        named = [p for p in words.get(letter, []) if re.search(r"[A-Z]1", p)]
        if not named:
            raise BuildError(f"CMUdict has no stressed reading of the letter {letter}")
        letters[letter] = to_ipa(named[0], letter)
        forms.append((f"letter {letter}", letters[letter]))
    for key, phrase in source["phrases"].items():
        if key != key.lower() or key.split(" ") != key.split():
            raise BuildError(f"phrase {key!r}: keys are lower-case words joined by single spaces")
        forms += [(f"phrase {key}", v) for k, v in phrase.items() if k != "flags"]
    aux = {
        "phrases": source["phrases"],
        "homographs": homographs,
        "flag_set": source["flag_set"],
        "letters": letters,
    }
    return json.dumps(aux, ensure_ascii=False, indent=1, sort_keys=True) + "\n", forms


def notice(version, license_text, count):
    return (
        "DrovanAudio_LuxTtsG2pResources.bundle: LuxTTS English pronunciation data\n"
        "\n"
        f"The word lexicon ({count} words) and the letter names and homograph readings of the\n"
        "auxiliary tables are converted from the CMU Pronouncing Dictionary (CMUdict), created\n"
        "by Carnegie Mellon University, as distributed in the npm package\n"
        f"{PACKAGE} {version}, whose documentation describes CMUdict as a public\n"
        "domain pronouncing dictionary. The conversion to IPA symbols, the weak forms, phrases\n"
        "and word sets are this project's own.\n"
        "\n"
        "The package ships only its own licence, which follows.\n"
        "\n" + license_text.rstrip("\n") + "\n"
    )


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dictionary", required=True, help="the npm package's folder")
    parser.add_argument("--out", required=True, help="the bundle folder to write")
    parser.add_argument("--tokens", help="a LuxTTS model's tokens.txt to check the alphabet against")
    args = parser.parse_args()

    with open(os.path.join(HERE, "package.json"), encoding="utf-8") as f:
        want_version = json.load(f)["dependencies"][PACKAGE]
    version, entries = read_package(args.dictionary, want_version)
    words = pronunciations(entries)
    mend_number_compounds(words)
    alphabet = read_alphabet(os.path.join(HERE, "alphabet.txt"))
    if args.tokens:
        check_tokens(args.tokens, alphabet)

    lexicon, lexicon_forms = build_lexicon(words, read_tsv(os.path.join(HERE, "weak_forms.tsv")))
    with open(os.path.join(HERE, "aux_source.json"), encoding="utf-8") as f:
        aux, aux_forms = build_aux(words, json.load(f))
    check_symbols(lexicon_forms + aux_forms, alphabet)

    with open(os.path.join(args.dictionary, "license"), encoding="utf-8") as f:
        license_text = f.read()

    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    deflated = compressor.compress(lexicon.encode("utf-8")) + compressor.flush()
    os.makedirs(args.out, exist_ok=True)
    write_atomically(os.path.join(args.out, LEXICON), deflated)
    write_atomically(os.path.join(args.out, AUX), aux.encode("utf-8"))
    write_atomically(os.path.join(args.out, "NOTICE"),
                     notice(version, license_text, len(words)).encode("utf-8"))
    print(f"LuxTTS G2P resources: {len(words)} words, {len(deflated)} bytes deflated, "
          f"in {args.out}")


if __name__ == "__main__":
    try:
        main()
    except BuildError as e:
        print(f"make_bundle.py: {e}", file=sys.stderr)
        sys.exit(1)
