/*
 * Ties together phonemizing, reference analysis and synthesis behind one lock-protected set of
 * components. initialize() builds the set and cleanup() drops it, while the synthesis calls copy
 * shared pointers out through parts() and then work without the lock. Text becomes phonemes, then
 * chunks, then token ids; the reference recording becomes a mel spectrogram; both meet in the
 * synthesizer. Calls that need a component fail with notInitialized while it is absent.
 */
#include "TTS/StyleTTS2/StyleTTS2Manager.h"

#include <unordered_set>
#include <utility>

#include "Shared/Audio/AudioConverter.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/G2P/G2PModel.h"
#include "TTS/G2P/LexiconAssetCache.h"
#include "TTS/StyleTTS2/StyleTTS2Constants.h"
#include "TTS/StyleTTS2/StyleTTS2Error.h"
#include "TTS/StyleTTS2/StyleTTS2ModelStore.h"
#include "TTS/StyleTTS2/StyleTTS2Phonemizer.h"
#include "TTS/StyleTTS2/StyleTTS2ResourceDownloader.h"
#include "TTS/StyleTTS2/StyleTTS2Synthesizer.h"
#include "TTS/StyleTTS2/StyleTTS2TextCleaner.h"
#include "TTS/Text/PhonemeChunking.h"
#include "foundation/Unicode.h"
#include "platform/Error.h"

namespace drovan {

namespace {

const AppLogger& logger() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive at once.
  static const AppLogger instance(StyleTTS2Manager::logCategory);
  return instance;
}

}  // namespace

// A snapshot of the components. Its shared pointers keep them alive for the holder even if
// cleanup() resets the manager's own.
struct StyleTTS2Manager::Parts {
  std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
  std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
  std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
};

StyleTTS2Manager::StyleTTS2Manager(std::optional<Path> directory,
                                   coreml::MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2Manager::~StyleTTS2Manager() = default;

// If initialize() throws, the half-built manager is destroyed here and the caller receives the
// exception, never an unready manager.
std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(
    std::optional<Path> cacheDirectory, coreml::MLComputeUnits computeUnits) {
  auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
  manager->initialize();
  return manager;
}

std::string StyleTTS2Manager::computeUnitsName(coreml::MLComputeUnits units) {
  return coreml::computeUnitsName(units);
}

bool StyleTTS2Manager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return synthesizer_ != nullptr;
}

// Builds the components in dependency order and assigns synthesizer_ last, because that pointer
// doubles as the ready flag for isAvailable() and for the early return. If a step throws, the flag
// stays null and a later call starts over with a new store.
void StyleTTS2Manager::initialize() {
  // Held through downloads and model loading, so isAvailable(), parts() and cleanup() wait until
  // this ends. The mutex is not recursive, so nothing called from here may take it again.
  std::lock_guard lock(mutex_);
  if (synthesizer_) return;
  logger().info(
      "StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML "
      "for OOV. Pass IPA directly via synthesize(ipa:...) when you have a higher-quality "
      "phonemizer.");
  auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
  store->loadIfNeeded();
  // Published as soon as the models are loaded, so cleanup() can unload them even if a later step
  // here throws.
  store_ = store;

  StyleTTS2ResourceDownloader::ensureG2PAssets(directory_);
  const auto kokoro = StyleTTS2ResourceDownloader::ensureLexiconCache(directory_);
  auto g2p = G2PModel::shared(directory_);
  g2p->loadIfNeeded();

  std::unordered_set<std::string> allowed;
  // Gathers the symbols that the text cleaner can map to token ids; the lexicon loader receives
  // them as its allowed set.
  for (const auto& [symbol, id] : StyleTTS2TextCleaner::dictionary()) allowed.insert(symbol);
  LexiconAssetCache cache;
  LexiconAssetCache::Lexicons tables;
  try {
    cache.ensureLoaded(kokoro, allowed, StyleTTS2ResourceDownloader::lexiconFileName);
    tables = cache.lexicons();
    logger().info("Loaded Misaki lexicon cache: " + std::to_string(tables.word.size()) +
                  " lower entries, " + std::to_string(tables.caseSensitive.size()) +
                  " case-sensitive entries");
  } catch (const std::exception& error) {
    // Cancellation must reach the caller. Treating it as a failed lexicon load would carry on with
    // an initialization that was asked to stop.
    if (platform::isCancellation(error)) throw;
    logger().warning("Lexicon cache load failed (" + errorDescription(error) +
                     "); falling back to G2P-only path");
    // Clears anything assigned before the failure, so the phonemizer starts with empty tables
    // rather than partial ones.
    tables = {};
  }

  phonemizer_ = std::make_shared<const StyleTTS2Phonemizer>(
      std::move(tables.word), std::move(tables.caseSensitive), std::move(g2p));
  melExtractor_ = std::make_shared<const StyleTTS2MelExtractor>(
      StyleTTS2Constants::melNFFT, StyleTTS2Constants::melWinLength,
      StyleTTS2Constants::melHopLength, StyleTTS2Constants::melNMels,
      StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean,
      StyleTTS2Constants::melLogStd, StyleTTS2Constants::melLogEpsilon);
  synthesizer_ = std::make_shared<const StyleTTS2Synthesizer>(store);
  logger().info("StyleTTS2 ready (compute units: " + computeUnitsName(computeUnits_) + ")");
}

// Checks just the components the caller asks for but returns all three, so one that was not
// requested may be null and must not be dereferenced. Checking and copying happen under the same
// lock, so cleanup() cannot run between them.
StyleTTS2Manager::Parts StyleTTS2Manager::parts(bool needPhonemizer, bool needExtractor,
                                                bool needSynthesizer) const {
  std::lock_guard lock(mutex_);
  if ((needPhonemizer && !phonemizer_) || (needExtractor && !melExtractor_) ||
      (needSynthesizer && !synthesizer_))
    throw StyleTTS2Error::notInitialized();
  return {phonemizer_, melExtractor_, synthesizer_};
}

// Decodes the file to samples at the engine's rate and computes their mel spectrogram. Decoding
// errors are converted to unsupportedReferenceAudio, except cancellation; the mel computation sits
// outside the try block, so its errors pass unchanged.
StyleTTS2MelExtractor::Result StyleTTS2Manager::loadReference(
    const StyleTTS2MelExtractor& extractor, const Path& url, bool requireFrames) const {
  std::vector<float> samples;
  try {
    samples = AudioConverter::withSampleRate(StyleTTS2Constants::sampleRate, false)
                  .resampleAudioFile(url);
  } catch (const std::exception& error) {
    if (platform::isCancellation(error)) throw;
    throw StyleTTS2Error::unsupportedReferenceAudio(errorDescription(error));
  }
  auto mel = extractor.compute(samples);
  // Synthesis callers require at least one frame, while referenceMel() passes false and hands back
  // an empty result as it is.
  if (requireFrames && mel.frames < 1) {
    throw StyleTTS2Error::unsupportedReferenceAudio(
        "reference audio at " + url.filename().string() + " yielded 0 mel frames");
  }
  return mel;
}

// Splits on grapheme clusters rather than bytes, so a phoneme symbol with combining marks is not
// cut in half. The reference is analysed once and reused for all chunks, and each chunk starts
// from the same noise seed.
std::vector<float> StyleTTS2Manager::synthesize(const std::string& text,
                                                const Path& referenceAudioURL, float alpha,
                                                float beta, std::uint64_t noiseSeed) {
  const auto phonemizer = parts(true, false, false).phonemizer;
  const auto phonemes = phonemizer->phonemize(text);
  const auto characters = foundation::graphemeClusters(phonemes);
  const auto chunks = chunkPhonemeString(characters, StyleTTS2Constants::maxPhonemeChunkChars,
                                         phonemeChunkBreakCharacters());
  // Covers zero chunks as well as one. The whole phoneme string is encoded directly, so nothing
  // has to be reassembled from clusters.
  if (chunks.size() < 2) {
    const auto ids = StyleTTS2TextCleaner::encode(phonemes, true);
    const auto current = parts(false, true, true);
    const auto mel = loadReference(*current.melExtractor, referenceAudioURL, true);
    return current.synthesizer->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
  }
  const auto extractor = parts(false, true, false).melExtractor;
  const auto mel = loadReference(*extractor, referenceAudioURL, true);
  std::vector<float> samples;
  for (const auto& chunk : chunks) {
    std::string piece;
    // Chunk bounds are half-open indices into `characters`, not byte offsets, so the piece is
    // rebuilt cluster by cluster.
    for (auto i = chunk.start; i < chunk.end; ++i) piece += characters[static_cast<std::size_t>(i)];
    const auto ids = StyleTTS2TextCleaner::encode(piece, true);
    // Fetched again for each chunk. If cleanup() runs between two chunks, the next fetch throws
    // notInitialized and the samples gathered so far are discarded.
    const auto synthesizer = parts(false, false, true).synthesizer;
    const auto part = synthesizer->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
    samples.insert(samples.end(), part.begin(), part.end());
  }
  return samples;
}

std::vector<float> StyleTTS2Manager::synthesizeIPA(const std::string& ipa,
                                                   const Path& referenceAudioURL, float alpha,
                                                   float beta, std::uint64_t noiseSeed) {
  // Encodes first, so an encoding error surfaces before the readiness check in the token-id
  // overload.
  return synthesize(StyleTTS2TextCleaner::encode(ipa, true), referenceAudioURL, alpha, beta,
                    noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::vector<std::int32_t>& tokenIds,
                                                const Path& referenceAudioURL, float alpha,
                                                float beta, std::uint64_t noiseSeed) {
  // Both components come from one snapshot, so a cleanup() while the reference is being decoded
  // cannot take the synthesizer away from this call.
  const auto current = parts(false, true, true);
  const auto mel = loadReference(*current.melExtractor, referenceAudioURL, true);
  return current.synthesizer->synthesize(tokenIds, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::vector<std::int32_t>& tokenIds,
                                                const std::vector<float>& referenceMel,
                                                std::int64_t referenceMelFrames, float alpha,
                                                float beta, std::uint64_t noiseSeed) {
  // The mel is supplied ready-made, so no extractor is required and no audio is read.
  const auto synthesizer = parts(false, false, true).synthesizer;
  return synthesizer->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta,
                                 noiseSeed);
}

StyleTTS2MelExtractor::Result StyleTTS2Manager::referenceMel(const Path& url) {
  const auto extractor = parts(false, true, false).melExtractor;
  return loadReference(*extractor, url, false);
}

// Returns the manager to its state before initialize(), which may then be called again. A second
// cleanup() finds a null store and does nothing.
void StyleTTS2Manager::cleanup() {
  std::lock_guard lock(mutex_);
  // Unloads explicitly, because a call in progress may still hold the synthesizer built on this
  // store after the pointers below are reset.
  if (store_) store_->unload();
  store_.reset();
  phonemizer_.reset();
  melExtractor_.reset();
  synthesizer_.reset();
}

}  // namespace drovan
