/*
 * Loads and caches what Kokoro synthesis needs for one variant, and hands out shared pointers or
 * copies that stay usable after the store drops its own. The caching getters follow one pattern:
 * look under mutex_, release it while files are fetched and objects built, then lock again to
 * store the result. The lock is not recursive, so helpers that take it, such as voicePack, must be
 * called with it released. A load sets repoDirectory_, which voice packs and the Mandarin front
 * end require; cleanup() clears it, and voicePack compares it to notice a cleanup in between.
 */
#include "TTS/Kokoro/KokoroAneModelStore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/French/FrenchG2P.h"
#include "TTS/G2P/MultilingualG2PModel.h"
#include "TTS/Japanese/JapaneseG2P.h"
#include "TTS/Kokoro/KokoroAneConstants.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneResourceDownloader.h"
#include "TTS/Kokoro/KokoroAneV3Assets.h"
#include "TTS/Kokoro/KokoroAneV3Pipeline.h"
#include "TTS/Kokoro/KokoroAneV3Synthesizer.h"
#include "TTS/Mandarin/MandarinBertTokenizer.h"
#include "TTS/Mandarin/MandarinG2P.h"
#include "TTS/Mandarin/MandarinG2pwModel.h"
#include "TTS/Mandarin/MandarinJiebaHmm.h"
#include "TTS/Mandarin/MandarinPinyinDict.h"
#include "TTS/Mandarin/MandarinPolyphoneCatalog.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "foundation/FileManager.h"
#include "host/HostInfo.h"

namespace drovan {
namespace {

// The tail is returned after the switch, so the function yields a value even for a stage no case
// names.
coreml::MLComputeUnits unitsFor(const KokoroAneComputeUnits& units, KokoroAneStage stage) {
  switch (stage) {
    case KokoroAneStage::albert:
      return units.albert;
    case KokoroAneStage::postAlbert:
      return units.postAlbert;
    case KokoroAneStage::alignment:
      return units.alignment;
    case KokoroAneStage::prosody:
      return units.prosody;
    case KokoroAneStage::noise:
      return units.noise;
    case KokoroAneStage::vocoder:
      return units.vocoder;
    case KokoroAneStage::tail:
      break;
  }
  return units.tail;
}

std::string formatted(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

// Fetches nothing: that waits for loadIfNeeded() or a front-end request. The settings are const
// from here on, which is why methods read them without the lock.
KokoroAneModelStore::KokoroAneModelStore(std::optional<std::filesystem::path> directory,
                                         KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant, KokoroAneVersion version,
                                         KokoroAneResources resources)
    : logger_("KokoroAneModelStore"),
      version_(version),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant),
      resources_(std::move(resources)) {}

// The caller must hold mutex_. The older generation needs the vocabulary and a model for each
// stage; version 3 needs its pipeline in place of the models. Voice packs are not part of the
// test.
bool KokoroAneModelStore::isLoadedLocked() const {
  if (version_ == KokoroAneVersion::v3) return vocab_ && v3Pipeline_;
  return vocab_ && models_.size() == KokoroAneStages::allCases.size();
}

bool KokoroAneModelStore::isLoaded() const {
  std::lock_guard lock(mutex_);
  return isLoadedLocked();
}

// Under one lock the caller returns, joins the running load through its future, or publishes its
// own in loading_. Since check and publication share the lock, two callers cannot both start a
// load.
void KokoroAneModelStore::loadIfNeeded() {
  std::promise<void> promise;
  Loading loading;
  std::shared_future<void> running;
  {
    std::lock_guard lock(mutex_);
    if (isLoadedLocked()) return;
    if (loading_) {
      running = loading_->done;
    } else {
      // cleanup() cancels through the copy in loading_, while this local one goes to the loader
      // and stays valid after loading_ is reset.
      loading = Loading{promise.get_future().share(), platform::CancellationToken()};
      loading_ = loading;
    }
  }
  if (running.valid()) {
    running.get();  // the load another caller runs; its error is ours too
    return;
  }
  try {
    ensureAssets(loading.token);
    promise.set_value();
  } catch (...) {
    // Stored rather than thrown, so that waiters are released and loading_ is reset before get()
    // below rethrows it to this caller. The reset lets a later call try again.
    promise.set_exception(std::current_exception());
  }
  {
    std::lock_guard lock(mutex_);
    loading_.reset();
  }
  loading.done.get();
}

// Builds the models and vocabulary in locals and commits them in one step, so a failure before the
// commit leaves the store as it was.
void KokoroAneModelStore::ensureAssets(const platform::CancellationToken& token) {
  if (version_ == KokoroAneVersion::v3) {
    ensureV3Assets(token);
    return;
  }
  const auto folder = resources_.ensureModels(variant_, directory_, token);
  logger_.info("Loading 7 KokoroAne CoreML models from " + folder.string() + "...");
  const auto started = std::chrono::steady_clock::now();
  std::map<KokoroAneStage, std::shared_ptr<coreml::MLModel>> models;
  for (auto stage : KokoroAneStages::allCases) {
    const std::string bundleName(KokoroAneStages::bundleName(stage));
    const auto bundle = folder / bundleName;
    if (!foundation::FileManager::itemExists(bundle))
      throw KokoroAneError::modelNotLoaded(bundleName);
    const auto configuration = ModelLoading::configuration(
        unitsFor(computeUnits_, stage), ModelLoading::GpuAccumulation::lowPrecision);
    const auto stageStarted = std::chrono::steady_clock::now();
    models[stage] = ModelLoading::load(bundle, configuration);
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - stageStarted;
    logger_.info("  loaded " + bundleName + " in " + formatted("%.0f", took.count()) + " ms");
  }
  const std::chrono::duration<double> total = std::chrono::steady_clock::now() - started;
  logger_.info("All 7 KokoroAne models loaded in " + formatted("%.2f", total.count()) + "s");
  auto vocab = KokoroAneVocab::load(folder / "vocab.json");
  logger_.info("Loaded vocab (" + std::to_string(vocab.map().size()) + " entries)");
  {
    // Checked under the lock so that a cleanup() either comes first and wins, or after.
    std::lock_guard lock(mutex_);
    token.checkCancellation();
    models_ = std::move(models);
    vocab_ = std::move(vocab);
    repoDirectory_ = folder;
  }
  // Comes after the commit and outside the lock, because voicePack needs repoDirectory_ and takes
  // mutex_ itself.
  voicePack(KokoroAneVariants::defaultVoice(variant_));
}

// Refuses an unfit system (release 14 fails, 15 passes), variant or routing first. It then
// prepares vocabulary, voice and pipeline in locals and publishes them together, so a failure in
// one leaves no part behind.
void KokoroAneModelStore::ensureV3Assets(const platform::CancellationToken& token) {
  const auto system = host::HostInfo::operatingSystemVersion();
  if (system.majorVersion < 15) {
    throw KokoroAneError::inputProcessingFailed("ANE-v3 requires macOS 15 / iOS 18 or newer");
  }
  KokoroAneV3Assets::requireSupported(variant_);
  if (computeUnits_ != KokoroAneComputeUnits::defaultUnits() &&
      computeUnits_ != KokoroAneComputeUnits::aneTailGpu() &&
      computeUnits_ != KokoroAneComputeUnits::aneTailCpu()) {
    throw KokoroAneError::inputProcessingFailed(
        "ANE-v3 supports the default, aneTailGpu or aneTailCpu routing only");
  }
  // Depends on the tail's units alone: cpuAndGPU asks for the decoder files, another value leaves
  // them out.
  const bool includeDecoder = computeUnits_.tail == coreml::MLComputeUnits::cpuAndGPU;
  const auto folder = resources_.ensureV3Assets(variant_, directory_, includeDecoder, token);
  auto vocab = KokoroAneVocab::load(folder / "vocab.json");
  const auto voiceName = KokoroAneVariants::defaultVoice(variant_);
  // Calling voicePack would throw here, as repoDirectory_ is not set until the commit, so the
  // default voice is loaded directly and cached below.
  const auto voiceFile = resources_.ensureV3Voice(voiceName, variant_, folder);
  auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(voiceFile));
  auto pipeline = std::make_shared<KokoroAneV3Pipeline>(folder / "base", folder / "fast",
                                                        folder / "decoder", computeUnits_);
  std::lock_guard lock(mutex_);
  token.checkCancellation();
  v3Pipeline_ = std::move(pipeline);
  vocab_ = std::move(vocab);
  voicePacks_[voiceName] = std::move(pack);
  repoDirectory_ = folder;
}

std::shared_ptr<const KokoroAneV3Pipeline> KokoroAneModelStore::v3Pipeline() const {
  std::lock_guard lock(mutex_);
  if (!v3Pipeline_) throw KokoroAneError::modelNotLoaded("ANE-v3");
  return v3Pipeline_;
}

// The shared pointer from v3Pipeline() is a temporary that lives until the full expression ends,
// so the pipeline survives a cleanup() during synthesis. The spans are borrowed: the caller must
// keep their data alive for the whole call.
KokoroAneSynthesisResult KokoroAneModelStore::runV3Pipeline(
    std::span<const std::int32_t> inputIds, std::span<const float> styleS,
    std::span<const float> styleTimbre, const std::vector<KokoroAnePauses::Span>& pauses,
    float speed, const platform::CancellationToken& token) {
  return KokoroAneV3Synthesizer::synthesize({inputIds, styleS, styleTimbre, speed, pauses},
                                            *v3Pipeline(), token);
}

std::shared_ptr<coreml::MLModel> KokoroAneModelStore::model(KokoroAneStage stage) const {
  std::lock_guard lock(mutex_);
  auto it = models_.find(stage);
  if (it == models_.end()) {
    throw KokoroAneError::modelNotLoaded(std::string(KokoroAneStages::bundleName(stage)));
  }
  return it->second;
}

KokoroAneVocab KokoroAneModelStore::vocabulary() const {
  std::lock_guard lock(mutex_);
  if (!vocab_) throw KokoroAneError::modelNotLoaded("vocab.json");
  return *vocab_;
}

// Copies the folder path under the lock, then fetches and parses without it. Two callers asking
// for the same uncached name may both load it; the later result replaces the earlier in the cache,
// and both packs stay valid.
std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& name) {
  std::filesystem::path repoDirectory;
  {
    std::lock_guard lock(mutex_);
    if (auto it = voicePacks_.find(name); it != voicePacks_.end()) return it->second;
    if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
    repoDirectory = *repoDirectory_;
  }
  const auto file = version_ == KokoroAneVersion::v3
                        ? resources_.ensureV3Voice(name, variant_, repoDirectory)
                        : resources_.ensureVoicePack(name, repoDirectory, variant_);
  auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
  {
    std::lock_guard lock(mutex_);
    // A cleanup() meanwhile dropped the folder this pack came from: keep nothing.
    if (repoDirectory_ == repoDirectory) voicePacks_[name] = pack;
  }
  logger_.info("Loaded voice pack '" + name + "'");
  return pack;
}

// Leaves loading_ set: the caller running the load resets it, and waiters hold their own future.
// Dropping the retry time lets the next Spanish request fetch at once instead of sitting out the
// delay.
void KokoroAneModelStore::cleanup() {
  std::lock_guard lock(mutex_);
  if (loading_) loading_->token.cancel();
  models_.clear();
  v3Pipeline_.reset();
  voicePacks_.clear();
  vocab_.reset();
  repoDirectory_.reset();
  mandarinG2P_.reset();
  japaneseG2P_.reset();
  frenchG2P_.reset();
  spanishLexiconCache_.reset();
  spanishLexiconRetryAfter_.reset();
}

// The pinyin tables are required, so their errors reach the caller. Jieba and g2pW are optional:
// the front end is built without whichever is absent.
MandarinG2P KokoroAneModelStore::mandarinG2PPipeline() {
  std::filesystem::path repoDirectory;
  {
    std::lock_guard lock(mutex_);
    if (mandarinG2P_) return *mandarinG2P_;
    if (variant_ != KokoroAneVariant::mandarin) {
      throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    }
    if (!repoDirectory_)
      throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");
    repoDirectory = *repoDirectory_;
  }
  using namespace KokoroAneConstants;
  const auto folder = resources_.ensureMandarinG2P(repoDirectory);
  auto dict = MandarinPinyinDict::load(folder / std::string(g2pPinyinSingleFile),
                                       folder / std::string(g2pPinyinPhrasesFile));

  std::optional<MandarinJiebaHmm> jieba;
  if (const auto jiebaFolder = resources_.ensureMandarinJiebaHmm(repoDirectory)) {
    try {
      MandarinJiebaHmmTables tables(
          foundation::FileManager::readFile(*jiebaFolder / std::string(jiebaHmmStartFile)),
          foundation::FileManager::readFile(*jiebaFolder / std::string(jiebaHmmTransFile)),
          foundation::FileManager::readFile(*jiebaFolder / std::string(jiebaHmmEmitFile)));
      logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(tables.emit().size()) +
                   ")");
      jieba.emplace(std::move(tables));
    } catch (const std::exception& error) {
      // A cancellation must not pass for a bad table, or a front end without jieba would be built
      // and cached.
      if (platform::isCancellation(error)) throw;
      logger_.warning("Jieba HMM tables failed to parse (" + errorDescription(error) +
                      "); HMM segmentation disabled.");
    }
  }
  auto g2pw = loadMandarinG2pw(repoDirectory);

  // Taken now because the construction below moves dict, jieba and g2pw away; afterwards g2pw, for
  // one, would always read as null.
  const bool withJieba = jieba.has_value();
  const bool withG2pw = g2pw != nullptr;
  const auto phrases = dict.phrases().size();
  const auto singles = dict.singles().size();
  auto built = std::make_shared<MandarinG2P>(std::move(dict), std::move(jieba), std::move(g2pw));
  logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phrases) + ", singles=" +
               std::to_string(singles) + ", jieba=" + (withJieba ? "true" : "false") +
               ", g2pw=" + (withG2pw ? "on" : "off") + ")");
  std::lock_guard lock(mutex_);
  // The lexicon of the moment: a setMandarinCustomLexicon() during the build is not lost.
  built->customLexicon = mandarinCustomLexicon_;
  mandarinG2P_ = built;
  return *built;
}

// The cached front end is held as const, so it is copied, changed and swapped in. Front ends
// handed out earlier are separate copies and keep the lexicon they had.
void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
  std::lock_guard lock(mutex_);
  mandarinCustomLexicon_ = std::move(lexicon);
  if (mandarinG2P_) {
    auto updated = std::make_shared<MandarinG2P>(*mandarinG2P_);
    updated->customLexicon = mandarinCustomLexicon_;
    mandarinG2P_ = std::move(updated);
  }
}

// Caches nothing itself: the model lives on in the front end that mandarinG2PPipeline builds. Null
// covers both an absent folder, which draws no warning here, and a failed load, which does.
std::shared_ptr<MandarinG2pwModel> KokoroAneModelStore::loadMandarinG2pw(
    const std::filesystem::path& repoDirectory) {
  const auto folder = resources_.ensureMandarinG2pw(repoDirectory);
  if (!folder) return nullptr;
  using namespace KokoroAneConstants;
  try {
    auto tokenizer = MandarinBertTokenizer::load(*folder / std::string(g2pwVocabFile));
    MandarinPolyphoneCatalog catalog(
        foundation::FileManager::readFile(*folder / std::string(g2pwPolyphonicCharsFile)));
    auto model =
        ModelLoading::load(*folder / std::string(g2pwModelBundle), coreml::MLComputeUnits::cpuOnly);
    return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer),
                                               std::move(catalog),
                                               MandarinBertTokenizer::defaultMaxLength);
  } catch (const std::exception& error) {
    if (platform::isCancellation(error)) throw;
    logger_.warning("g2pW load failed (" + errorDescription(error) +
                    ") \u2014 Mandarin G2P will run dict-only");
    return nullptr;
  }
}

std::shared_ptr<JapaneseG2P> KokoroAneModelStore::loadJapaneseG2P() {
  std::filesystem::path repoDirectory;
  {
    std::lock_guard lock(mutex_);
    if (japaneseG2P_) return japaneseG2P_;
    if (variant_ != KokoroAneVariant::japanese) {
      throw KokoroAneError::inputProcessingFailed("Japanese G2P requested on a non-japanese store");
    }
    // Before any model load the folder is where the load will put it.
    repoDirectory = repoDirectory_ ? *repoDirectory_
                                   : KokoroAneResourceDownloader::modelsDirectory(directory_) /
                                         KokoroAneVariants::repo(variant_).folderName();
  }
  auto built = std::make_shared<JapaneseG2P>(resources_.ensureJapaneseG2P(repoDirectory));
  {
    std::lock_guard lock(mutex_);
    japaneseG2P_ = built;
  }
  logger_.info("Loaded Japanese G2P (MeCab + Cutlet)");
  return built;
}

// Needs no earlier load, since the lexicon is located from directory_ rather than repoDirectory_.
// variant_ is const, so its check can sit outside the lock.
std::shared_ptr<FrenchG2P> KokoroAneModelStore::loadFrenchG2P() {
  {
    std::lock_guard lock(mutex_);
    if (frenchG2P_) return frenchG2P_;
  }
  if (variant_ != KokoroAneVariant::french) {
    throw KokoroAneError::inputProcessingFailed("French G2P requested on a non-french store");
  }
  const auto file = resources_.ensureLexiconCache(
      std::string(KokoroAneConstants::frenchLexiconCacheFile), directory_);
  auto lexicon = KokoroAneLexicon::load(file);
  const auto entries = lexicon.lower.size();
  // Holds what it needs, not the store: it may outlive a cleanup().
  auto model = MultilingualG2PModel::shared(directory_);
  // Assets are ensured when a word reaches the fallback, not when the front end is built. Pieces
  // are joined without a separator, so "a" and "b" give "ab"; a missing result is passed on as
  // nullopt.
  FrenchG2P::Fallback fallback = [directory = directory_,
                                  ensure = resources_.ensureMultilingualG2PAssets,
                                  model](const std::string& word) -> std::optional<std::string> {
    ensure(directory);
    auto pieces = model->phonemize(word, MultilingualG2PLanguage::french);
    if (!pieces) return std::nullopt;
    std::string joined;
    for (const auto& piece : *pieces) joined += piece;
    return joined;
  };
  auto built = std::make_shared<FrenchG2P>(std::move(lexicon), std::move(fallback));
  {
    std::lock_guard lock(mutex_);
    frenchG2P_ = built;
  }
  logger_.info("Loaded French G2P (" + std::to_string(entries) + " lexicon entries)");
  return built;
}

// A failure yields the empty lexicon and starts a back-off: after one at 10:00:00, calls return
// empty without fetching until 10:05:00, when the strict comparison lets the next one through. The
// cached lexicon is tested first, so an old retry time cannot hide it.
KokoroAneLexicon KokoroAneModelStore::loadSpanishLexicon() {
  {
    std::lock_guard lock(mutex_);
    if (spanishLexiconCache_) return *spanishLexiconCache_;
    // The clock runs under mutex_, so a test clock must not call back into the store.
    if (spanishLexiconRetryAfter_ && clock_() < *spanishLexiconRetryAfter_) {
      return KokoroAneLexicon::empty();
    }
  }
  try {
    const auto file = resources_.ensureLexiconCache(
        std::string(KokoroAneConstants::spanishLexiconCacheFile), directory_);
    auto lexicon = KokoroAneLexicon::load(file);
    logger_.info("Loaded Spanish lexicon (" + std::to_string(lexicon.lower.size()) +
                 " exceptions)");
    std::lock_guard lock(mutex_);
    spanishLexiconCache_ = lexicon;
    return lexicon;
  } catch (const std::exception& error) {
    // Rethrown before the retry time is set, so a cancelled fetch does not start the back-off.
    if (platform::isCancellation(error)) throw;
    logger_.warning("Spanish lexicon unavailable (" + errorDescription(error) +
                    "); using spelling rules only");
    std::lock_guard lock(mutex_);
    spanishLexiconRetryAfter_ = clock_() + spanishLexiconRetryDelay;
    return KokoroAneLexicon::empty();
  }
}

void KokoroAneModelStore::setClockForTesting(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

}  // namespace drovan
