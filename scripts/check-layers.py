#!/usr/bin/env python3
"""Checks that the toolkit's layers point down, in its link lines and in its includes.

    python3 scripts/check-layers.py            # the tree holding this script
    python3 scripts/check-layers.py --root DIR # another tree laid out the same way

The toolkit (DrovanAudio/) has one library per area, in three layers:

    ASR                        drovan_asr: recognizers, some on voice activity or speakers
    VAD  Diarizer  TTS         drovan_vad, drovan_diarizer, drovan_tts
    Shared                     drovan_shared

Shared is at the bottom; VAD, Diarizer and TTS stand on Shared and know nothing of one another;
ASR stands on VAD, Diarizer and Shared (Canary splits recordings at the pauses the detector
finds, transcribe-lite labels words with a diarizer's speakers), and nothing stands on ASR:
what recognizers, detectors and diarizers all speak (ASRError, VadSegment) lives in Shared.
Two rules follow, and this script fails on every line that breaks one of them:

- links: a toolkit library's target_link_libraries (in DrovanAudio/**/CMakeLists.txt) names
  only toolkit libraries of the areas below it (platform and third-party libraries are not the
  toolkit's business here);
- includes: a file in DrovanAudio/<Area>/ includes toolkit headers ("Area/Family/File.h", the
  one include dialect) only of its own area and of the areas below it.

Inside an area, the folders its families share stand in layers of their own (SHARED_FOLDERS):
a file in one of them includes, of its own area, only that folder and the shared folders below
it, never a family (TTS/Text knows nothing of TTS/Kokoro, TTS/Shared nothing of TTS/G2P).
Families are not ordered among themselves here: a family that builds on another says so in
DrovanAudio/README.md.

Each breach is reported as FILE:LINE with the rule; the exit status is 1 then, 0 otherwise.
The areas a library belongs to come from the add_library lines of the areas' CMake files, so a
new area must be placed in BELOW before it can link or be included. scripts/check-format.sh
runs this script.
"""

import argparse
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
TOOLKIT = "DrovanAudio"

# Each area with the areas it stands on (everything below it, not only the next layer).
BELOW = {
    "Shared": (),
    "VAD": ("Shared",),
    "Diarizer": ("Shared",),
    "TTS": ("Shared",),
    "ASR": ("VAD", "Diarizer", "Shared"),
}

# The folders an area's families share, each with the shared folders of the same area it stands
# on. Any other folder of the area is a family, which may stand on all of these.
SHARED_FOLDERS = {
    "ASR": {"Types": (), "Tokenization": ("Types",)},
    "TTS": {"Shared": (), "Text": ("Shared",), "G2P": ("Shared", "Text")},
}

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
INCLUDE = re.compile(rb'^[ \t]*#[ \t]*include[ \t]*"([^"\n]+)"', re.M)
LINE_COMMENT = re.compile(r"#[^\n]*")
COMMAND = re.compile(r"\b(add_library|target_link_libraries|foreach|set)\s*\(([^)]*)\)", re.S)
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE",
            "LINK_INTERFACE_LIBRARIES", "debug", "optimized", "general"}
# Installed packages and hidden folders are not the toolkit's sources.
SKIPPED_FOLDERS = {"node_modules"}


def rule_text(area):
    below = BELOW[area]
    if not below:
        return f"{area} is the bottom layer and stands on no other area"
    return f"{area} stands only on {', '.join(below)}"


def walk(top):
    for folder, subfolders, files in os.walk(top):
        subfolders[:] = sorted(d for d in subfolders
                               if d not in SKIPPED_FOLDERS and not d.startswith("."))
        yield folder, files


def cmake_files(root):
    for folder, files in walk(os.path.join(root, TOOLKIT)):
        if "CMakeLists.txt" in files:
            yield os.path.join(folder, "CMakeLists.txt")


def area_of(root, path):
    parts = os.path.relpath(path, os.path.join(root, TOOLKIT)).split(os.sep)
    return parts[0] if len(parts) > 1 else None


def commands(path):
    """(name, arguments, line) for each add_library, target_link_libraries, foreach and set."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Comments out, newlines kept, so that offsets still give line numbers.
    stripped = LINE_COMMENT.sub(lambda m: " " * len(m.group(0)), text)
    for match in COMMAND.finditer(stripped):
        line = stripped.count("\n", 0, match.start()) + 1
        yield match.group(1), match.group(2).split(), line


def check_links(root, problems):
    libraries = {}  # library name -> area, from the areas' add_library lines
    parsed = []
    for path in cmake_files(root):
        area = area_of(root, path)
        loops = {}
        for name, args, line in commands(path):
            # Variables a link line may use: a loop's items or a list set in the same file.
            if name == "foreach" and len(args) > 1 and args[1] not in ("IN", "RANGE"):
                loops[args[0]] = args[1:]
            elif name == "set" and args:
                loops[args[0]] = [a for a in args[1:] if a not in ("CACHE", "PARENT_SCOPE")]
            elif name == "add_library" and args and area:
                if "IMPORTED" not in args and "ALIAS" not in args:
                    libraries[args[0]] = (area, os.path.relpath(path, root), line)
            elif name == "target_link_libraries" and args:
                parsed.append((path, line, args[0], args[1:], dict(loops)))

    for library, (area, where, line) in sorted(libraries.items()):
        if area not in BELOW:
            problems.append(f"{where}:{line}: {library} belongs to the area {area}, which has no "
                            "place among the toolkit's layers (add it to BELOW in "
                            "scripts/check-layers.py and to DrovanAudio/README.md)")

    for path, line, target, items, loops in parsed:
        if target not in libraries:
            continue  # a program, test or generator target: not a toolkit library
        area = libraries[target][0]
        if area not in BELOW:
            continue
        where = os.path.relpath(path, root)
        for item in items:
            if item in KEYWORDS:
                continue
            names = [item]
            variable = re.fullmatch(r"\$\{(\w+)\}", item)
            if variable:
                # One set elsewhere (a package's libraries) names no toolkit library.
                names = loops.get(variable.group(1), [])
            for name in names:
                if name == target or name not in libraries:
                    continue
                linked = libraries[name][0]
                if linked not in BELOW[area]:
                    problems.append(f"{where}:{line}: {target} ({area}) links {name} ({linked}): "
                                    f"toolkit libraries link only downward; {rule_text(area)}")


def check_includes(root, problems):
    toolkit = os.path.join(root, TOOLKIT)
    for area in sorted(os.listdir(toolkit)):
        if not os.path.isdir(os.path.join(toolkit, area)):
            continue
        for folder, files in walk(os.path.join(toolkit, area)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    data = f.read()
                for match in INCLUDE.finditer(data):
                    spelled = match.group(1).decode("utf-8", "surrogateescape")
                    included = spelled.split("/")[0]
                    if included == area:
                        check_shared_folder(root, path, data, match, area, spelled, problems)
                        continue
                    # Only the toolkit's own areas matter; "coreml/MLModel.h" is the platform's.
                    if included not in BELOW or included == area or included in BELOW.get(area, ()):
                        continue
                    where = os.path.relpath(path, root)
                    number = data.count(b"\n", 0, match.start()) + 1
                    if area not in BELOW:
                        problems.append(f"{where}:{number}: includes \"{spelled}\" from the "
                                        f"area {area}, which has no place among the toolkit's "
                                        "layers (add it to BELOW in scripts/check-layers.py)")
                    else:
                        # A piece two areas both need belongs below both of them.
                        hint = ("; what two areas share belongs in Shared"
                                if BELOW[area] == ("Shared",) else "")
                        problems.append(f"{where}:{number}: includes \"{spelled}\" ({included}): "
                                        "an area includes only itself and the areas below it; "
                                        f"{rule_text(area)}{hint}")


def check_shared_folder(root, path, data, match, area, spelled, problems):
    """An include within one area, from one of the folders its families share."""
    folders = SHARED_FOLDERS.get(area, {})
    parts = os.path.relpath(path, os.path.join(root, TOOLKIT, area)).split(os.sep)
    folder = parts[0] if len(parts) > 1 else None
    if folder not in folders:
        return  # a family, or a file at the area's top
    pieces = spelled.split("/")
    included = pieces[1] if len(pieces) > 2 else None
    if included is None or included == folder or included in folders[folder]:
        return
    below = folders[folder]
    rule = (f"{area}/{folder} stands only on " + ", ".join(f"{area}/{b}" for b in below)
            if below else f"{area}/{folder} stands on no other folder of {area}")
    kind = "a family" if included not in folders else "a shared folder above it"
    number = data.count(b"\n", 0, match.start()) + 1
    problems.append(f"{os.path.relpath(path, root)}:{number}: includes \"{spelled}\" ({kind}): "
                    f"a folder {area}'s families share includes only itself and the shared "
                    f"folders below it; {rule}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=ROOT,
                        help="the source tree (default: the one holding this script)")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    if not os.path.isdir(os.path.join(root, TOOLKIT)):
        print(f"check-layers: no {TOOLKIT}/ under {root}", file=sys.stderr)
        return 2
    problems = []
    check_links(root, problems)
    check_includes(root, problems)
    for message in problems:
        print(message, file=sys.stderr)
    if problems:
        print(f"check-layers: {len(problems)} line(s) point up or sideways between the "
              "toolkit's areas or shared folders (DrovanAudio/README.md, \"Libraries and the way they link\")",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
