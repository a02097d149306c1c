#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TTS/Supertonic3/Supertonic3VectorEstimator.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

class Supertonic3ModelStore;
struct Supertonic3Synthesizer;
struct Supertonic3VoiceStyle;

// The public face of the Supertonic 3 synthesizer: text in one of 32 language codes becomes
// mono float samples at the configuration's rate (44 100 Hz by default) in the voice of a
// voice style.
//
//   auto manager = Supertonic3Manager::downloadAndCreate(std::nullopt);
//   auto style = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m1, std::nullopt);
//   auto [samples, seconds] = manager->synthesize("Hello there.", "en", style, 8, 1.05f, 0.05f);
//
// The text is cut into chunks (paragraphs, sentences, comma parts, words; 57 characters for
// Korean and Japanese, 70 otherwise), a chunk that would not fit the model's 128 text
// positions is split further, and the chunks are spoken in order, joined by `silenceDuration`
// seconds of zeros. The returned duration sums the predicted chunk durations and the
// silences as given.
//
// Errors are Supertonic3Error: notInitialized (before initialize() or after cleanup()),
// unicodeIndexerLoadFailed, emptyText, unsupportedLanguage, and inferenceFailed with stage
// "silence" for a silence that is not finite or longer than a 32-bit sample count, checked
// before any model runs; the store's and the synthesizer's errors pass through. Operations
// are serialized on the manager's lock except the chunk synthesis, which runs on a copy of
// the synthesizer taken at the start of the call: a cleanup() in between makes it fail with
// notInitialized at its next model.
class Supertonic3Manager {
 public:
  using Path = std::filesystem::path;

  static constexpr const char* logCategory = "Supertonic3Manager";

  struct Result {
    std::vector<float> samples;
    float duration = 0;
  };

  explicit Supertonic3Manager(
      std::optional<Path> directory = std::nullopt,
      coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
      Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultOption());
  ~Supertonic3Manager();
  Supertonic3Manager(const Supertonic3Manager&) = delete;
  Supertonic3Manager& operator=(const Supertonic3Manager&) = delete;

  static std::unique_ptr<Supertonic3Manager> downloadAndCreate(
      std::optional<Path> cacheDirectory,
      coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
      Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultOption());

  bool isAvailable() const;
  void initialize();
  Result synthesize(const std::string& text, const std::string& language,
                    const Supertonic3VoiceStyle& style, int totalSteps, float speed,
                    float silenceDuration);
  void cleanup();

  // Tests only: the synthesizer copy each call works on (reproducible noise).
  void setUniformSourceForTesting(std::function<float()> source);

 private:
  const std::optional<Path> directory_;
  const coreml::MLComputeUnits computeUnits_;
  const Supertonic3VectorEstimator vectorEstimatorOption_;
  mutable std::mutex mutex_;
  std::shared_ptr<Supertonic3ModelStore> store_;
  std::unique_ptr<Supertonic3Synthesizer> synthesizer_;
  std::function<float()> uniformSource_;
};

}  // namespace drovan
