/*
 * Holds the per-engine differences in one constant table, so that callers look up a row instead of
 * branching on the kind. Each row combines plain values with function pointers that locate the
 * toolkit's folder and test a folder for a complete model set. The table is indexed by the
 * enumeration's value, and a compile-time check ties the row order to it.
 */
#include "Engine/EngineFacts.h"

#include <array>

#include "ASR/Parakeet/AsrModels.h"
#include "ASR/SenseVoice/SenseVoiceModels.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/ML/MLModelConfigurationUtils.h"

namespace parlune {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581
constexpr std::string_view kSpace = " ";

// The toolkit's folders end in a separator; the façade compares last path components, so
// drop it.
fs::path withoutTrailingSeparator(fs::path p) {
  // A path ending in a separator has an empty filename, and its parent is the same path without
  // the separator: "a/b/" becomes "a/b".
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return p;
}

fs::path senseVoiceFolder() {
  return withoutTrailingSeparator(drovan::MLModelConfigurationUtils::defaultModelsDirectory(
      std::optional<drovan::Repo>(drovan::Repo::senseVoiceSmall)));
}
fs::path parakeetFolder() {
  return withoutTrailingSeparator(
      drovan::AsrModels::defaultCacheDirectory(drovan::AsrModelVersion::vantra));
}
fs::path parakeetJaFolder() {
  return withoutTrailingSeparator(
      drovan::AsrModels::defaultCacheDirectory(drovan::AsrModelVersion::tdtJa));
}

// Completeness is tied to one encoder precision here and in the two tests below, so it must match
// the precision that gets loaded.
bool senseVoiceComplete(const fs::path& folder) {
  return drovan::SenseVoiceModels::modelsExist(folder, drovan::SenseVoiceEncoderPrecision::fp16);
}
bool parakeetComplete(const fs::path& folder) {
  return drovan::AsrModels::modelsExist(folder, drovan::AsrModelVersion::vantra,
                                        drovan::ParakeetEncoderPrecision::int8);
}
bool parakeetJaComplete(const fs::path& folder) {
  return drovan::AsrModels::modelsExist(folder, drovan::AsrModelVersion::tdtJa,
                                        drovan::ParakeetEncoderPrecision::int8);
}

// The two kinds with a null folder function are also the mirror-only ones, and their tests require
// the ".complete" marker.
constexpr std::array<EngineFacts, 5> kFacts{{
    {LocalEngineKind::sensevoice, "sensevoice", "sensevoice-small", 30.0, kWordStart, false,
     senseVoiceFolder, senseVoiceComplete},
    {LocalEngineKind::parakeet, "parakeet", "parakeet-vantra", 30.0, kSpace, false, parakeetFolder,
     parakeetComplete},
    {LocalEngineKind::parakeetJa, "parakeetJa", "parakeet-ja", 30.0, kSpace, false,
     parakeetJaFolder, parakeetJaComplete},
    {LocalEngineKind::parakeetZh, "parakeetZh", "parakeet-ctc-0.6b-zh-cn", 14.0, kWordStart, true,
     nullptr, zhModelsComplete},
    {LocalEngineKind::granite, "granite", "granite-speech-5.0-470m-nimbactc", 30.0, kWordStart,
     true, nullptr, graniteModelsComplete},
}};

// engineFacts indexes the table by the enumeration's value.
constexpr bool rowsFollowTheEnumeration() {
  for (std::size_t i = 0; i < kFacts.size(); ++i)
    if (kFacts[i].kind != static_cast<LocalEngineKind>(i)) return false;
  return true;
}
static_assert(rowsFollowTheEnumeration());

}  // namespace

const EngineFacts& engineFacts(LocalEngineKind kind) {
  // There is no bounds check, so a new enumerator needs its own row at the same position.
  return kFacts[static_cast<std::size_t>(kind)];
}

std::span<const EngineFacts> allEngineFacts() { return kFacts; }

// LocalASR::fetchModels writes ".complete" only after its downloads succeed, so an interrupted
// fetch does not pass as installed.
bool zhModelsComplete(const fs::path& folder) {
  for (const char* name : {".complete", "Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc",
                           "Decoder.mlmodelc", "vocab.json"}) {
    if (!fs::exists(folder / name)) return false;
  }
  return true;
}

// Either form of the model is enough, next to the marker and the tokenizer.
bool graniteModelsComplete(const fs::path& folder) {
  return fs::exists(folder / ".complete") && fs::exists(folder / "tokenizer.json") &&
         (fs::exists(folder / "GraniteSpeech.mlmodelc") ||
          fs::exists(folder / "GraniteSpeech.mlpackage"));
}

fs::path modelsDirectory() {
  return withoutTrailingSeparator(drovan::MLModelConfigurationUtils::defaultModelsDirectory());
}

}  // namespace parlune
