/*
 * Decodes audio windows on a shared runner while keeping its own session and settings. The
 * constructor takes the vocabulary and version out of the runner, so text, timing and confidence
 * calls do not depend on the runner pointer afterwards. decodeWindow() takes the decode lock, then
 * a copy of the runner pointer, and passes both the window and the session to WindowSeam.
 * cleanup() clears the pointer under a separate lock, which is why it need not wait for a decode
 * in progress.
 */
#include "ASR/SlidingWindow/ParakeetSlidingWindowEngine.h"

#include <utility>

#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/WindowSeam.h"
#include "ASR/SlidingWindow/SlidingWindowAsrConfig.h"
#include "ASR/Types/ASRConfig.h"
#include "ASR/Types/ASRError.h"
#include "Shared/ML/MLArrayCache.h"

namespace drovan {

// Members initialize in declaration order: the vocabulary and version are read from the parameter
// before it is moved into runner_, and the session is then built from runner_ because the
// parameter is empty by then. A null runner is dereferenced at once, so it must not be passed.
ParakeetSlidingWindowEngine::ParakeetSlidingWindowEngine(
    std::shared_ptr<const ParakeetRunner> runner, const TdtConfig& tdtConfig)
    : tdtConfig_(tdtConfig),
      vocabulary_(runner->vocabulary()),
      version_(runner->version()),
      logger_("ASR"),
      runner_(std::move(runner)),
      session_(runner_->sessionConfig(
          ASRConfig(static_cast<int>(SlidingWindowAsrConfig::sampleRate), tdtConfig))) {
  // The lines of a batch manager taking a bundle: this engine stands in for one, and the
  // settings are this recognizer's own, not those of whoever loaded the shared runner.
  logger_.info("Recognition settings: " + session_.decoderConfig().description());
  logger_.info("Loading AsrManager with provided models");
  logger_.info("AsrManager loaded successfully with provided models");
}

// Returns a copy made under the lock, so the caller shares ownership and a concurrent cleanup()
// cannot destroy the runner in its hands.
std::shared_ptr<const ParakeetRunner> ParakeetSlidingWindowEngine::runner() const {
  std::lock_guard lock(runnerMutex_);
  return runner_;
}

int ParakeetSlidingWindowEngine::sampleRate() const {
  return static_cast<int>(SlidingWindowAsrConfig::sampleRate);
}

WindowDecodeResult ParakeetSlidingWindowEngine::decodeWindow(
    std::vector<float> samples, TdtDecoderState& decoderState,
    const std::vector<int>& previousTokens, const std::vector<int>& previousFrames,
    int startFrameOffset, bool isLastChunk, std::optional<Language> language, int stableTokenCount,
    int lastWindowTokenStart) {
  // Held for the whole decode, since every call works on the same session_. runnerMutex_ is taken
  // only briefly inside it, within runner().
  std::lock_guard decoding(decodeMutex_);
  // This local copy keeps the runner alive to the end of the decode even if cleanup() resets the
  // member meanwhile.
  const std::shared_ptr<const ParakeetRunner> decodingRunner = runner();
  if (!decodingRunner) throw ASRError::notInitialized();
  // The window points at the caller's token and frame vectors instead of copying them, so they
  // must stay unchanged until the decode returns.
  WindowSeam::Window window{.samples = std::move(samples),
                            .previousTokens = &previousTokens,
                            .previousTimestamps = &previousFrames,
                            .startFrameOffset = startFrameOffset,
                            .isLastChunk = isLastChunk,
                            .language = language,
                            .stableTokenCount = stableTokenCount,
                            .lastWindowTokenStart = lastWindowTokenStart};
  return WindowSeam::decode(*decodingRunner, session_, std::move(window), decoderState,
                            tdtConfig_.boundarySearchFrames, logger_);
}

std::string ParakeetSlidingWindowEngine::convertTokensToText(
    const std::vector<int>& tokenIds) const {
  return vocabulary_->convertTokensToText(tokenIds);
}

WindowDecodeResult ParakeetSlidingWindowEngine::removeUnknownTokens(
    const WindowDecodeResult& tokens) const {
  auto kept =
      vocabulary_->removeUnknownTokens(tokens.tokens, tokens.timestamps, tokens.confidences, {});
  // Only the three per-token lists are filtered; `frames` and `dropPrevious` describe the window
  // as a whole and are carried over as they are.
  return WindowDecodeResult{.tokens = std::move(kept.tokenIds),
                            .timestamps = std::move(kept.timestamps),
                            .confidences = std::move(kept.confidences),
                            .frames = tokens.frames,
                            .dropPrevious = tokens.dropPrevious};
}

std::vector<TokenTiming> ParakeetSlidingWindowEngine::createTokenTimings(
    const WindowDecodeResult& tokens) const {
  return vocabulary_->createTokenTimings(tokens.tokens, tokens.timestamps, tokens.confidences, {});
}

float ParakeetSlidingWindowEngine::calculateConfidence(
    int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
  return vocabulary_->calculateConfidence(tokenCount, isEmpty, tokenConfidences);
}

std::optional<std::string> ParakeetSlidingWindowEngine::piece(int tokenId) const {
  const auto& map = vocabulary_->map();
  auto it = map.find(tokenId);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::string ParakeetSlidingWindowEngine::trailingWordText(const std::vector<int>& tokenIds) const {
  // Uses the stored vocabulary and version through a static function, so no manager or runner is
  // needed and the call still works after cleanup().
  return AsrManager::trailingWordText(*vocabulary_, tokenIds, version_);
}

int ParakeetSlidingWindowEngine::trailingWordStartIndex(const std::vector<int>& tokenIds,
                                                        const std::vector<int>& frames) const {
  // Word starts are found from the pieces' text, so ids are converted first; the frames must run
  // parallel to them.
  return AsrManager::trailingWordStartIndex(vocabulary_->piecesOf(tokenIds), frames, version_);
}

void ParakeetSlidingWindowEngine::cleanup() {
  {
    // The inner scope releases the lock before the cache is cleared, so runner() callers are not
    // held up by that. Only this engine's reference goes; other holders keep the runner loaded.
    std::lock_guard lock(runnerMutex_);
    runner_.reset();
  }
  // The cache is not this engine's own, so clearing it also affects other code that uses the
  // shared instance.
  MLArrayCache::shared().clear();
  logger_.info("AsrManager resources cleaned up");
}

}  // namespace drovan
