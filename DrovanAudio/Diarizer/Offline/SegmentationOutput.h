#pragma once

#include <vector>

namespace drovan {

// One decoded segmentation window of the offline diarizer.
struct SegmentationChunk {
  int chunkIndex = 0;
  double chunkOffsetSeconds = 0;
  // Window length divided by the model's frames per window.
  double frameDuration = 0;
  // Frames × classes log-probabilities of the powerset classes.
  std::vector<std::vector<float>> logProbs;
  // Frames × 3 activities (1 active, 0 inactive) of the local speakers.
  std::vector<std::vector<float>> speakerWeights;
};

// The segmentation of a whole recording, window after window.
struct SegmentationOutput {
  std::vector<std::vector<std::vector<float>>> logProbs;
  std::vector<std::vector<std::vector<float>>> speakerWeights;
  int numChunks = 0;
  int numFrames = 0;
  int numSpeakers = 3;
  std::vector<double> chunkOffsets;
  double frameDuration = 0;
};

// The embedding of one local speaker in one window, with its span and PLDA features.
struct TimedEmbedding {
  int chunkIndex = 0;
  int speakerIndex = 0;
  int startFrame = 0;
  int endFrame = 0;  // inclusive
  std::vector<float> frameWeights;
  double startTime = 0;
  double endTime = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;
};

}  // namespace drovan
