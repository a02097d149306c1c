#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Shared/ModelHub/DownloadProgress.h"
#include "TTS/Chatterbox/ChatterboxConstants.h"
#include "TTS/Chatterbox/ChatterboxModels.h"
#include "TTS/Chatterbox/ChatterboxSynthesizer.h"

namespace drovan {

// The public entry of the multilingual Chatterbox synthesizer: loads the model set once (from
// the synthesis cache, downloading what is missing) and turns a text in one of the eighteen
// supported languages into 24 kHz mono samples.
//
//   ChatterboxManager manager;
//   auto audio = manager.synthesize("Bonjour tout le monde.", "fr");
//
// Calls are serialized: one at a time per manager. A failed load leaves the manager without
// models, and the next call loads again; errors of loading (hub, file system, Core ML,
// ChatterboxError::malformedAsset) and of synthesis (ChatterboxError) pass through unchanged.
// The loaded models are kept until the manager goes away.
class ChatterboxManager {
 public:
  struct Audio {
    std::vector<float> samples;
    int sampleRate = ChatterboxConstants::sampleRate;
  };

  struct Options {
    // Base folder of the model set; the synthesis cache's "Models" when empty.
    std::filesystem::path directory;
    ChatterboxGeometry geometry;
  };

  ChatterboxManager();
  explicit ChatterboxManager(Options options);

  // Makes sure the model set is loaded; the handler sees the hub download's progress only.
  void initialize(const DownloadProgressHandler& progressHandler = {});
  bool isInitialized() const;

  Audio synthesize(const std::string& text,
                   const std::string& language = ChatterboxConstants::defaultLanguage,
                   float cfgWeight = ChatterboxConstants::cfgWeight,
                   float temperature = ChatterboxConstants::temperature,
                   float repetitionPenalty = ChatterboxConstants::repetitionPenalty,
                   float minP = ChatterboxConstants::minP, float topP = ChatterboxConstants::topP,
                   std::uint64_t seed = 0);

  // The info line logged after each synthesis.
  static std::string timingLine(const ChatterboxSynthesizer::Result& result);

 private:
  void initializeLocked(const DownloadProgressHandler& progressHandler);

  Options options_;
  std::optional<ChatterboxModels> models_;
  mutable std::mutex mutex_;
};

}  // namespace drovan
