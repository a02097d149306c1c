#pragma once

#include <string>
#include <vector>

#include "ASR/Paraformer/TimestampedSegment.h"

namespace drovan {

// Token times for Paraformer: fire positions of the CIF weights at three times the frame
// rate, refined by voiced runs of the audio's energy envelope, then subwords merged.
struct ParaformerTimestamps {
  ParaformerTimestamps() = delete;

  struct TimedToken {
    std::string text;
    double start = 0;
    double end = 0;
  };

  // `pieces`: the decoded non-empty pieces in order; `alphas`: the T CIF weights.
  static std::vector<TimestampedSegment> align(const std::vector<std::string>& pieces,
                                               const std::vector<float>& alphas,
                                               const std::vector<float>& audio);

  static std::vector<int> firePositions(const std::vector<float>& weights);
  // RMS of whole 160-sample frames, smoothed over three frames.
  static std::vector<float> energyEnvelope(const std::vector<float>& audio);
  static float percentile(std::vector<float> values, float q);
  // Joins pieces ending in "@@" with the next one and drops word-boundary marks.
  static std::vector<TimestampedSegment> mergeSubwords(const std::vector<TimedToken>& tokens);
};

}  // namespace drovan
