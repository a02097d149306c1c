#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TTS/Kokoro/KokoroAneStage.h"

namespace kokorotest {

// Scripted behaviour of the seven tiny Kokoro stage models. Every model declares the chain's
// feature names, element types and range-shaped inputs; the numbers they compute are simple:
// "duration" is gathered from `durationTable` by id, F0 and N hold two values per frame
// (100 and 0.5), the vocoder writes 600 samples per frame and the tail scales them.
struct StageScript {
  static constexpr int tableSize = 128;
  std::vector<float> durationTable = std::vector<float>(tableSize, 2.0f);
  float audioScale = 0.25f;  // NaN makes every sample NaN
  std::string vocoderOutput = "x_pre";
  std::set<drovan::KokoroAneStage> omitted = {};  // stages whose model is not written
};

// Writes the compiled stage folders ("KokoroAlbert.mlmodelc", …) into `folder`.
void writeStageModels(const std::filesystem::path& folder, const StageScript& script = {});

// The vocabulary the repository helper writes: "a"…"z" are 1…26, " " 30, "," 31, "." 32,
// "!" 33, "?" 34, "T" 40, "'" 41.
std::string vocabJson();
// A complete repository folder: the stage models, "vocab.json" and a binary voice file for
// each voice (under "voices/" when `voicesSubdir`).
void writeRepository(const std::filesystem::path& folder, const StageScript& script,
                     const std::vector<std::string>& voices, bool voicesSubdir = false);

// A minimal compiled bundle (one identity function); its "model.mil" carries the
// flexible-shape attribute when `flexibleShapes`.
void writeMarkedBundle(const std::filesystem::path& bundle, bool flexibleShapes);
// The hub's Kokoro repository as a folder to serve: "ANE" with the seven stage bundles
// (minimal, marked or not), "vocab.json" and "af_heart.bin".
void writeHubRepository(const std::filesystem::path& root, bool flexibleShapes);
// A binary voice of 522,240 bytes whose values are all `value`.
std::string voiceBytes(float value = 0.1f);

}  // namespace kokorotest
