#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Results/ChunkEmbedding.h"
#include "Results/PipelineTimings.h"
#include "Results/TimedSpeakerSegment.h"

namespace drovan {

// What a diarization returns, whichever diarizer produced it.
struct DiarizationResult {
  std::vector<TimedSpeakerSegment> segments;
  // One embedding per speaker id, when the diarizer reports it.
  std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
  std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
  std::optional<PipelineTimings> timings;
};

}  // namespace drovan
