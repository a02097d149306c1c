/*
 * Runs the life of a speech synthesizer: loading, text or phoneme synthesis, and release.
 * initialize() must succeed before either synthesize call; it loads the models first and the
 * English front end second, and a front-end failure is only logged. Text is turned into phonemes
 * and then takes the same path as direct phoneme input: split into chunks, tokenized, synthesized
 * chunk by chunk and joined with pauses. The mutex guards the shared pointers, which synthesis
 * copies so that it can run without holding the lock.
 */
#include "TTS/Brennic/BrennicManager.h"

#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/Brennic/BrennicError.h"
#include "TTS/Brennic/BrennicModelStore.h"
#include "TTS/Brennic/BrennicSymbols.h"
#include "TTS/Brennic/BrennicSynthesizer.h"
#include "TTS/G2P/EnglishIpaFrontEndDownloader.h"
#include "TTS/G2P/EnglishIpaPhonemizer.h"
#include "TTS/G2P/G2PModel.h"
#include "TTS/G2P/LexiconAssetCache.h"
#include "TTS/Shared/StyleTTS2Error.h"
#include "TTS/Shared/TTSError.h"
#include "TTS/Text/PhonemeChunking.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

const AppLogger& logger() {
  static const AppLogger instance(BrennicManager::logCategory);
  return instance;
}

// The English front end is StyleTTS2's, shared code underneath: its fetches and its
// phonemizer log under that engine's categories, and a fetch fails with that engine's error.

// The front end's files (the folder holding the lexicon cache).
std::filesystem::path ensureFrontEndFiles(const std::optional<std::filesystem::path>& directory) {
  using Downloader = EnglishIpaFrontEndDownloader;
  // Only TTSError is translated into the front end's own error; other exceptions pass through to
  // loadFrontEnd, which catches them.
  try {
    Downloader::ensureG2PAssets(directory, {}, Downloader::styleTTS2LogCategory);
    return Downloader::ensureLexiconCache(directory, Downloader::styleTTS2LogCategory);
  } catch (const TTSError& error) {
    throw StyleTTS2Error::downloadFailed(error.detail());
  }
}

std::shared_ptr<const EnglishIpaPhonemizer> frontEnd(EnglishIpaPhonemizer::Table words,
                                                     EnglishIpaPhonemizer::Table caseSensitive,
                                                     std::shared_ptr<G2PModel> g2p) {
  return std::make_shared<const EnglishIpaPhonemizer>(std::move(words), std::move(caseSensitive),
                                                      std::move(g2p),
                                                      EnglishIpaPhonemizer::styleTTS2LogCategory);
}

}  // namespace

// Stores the settings and loads nothing; synthesis throws notInitialized until initialize() has
// run.
BrennicManager::BrennicManager(BrennicVariant variant, std::optional<Path> directory,
                               coreml::MLComputeUnits computeUnits, float noiseScale, float speed)
    : variant_(variant),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      noiseScale_(noiseScale),
      speed_(speed) {}

BrennicManager::~BrennicManager() = default;

std::unique_ptr<BrennicManager> BrennicManager::downloadAndCreate(BrennicVariant variant,
                                                                  std::optional<Path> directory,
                                                                  coreml::MLComputeUnits units) {
  auto manager = std::make_unique<BrennicManager>(variant, std::move(directory), units);
  // If this throws, the unique_ptr destroys the manager and the caller gets the exception.
  manager->initialize();
  return manager;
}

bool BrennicManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  // Reports only the synthesizer, so it is true even when the English front end failed to load.
  return synthesizer_ != nullptr;
}

void BrennicManager::initialize() {
  // Held for the whole load, so a second caller waits and then returns at the check below instead
  // of loading twice.
  std::lock_guard lock(mutex_);
  if (synthesizer_) return;
  auto store = std::make_shared<BrennicModelStore>(variant_, directory_, computeUnits_);
  // Runs before the members are set: if loading throws, synthesizer_ stays null and initialize()
  // can be called again.
  store->loadIfNeeded();
  store_ = store;
  synthesizer_ = std::make_shared<const BrennicSynthesizer>(BrennicSynthesizer{store, variant_});
  loadFrontEnd();
}

// Keeps std::exception failures of the loading steps from leaving initialize(), because phoneme
// input needs no lexicon and can still be synthesized.
void BrennicManager::loadFrontEnd() {
  try {
    const auto kokoro = ensureFrontEndFiles(directory_);
    auto g2p = G2PModel::shared(directory_);
    g2p->loadIfNeeded();
    LexiconAssetCache cache;
    cache.ensureLoaded(kokoro, BrennicSymbols::allowedTokens(),
                       EnglishIpaFrontEndDownloader::lexiconFileName);
    auto lexicons = cache.lexicons();
    // Counted before the table is moved into the phonemizer, as a moved-from table no longer has a
    // dependable size.
    const auto entries = lexicons.word.size();
    phonemizer_ =
        frontEnd(std::move(lexicons.word), std::move(lexicons.caseSensitive), std::move(g2p));
    logger().info("Brennic " + variant_.rawValue() + " ready \u2014 lexicon " +
                  std::to_string(entries) + " entries, compute " +
                  coreml::computeUnitsName(computeUnits_));
  } catch (const std::exception& error) {
    const auto description = errorDescription(error);
    logger().warning("English frontend load failed (" + description +
                     "); text synthesis unavailable, use synthesize(ipa:). Detail: " + description);
    // Sets a phonemizer with empty tables rather than none, so synthesize() gets past its
    // notInitialized check after a failed load.
    phonemizer_ = frontEnd({}, {}, G2PModel::shared());
  }
}

std::vector<float> BrennicManager::synthesize(const std::string& text, std::uint64_t noiseSeed) {
  std::shared_ptr<const EnglishIpaPhonemizer> phonemizer;
  {
    std::lock_guard lock(mutex_);
    // The copied pointer keeps the phonemizer alive if cleanup() resets the member while this call
    // is still running.
    phonemizer = phonemizer_;
  }
  if (!phonemizer) throw BrennicError::notInitialized();
  std::string phonemes;
  try {
    phonemes = phonemizer->phonemize(text);
  } catch (const TTSError& error) {
    // The front end's one refusal, in StyleTTS2's words as that front end reports it.
    throw BrennicError::phonemizationFailed(
        StyleTTS2Error::phonemizationFailed(error.detail()).description());
  } catch (const std::exception& error) {
    // Cancellation is passed on unchanged, so callers can tell it from a real phonemization
    // failure.
    if (platform::isCancellation(error)) throw;
    throw BrennicError::phonemizationFailed(errorDescription(error));
  }
  // The lock has been released by now, since synthesizeIpa takes the same mutex.
  return synthesizeIpa(phonemes, noiseSeed);
}

std::vector<float> BrennicManager::synthesizeIpa(const std::string& ipa, std::uint64_t noiseSeed) {
  std::shared_ptr<const BrennicSynthesizer> synthesizer;
  {
    std::lock_guard lock(mutex_);
    synthesizer = synthesizer_;
  }
  if (!synthesizer) throw BrennicError::notInitialized();

  // Splitting by grapheme cluster keeps a base letter and its combining marks in one chunk; the
  // limit of 240 counts clusters, not bytes.
  const auto characters = foundation::graphemeClusters(ipa);
  const auto ranges = chunkPhonemeString(characters, BrennicConstants::maxPhonemeChunkChars,
                                         phonemeBreakCharacters());
  if (ranges.empty()) throw BrennicError::inputProcessingFailed("no speakable phonemes in input");
  std::vector<std::string> chunks;
  chunks.reserve(ranges.size());
  for (const auto& range : ranges) {
    std::string chunk;
    // Ranges are half-open, so the cluster at range.end is not part of this chunk.
    for (auto i = range.start; i < range.end; ++i) chunk += characters[static_cast<std::size_t>(i)];
    chunks.push_back(std::move(chunk));
  }

  std::vector<float> output;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto tokens = BrennicSymbols::tokenIds(chunks[i]);
    // A chunk with fewer than two tokens adds neither pause nor samples but still uses up its
    // index: with seed 42, chunk 2 gets 44 even if chunk 1 was skipped.
    if (tokens.size() < 2) continue;
    // The silence goes in before chunk i, and its length comes from the text of the chunk before
    // it.
    if (i > 0) output.resize(output.size() + BrennicSymbols::pauseSampleCount(chunks[i - 1]), 0.0f);
    // The seed of chunk i wraps modulo 2^64.
    const auto samples = synthesizer->synthesize(tokens, noiseScale_, speed_, noiseSeed + i);
    output.insert(output.end(), samples.begin(), samples.end());
  }
  // Reached with no samples when, for example, each chunk was skipped above; the caller gets an
  // error instead of an empty vector.
  if (output.empty()) throw BrennicError::inputProcessingFailed("synthesis produced no audio");
  return output;
}

void BrennicManager::cleanup() {
  std::lock_guard lock(mutex_);
  // The store is unloaded before its pointer is dropped. The null check allows a call before
  // initialize() or a second cleanup, and a later initialize() loads again from the start.
  if (store_) store_->unload();
  store_.reset();
  synthesizer_.reset();
  phonemizer_.reset();
}

}  // namespace drovan
