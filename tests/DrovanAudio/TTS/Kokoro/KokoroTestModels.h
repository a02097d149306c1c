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

namespace kokorotest {

// Scripted tiny third-generation models under `root`/"base", "fast" and "decoder". Per frame
// the alignment gives asr 0.5, the prosody F0 100 (two values per frame); the static path's
// audio is 0.125 per sample (vocoder 0.5, tail × 0.25), the fast path's ≈ 0.1 (decoder
// features F0 × 0.001, generator × 1, a tail after "x_pre" × 0.25). The "short" switches make
// a model return fewer values than the chain relies on.
struct V3Script {
  std::vector<int> albertBuckets = {4, 8};
  std::vector<int> decoderBuckets = {16, 64};
  std::vector<float> durationTable = std::vector<float>(StageScript::tableSize, 2.0f);
  bool shortBertDur = false;
  bool shortDuration = false;
  bool shortF0 = false;
  enum class Layout { features, refS } layout = Layout::features;
  enum class Weights { none, lastAxis, middleAxis, rankOne } weights = Weights::none;
  bool generatorTakesFloat32 = false;  // "features"/"x_pre" declared float32, "har" float16
  std::string generatorOutput = "audio";
  bool fastPath = true;  // writes "native-source.json", the decoders and the generator
};
void writeV3Models(const std::filesystem::path& root, const V3Script& script = {});

}  // namespace kokorotest
