#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/ParakeetRunner.h"
#include "ASR/SlidingWindow/SlidingWindowEngine.h"
#include "ASR/Types/TdtConfig.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

// The sliding-window engine on a loaded Parakeet runner: the runner (models, vocabulary) is
// shared by every recognizer of a session, the engine holds only its own prediction session
// and decoder settings. Text, timings and confidence come straight from the runner's
// immutable vocabulary, without any lock.
//
// It stands in for the batch manager a recognizer would otherwise hold, and logs as one does:
// its settings and the two loading lines when made, the clean-up line when cleanup() drops the
// runner and empties the shared array cache.
//
// Threading: decodeWindow runs one call at a time per engine (the session's buffers are the
// engine's own); the text operations may run on any thread meanwhile. cleanup() drops the
// runner; a decode already running finishes on it, a later one fails with
// ASRError.notInitialized.
class ParakeetSlidingWindowEngine final : public SlidingWindowEngine {
 public:
  // Decodes on `runner` (required) with a decoder following `tdtConfig`.
  ParakeetSlidingWindowEngine(std::shared_ptr<const ParakeetRunner> runner,
                              const TdtConfig& tdtConfig);

  // The runner the engine decodes on; null after cleanup().
  std::shared_ptr<const ParakeetRunner> runner() const;

  std::optional<AsrModelVersion> modelVersion() const override { return version_; }
  int sampleRate() const override;
  WindowDecodeResult decodeWindow(std::vector<float> samples, TdtDecoderState& decoderState,
                                  const std::vector<int>& previousTokens,
                                  const std::vector<int>& previousFrames, int startFrameOffset,
                                  bool isLastChunk, std::optional<Language> language,
                                  int stableTokenCount, int lastWindowTokenStart) override;
  std::string convertTokensToText(const std::vector<int>& tokenIds) const override;
  WindowDecodeResult removeUnknownTokens(const WindowDecodeResult& tokens) const override;
  std::vector<TokenTiming> createTokenTimings(const WindowDecodeResult& tokens) const override;
  float calculateConfidence(int tokenCount, bool isEmpty,
                            const std::vector<float>& tokenConfidences) const override;
  std::optional<std::string> piece(int tokenId) const override;
  std::string trailingWordText(const std::vector<int>& tokenIds) const override;
  int trailingWordStartIndex(const std::vector<int>& tokenIds,
                             const std::vector<int>& frames) const override;
  void cleanup() override;

 private:
  const TdtConfig tdtConfig_;
  // Kept after cleanup(), for text conversion.
  const std::shared_ptr<const ParakeetVocabulary> vocabulary_;
  const AsrModelVersion version_;
  AppLogger logger_;
  mutable std::mutex runnerMutex_;  // guards runner_ only
  std::shared_ptr<const ParakeetRunner> runner_;
  std::mutex decodeMutex_;  // one decode at a time on session_
  ParakeetSession session_;
};

}  // namespace drovan
