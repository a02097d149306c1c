#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TTS/Brennic/BrennicConstants.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

class BrennicModelStore;
struct BrennicSynthesizer;
struct EnglishIpaPhonemizer;

// The public face of the Brennic synthesizer: English text, or a phoneme string in IPA,
// becomes mono float samples at 24 000 Hz.
//
//   auto manager = BrennicManager::downloadAndCreate(BrennicVariant::nano);
//   auto samples = manager->synthesize("Hello there.", 42);
//   auto more = manager->synthesizeIpa("həlˈoʊ ðˈɛɹ.", 42);
//
// initialize() loads the models (downloading what is missing) and the English front end: the
// G2P model and the US lexicon cache in the base folder's "kokoro", read through StyleTTS2's
// English front end (the shared IPA phonemizer and downloads, logging under StyleTTS2's
// categories). A front end that cannot be had is logged (a failed fetch as StyleTTS2's
// downloadFailed) and replaced by one without a lexicon; IPA synthesis does not need it. A
// phoneme string is cut into chunks of at most 240 characters, each chunk spoken with seed
// `noiseSeed` + its position (modulo 2^64), and the chunks joined by a pause that follows the
// punctuation ending the one before.
//
// Errors are BrennicError: notInitialized (before initialize() or after cleanup()),
// phonemizationFailed (the front end's error), inputProcessingFailed ("no speakable phonemes
// in input", "synthesis produced no audio"); the store's and the synthesizer's errors pass
// through (a speed of 0 or not finite is refused there when a chunk is spoken). Operations
// are serialized on the manager's lock except synthesis, which works on the synthesizer and
// front end taken at its start: a cleanup() in between makes its next chunk fail with
// notInitialized.
class BrennicManager {
 public:
  using Path = std::filesystem::path;

  static constexpr const char* logCategory = "BrennicManager";

  explicit BrennicManager(BrennicVariant variant = BrennicVariant::nano,
                          std::optional<Path> directory = std::nullopt,
                          coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                          float noiseScale = BrennicConstants::defaultNoiseScale,
                          float speed = BrennicConstants::defaultSpeed);
  ~BrennicManager();
  BrennicManager(const BrennicManager&) = delete;
  BrennicManager& operator=(const BrennicManager&) = delete;

  // A manager with the default noise scale and speed, initialized.
  static std::unique_ptr<BrennicManager> downloadAndCreate(
      BrennicVariant variant = BrennicVariant::nano, std::optional<Path> directory = std::nullopt,
      coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);

  int sampleRate() const noexcept { return BrennicConstants::sampleRate; }
  // True once the models are loaded (whatever became of the front end).
  bool isAvailable() const;
  void initialize();
  std::vector<float> synthesize(const std::string& text, std::uint64_t noiseSeed);
  std::vector<float> synthesizeIpa(const std::string& ipa, std::uint64_t noiseSeed);
  void cleanup();

 private:
  void loadFrontEnd();

  const BrennicVariant variant_;
  const std::optional<Path> directory_;
  const coreml::MLComputeUnits computeUnits_;
  const float noiseScale_;
  const float speed_;
  mutable std::mutex mutex_;
  std::shared_ptr<BrennicModelStore> store_;
  std::shared_ptr<const BrennicSynthesizer> synthesizer_;
  std::shared_ptr<const EnglishIpaPhonemizer> phonemizer_;
};

}  // namespace drovan
