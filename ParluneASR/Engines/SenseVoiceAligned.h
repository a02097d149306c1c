#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ASR/SenseVoice/SenseVoiceModels.h"
#include "ASR/SenseVoice/SenseVoiceRunner.h"
#include "Transcript/WordAssembler.h"

namespace parlune {

// SenseVoice recognition with per-token times: greedy CTC picks the tokens, then a Viterbi
// forced alignment over the blank-interleaved sequence places each token on the frames.
class SenseVoiceAligned {
 public:
  // Never fails; reads the encoder's accepted "speech" frame counts.
  explicit SenseVoiceAligned(drovan::SenseVoiceModels models);

  // One speech segment of 16 kHz mono samples; `offset` is the segment's first sample in
  // seconds from the start of the file. Throws the Core ML errors, and EngineError for an
  // output of a shape or type the engine cannot read.
  std::vector<TextToken> transcribe(std::span<const float> samples, double offset,
                                    std::int32_t langId) const;

  const drovan::SenseVoiceModels& models() const noexcept { return runner_.models(); }
  // Encoder frame counts accepted for "speech", ascending, never empty.
  const std::vector<int>& accepted() const noexcept { return runner_.acceptedFrameCounts(); }

  // The frame search on its own: `logProbs` holds L × V log-probabilities (changed in place:
  // blank log-probabilities of frames whose best token is the blank become 0), `greedy` the
  // best token of each frame and `tokens` the N ≥ 1 token ids to place. Returns, per token,
  // its first frame and the frame after its last.
  static std::vector<std::pair<std::int64_t, std::int64_t>> align(
      std::vector<float>& logProbs, std::int64_t vocabularySize,
      const std::vector<std::int64_t>& greedy, const std::vector<std::int64_t>& tokens);

 private:
  drovan::SenseVoiceRunner runner_;
};

}  // namespace parlune
