#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Diarizer/Results/ChunkEmbedding.h"
#include "Diarizer/Results/PipelineTimings.h"
#include "Diarizer/Results/TimedSpeakerSegment.h"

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
