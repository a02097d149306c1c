#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "Shared/Logging/AppLogger.h"
#include "TTS/Kokoro/KokoroAneComputeUnits.h"
#include "TTS/Kokoro/KokoroAneLexicon.h"
#include "TTS/Kokoro/KokoroAnePauses.h"
#include "TTS/Kokoro/KokoroAneResources.h"
#include "TTS/Kokoro/KokoroAneStage.h"
#include "TTS/Kokoro/KokoroAneSynthesisResult.h"
#include "TTS/Kokoro/KokoroAneVariant.h"
#include "TTS/Kokoro/KokoroAneVersion.h"
#include "TTS/Kokoro/KokoroAneVocab.h"
#include "TTS/Kokoro/KokoroAneVoicePack.h"
#include "TTS/Mandarin/MandarinCustomLexicon.h"
#include "platform/CancellationToken.h"

namespace coreml {
class MLModel;
}

namespace drovan {

class FrenchG2P;
class JapaneseG2P;
class KokoroAneV3Pipeline;
class MandarinG2P;
class MandarinG2pwModel;

// Everything the Kokoro synthesizer loads for one variant: the seven stage models, the
// vocabulary, the voice packs and the variant's text front end.
//
//   auto store = std::make_shared<KokoroAneModelStore>(std::nullopt, units, variant, version);
//   store->loadIfNeeded();                 // files from `resources`, then the models
//   auto albert = store->model(KokoroAneStage::albert);
//
// Threading: calls are serialized on one lock that is never held while files are fetched or
// models loaded. Concurrent loadIfNeeded() calls share one load: the first caller runs it,
// the others wait for its outcome and all see the same error. cleanup() cancels a running
// load through its token (the load commits nothing and its callers get the cancellation
// error) and drops what is loaded.
//
// The version 3 generation loads instead the pinned folder (`resources`.ensureV3Assets), its
// vocabulary and default voice and one KokoroAneV3Pipeline, which v3Pipeline() hands to
// KokoroAneV3Synthesizer; model() always throws there. Its load requires platform release 15 or
// later (host::HostInfo) and the default, aneTailGpu or aneTailCpu routing, checked before any
// download.
//
// Front ends are built on first request from the files `resources` provides and kept until
// cleanup(): Mandarin (pinyin tables, optional jieba tables and g2pW model, the custom
// lexicon, which survives cleanup()), Japanese (the MeCab dictionary, buildable before any
// model load), French (lexicon cache with the multilingual G2P model
// as fallback) and the Spanish lexicon (empty when it cannot be had, then not tried again
// for 300 s). A loader asked of another variant's store throws inputProcessingFailed. Two
// first requests may both build a front end; the later one is kept.
class KokoroAneModelStore {
 public:
  KokoroAneModelStore(std::optional<std::filesystem::path> directory,
                      KokoroAneComputeUnits computeUnits, KokoroAneVariant variant,
                      KokoroAneVersion version,
                      KokoroAneResources resources = KokoroAneResources::hub());

  KokoroAneVersion version() const noexcept { return version_; }
  KokoroAneVariant variant() const noexcept { return variant_; }
  const std::optional<std::filesystem::path>& directory() const noexcept { return directory_; }
  const KokoroAneComputeUnits& computeUnits() const noexcept { return computeUnits_; }
  const KokoroAneResources& resources() const noexcept { return resources_; }

  bool isLoaded() const;
  void loadIfNeeded();
  // Throws KokoroAneError modelNotLoaded with the stage's bundle name when absent.
  std::shared_ptr<coreml::MLModel> model(KokoroAneStage stage) const;
  // Throws modelNotLoaded "vocab.json" when absent.
  KokoroAneVocab vocabulary() const;
  // Read once and cached. Throws modelNotLoaded "voice pack (repo not initialized)" before a
  // load, or the locating or reading error.
  std::shared_ptr<const KokoroAneVoicePack> voicePack(const std::string& name);
  void cleanup();

  // ---- Version 3 ----
  // The loaded model chain, for KokoroAneV3Synthesizer to run. Throws modelNotLoaded "ANE-v3"
  // before a v3 load.
  std::shared_ptr<const KokoroAneV3Pipeline> v3Pipeline() const;
  // KokoroAneV3Synthesizer::synthesize over v3Pipeline(): the store's lock is not held while
  // it runs, so other store calls proceed meanwhile.
  KokoroAneSynthesisResult runV3Pipeline(std::span<const std::int32_t> inputIds,
                                         std::span<const float> styleS,
                                         std::span<const float> styleTimbre,
                                         const std::vector<KokoroAnePauses::Span>& pauses,
                                         float speed,
                                         const platform::CancellationToken& token = {});

  // ---- Front ends ----
  // The Mandarin front end (a copy sharing the tables). Throws inputProcessingFailed on
  // another variant, modelNotLoaded before a load, or the pinyin tables' error.
  MandarinG2P mandarinG2PPipeline();
  void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
  // Throws inputProcessingFailed on another variant, or the dictionary's error.
  std::shared_ptr<JapaneseG2P> loadJapaneseG2P();
  // Throws inputProcessingFailed on another variant, or the lexicon's error.
  std::shared_ptr<FrenchG2P> loadFrenchG2P();
  // Never throws: KokoroAneLexicon::empty() when the lexicon cannot be had.
  KokoroAneLexicon loadSpanishLexicon();
  // The g2pW model in the Mandarin repository folder, or none (after a warning on failure).
  std::shared_ptr<MandarinG2pwModel> loadMandarinG2pw(const std::filesystem::path& repoDirectory);

  // The time the Spanish back-off is measured on.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  void setClockForTesting(Clock clock);
  static constexpr std::chrono::seconds spanishLexiconRetryDelay{300};

 private:
  struct Loading {
    std::shared_future<void> done;
    platform::CancellationToken token;
  };
  bool isLoadedLocked() const;
  void ensureAssets(const platform::CancellationToken& token);
  void ensureV3Assets(const platform::CancellationToken& token);

  AppLogger logger_;
  const KokoroAneVersion version_;
  const std::optional<std::filesystem::path> directory_;
  const KokoroAneComputeUnits computeUnits_;
  const KokoroAneVariant variant_;
  const KokoroAneResources resources_;

  mutable std::mutex mutex_;
  std::optional<Loading> loading_;
  std::map<KokoroAneStage, std::shared_ptr<coreml::MLModel>> models_;
  std::optional<KokoroAneVocab> vocab_;
  std::unordered_map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
  std::optional<std::filesystem::path> repoDirectory_;
  std::shared_ptr<KokoroAneV3Pipeline> v3Pipeline_;

  std::shared_ptr<const MandarinG2P> mandarinG2P_;
  MandarinCustomLexicon mandarinCustomLexicon_ = MandarinCustomLexicon::empty();
  std::shared_ptr<JapaneseG2P> japaneseG2P_;
  std::shared_ptr<FrenchG2P> frenchG2P_;
  std::optional<KokoroAneLexicon> spanishLexiconCache_;
  std::optional<std::chrono::system_clock::time_point> spanishLexiconRetryAfter_;
  Clock clock_ = [] { return std::chrono::system_clock::now(); };
};

}  // namespace drovan
