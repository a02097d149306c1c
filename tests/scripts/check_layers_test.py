#!/usr/bin/env python3
"""scripts/check-layers.py on small trees: a tree whose layers point down passes, and every link
line or include that points up or sideways is reported with its file, line and rule.

    python3 tests/scripts/check_layers_test.py scripts/check-layers.py
"""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers.py")

# The toolkit's areas as the real CMake files declare them, platform libraries through a loop.
CLEAN = {
    "DrovanAudio/Shared/CMakeLists.txt": """add_library(drovan_shared ${sources})
foreach(layer platform_dispatch platform_coreml)
  target_link_libraries(drovan_shared PUBLIC ${layer})
endforeach()
""",
    "DrovanAudio/ASR/CMakeLists.txt": """add_library(drovan_asr ${sources})
# Never drovan_tts: target_link_libraries(drovan_asr PUBLIC drovan_tts)
target_link_libraries(drovan_asr PUBLIC drovan_shared drovan_vad drovan_diarizer
                      ${JSON_LIBRARIES} nlohmann_json::nlohmann_json PRIVATE PkgConfig::KISSFFT)
""",
    "DrovanAudio/VAD/CMakeLists.txt": "add_library(drovan_vad ${s})\n"
                                      "target_link_libraries(drovan_vad PUBLIC drovan_shared)\n",
    "DrovanAudio/Diarizer/CMakeLists.txt": "add_library(drovan_diarizer ${s})\n",
    "DrovanAudio/TTS/CMakeLists.txt": "add_library(drovan_tts ${s})\n",
    "DrovanAudio/TTS/Data/CMakeLists.txt": "add_custom_target(tts_data)\n"
                                           "target_link_libraries(tts_tool drovan_asr)\n",
    "DrovanAudio/Shared/ModelHub/ModelHub.h": '#pragma once\n#include "Shared/Logging/Log.h"\n'
                                              '#include "coreml/MLModel.h"\n',
    "DrovanAudio/ASR/Canary/Canary.cpp": '#include "ASR/Canary/Canary.h"\n'
                                         '#include "Shared/VoiceActivity/VadSegment.h"\n'
                                         '#include "VAD/Silero/VadManager.h"\n'
                                         '#include "Diarizer/Timeline/Timeline.h"\n',
    "DrovanAudio/VAD/Fsmn/Fsmn.cpp": '#include "Shared/ASR/ASRError.h"\n',
    "DrovanAudio/TTS/G2P/Front.cpp": '#include "TTS/G2P/Model.h"\n#include "TTS/Text/Chars.h"\n'
                                     '#include "TTS/Shared/TTSError.h"\n',
    "DrovanAudio/TTS/Kokoro/Voice.cpp": '#include "TTS/G2P/Model.h"\n'
                                        '#include "TTS/StyleTTS2/Style.h"\n',
    "DrovanAudio/README.md": '#include "VAD/Silero/VadManager.h"\n',
    "DrovanAudio/TTS/Data/node_modules/pkg/binding.h": '#include "ASR/Canary/Canary.h"\n',
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        result = subprocess.run([sys.executable, SCRIPT, "--root", root],
                                capture_output=True, text=True)
        return result.returncode, result.stderr.splitlines()


class CheckLayersTest(unittest.TestCase):
    def test_layers_that_point_down_pass(self):
        status, lines = run(CLEAN)
        self.assertEqual((status, lines), (0, []))

    def test_each_line_pointing_up_or_sideways_is_named(self):
        files = dict(CLEAN)
        files["DrovanAudio/ASR/CMakeLists.txt"] += (
            "target_link_libraries(drovan_asr\n  PRIVATE drovan_vad drovan_tts)\n")
        files["DrovanAudio/Diarizer/CMakeLists.txt"] += (
            "target_link_libraries(drovan_diarizer PUBLIC drovan_shared drovan_asr)\n")
        files["DrovanAudio/Shared/CMakeLists.txt"] = files["DrovanAudio/Shared/CMakeLists.txt"] \
            .replace("platform_coreml", "platform_coreml drovan_tts")
        files["DrovanAudio/VAD/CMakeLists.txt"] += (
            "set(combined drovan_diarizer)\ntarget_link_libraries(drovan_vad PRIVATE ${combined})\n")
        files["DrovanAudio/Shared/Config/Field.h"] = (
            '#pragma once\n\n#include "ASR/Types/ASRError.h"\n')
        files["DrovanAudio/ASR/Canary/Canary.cpp"] += '  #  include "TTS/Kokoro/Voice.h"\n'
        files["DrovanAudio/TTS/Kokoro/Stage.cpp"] = '#include "VAD/Silero/VadManager.h"\n'
        files["DrovanAudio/VAD/Fsmn/Fsmn.cpp"] += '#include "ASR/Types/ASRError.h"\n'
        files["DrovanAudio/TTS/Text/Chars.cpp"] = ('#include "TTS/Text/Chars.h"\n'
                                                   '#include "TTS/G2P/Model.h"\n')
        files["DrovanAudio/TTS/Shared/Down.cpp"] = '#include "TTS/Kokoro/Voice.h"\n'
        status, lines = run(files)
        self.assertEqual(status, 1)
        expected = [
            "DrovanAudio/ASR/CMakeLists.txt:5: drovan_asr (ASR) links drovan_tts (TTS): toolkit "
            "libraries link only downward; ASR stands only on VAD, Diarizer, Shared",
            "DrovanAudio/Diarizer/CMakeLists.txt:2: drovan_diarizer (Diarizer) links drovan_asr "
            "(ASR): toolkit libraries link only downward; Diarizer stands only on Shared",
            "DrovanAudio/Shared/CMakeLists.txt:3: drovan_shared (Shared) links drovan_tts (TTS): "
            "toolkit libraries link only downward; Shared is the bottom layer and stands on no "
            "other area",
            "DrovanAudio/VAD/CMakeLists.txt:4: drovan_vad (VAD) links drovan_diarizer (Diarizer): "
            "toolkit libraries link only downward; VAD stands only on Shared",
            'DrovanAudio/ASR/Canary/Canary.cpp:5: includes "TTS/Kokoro/Voice.h" (TTS): an area '
            "includes only itself and the areas below it; ASR stands only on VAD, Diarizer, "
            "Shared",
            'DrovanAudio/VAD/Fsmn/Fsmn.cpp:2: includes "ASR/Types/ASRError.h" (ASR): an area '
            "includes only itself and the areas below it; VAD stands only on Shared; what two "
            "areas share belongs in Shared",
            'DrovanAudio/Shared/Config/Field.h:3: includes "ASR/Types/ASRError.h" (ASR): an area '
            "includes only itself and the areas below it; Shared is the bottom layer and stands "
            "on no other area",
            'DrovanAudio/TTS/Kokoro/Stage.cpp:1: includes "VAD/Silero/VadManager.h" (VAD): an '
            "area includes only itself and the areas below it; TTS stands only on Shared; what "
            "two areas share belongs in Shared",
            'DrovanAudio/TTS/Shared/Down.cpp:1: includes "TTS/Kokoro/Voice.h" (a family): a '
            "folder TTS's families share includes only itself and the shared folders below it; "
            "TTS/Shared stands on no other folder of TTS",
            'DrovanAudio/TTS/Text/Chars.cpp:2: includes "TTS/G2P/Model.h" (a shared folder above '
            "it): a folder TTS's families share includes only itself and the shared folders "
            "below it; TTS/Text stands only on TTS/Shared",
        ]
        for line in expected:
            self.assertIn(line, lines)
        self.assertEqual(len(lines), len(expected) + 1, "\n".join(lines))  # and the summary

    def test_an_area_without_a_layer_is_refused(self):
        files = dict(CLEAN)
        files["DrovanAudio/Music/CMakeLists.txt"] = (
            "add_library(drovan_music ${s})\n"
            "target_link_libraries(drovan_music PUBLIC drovan_tts)\n")
        files["DrovanAudio/Music/Score.cpp"] = '#include "TTS/Kokoro/Voice.h"\n'
        status, lines = run(files)
        self.assertEqual(status, 1)
        self.assertTrue(any(l.startswith("DrovanAudio/Music/CMakeLists.txt:1: drovan_music "
                                         "belongs to the area Music, which has no place")
                            for l in lines), lines)
        self.assertTrue(any(l.startswith('DrovanAudio/Music/Score.cpp:1: includes '
                                         '"TTS/Kokoro/Voice.h" from the area Music')
                            for l in lines), lines)


if __name__ == "__main__":
    unittest.main()
