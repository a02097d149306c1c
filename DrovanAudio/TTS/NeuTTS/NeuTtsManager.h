#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Shared/ModelHub/DownloadProgress.h"
#include "TTS/NeuTTS/NeuTtsConstants.h"
#include "TTS/NeuTTS/NeuTtsModels.h"
#include "TTS/NeuTTS/NeuTtsSynthesizer.h"

namespace drovan {

// The public entry of the NeuTTS-2E synthesizer: a language model that writes codec codes
// for four speakers and seven emotions, decoded to 24 kHz mono audio.
//
//   NeuTtsManager manager;
//   auto audio = manager.synthesize("Hello there.", "emily", "happy",
//                                   NeuTtsConstants::temperature, NeuTtsConstants::topK, 42);
//
// The models are loaded once (downloaded into the synthesis cache when absent) and kept until
// the manager goes away; there is no unload. Calls are serialized, one at a time per manager.
// Nothing is caught: errors of loading (file system, hub, Core ML, tokenizer) and of synthesis
// (NeuTtsPrompt::PromptError, NeuTtsSynthesizer::SynthesisError, the reference file's read
// and JSON errors, Core ML) reach the caller unchanged. A failed load leaves the manager
// unloaded and the next call loads again; a failed synthesis leaves the models usable.
class NeuTtsManager {
 public:
  struct Audio {
    // Exactly as the codec produced them: no trimming, scaling or clipping.
    std::vector<float> samples;
    int sampleRate = NeuTtsConstants::sampleRate;
  };

  struct Options {
    // Base folder of the models; the synthesis cache's "Models" when empty.
    std::filesystem::path directory;
  };

  NeuTtsManager();
  explicit NeuTtsManager(Options options);

  // Loads the models unless they are loaded; the handler sees the hub download's progress.
  void initialize(const DownloadProgressHandler& progressHandler = {});
  bool isInitialized() const;

  // `speaker` and `emotion` are compared exactly; temperatures at or below 0.000001 act as
  // 0.000001; `topK` must be at least 1; the same seed, text and settings choose the same
  // tokens with the same models. Loads the models first when needed, without progress.
  Audio synthesize(const std::string& text, const std::string& speaker, const std::string& emotion,
                   float temperature, int topK, std::uint64_t seed);

  // The info line logged after each synthesis.
  static std::string timingLine(const NeuTtsSynthesizer::Result& result);

 private:
  void initializeLocked(const DownloadProgressHandler& progressHandler);

  Options options_;
  std::optional<NeuTtsModels> models_;
  mutable std::mutex mutex_;
};

}  // namespace drovan
