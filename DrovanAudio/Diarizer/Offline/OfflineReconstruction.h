#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/SegmentationOutput.h"
#include "Diarizer/Results/TimedSpeakerSegment.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

// Speaker turns from the windowed segmentation and the clustering: every window is projected
// onto one global frame grid, each frame gets as many clusters as speakers are estimated to
// talk in it, and the turns are opened and closed frame by frame, then merged across short
// gaps, filtered by length and optionally made exclusive. Cluster c is speaker "S<c+1>".
struct OfflineReconstruction {
  // Maps a span in seconds to an embedding in the centroids' space, or nothing.
  using Reembed = std::function<std::optional<std::vector<float>>(double start, double end)>;

  struct Accumulator {
    double start = 0;
    double end = 0;
    double scoreSum = 0;
    int frameCount = 0;
  };

  OfflineDiarizerConfig config;
  AppLogger logger{"OfflineReconstruction"};

  // `chunkAssignments`: per window, the cluster of each local speaker slot (-2 for none).
  // Sorted by start, end, then speaker id. Never throws.
  std::vector<TimedSpeakerSegment> reconstruct(
      const SegmentationOutput& segmentation, const std::vector<std::vector<int>>& chunkAssignments,
      const std::vector<std::vector<double>>& centroids, const Reembed& reembed = {}) const;

  // Per speaker id, the mean of its segments' embeddings.
  static std::map<std::string, std::vector<float>> speakerDatabase(
      const std::vector<TimedSpeakerSegment>& segments);
};

}  // namespace drovan
