#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ASR/LFM3/LFM3AudioMelBuffer.h"

namespace drovan {

// The inputs of one audio-encoder call of N rows, in single precision until they are written
// into the model's arrays: the mel window (8 frames of left context, then up to 8N new
// frames; 128 x (8N + 8), bin-major), the validity masks after the two time reductions
// (4N + 4 and 2N + 2 values of 0 or 1), the additive attention mask (N x (31 + N),
// row-major, 0 or -30000) and how many of the N rows the caller keeps.
struct LFM3AudioEncoderCall {
  std::vector<float> mel;
  std::vector<float> m1;
  std::vector<float> m2;
  std::vector<float> mask;
  int outputRows = 0;
};

// Cuts a stream of mel frames into encoder calls of 8N new frames, carrying the 8 frames of
// left context and the count of rows already produced (which the key/value caches hold, up to
// `fifo` of them). Over a whole stream ended by a final push the kept rows add up to
// ceil(frames / 8). One planner serves one offline segment or one live session.
struct LFM3AudioEncoderPlanner {
  int tokensPerCall;
  int fifo = 31;
  int window = 32;
  LFM3AudioMelBuffer pending;
  std::optional<std::vector<float>> context;
  std::int64_t tokens = 0;
  bool finished = false;

  explicit LFM3AudioEncoderPlanner(int rowsPerCall) : tokensPerCall(rowsPerCall) {}

  // Appends `frames` bin-major frames and returns the calls that became ready; a final push
  // always ends with exactly one final call; after it nothing more is planned.
  std::vector<LFM3AudioEncoderCall> push(std::span<const float> mel, int frames, bool final);
  // One call from `frames` (0 ... 8N) new bin-major frames.
  LFM3AudioEncoderCall makeCall(std::span<const float> mel, int frames, bool final);
  // (m1, m2) for a window without real left context (`padded`) holding `frames` real frames.
  std::pair<std::vector<float>, std::vector<float>> stageMasks(bool padded, int frames) const;
};

}  // namespace drovan
