#pragma once

#include <optional>
#include <vector>

#include "ASR/TDT/TdtDecoderState.h"
#include "Shared/ASR/Language.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

class ParakeetRunner;
class ParakeetSession;

// What one sliding window adds to a caller's token list: the one form tokens keep from the
// decoder's hypothesis until they become timings.
struct WindowDecodeResult {
  std::vector<int> tokens;
  std::vector<int> timestamps;  // frames within the window
  std::vector<float> confidences;
  int frames = 0;  // the run's encoder sequence length
  // How many of the caller's last tokens the new ones replace.
  int dropPrevious = 0;
  bool operator==(const WindowDecodeResult&) const = default;
};

// One window of a stream of overlapping windows decoded and joined to the tokens the caller
// already holds: restart at the last unfinished word (or carry the decoder state over), run
// the window, then drop what repeats the caller's tokens (timestamp merge for tdtJa, word
// merge for the others, then the overlap searches).
//
// Works on a shared runner and the caller's own session and decoder state, so any number of
// streams may decode windows on one runner at once, each with its own session.
struct WindowSeam {
  struct Window {
    // At most one model window; padded to 240 000 samples here.
    std::vector<float> samples;
    const std::vector<int>* previousTokens = nullptr;  // required
    // Absolute frames of the previous tokens; none means every frame comparison succeeds
    // and no restart.
    const std::vector<int>* previousTimestamps = nullptr;
    int startFrameOffset = 0;
    bool isLastChunk = false;
    std::optional<Language> language;
    // Previous tokens the caller published as stable: never taken back.
    int stableTokenCount = 0;
    // Where the caller's previous window's tokens begin (a lower bound of the tdtJa restart).
    int lastWindowTokenStart = 0;
  };

  // `boundarySearchFrames` bounds the duplicate search in the window; `logger` receives the
  // seam's debug lines. Errors of the decode are thrown unchanged; `decoderState` then holds
  // what the failed step left (a fresh state once a restart replaced it).
  static WindowDecodeResult decode(const ParakeetRunner& runner, ParakeetSession& session,
                                   Window window, TdtDecoderState& decoderState,
                                   int boundarySearchFrames, const AppLogger& logger);
};

}  // namespace drovan
