#!/usr/bin/env python3
"""Give every toolkit error type one accessor for its case: `errorCase()`.

The toolkit's error types (every class under DrovanAudio/ deriving from platform::Error, directly
or through another toolkit error) grew three names for the accessor of their case: `kind()`,
`errorCase()` and `errorCode()`. This script renames the declarations inside those classes and
every call site on them in the sources, tests, benchmarks and fuzzers to `errorCase()`.

Other types keep their accessors: the platform layers' errors model the platform's numeric
codes (`Code kind()` / `Code errorCode()`), the command line's own errors keep `errorCode()`,
and values such as `UnifiedModelFamily::kind()` are no errors at all. A call site is renamed only
when its receiver resolves to a toolkit error: by the receiver's declaration in the file, else by
a `Type::Kind::` / `Type::Code::` named in the same statement, else by where the file lives
(toolkit sources and tests). Calls resolved by the last rule are listed so they can be checked;
the build checks the rest (a wrong rename does not compile).

Idempotent: a second run changes nothing. The files it changes are formatted with clang-format
(when it is on the PATH). Run from anywhere:
    python3 scripts/refactor/one-error-accessor.py          # rewrite in place
    python3 scripts/refactor/one-error-accessor.py --check  # exit 1 if anything would change
"""

import argparse
import pathlib
import re
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
NEW = "errorCase"
OLD = ("kind", "errorCode")
TOOLKIT = "DrovanAudio"
# Where call sites may live; the platform layers and their tests only use platform errors.
SCAN = ["DrovanAudio", "ParluneASR", "parlune-lens", "native-webauth", "tests", "bench", "fuzz",
        "platform", "speech-segmenter", "text-processing"]
SKIP_DIRS = {"build", "build-asan", ".deps", "node_modules", ".git"}
EXTENSIONS = {".h", ".hpp", ".hh", ".cpp", ".cc", ".cxx", ".inl", ".ipp"}
# Folders whose unresolved calls default to a toolkit error.
TOOLKIT_HOMES = ("DrovanAudio/", "tests/DrovanAudio/", "bench/", "fuzz/")

CLASS_RE = re.compile(
    r"\b(?:class|struct)\s+(\w+)(?:\s+final)?\s*:\s*(?:public\s+)?((?:::)?(?:\w+::)*\w+)\s*(?:,[^{;]*)?\{")
ACCESSOR_DECL_RE = re.compile(r"\b(\w+)\s*\(\)\s*const\b")
CALL_RE = re.compile(r"(\.|->)\s*(kind|errorCode)\s*\(\s*\)")
UNQUALIFIED_CALL_RE = re.compile(r"(?<![\w.>:])(kind|errorCode)\s*\(\s*\)(?!\s*const)")
MEMBER_POINTER_RE = re.compile(r"&\s*((?:\w+::)*)(\w+)::(kind|errorCode)\b(?!\s*\()")


def source_files():
    for top in SCAN:
        base = ROOT / top
        if not base.exists():
            continue
        for path in base.rglob("*"):
            if path.suffix in EXTENSIONS and path.is_file() and not (
                    SKIP_DIRS & set(path.relative_to(ROOT).parts)):
                yield path


def strip_comments_and_strings(text):
    """Same length as text, with comments and literals blanked, so offsets stay valid."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = " "
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            for k in range(i + 2, end - 1):
                if out[k] != "\n":
                    out[k] = " "
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            for k in range(i + 1, min(j, n)):
                out[k] = " "
            i = j + 1
        else:
            i += 1
    return "".join(out)


def matching_brace(code, open_at):
    depth = 0
    for i in range(open_at, len(code)):
        if code[i] == "{":
            depth += 1
        elif code[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    return len(code)


def class_bodies(code):
    """(name, base, body_start, body_end) for every class with a base in the file."""
    for m in CLASS_RE.finditer(code):
        open_at = m.end() - 1
        yield m.group(1), m.group(2).split("::")[-1], open_at, matching_brace(code, open_at)


def own_members(code, start, end):
    """Spans of the class body outside its nested classes."""
    spans, i = [], start + 1
    for m in CLASS_RE.finditer(code, start + 1, end):
        if m.start() < i:
            continue
        spans.append((i, m.start()))
        i = matching_brace(code, m.end() - 1) + 1
    spans.append((i, end))
    return spans


def in_toolkit(path):
    return path.relative_to(ROOT).parts[0] == TOOLKIT


def survey(files):
    """Toolkit error classes, and the other classes that declare one of the old accessors."""
    classes = []  # (path, name, base, start, end)
    for path, code in files.items():
        for name, base, start, end in class_bodies(code):
            classes.append((path, name, base, start, end))
    toolkit = set()
    changed = True
    while changed:
        changed = False
        for path, name, base, _, _ in classes:
            if in_toolkit(path) and name not in toolkit and (base == "Error" or base in toolkit):
                toolkit.add(name)
                changed = True
    others = set()
    for path, code in files.items():
        for m in re.finditer(r"\b(?:class|struct)\s+(\w+)\b[^;{()]*\{", code):
            if m.group(1) in toolkit and in_toolkit(path):
                continue
            end = matching_brace(code, m.end() - 1)
            for s, e in own_members(code, m.end() - 1, end):
                if re.search(r"\b(kind|errorCode)\s*\(\)\s*const", code[s:e]):
                    others.add(m.group(1))
    return classes, toolkit, others


def statement_around(code, at):
    start = max(code.rfind(";", 0, at), code.rfind("{", 0, at), code.rfind("}", 0, at)) + 1
    end = code.find(";", at)
    return code[start:len(code) if end < 0 else end]


def receiver_name(code, dot_at):
    m = re.search(r"(\w+)\s*(?:\[[^\]]*\])?\s*$", code[:dot_at])
    if not m or code[:dot_at].rstrip().endswith(")"):
        return None
    return m.group(1)


def declared_type(code, name, before):
    decl = re.compile(r"\b((?:\w+::)*\w+)\s*(?:<[^<>;]*>)?\s*(?:const\s*)?[&*]*\s*\b" +
                      re.escape(name) + r"\s*(?=[)=;,{\[(:])")
    found = None
    for m in decl.finditer(code, 0, before):
        if m.group(1) not in ("return", "const", "auto", "else", "case", "throw", name):
            found = m.group(1).split("::")[-1]
        elif m.group(1) == "auto":
            found = None
    return found


def aliases(code):
    """`using X = A::B;` in the file: X stands for B."""
    return {m.group(1): m.group(2).split("::")[-1]
            for m in re.finditer(r"\busing\s+(\w+)\s*=\s*((?:\w+::)*\w+)\s*;", code)}


def resolve(code, call, toolkit, others, alias, rel):
    """True when the call's receiver is a toolkit error; the second value says how it was found."""
    name = receiver_name(code, call.start())
    if name:
        t = declared_type(code, name, call.start())
        t = alias.get(t, t)
        if t in toolkit:
            return True, "declaration"
        if t in others:
            return False, "declaration"
    statement = statement_around(code, call.start())
    for m in re.finditer(r"\b(\w+)::(Kind|Code|Case)::", statement):
        t = alias.get(m.group(1), m.group(1))
        if t in toolkit:
            return True, "statement"
        if t in others:
            return False, "statement"
    for m in re.finditer(r"\b(\w+)\s*(?:const\s*)?&", statement):
        t = alias.get(m.group(1), m.group(1))
        if t in others:
            return False, "statement"
    return rel.startswith(TOOLKIT_HOMES), "folder"


def rewrite(path, text, code, classes_here, toolkit, receivers, others, notes):
    rel = str(path.relative_to(ROOT))
    edits = []  # (start, end, replacement)
    members = []  # spans of code that belong to a toolkit error: its body, its out-of-line members
    for name, _base, start, end in classes_here:
        if name not in toolkit or not in_toolkit(path):
            continue
        for s, e in own_members(code, start, end):
            members.append((s, e))
            for m in ACCESSOR_DECL_RE.finditer(code, s, e):
                if m.group(1) in OLD:
                    edits.append((m.start(1), m.end(1), NEW))
    for m in re.finditer(r"\b((?:\w+::)*)(\w+)::(kind|errorCode)\s*\(\)\s*const", code):
        if m.group(2) in toolkit and in_toolkit(path):
            edits.append((m.start(3), m.end(3), NEW))
    for m in re.finditer(r"\b(\w+)::~?\w+\s*\([^;{]*\)[^;{()]*\{", code):
        if m.group(1) in toolkit and in_toolkit(path):
            members.append((m.end() - 1, matching_brace(code, m.end() - 1)))
    for s, e in members:
        for m in UNQUALIFIED_CALL_RE.finditer(code, s, e):
            edits.append((m.start(1), m.end(1), NEW))
    alias = aliases(code)
    for m in CALL_RE.finditer(code):
        is_toolkit, how = resolve(code, m, receivers, others, alias, rel)
        if is_toolkit:
            edits.append((m.start(2), m.end(2), NEW))
        if how == "folder":
            line = code.count("\n", 0, m.start()) + 1
            notes.append(f"{rel}:{line}: {m.group(2)}() taken as "
                         f"{'a toolkit error' if is_toolkit else 'another type'} by its folder")
    for m in MEMBER_POINTER_RE.finditer(code):
        if alias.get(m.group(2), m.group(2)) in receivers:
            edits.append((m.start(3), m.end(3), NEW))
    if not edits:
        return text
    out, last = [], 0
    for s, e, rep in sorted(set(edits)):
        out.append(text[last:s])
        out.append(rep)
        last = e
    out.append(text[last:])
    return "".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="change nothing; exit 1 if needed")
    parser.add_argument("--verbose", action="store_true", help="list calls resolved by folder")
    args = parser.parse_args()

    texts = {p: p.read_text(encoding="utf-8") for p in source_files()}
    codes = {p: strip_comments_and_strings(t) for p, t in texts.items()}
    classes, toolkit, others = survey(codes)
    # A name that stands for a toolkit error and for another type says nothing on its own.
    clash = (toolkit & others) | {"Error"}
    others -= clash
    receivers = toolkit - clash
    by_file = {}
    for path, name, base, start, end in classes:
        by_file.setdefault(path, []).append((name, base, start, end))

    changed, notes = [], []
    for path, text in sorted(texts.items()):
        new = rewrite(path, text, codes[path], by_file.get(path, []), toolkit, receivers, others,
                      notes)
        if new != text:
            changed.append(path)
            if not args.check:
                path.write_text(new, encoding="utf-8")
    if args.verbose:
        print("\n".join(notes))
    verb = "would change" if args.check else "changed"
    # A longer name can push a line past the column limit: the changed files are formatted.
    if changed and not args.check and shutil.which("clang-format"):
        subprocess.run(["clang-format", "-i", *map(str, changed)], check=True, cwd=ROOT)
    if args.verbose:
        print("toolkit errors: " + ", ".join(sorted(toolkit)))
        print("names resolved by folder only: " + ", ".join(sorted(clash)))
    print(f"{len(toolkit)} toolkit error names; {verb} {len(changed)} files")
    for path in changed:
        print("  " + str(path.relative_to(ROOT)))
    return 1 if args.check and changed else 0


if __name__ == "__main__":
    sys.exit(main())
