#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Shared/Logging/AppLogger.h"
#include "TTS/Kokoro/KokoroAneComputeUnits.h"
#include "TTS/Kokoro/KokoroAneEnglishPhonemizer.h"
#include "TTS/Kokoro/KokoroAneLexicon.h"
#include "TTS/Kokoro/KokoroAnePauses.h"
#include "TTS/Kokoro/KokoroAneResources.h"
#include "TTS/Kokoro/KokoroAneSynthesisResult.h"
#include "TTS/Kokoro/KokoroAneVariant.h"
#include "TTS/Kokoro/KokoroAneVersion.h"
#include "TTS/Mandarin/MandarinCustomLexicon.h"
#include "platform/CancellationToken.h"

namespace drovan {

class G2PModel;
class KokoroAneModelStore;
class LexiconAssetCache;

// The language front ends a non-English manager hands its normalized text to. The manager
// fills every absent one from its store (the Han test, Mandarin, Japanese, Spanish and
// French); one still absent makes that language's preparation fail with KokoroAneError
// modelNotLoaded.
struct KokoroAneLanguageFrontEnds {
  struct MandarinPhonemes {
    std::string phonemes;
    KokoroAnePauses::SourceMap sources;  // phoneme offset → source punctuation
  };
  std::function<bool(std::string_view)> looksLikeHanzi;
  std::function<MandarinPhonemes(const std::string& normalized)> mandarin;
  std::function<std::string(const std::string& text)> japaneseNormalize;
  // `verbalized` flags the bytes of `normalized` that the "ja" grammar wrote (the numerals it
  // wrote for digits, which stay numbers), one flag per byte.
  std::function<std::string(const std::string& normalized, const std::vector<bool>& verbalized)>
      japanese;
  std::function<KokoroAneLexicon()> spanishLexicon;  // never fails: empty when unavailable
  std::function<std::string(const std::string& normalized, const KokoroAneLexicon&)> spanish;
  std::function<std::string(const std::string& normalized)> french;
  std::function<void()> loadFrench;  // builds the French front end ahead of use
};

// The public face of the Kokoro synthesizer: text or phonemes to 24 kHz speech, as a 16-bit
// mono WAV image or a detailed result.
//
//   KokoroAneManager manager({.variant = KokoroAneVariant::english});
//   manager.initialize();
//   auto wav = manager.synthesize("Hello there.", std::nullopt, 1.0f);
//
// Text is normalized and phonemized per variant, cut into pieces of at most 510 phonemes at
// blanks and punctuation, synthesized piece after piece and joined; a piece with more than
// 2000 frames is split at the pause nearest its middle and each half retried.
//
// Threading: the manager's own state is guarded by one lock that is never held while the
// store, a model, a download or the front ends work, so calls may interleave there. Long
// calls take a cancellation token, noticed between pieces and inside model runs.
class KokoroAneManager {
 public:
  struct PreparedText {
    std::optional<std::string> normalizedText;
    std::string phonemes;
    std::optional<KokoroAnePauses::SourceMap> sources;
  };
  struct Chunk {
    std::string phonemes;
    std::optional<KokoroAnePauses::SourceMap> sources;
    bool operator==(const Chunk&) const = default;
  };

  struct Options {
    KokoroAneVariant variant = KokoroAneVariant::english;
    std::optional<std::string> defaultVoice;
    std::optional<std::filesystem::path> directory;
    KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits::defaultUnits();
    // A store to share; directory, compute units, version and resources are then its own.
    std::shared_ptr<KokoroAneModelStore> modelStore;
    KokoroAneVersion version = KokoroAneVersion::legacy;
    KokoroAneResources resources = KokoroAneResources::hub();
    KokoroAneLanguageFrontEnds frontEnds;
    // The English word fallback; the shared neural G2P model of the store's folder when empty.
    KokoroAneEnglishPhonemizer::WordFallback englishFallback;
  };

  explicit KokoroAneManager(Options options);
  ~KokoroAneManager();

  void initialize(const std::vector<std::string>& preloadVoices = {},
                  const platform::CancellationToken& token = {});
  bool isAvailable() const;
  std::string defaultVoice() const;
  void setDefaultVoice(std::string voice);
  // Character → pause in milliseconds; each becomes 1…2000 frames of 25 ms.
  void setPunctuationPauses(const std::unordered_map<std::string, double>& milliseconds);
  void setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon);
  // Kept by the store and applied to its Mandarin front end, built or not.
  void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
  std::string englishPhonemes(std::string_view text);
  void prepareEnglishFrontend();
  void cleanup();
  const std::shared_ptr<KokoroAneModelStore>& store() const noexcept { return store_; }

  std::vector<std::uint8_t> synthesize(std::string_view text,
                                       const std::optional<std::string>& voice, float speed,
                                       const platform::CancellationToken& token = {});
  KokoroAneSynthesisResult synthesizeDetailed(std::string_view text,
                                              const std::optional<std::string>& voice, float speed,
                                              const platform::CancellationToken& token = {});
  std::string phonemes(std::string_view text);
  std::vector<std::uint8_t> synthesizeFromPhonemes(const std::string& phonemes,
                                                   const std::optional<std::string>& voice,
                                                   float speed,
                                                   const platform::CancellationToken& token = {});
  KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(
      const std::string& phonemes, const std::optional<std::string>& voice, float speed,
      const platform::CancellationToken& token = {});

  // Pieces of at most 510 scalars cut at blanks and the shared break characters, trimmed,
  // with the sources re-based to each piece.
  static std::vector<Chunk> chunkPhonemes(std::string_view phonemes,
                                          const std::optional<KokoroAnePauses::SourceMap>& sources);

 private:
  PreparedText normalizeText(std::string_view text);
  // One result per chunk of the prepared text, in order (one for a text that fits).
  std::vector<KokoroAneSynthesisResult> synthesizeParts(const PreparedText& prepared,
                                                        const std::optional<std::string>& voice,
                                                        float speed,
                                                        const platform::CancellationToken& token);
  // The same results handed to `take` one by one as they are made.
  void synthesizeParts(const PreparedText& prepared, const std::optional<std::string>& voice,
                       float speed, const platform::CancellationToken& token,
                       const std::function<void(KokoroAneSynthesisResult&&)>& take);
  KokoroAneSynthesisResult synthesizeCore(const std::string& phonemes,
                                          const std::optional<std::string>& normalizedText,
                                          const std::optional<std::string>& voice,
                                          const std::optional<KokoroAnePauses::SourceMap>& sources,
                                          float speed, const platform::CancellationToken& token);
  std::shared_ptr<const KokoroAneEnglishPhonemizer> ensureEnglishPhonemizer();
  std::string phonemizeEnglish(const std::string& normalized);
  std::string validatePhonemes(std::string phonemes, std::string_view input) const;

  AppLogger logger_;
  std::shared_ptr<KokoroAneModelStore> store_;
  const KokoroAneVariant variant_;
  const KokoroAneLanguageFrontEnds frontEnds_;
  std::unique_ptr<LexiconAssetCache> englishLexiconCache_;
  std::shared_ptr<G2PModel> englishG2P_;
  KokoroAneEnglishPhonemizer::WordFallback englishFallback_;
  bool usesNeuralG2P_ = false;  // the fallback is the shared model, loaded by the front end

  mutable std::mutex mutex_;
  std::string defaultVoice_;
  std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizer_;
  std::unordered_map<std::string, std::string> englishCustomLexicon_;
  bool englishFrontendReady_ = false;
  KokoroAnePauses::PauseTable punctuationPauses_;
};

}  // namespace drovan
