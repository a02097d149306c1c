#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace drovan {

// The embedding of one local speaker of one chunk (or window), with the span it is active in.
struct ChunkEmbedding {
  std::string speakerId;
  int chunkIndex = 0;
  int speakerIndex = 0;
  double startTimeSeconds = 0;
  double endTimeSeconds = 0;
  std::vector<float> embedding256;
  // The offline diarizer's projected vector; empty from the chunked diarizer.
  std::vector<double> rho128;

  // One object with the keys "speakerId", "chunkIndex", "speakerIndex", "startTimeSeconds",
  // "endTimeSeconds", "embedding256" and "rho128", in this order. Decoding requires every
  // key and throws foundation::JsonError otherwise.
  std::string toJson() const;
  static ChunkEmbedding fromJson(std::string_view json);
};

}  // namespace drovan
