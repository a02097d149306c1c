#!/usr/bin/env python3
"""scripts/refactor/toolkit-includes.py on small trees: what it rewrites, what it leaves alone,
that a second run changes nothing, and that it writes nothing when one include is wrong.

    python3 tests/scripts/toolkit_includes_test.py scripts/refactor/toolkit-includes.py
"""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "refactor",
    "toolkit-includes.py")

# Headers as the toolkit lays them out; an include's meaning depends on which of these exist.
HEADERS = [
    "DrovanAudio/ASR/Canary/CanaryConfig.h",
    "DrovanAudio/ASR/Types/ASRError.h",
    "DrovanAudio/Shared/ASR/Language.h",
    "DrovanAudio/Shared/Logging/AppLogger.h",
    "DrovanAudio/VAD/Silero/VadManager.h",
    "DrovanAudio/TTS/Kokoro/KokoroAneError.h",
    "DrovanAudio/TTS/Veltis/VeltisAccentFolds.inc",
    "platform/coreml/include/coreml/MLModel.h",
    "tests/support/hub/LoopbackHub.h",
    "tests/DrovanAudio/ASR/Parakeet/ParakeetTestModels.h",
]


class Tree:
    def __init__(self, files):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        for path in HEADERS:
            self.write(path, "#pragma once\n")
        for path, text in files.items():
            self.write(path, text)
        subprocess.run(["git", "init", "-q", self.root], check=True)

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def read(self, path):
        with open(os.path.join(self.root, path)) as f:
            return f.read()

    def run(self, *args):
        return subprocess.run([sys.executable, SCRIPT, "--root", self.root, "--no-format"]
                              + list(args), capture_output=True, text=True)


OLD_CANARY = """#include "Canary/CanaryConfig.h"

#include <vector>

#include "ASR/Language.h"
#include "CanaryConfig.h"
#include "../Types/ASRError.h"
#include "Silero/VadManager.h"  // the pauses
#include "coreml/MLModel.h"
#include "ggml.h"
"""
NEW_CANARY = """#include "ASR/Canary/CanaryConfig.h"

#include <vector>

#include "Shared/ASR/Language.h"
#include "ASR/Canary/CanaryConfig.h"
#include "ASR/Types/ASRError.h"
#include "VAD/Silero/VadManager.h"  // the pauses
#include "coreml/MLModel.h"
#include "ggml.h"
"""
OLD_TEST = """#include "Parakeet/ParakeetTestModels.h"
#include "Logging/AppLogger.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "hub/LoopbackHub.h"
"""
NEW_TEST = """#include "Parakeet/ParakeetTestModels.h"
#include "Shared/Logging/AppLogger.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "hub/LoopbackHub.h"
"""


class ToolkitIncludesTest(unittest.TestCase):
    def tree(self, files):
        tree = Tree(files)
        self.addCleanup(tree.dir.cleanup)
        return tree

    def test_rewrites_old_spellings_and_leaves_the_rest(self):
        tree = self.tree({
            "DrovanAudio/ASR/Canary/CanaryManager.cpp": OLD_CANARY,
            "tests/DrovanAudio/ASR/ManagerTest.cpp": OLD_TEST,
            "DrovanAudio/TTS/Veltis/VeltisTextNormalizer.cpp": '#include "VeltisAccentFolds.inc"\n',
        })
        check = tree.run("--check")
        self.assertEqual(check.returncode, 1, check.stderr)
        self.assertIn('DrovanAudio/ASR/Canary/CanaryManager.cpp:8: toolkit include '
                      '"Silero/VadManager.h" is not written from DrovanAudio/: '
                      '"VAD/Silero/VadManager.h"', check.stderr)
        self.assertEqual(tree.read("DrovanAudio/ASR/Canary/CanaryManager.cpp"), OLD_CANARY)

        first = tree.run()
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertIn("rewrote 7 include(s) in 3 file(s)", first.stdout)
        self.assertEqual(tree.read("DrovanAudio/ASR/Canary/CanaryManager.cpp"), NEW_CANARY)
        self.assertEqual(tree.read("tests/DrovanAudio/ASR/ManagerTest.cpp"), NEW_TEST)
        self.assertEqual(tree.read("DrovanAudio/TTS/Veltis/VeltisTextNormalizer.cpp"),
                         '#include "TTS/Veltis/VeltisAccentFolds.inc"\n')

        again = tree.run()
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("rewrote 0 include(s) in 0 file(s)", again.stdout)
        self.assertEqual(tree.read("DrovanAudio/ASR/Canary/CanaryManager.cpp"), NEW_CANARY)
        self.assertEqual(tree.run("--check").returncode, 0)

    def test_writes_nothing_when_an_include_is_wrong(self):
        cases = {
            "unresolved": ({"DrovanAudio/ASR/Canary/Gone.cpp": '#include "Canary/Gone.h"\n'},
                           'DrovanAudio/ASR/Canary/Gone.cpp:1: toolkit include "Canary/Gone.h" '
                           'resolves to no file'),
            # The old search order differed per target: which file was meant is unknown.
            "ambiguous": ({"DrovanAudio/ASR/Audio/Mel.h": "#pragma once\n",
                           "DrovanAudio/Shared/Audio/Mel.h": "#pragma once\n",
                           "DrovanAudio/ASR/Canary/Mel.cpp": '#include "Audio/Mel.h"\n'},
                          '"Audio/Mel.h" is ambiguous: DrovanAudio/ASR/Audio/Mel.h or '
                          'DrovanAudio/Shared/Audio/Mel.h'),
            # The new spelling would find a file beside the includer first.
            "shadowed": ({"DrovanAudio/TTS/Kokoro/Shared/Logging/AppLogger.h": "#pragma once\n",
                          "DrovanAudio/TTS/Kokoro/Log.cpp": '#include "Logging/AppLogger.h"\n'},
                         '"Shared/Logging/AppLogger.h" (for "Logging/AppLogger.h") would name '
                         'DrovanAudio/TTS/Kokoro/Shared/Logging/AppLogger.h'),
        }
        for name, (files, message) in cases.items():
            with self.subTest(name):
                files = dict(files)
                files["DrovanAudio/ASR/Canary/CanaryManager.cpp"] = OLD_CANARY
                tree = self.tree(files)
                for args in ([], ["--check"]):
                    result = tree.run(*args)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(message, result.stderr)
                self.assertEqual(tree.read("DrovanAudio/ASR/Canary/CanaryManager.cpp"),
                                 OLD_CANARY)


if __name__ == "__main__":
    unittest.main()
