#!/usr/bin/env python3
"""Writes every include of a DrovanAudio header in one dialect: the path from DrovanAudio/.

    python3 scripts/refactor/toolkit-includes.py            # rewrite the tree in place
    python3 scripts/refactor/toolkit-includes.py --check    # report, change nothing
    python3 scripts/refactor/toolkit-includes.py FILE...    # only these files

The toolkit's areas used to export different include directories: DrovanAudio/ASR, VAD,
Diarizer and Shared exported themselves, TTS exported DrovanAudio/. So "Silero/VadManager.h"
from a recognizer meant VAD/Silero/VadManager.h, and "ASR/Language.h" inside ASR/ meant
Shared/ASR/Language.h. Now the toolkit exports only DrovanAudio/, and an include names its file
as "Area/Family/File.h" ("ASR/Parakeet/ParakeetRunner.h", "Shared/ASR/Language.h",
"VAD/Silero/VadManager.h").

Each quoted include is resolved the way the compiler resolved it before that change: the
including file's folder first, then the include directories the CMake files gave then (listed
below, kept so that lines written the old way, for instance on a branch merged later, still
resolve). One that lands on a file under DrovanAudio/ is rewritten to that file's path from
DrovanAudio/. A line already written so is left alone, so running the script again changes
nothing. Nothing is written when an include that looks like the toolkit's cannot be resolved,
when two of those directories supply different files for it (the target's order decided), or
when the new spelling would name another file from the including folder: each such line is
reported as FILE:LINE and the script exits with status 2.

Rewritten files go through clang-format (root .clang-format), which re-sorts their includes.
--check prints one line per include not in the dialect and exits with status 1 (2 for the
errors above); scripts/check-format.sh runs it.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TOOLKIT = "DrovanAudio"

# The include directories the toolkit's targets exported before the single dialect, whatever
# the order a given target saw them in.
OLD_TOOLKIT_DIRS = [
    "DrovanAudio/ASR",
    "DrovanAudio/VAD",
    "DrovanAudio/Diarizer",
    "DrovanAudio/Shared",
    "DrovanAudio",
    # A library added beside the areas in their manner (exporting its own folder).
    "DrovanAudio/Pipelines",
]
# The other project include directories of that time: an include that one of them resolves is
# not the toolkit's, and one that both they and the toolkit's resolve is ambiguous.
OLD_OTHER_DIRS = [
    "ParluneASR",
    "parlune-lens",
    "native-webauth/src",
    "platform/coreml/src",
    "platform/urlsession/src",
    "text-processing/src",
    "text-processing/src/fst",
    "tests/support",
    "tests/platform/coreml",
    "tests/DrovanAudio/ASR",
    "tests/DrovanAudio/ASR/CustomVocabulary",
    "tests/DrovanAudio/Diarizer",
    "tests/DrovanAudio/TTS/Japanese",
    "tests/DrovanAudio/TTS/Kokoro",
    "tests/DrovanAudio/VAD",
]
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
INCLUDE = re.compile(r'^(\s*#\s*include\s*")([^"]+)(".*)$')


def is_file(relative):
    return os.path.isfile(os.path.join(ROOT, relative))


def norm(*parts):
    return os.path.normpath(os.path.join(*parts))


def search_dirs():
    dirs = list(OLD_TOOLKIT_DIRS) + list(OLD_OTHER_DIRS)
    for include in sorted(glob.glob(os.path.join(ROOT, "platform", "*", "include"))):
        dirs.append(os.path.relpath(include, ROOT))
    return dirs


def toolkit_names():
    """Folder and file names inside the toolkit: an unresolved include naming one of them is a
    broken toolkit include rather than a third-party header such as "ggml.h"."""
    names = set()
    for folder, subfolders, files in os.walk(os.path.join(ROOT, TOOLKIT)):
        names.update(subfolders)
        names.update(files)
    return names


def tracked_sources(paths):
    if paths:
        return sorted({os.path.relpath(os.path.abspath(p), ROOT) for p in paths})
    listing = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        cwd=ROOT, check=True, capture_output=True).stdout.decode("utf-8", "surrogateescape")
    return sorted(p for p in set(listing.split("\0"))
                  if p.endswith(SOURCE_SUFFIXES) and is_file(p))


class Resolver:
    def __init__(self):
        self.dirs = search_dirs()
        self.names = toolkit_names()

    def old_target(self, including_dir, spelled):
        """(file, None) as the compiler found it before, (None, None) when the include is not
        the toolkit's business, or (None, error)."""
        local = norm(including_dir, spelled)
        if is_file(local):
            return local, None
        hits = sorted({norm(d, spelled) for d in self.dirs if is_file(norm(d, spelled))})
        if not hits:
            parts = [p for p in spelled.split("/") if p not in ("", ".", "..")]
            if parts and (parts[0] in self.names or parts[-1] in self.names):
                return None, (f'"{spelled}" resolves to no file (found through another include '
                              'directory? add it to OLD_OTHER_DIRS in this script)')
            return None, None
        if len(hits) > 1:
            if any(self.in_toolkit(h) for h in hits):
                return None, f'"{spelled}" is ambiguous: ' + " or ".join(hits)
            return None, None
        return hits[0], None

    @staticmethod
    def in_toolkit(path):
        return path.startswith(TOOLKIT + "/")

    def rewrite(self, including_dir, spelled):
        """(new spelling or None, error or None) for one quoted include."""
        target, error = self.old_target(including_dir, spelled)
        if error or target is None or not self.in_toolkit(target):
            return None, error
        wanted = target[len(TOOLKIT) + 1:]
        if wanted == spelled:
            return None, None
        # The new spelling must find the same file both now and when the script runs again.
        shadow = norm(including_dir, wanted)
        if is_file(shadow) and shadow != target:
            return None, f'"{wanted}" (for "{spelled}") would name {shadow} from the including folder'
        again, error = self.old_target(including_dir, wanted)
        if error or again != target:
            return None, error or f'"{wanted}" (for "{spelled}") would not name {target}'
        return wanted, None


def main():
    global ROOT
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="report includes not in the dialect; change nothing")
    parser.add_argument("--no-format", action="store_true",
                        help="do not run clang-format on the rewritten files")
    parser.add_argument("--root", default=ROOT,
                        help="the source tree (default: the one holding this script)")
    parser.add_argument("files", nargs="*", help="files to treat (default: every source file)")
    args = parser.parse_args()
    ROOT = os.path.abspath(args.root)

    resolver = Resolver()
    errors, stale, edits = [], [], {}
    for path in tracked_sources(args.files):
        with open(os.path.join(ROOT, path), "rb") as f:
            text = f.read().decode("utf-8", "surrogateescape")
        lines = text.splitlines(keepends=True)
        changed = False
        for number, line in enumerate(lines, 1):
            body = line.rstrip("\r\n")
            match = INCLUDE.match(body)
            if not match:
                continue
            spelled = match.group(2)
            wanted, error = resolver.rewrite(os.path.dirname(path), spelled)
            if error:
                errors.append(f"{path}:{number}: toolkit include {error}")
            elif wanted:
                stale.append(f'{path}:{number}: toolkit include "{spelled}" is not written '
                             f'from DrovanAudio/: "{wanted}"')
                lines[number - 1] = match.group(1) + wanted + match.group(3) + line[len(body):]
                changed = True
        if changed:
            edits[path] = "".join(lines)

    for message in errors:
        print(message, file=sys.stderr)
    if args.check:
        for message in stale:
            print(message, file=sys.stderr)
        if errors or stale:
            print(f"toolkit-includes: {len(stale)} include(s) to rewrite, {len(errors)} error(s); "
                  "python3 scripts/refactor/toolkit-includes.py rewrites them", file=sys.stderr)
        return 2 if errors else (1 if stale else 0)
    if errors:
        print(f"toolkit-includes: {len(errors)} include(s) cannot be rewritten; nothing written",
              file=sys.stderr)
        return 2

    for path, text in edits.items():
        with open(os.path.join(ROOT, path), "wb") as f:
            f.write(text.encode("utf-8", "surrogateescape"))
    if edits and not args.no_format:
        clang_format = shutil.which("clang-format")
        if clang_format is None:
            print("toolkit-includes: clang-format is missing; the rewritten files still need "
                  "`clang-format -i` to sort their includes", file=sys.stderr)
            return 2
        paths = sorted(edits)
        for start in range(0, len(paths), 64):
            subprocess.run([clang_format, "-i"] + paths[start:start + 64], cwd=ROOT, check=True)
    print(f"toolkit-includes: rewrote {len(stale)} include(s) in {len(edits)} file(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
