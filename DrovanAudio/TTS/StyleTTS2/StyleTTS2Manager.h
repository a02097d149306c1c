#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TTS/StyleTTS2/StyleTTS2MelExtractor.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

class StyleTTS2ModelStore;
class StyleTTS2Synthesizer;
struct StyleTTS2Phonemizer;

// The public entry of the StyleTTS2 engine: English text, IPA phonemes or token ids become
// mono float samples at 24 000 Hz, spoken in the style of a reference recording (any format
// the audio layer reads; it is converted to 24 kHz mono and turned into a normalized
// log-mel spectrogram once per call).
//
//   auto manager = StyleTTS2Manager::downloadAndCreate(std::nullopt);
//   auto samples = manager->synthesize("Hello there.", "reference.wav",
//                                      StyleTTS2Constants::defaultAlpha,
//                                      StyleTTS2Constants::defaultBeta, 0);
//
// Text is phonemized (lexicon cache first, the neural G2P model for the rest), cut into
// chunks of at most 255 characters at punctuation or blanks, and the chunks' samples are
// joined end to end; IPA and token ids are never split, so more than 256 tokens fail with
// noBucketAvailable. `alpha` and `beta` weigh the sampled acoustic and prosodic style
// against the reference's; `noiseSeed` 0 selects the engine's fixed default seed.
//
// Errors are StyleTTS2Error: notInitialized (before initialize() or after cleanup()),
// unsupportedReferenceAudio (a reference the audio layer cannot read); the store's, the
// downloader's, the G2P model's, the phonemizer's and the synthesizer's errors pass
// unchanged. A lexicon cache that will not load only logs a warning. Operations are
// serialized on the manager's lock except the synthesis itself, which runs on the components
// taken at the start of the call.
class StyleTTS2Manager {
 public:
  using Path = std::filesystem::path;

  static constexpr const char* logCategory = "StyleTTS2Manager";

  explicit StyleTTS2Manager(std::optional<Path> directory = std::nullopt,
                            coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);
  ~StyleTTS2Manager();
  StyleTTS2Manager(const StyleTTS2Manager&) = delete;
  StyleTTS2Manager& operator=(const StyleTTS2Manager&) = delete;

  static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(
      std::optional<Path> cacheDirectory,
      coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);

  bool isAvailable() const;
  void initialize();

  std::vector<float> synthesize(const std::string& text, const Path& referenceAudioURL, float alpha,
                                float beta, std::uint64_t noiseSeed);
  std::vector<float> synthesizeIPA(const std::string& ipa, const Path& referenceAudioURL,
                                   float alpha, float beta, std::uint64_t noiseSeed);
  std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds,
                                const Path& referenceAudioURL, float alpha, float beta,
                                std::uint64_t noiseSeed);
  // `referenceMel` band-major, 80 bands of `referenceMelFrames` values, already normalized.
  std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds,
                                const std::vector<float>& referenceMel,
                                std::int64_t referenceMelFrames, float alpha, float beta,
                                std::uint64_t noiseSeed);
  StyleTTS2MelExtractor::Result referenceMel(const Path& url);
  void cleanup();

  // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine" or "unknown".
  static std::string computeUnitsName(coreml::MLComputeUnits units);

 private:
  struct Parts;
  Parts parts(bool needPhonemizer, bool needExtractor, bool needSynthesizer) const;
  StyleTTS2MelExtractor::Result loadReference(const StyleTTS2MelExtractor& extractor,
                                              const Path& url, bool requireFrames) const;

  const std::optional<Path> directory_;
  const coreml::MLComputeUnits computeUnits_;
  mutable std::mutex mutex_;
  std::shared_ptr<StyleTTS2ModelStore> store_;
  std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
  std::shared_ptr<const StyleTTS2MelExtractor> melExtractor_;
  std::shared_ptr<const StyleTTS2Synthesizer> synthesizer_;
};

}  // namespace drovan
