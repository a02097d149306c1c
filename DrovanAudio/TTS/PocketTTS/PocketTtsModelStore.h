#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Shared/Catalogue/PocketTtsModelPlacement.h"
#include "Shared/Catalogue/PocketTtsPrecision.h"
#include "Shared/Logging/AppLogger.h"
#include "TTS/PocketTTS/PocketTtsComputeUnits.h"
#include "TTS/PocketTTS/PocketTtsConstantsBundle.h"
#include "TTS/PocketTTS/PocketTtsLanguage.h"
#include "TTS/PocketTTS/PocketTtsLayerKeys.h"
#include "TTS/PocketTTS/PocketTtsMimiKeys.h"
#include "TTS/PocketTTS/PocketTtsVoiceCloner.h"
#include "TTS/PocketTTS/PocketTtsVoiceData.h"

namespace coreml {
class MLModel;
}

namespace drovan {

// The two functions of the stateful multifunction model, loaded from one folder.
struct PocketTtsStateModels {
  std::shared_ptr<coreml::MLModel> prefill;
  std::shared_ptr<coreml::MLModel> generate;
};

// Everything one PocketTTS language pack needs at run time: the placement's models, their
// discovered input/output names, the pack's constants, a voice cache and, for cloning, a Mimi
// encoder with its speaker projection.
//
//   PocketTtsModelStore store(PocketTtsLanguage::english, {}, PocketTtsPrecision::fp16,
//                             PocketTtsModelPlacement::gpu, {});
//   store.loadIfNeeded();                 // downloads through PocketTtsResourceDownloader
//   auto flow = store.flowlmStep();
//   auto voice = store.voiceData("alba");
//
// Every public operation is serialized on the store's mutex (downloads and loads included).
// The store counts as loaded only when every step of loadIfNeeded() succeeded (models, keys,
// constants, and for aneState the Mimi decoder); a failed load stores nothing but the language
// root, so the next call tries again. Models and constants are shared by reference with the
// generation code. Logs under the subsystem "com.drovanaudio.tts".
class PocketTtsModelStore {
 public:
  using Path = std::filesystem::path;
  using Model = std::shared_ptr<coreml::MLModel>;
  using SpeakerProjection = PocketTtsVoiceCloner::SpeakerProjection;

  static constexpr const char* logSubsystem = "com.drovanaudio.tts";
  static constexpr const char* logCategory = "PocketTtsModelStore";
  static constexpr std::size_t projectionValues = 32768;

  PocketTtsModelStore(PocketTtsLanguage language, std::optional<Path> directory,
                      PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                      PocketTtsComputeUnits computeUnits);

  void loadIfNeeded();
  bool isLoaded() const;

  // Getters: PocketTTSError modelNotFound until loaded.
  Model condStep() const;
  Model condPrefill() const;
  bool hasCondPrefill() const;
  Model flowlmStep() const;
  Model flowDecoder() const;
  Model mimiDecoder() const;
  std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
  Path repoDir() const;

  // Voices by name, read once and cached.
  PocketTtsVoiceData voiceData(const std::string& name);

  void loadMimiEncoderIfNeeded();
  Model mimiEncoder() const;
  bool isMimiEncoderAvailable() const;
  PocketTtsVoiceData cloneVoice(const Path& audioFile);
  PocketTtsVoiceData cloneVoice(std::span<const float> samples);
  // Read once and cached; none (with a warning per language) when the files are unusable.
  std::optional<SpeakerProjection> speakerProjection();
  static std::optional<std::vector<float>> loadProjectionFloats(const Path& file,
                                                                std::size_t count);

  // ---- What the generation code reads ----
  PocketTtsLanguage language() const noexcept { return language_; }
  PocketTtsPrecision precision() const noexcept { return precision_; }
  PocketTtsModelPlacement placement() const noexcept { return placement_; }
  const PocketTtsComputeUnits& computeUnits() const noexcept { return computeUnits_; }
  std::optional<PocketTtsLayerKeys> condLayerKeys() const;
  std::optional<PocketTtsLayerKeys> condPrefillLayerKeys() const;
  std::optional<PocketTtsLayerKeys> flowlmLayerKeys() const;
  std::optional<PocketTtsMimiKeys> mimiDecoderKeys() const;
  std::optional<PocketTtsStateModels> stateModels() const;
  std::optional<Path> languageRootDirectory() const;
  bool mimiEncoderIsPackLocal() const;

 private:
  struct Loaded;
  Loaded loadSeparateModels(const Path& languageRoot) const;
  Loaded loadStatePipeline(const Path& languageRoot) const;
  std::optional<SpeakerProjection> speakerProjectionLocked();
  Model requireEncoder() const;

  AppLogger logger_;
  mutable std::mutex mutex_;
  Model condStepModel_;
  Model condPrefillModel_;
  Model flowlmStepModel_;
  Model flowDecoderModel_;
  Model mimiDecoderModel_;
  Model mimiEncoderModel_;
  bool mimiEncoderIsPackLocal_ = false;
  std::optional<SpeakerProjection> speakerProjectionCache_;
  std::optional<PocketTtsStateModels> stateModelsStore_;
  std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
  std::map<std::string, PocketTtsVoiceData> voiceCache_;
  std::optional<Path> languageRootDirectory_;
  std::optional<PocketTtsLayerKeys> condLayerKeys_;
  std::optional<PocketTtsLayerKeys> condPrefillLayerKeys_;
  std::optional<PocketTtsLayerKeys> flowlmLayerKeys_;
  std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache_;
  const std::optional<Path> directory_;
  const PocketTtsLanguage language_;
  const PocketTtsPrecision precision_;
  const PocketTtsModelPlacement placement_;
  const PocketTtsComputeUnits computeUnits_;
};

}  // namespace drovan
