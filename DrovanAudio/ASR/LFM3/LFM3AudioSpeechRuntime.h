#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ASR/LFM3/LFM3AudioCodecWorker.h"
#include "ASR/LFM3/LFM3AudioCoreAIDepthDecoder.h"
#include "ASR/LFM3/LFM3AudioDepthDecoder.h"
#include "ASR/LFM3/LFM3AudioLanguageModel.h"
#include "ASR/LFM3/LFM3AudioPresenceHistory.h"
#include "ASR/LFM3/LFM3AudioSpeechModels.h"
#include "ASR/LFM3/LFM3AudioSpeechRandomness.h"
#include "ASR/LFM3/LFM3AudioSynthesis.h"

namespace drovan {

// The speech side of a manager: the depth decoder, the codebook embedding, the codec worker,
// the presence history and the noise buffer, all made once and reused by every synthesis.
//
// generate() runs the generation loop: at an audio position the backbone's hidden state goes
// to the depth decoder, whose frame is fed back through the codebook embedding and queued for
// a decoding thread that turns frames into audio while generation goes on; an end-of-audio
// frame switches to text, the audio-start token back to audio; a stop token or a limit ends
// it. One synthesis at a time (the manager's gate sees to that).
class LFM3AudioSpeechRuntime {
 public:
  static constexpr std::int32_t audioStartToken = 125012;
  static constexpr std::int32_t endOfAudioCode = 2016;
  static constexpr int maxTextTokens = 256;

  // Makes the Core ML depth decoder when the models carry one; otherwise `coreAIDepth` must be
  // given (invalidModel "no depth decoder loaded"). Depth decoder and codec worker errors pass
  // on.
  LFM3AudioSpeechRuntime(std::shared_ptr<const LFM3AudioSpeechModels> models,
                         std::shared_ptr<LFM3AudioDepthModel> coreAIDepth);
  ~LFM3AudioSpeechRuntime();
  LFM3AudioSpeechRuntime(const LFM3AudioSpeechRuntime&) = delete;
  LFM3AudioSpeechRuntime& operator=(const LFM3AudioSpeechRuntime&) = delete;

  // The sampling of both depth decoders: temperature 1, top-k 128, penalty 1.1, window 4096.
  static LFM3AudioSpeechSampling defaultSampling() { return {1.0f, 128, 1.1f, 4096}; }

  // Advances `state` and returns one frame's codebook order and noise.
  LFM3AudioSpeechRandomness frameRandomness(std::uint64_t& state);

  // Speaks the prompt `ids` (ending with the audio-start marker) with `backbone`, the random
  // state starting at `seed`, until a stop token, `maxFrames` frames (the first frame is
  // generated even for 0) or more than 256 text tokens. `start` is when the work began.
  // The decoding thread is always finished and joined before this returns or throws: an
  // error of the loop wins over one of decoding; with none, a decoding error (including one
  // thrown by `onAudio`) is thrown and generation stops early.
  LFM3AudioSynthesis generate(LFM3AudioLanguageModel& backbone, std::span<const std::int32_t> ids,
                              std::uint64_t seed, int maxFrames, const LFM3AudioCallback& onAudio,
                              std::chrono::steady_clock::time_point start);

 private:
  LFM3AudioDepthDecoder::Codes decodeFrame(std::span<const std::uint16_t> hidden,
                                           const LFM3AudioSpeechRandomness& randomness);

  std::shared_ptr<const LFM3AudioSpeechModels> models_;
  LFM3AudioSpeechSampling sampling_ = defaultSampling();
  std::unique_ptr<LFM3AudioDepthDecoder> coreMLDepth_;
  std::shared_ptr<LFM3AudioDepthModel> coreAIDepth_;
  LFM3AudioCodebookEmbedding codebook_;
  std::unique_ptr<LFM3AudioCodecWorker> codecWorker_;
  LFM3AudioPresenceHistory history_;
  std::vector<float> uniforms_;
};

}  // namespace drovan
