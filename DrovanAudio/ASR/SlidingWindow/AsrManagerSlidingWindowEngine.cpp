/*
 * Adapts an AsrManager to the sliding-window engine interface. The constructor loads the models
 * into the manager and copies out the vocabulary and version, so piece() and modelVersion() answer
 * without asking it again. The other calls forward to the manager, and the ones that exchange
 * token lists also convert between its separate vectors and the engine's bundled token type. The
 * decoder state belongs to the caller and is passed through by reference from window to window.
 */
#include "SlidingWindow/AsrManagerSlidingWindowEngine.h"

#include <utility>

#include "Parakeet/AsrManager.h"

namespace drovan {

// Models are installed before the vocabulary and version are read, because both are taken from
// what the manager has loaded. version_ stays empty when the manager reports no loaded models.
AsrManagerSlidingWindowEngine::AsrManagerSlidingWindowEngine(const TdtConfig& tdtConfig,
                                                             const AsrModels& models)
    : manager_(std::make_unique<AsrManager>(ASRConfig(16000, tdtConfig), std::nullopt)) {
  manager_->loadModels(models);
  vocabulary_ = manager_->vocabulary();
  if (auto loaded = manager_->asrModels()) version_ = loaded->version;
}

// Defined here, where AsrManager is a complete type; the unique_ptr member cannot delete the type
// the header merely forward-declares.
AsrManagerSlidingWindowEngine::~AsrManagerSlidingWindowEngine() = default;

std::optional<AsrModelVersion> AsrManagerSlidingWindowEngine::modelVersion() const {
  return version_;
}

int AsrManagerSlidingWindowEngine::sampleRate() const { return manager_->config().sampleRate; }

SlidingWindowEngine::WindowDecode AsrManagerSlidingWindowEngine::decodeWindow(
    std::vector<float> samples, TdtDecoderState& decoderState,
    const std::vector<int>& previousTokens, const std::vector<int>& previousFrames,
    int startFrameOffset, bool isLastChunk, std::optional<Language> language, int stableTokenCount,
    int lastWindowTokenStart) {
  // The samples are moved on to avoid copying the window's audio; the previous tokens and frames
  // are only read.
  auto result = manager_->decodeWindow(std::move(samples), decoderState, previousTokens,
                                       previousFrames, startFrameOffset, isLastChunk, language,
                                       stableTokenCount, lastWindowTokenStart);
  // The manager's timestamps become `frames`, and its dropPrevious becomes `retractedCount`, so a
  // value of 2 there is reported as 2 retracted tokens.
  return WindowDecode{.tokens = {.tokenIds = std::move(result.tokens),
                                 .frames = std::move(result.timestamps),
                                 .confidences = std::move(result.confidences)},
                      .retractedCount = result.dropPrevious};
}

std::string AsrManagerSlidingWindowEngine::convertTokensToText(
    const std::vector<int>& tokenIds) const {
  return manager_->convertTokensToText(tokenIds);
}

SlidingWindowTokens AsrManagerSlidingWindowEngine::removeUnknownTokens(
    const SlidingWindowTokens& tokens) const {
  // The ids, frames and confidences are handed over together, since entry i of each list describes
  // the same token and filtering the ids alone would misalign them.
  auto kept = manager_->removeUnknownTokens(tokens.tokenIds, tokens.frames, tokens.confidences, {});
  return SlidingWindowTokens{.tokenIds = std::move(kept.tokenIds),
                             .frames = std::move(kept.timestamps),
                             .confidences = std::move(kept.confidences)};
}

std::vector<TokenTiming> AsrManagerSlidingWindowEngine::createTokenTimings(
    const SlidingWindowTokens& tokens) const {
  return manager_->createTokenTimings(tokens.tokenIds, tokens.frames, tokens.confidences, {});
}

float AsrManagerSlidingWindowEngine::calculateConfidence(
    int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
  return manager_->calculateConfidence(tokenCount, isEmpty, tokenConfidences);
}

std::optional<std::string> AsrManagerSlidingWindowEngine::piece(int tokenId) const {
  // Looks in the engine's own copy, so an unknown id gives nullopt without adding an entry, and
  // lookups still work after cleanup().
  auto it = vocabulary_.find(tokenId);
  if (it == vocabulary_.end()) return std::nullopt;
  return it->second;
}

std::string AsrManagerSlidingWindowEngine::trailingWordText(
    const std::vector<int>& tokenIds) const {
  return manager_->trailingWordText(tokenIds);
}

int AsrManagerSlidingWindowEngine::trailingWordStartIndex(const std::vector<int>& tokenIds,
                                                          const std::vector<int>& frames) const {
  return manager_->trailingWordStartIndex(tokenIds, frames);
}

// The manager object itself stays alive, so references from manager() remain valid after this
// call.
void AsrManagerSlidingWindowEngine::cleanup() { manager_->cleanup(); }

}  // namespace drovan
