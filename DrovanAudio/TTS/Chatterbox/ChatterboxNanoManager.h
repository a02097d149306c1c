#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Catalogue/ChatterboxNanoOutputCapacity.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "TTS/Chatterbox/ChatterboxNanoConstants.h"
#include "TTS/Chatterbox/ChatterboxNanoModels.h"
#include "TTS/Chatterbox/ChatterboxNanoSynthesizer.h"

namespace drovan {

// The public entry of the Chatterbox Nano synthesizer: loads the model set of its output
// capacity once (from the synthesis cache, downloading what is missing) and turns a text into
// 24 kHz mono samples.
//
//   ChatterboxNanoManager manager(ChatterboxNanoOutputCapacity::standard);
//   auto audio = manager.synthesize("Hello there.", ChatterboxNanoConstants::temperature,
//                                   ChatterboxNanoConstants::topK, ChatterboxNanoConstants::topP,
//                                   ChatterboxNanoConstants::repetitionPenalty, 42);
//
// Every sampling value is the caller's; the recommended ones are in ChatterboxNanoConstants.
// Calls are serialized: one at a time per manager, so a second call during a load waits for it
// instead of starting another. A failed load leaves the manager without models and the next
// call loads again; errors of loading (hub, file system, Core ML,
// ChatterboxError::malformedAsset) and of synthesis (ChatterboxError) pass through unchanged.
// The capacity never changes and the models are kept until the manager goes away.
class ChatterboxNanoManager {
 public:
  struct Audio {
    std::vector<float> samples;
    int sampleRate = ChatterboxNanoConstants::sampleRate;
  };

  struct Options {
    // Base folder of the model set; the synthesis cache's "Models" when empty.
    std::filesystem::path directory;
    // Sizes of scaled-down models; the published sizes of the capacity when empty.
    std::optional<ChatterboxGeometry> geometry;
  };

  explicit ChatterboxNanoManager(
      ChatterboxNanoOutputCapacity outputCapacity = ChatterboxNanoOutputCapacity::standard);
  ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity, Options options);

  ChatterboxNanoOutputCapacity outputCapacity() const noexcept { return outputCapacity_; }

  // Makes sure the model set is loaded; the handler sees the hub download's progress only.
  void initialize(const DownloadProgressHandler& progressHandler = {});
  bool isInitialized() const;

  Audio synthesize(const std::string& text, float temperature, int topK, float topP,
                   float repetitionPenalty, std::uint64_t seed);

 private:
  void initializeLocked(const DownloadProgressHandler& progressHandler);

  ChatterboxNanoOutputCapacity outputCapacity_;
  Options options_;
  std::optional<ChatterboxNanoModels> models_;
  mutable std::mutex mutex_;
};

}  // namespace drovan
