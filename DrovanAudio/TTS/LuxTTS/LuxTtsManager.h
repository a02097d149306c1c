#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/ModelHub/DownloadProgress.h"
#include "TTS/LuxTTS/LuxTtsConstants.h"
#include "TTS/LuxTTS/LuxTtsSynthesisResult.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

class LuxTtsG2p;
class LuxTtsModelStore;
class LuxTtsSynthesizer;

// Zero-shot LuxTTS speech: English text, a phoneme string or token ids spoken at 48 kHz in
// the voice of a short prompt clip whose transcript is given too.
//
//   LuxTtsManager manager;                       // cache "Models", the default build
//   manager.initialize();                        // downloads what is missing, loads
//   auto result = manager.synthesize("Good morning.", "me.wav", "This is my voice.");
//   // result.samples: mono floats at 48 000 Hz
//
// Text is read by the English phonemizer (created on first need, kept until the manager
// goes) and mapped to the model's tokens, which drop symbols they do not know; the prompt
// file (any format the audio converter reads) is converted to 24 kHz mono, and only its first
// five seconds condition the voice while the whole transcript sets the pace. Text too long for
// one pass is spoken in spans with re-draws of passes holding spurious pauses; the text road
// allows a pause at "...", "…", quotes and brackets, the phoneme and token roads
// `extraPauseAllowance` pauses spread evenly.
//
// Errors are LuxTtsError: notInitialized (before initialize(), after cleanup(), or models
// unloaded meanwhile), invalidPromptAudio ("cannot load <path>: <reason>"); the model store's,
// the phonemizer's, the pass's and the planner's errors and cancellation pass through. Calls
// are serialized on the manager's lock; a failed call leaves the manager as it was, except for
// a phonemizer created on the way.
class LuxTtsManager {
 public:
  using Path = std::filesystem::path;
  using Ids = std::vector<std::int64_t>;

  static constexpr const char* logCategory = "LuxTtsManager";

  // Nothing is read or loaded here. No directory: the store's default under the synthesis
  // cache; no variant: ModelNames::LuxTts::defaultVariant().
  explicit LuxTtsManager(std::optional<Path> directory = std::nullopt,
                         std::optional<std::string> variant = std::nullopt,
                         std::optional<coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);
  ~LuxTtsManager();
  LuxTtsManager(const LuxTtsManager&) = delete;
  LuxTtsManager& operator=(const LuxTtsManager&) = delete;

  // A manager over `cacheDirectory`, initialized; its initialize() errors are thrown.
  static std::unique_ptr<LuxTtsManager> downloadAndCreate(
      std::optional<Path> cacheDirectory = std::nullopt,
      std::optional<std::string> variant = std::nullopt,
      std::optional<coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);

  bool isAvailable() const;
  // Fetches missing model files and loads them; returns at once when ready.
  void initialize(const DownloadProgressHandler& progressHandler = {});

  LuxTtsSynthesisResult synthesize(std::string_view text, const Path& promptAudio,
                                   std::string_view promptText,
                                   float speed = LuxTtsConstants::defaultSpeed,
                                   std::uint64_t seed = LuxTtsConstants::defaultSeed,
                                   int maxRedraws = LuxTtsConstants::spuriousPauseRetries);
  // Phoneme strings in the tokenizer's alphabet.
  LuxTtsSynthesisResult synthesizePhonemes(std::string_view phonemes, const Path& promptAudio,
                                           std::string_view promptPhonemes,
                                           float speed = LuxTtsConstants::defaultSpeed,
                                           std::uint64_t seed = LuxTtsConstants::defaultSeed,
                                           int maxRedraws = LuxTtsConstants::spuriousPauseRetries,
                                           int extraPauseAllowance = 0);
  // Token ids used as given.
  LuxTtsSynthesisResult synthesizeTokenIds(const Ids& tokenIds, const Path& promptAudio,
                                           const Ids& promptTokenIds,
                                           float speed = LuxTtsConstants::defaultSpeed,
                                           std::uint64_t seed = LuxTtsConstants::defaultSeed,
                                           int maxRedraws = LuxTtsConstants::spuriousPauseRetries,
                                           int extraPauseAllowance = 0);

  // The manager's English phonemizer, created on the first call; needs no initialize().
  std::shared_ptr<const LuxTtsG2p> englishG2p();
  // Unloads the models; the phonemizer stays.
  void cleanup();

  // (i + 0.5) ÷ count for i below count: `count` pauses spread evenly; none for count ≤ 0.
  static std::vector<double> evenPausePositions(int count);

  std::shared_ptr<LuxTtsModelStore> store() const;
  std::shared_ptr<const LuxTtsSynthesizer> synthesizer() const;
  std::shared_ptr<const LuxTtsG2p> g2p() const;
  const std::string& variant() const noexcept { return variant_; }

 private:
  std::shared_ptr<const LuxTtsG2p> englishG2pLocked();
  LuxTtsSynthesisResult runSynthesis(const Ids& tokenIds, const Path& promptAudio,
                                     const Ids& promptTokenIds, std::uint64_t seed, int maxRedraws,
                                     std::vector<double> pausePositions, float speed);

  const std::optional<Path> directory_;
  const std::string variant_;
  const std::optional<coreml::MLComputeUnits> computeUnitsOverride_;
  mutable std::mutex mutex_;
  std::shared_ptr<LuxTtsModelStore> store_;
  std::shared_ptr<const LuxTtsSynthesizer> synthesizer_;
  std::shared_ptr<const LuxTtsG2p> g2p_;
};

}  // namespace drovan
