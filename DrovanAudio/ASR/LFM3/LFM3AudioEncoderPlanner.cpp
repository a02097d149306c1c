/*
 * Plans a streaming encoder by turning mel frames of arbitrary batch sizes into fixed-size windows
 * with matching masks. push collects frames in pending and hands whole blocks to makeCall, which
 * reads context and tokens from the call before and then updates both. Calls must therefore be
 * made, and run, in the order they are returned.
 */
#include "ASR/LFM3/LFM3AudioEncoderPlanner.h"

#include <algorithm>
#include <tuple>

namespace drovan {
namespace {

constexpr int kBins = LFM3AudioMelBuffer::bins;
constexpr float kBlocked = -30000.0f;

std::vector<float> validityMask(int length, int lead, int valid) {
  std::vector<float> mask(static_cast<std::size_t>(length), 0.0f);
  for (int i = lead; i < std::min(length, lead + valid); ++i) mask[i] = 1.0f;
  return mask;
}

}  // namespace

std::pair<std::vector<float>, std::vector<float>> LFM3AudioEncoderPlanner::stageMasks(
    bool padded, int frames) const {
  const int n = tokensPerCall;
  const auto stage = [&](int s, int length) {
    const int lead = padded ? 8 >> s : 0;
    // The lead shrinks with the reduction while valid frames round up, so a partly filled group
    // still counts. With 5 padded frames, stage 1 sets indices 4 to 6 and stage 2 sets 2 and 3.
    const int valid = (frames + (1 << s) - 1) >> s;
    return validityMask(length, lead, valid);
  };
  return {stage(1, 4 * n + 4), stage(2, 2 * n + 2)};
}

LFM3AudioEncoderCall LFM3AudioEncoderPlanner::makeCall(std::span<const float> mel, int frames,
                                                       bool final) {
  const int n = tokensPerCall;
  const int width = 8 * n + 8;
  const auto cols = static_cast<std::size_t>(frames);
  LFM3AudioEncoderCall call;
  call.mel.assign(static_cast<std::size_t>(kBins) * width, 0.0f);
  for (std::size_t b = 0; b < kBins; ++b) {
    float* row = call.mel.data() + b * width;
    if (context) std::copy_n(context->data() + b * 8, 8, row);
    std::copy_n(mel.data() + b * cols, cols, row + 8);
  }
  // Real left context counts as 8 more valid frames starting at index 0.
  std::tie(call.m1, call.m2) = stageMasks(!context, context ? frames + 8 : frames);
  call.outputRows = final ? (frames + 7) / 8 : frames / 8;

  const int columns = fifo + n;
  call.mask.assign(static_cast<std::size_t>(n) * columns, kBlocked);
  const auto cached = static_cast<int>(std::min<std::int64_t>(tokens, fifo));
  for (int j = 0; j < n; ++j) {
    const int u = cached + j;
    for (int k = 0; k < columns; ++k) {
      // Positions are relative to the oldest cached row. Cached rows sit right-aligned before the
      // N new ones, so a negative v is an empty slot. With fifo 31 and nothing cached, row 0 opens
      // only column 31; with 31 cached, it opens columns 0 to 31, exactly the window of 32.
      const int v = cached - fifo + k;
      if (v >= 0 && v <= u && u - v < window)
        call.mask[static_cast<std::size_t>(j) * columns + k] = 0;
    }
  }

  if (call.outputRows >= 1) {
    // Frames 8m ... 8m + 7 of [old context | new frames], zeros past the end.
    std::vector<float> next(static_cast<std::size_t>(kBins) * 8, 0.0f);
    for (std::size_t b = 0; b < kBins; ++b) {
      for (int i = 0; i < 8; ++i) {
        // After 16 new frames m is 2, so positions 16 to 23 pick new frames 8 to 15. A final call
        // of 5 frames picks frames 0 to 4 and three zeros.
        const int position = 8 * call.outputRows + i;
        float value = 0.0f;
        if (position < 8) {
          value = context ? (*context)[b * 8 + position] : 0.0f;
        } else if (position < 8 + frames) {
          value = mel[b * cols + static_cast<std::size_t>(position - 8)];
        }
        next[b * 8 + i] = value;
      }
    }
    context = std::move(next);
  }
  tokens += call.outputRows;
  return call;
}

std::vector<LFM3AudioEncoderCall> LFM3AudioEncoderPlanner::push(std::span<const float> mel,
                                                                int frames, bool final) {
  std::vector<LFM3AudioEncoderCall> calls;
  if (finished) return calls;
  pending.append(mel, frames);
  const int block = 8 * tokensPerCall;
  // On a final push the last full block stays behind, so that the closing call has frames: with N
  // = 2, 32 frames give one ordinary and one final call of 16.
  while (pending.frames >= block && !(final && pending.frames == block)) {
    const auto head = LFM3AudioMelBuffer::slice(pending.data, pending.frames, 0, block);
    pending.data = LFM3AudioMelBuffer::slice(pending.data, pending.frames, block, pending.frames);
    pending.frames -= block;
    calls.push_back(makeCall(head, block, false));
  }
  if (!final) return calls;
  // A stream without frames still gets its final call, with 0 rows to keep.
  if (pending.frames > 0 || calls.empty()) {
    calls.push_back(makeCall(pending.data, pending.frames, true));
  }
  pending = {};
  finished = true;
  return calls;
}

}  // namespace drovan
