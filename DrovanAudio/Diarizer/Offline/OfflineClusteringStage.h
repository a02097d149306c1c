#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/OfflineReconstruction.h"
#include "Diarizer/Offline/PreparedDiarization.h"
#include "Diarizer/Results/DiarizationResult.h"

namespace drovan {

// The record the export writes per timed embedding.
struct ExportPayload {
  int chunkIndex = 0;
  int speakerIndex = 0;
  int startFrame = 0;
  int endFrame = 0;
  double startTime = 0;
  double endTime = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;
  // The embedding's cluster; -1 when it has no assignment, -2 when its window had no cluster
  // left for it.
  int cluster = -1;
};

// The second stage of whole-recording diarization: unusable embeddings filtered, an
// agglomerative warm start refined by VBx on the PLDA features, speaker-count constraints,
// one centroid per speaker, every embedding assigned (one cluster per local speaker of a
// window), turns reconstructed, and optionally the embeddings exported as JSON.
// Synchronous; throws OfflineDiarizationError.noSpeechDetected without embeddings and the
// export's errors unchanged.
struct OfflineClusteringStage {
  OfflineDiarizerConfig config;
  // The PLDA transform's between-speaker variances.
  std::vector<double> psi;
  double modelCompilationSeconds = 0;
  // Embeds a span of the recording for the zero-vote re-embedding; none disables it.
  std::function<std::optional<std::vector<float>>(const AudioSampleSource&, double start,
                                                  double end)>
      spanEmbedder;

  DiarizationResult cluster(const PreparedDiarization& prepared) const;

  // The JSON array the export writes.
  static std::string exportJson(const std::vector<ExportPayload>& payloads);
};

}  // namespace drovan
