#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/AsrModelVersion.h"
#include "ASR/Parakeet/WindowSeam.h"
#include "ASR/Types/TokenTiming.h"
#include "Shared/ASR/Language.h"

namespace drovan {

// What a sliding-window recognizer asks of its transducer engine: decoding one window
// against the tokens already accumulated, and turning tokens into text, timings and
// confidence. The Parakeet engine (ParakeetSlidingWindowEngine) is the one used in
// production; any other implementation must answer the same questions the same way.
//
// Tokens keep one form, WindowDecodeResult, from the decode until they become timings: a
// decode returns the window's new tokens after the seam, frames relative to the window's
// first sample, and in `dropPrevious` how many trailing previous tokens they replace; the
// recognizer makes the frames absolute before asking for unknown tokens to be removed and
// for timings.
//
// decodeWindow is called without the recognizer's lock held and may take long; it honours
// the calling task's cancellation (dispatch::Task) by throwing platform::CancellationError.
// The other operations are quick and may be called from any thread.
class SlidingWindowEngine {
 public:
  virtual ~SlidingWindowEngine() = default;

  // The loaded bundle's version; none without models.
  virtual std::optional<AsrModelVersion> modelVersion() const = 0;
  virtual int sampleRate() const = 0;

  // Decodes `samples` (at most one model window; padded by the engine) starting at encoder
  // frame `startFrameOffset`, updating `decoderState`. Tokens below `stableTokenCount` are
  // never taken back.
  virtual WindowDecodeResult decodeWindow(std::vector<float> samples, TdtDecoderState& decoderState,
                                          const std::vector<int>& previousTokens,
                                          const std::vector<int>& previousFrames,
                                          int startFrameOffset, bool isLastChunk,
                                          std::optional<Language> language, int stableTokenCount,
                                          int lastWindowTokenStart) = 0;

  virtual std::string convertTokensToText(const std::vector<int>& tokenIds) const = 0;
  // The lists without the tokens whose piece is "<unk>".
  virtual WindowDecodeResult removeUnknownTokens(const WindowDecodeResult& tokens) const = 0;
  // One timing per token, in frame order; frames are absolute.
  virtual std::vector<TokenTiming> createTokenTimings(const WindowDecodeResult& tokens) const = 0;
  virtual float calculateConfidence(int tokenCount, bool isEmpty,
                                    const std::vector<float>& tokenConfidences) const = 0;
  // The vocabulary piece of a token; none for an id outside the vocabulary.
  virtual std::optional<std::string> piece(int tokenId) const = 0;
  // The text of the last word of `tokenIds`.
  virtual std::string trailingWordText(const std::vector<int>& tokenIds) const = 0;
  // How many leading tokens lie before the last word (and so can no longer change).
  virtual int trailingWordStartIndex(const std::vector<int>& tokenIds,
                                     const std::vector<int>& frames) const = 0;

  // Releases the models; text conversion keeps working.
  virtual void cleanup() = 0;
};

}  // namespace drovan
