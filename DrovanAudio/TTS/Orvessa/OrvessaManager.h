#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TTS/Orvessa/OrvessaConstants.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

class G2PModel;
class KokoroAneEnglishPhonemizer;
class LexiconAssetCache;
class OrvessaModelStore;

// The public face of the Orvessa synthesizer: English text, or a phoneme string in the Kokoro
// alphabet, becomes mono float samples at 24 000 Hz.
//
//   OrvessaManager manager(OrvessaVersion::v12, OrvessaVariant::int8);
//   manager.initialize();
//   auto samples = manager.synthesize("Good morning. How are you?", OrvessaVoice::bfIsabella);
//   auto same = manager.synthesizePhonemes("ɡʊd mˈɔːnɪŋ.", OrvessaVoice::bfIsabella);
//
// Text is cut into sentences (after . ! ? … and a blank, and at every line break); each is
// normalized, phonemized by Kokoro's English phonemizer with the American or British lexicon
// by voice and the shared English G2P model for other words (its pieces remapped to British
// symbols for a British voice), its flaps written "T" and glottal stops "t", and cut into
// chunks of at most 510 scalars, each encoded with Kokoro's vocabulary. Chunk k is spoken with
// seed `noiseSeed` + k (modulo 2^64) and the chunks are joined end to end. The G2P bundles and
// lexicon caches are fetched on initialize(), logged as Kokoro's downloader logs them.
//
// Errors are OrvessaError: unsupportedVoice (a voice the version lacks), notInitialized
// (before initialize(), or models gone after cleanup()), inputProcessingFailed ("no
// speakable phonemes in input"); the store's, the front end's (the phonemizer's KokoroAneError
// inputProcessingFailed, the vocabulary's phonemeSequenceTooLong) and the chunk synthesis's
// errors pass through; a cancelled task stops between chunks. A lexicon that cannot be had is
// logged and the G2P model alone is used. Calls are serialized on the manager's lock.
class OrvessaManager {
 public:
  using Path = std::filesystem::path;
  using Pieces = std::vector<std::string>;
  // The word-level G2P answer for a lookup key (the shared model's by default).
  using WordG2P = std::function<std::optional<Pieces>(const std::string& key)>;

  static constexpr const char* logCategory = "OrvessaManager";

  explicit OrvessaManager(OrvessaVersion version = OrvessaVersion::v12,
                          OrvessaVariant variant = OrvessaVariant::int8,
                          std::optional<Path> directory = std::nullopt,
                          coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly,
                          WordG2P wordG2P = {});
  ~OrvessaManager();
  OrvessaManager(const OrvessaManager&) = delete;
  OrvessaManager& operator=(const OrvessaManager&) = delete;

  OrvessaVersion version() const noexcept { return version_; }
  int sampleRate() const noexcept { return OrvessaConstants::sampleRate; }
  std::vector<OrvessaVoice> voices() const { return version_.voices(); }

  void initialize();
  // True while both models are loaded.
  bool isAvailable() const;
  std::vector<float> synthesize(std::string_view text, OrvessaVoice voice = OrvessaVoice::afHeart,
                                float speed = OrvessaConstants::defaultSpeed,
                                std::uint64_t noiseSeed = 0);
  std::vector<float> synthesizePhonemes(std::string_view phonemes,
                                        OrvessaVoice voice = OrvessaVoice::afHeart,
                                        float speed = OrvessaConstants::defaultSpeed,
                                        std::uint64_t noiseSeed = 0);
  // The phonemes synthesize() makes of the whole text, unsplit; only the voice's dialect
  // counts.
  std::string phonemes(std::string_view text, OrvessaVoice voice = OrvessaVoice::afHeart);
  void cleanup();

  // ---- Steps ----
  static std::vector<std::string> splitSentences(std::string_view text);
  static std::vector<std::string> chunkPhonemes(std::string_view phonemes);

 private:
  void validateVoice(OrvessaVoice voice) const;
  std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizer(bool british);
  std::string sentencePhonemes(std::string_view text, bool british);
  std::vector<float> synthesizeChunks(const std::vector<std::string>& chunks, OrvessaVoice voice,
                                      float speed, std::uint64_t noiseSeed);

  const OrvessaVersion version_;
  std::recursive_mutex mutex_;
  std::shared_ptr<OrvessaModelStore> store_;
  std::shared_ptr<G2PModel> englishG2P_;
  WordG2P wordG2P_;
  std::unique_ptr<LexiconAssetCache> americanLexiconCache_;
  std::unique_ptr<LexiconAssetCache> britishLexiconCache_;
  std::shared_ptr<const KokoroAneEnglishPhonemizer> americanPhonemizer_;
  std::shared_ptr<const KokoroAneEnglishPhonemizer> britishPhonemizer_;
  bool englishFrontendReady_ = false;
};

}  // namespace drovan
