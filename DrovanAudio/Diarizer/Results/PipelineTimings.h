#pragma once

#include <map>
#include <string>
#include <string_view>

namespace drovan {

// Stage durations of one diarization, in seconds, with the two totals computed at
// construction (decoding keeps stored totals as they are).
struct PipelineTimings {
  double modelCompilationSeconds = 0;
  double audioLoadingSeconds = 0;
  double segmentationSeconds = 0;
  double embeddingExtractionSeconds = 0;
  double speakerClusteringSeconds = 0;
  double postProcessingSeconds = 0;
  double totalInferenceSeconds = 0;
  double totalProcessingSeconds = 0;

  PipelineTimings() = default;
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                  double segmentationSeconds, double embeddingExtractionSeconds,
                  double speakerClusteringSeconds, double postProcessingSeconds);

  // Each stage's share of the total in percent, by stage name; empty unless the total is
  // above 0.
  std::map<std::string, double> stagePercentages() const;
  // The stage with the largest value; ties go to the earlier stage.
  std::string bottleneckStage() const;

  // All eight values under their field names, in field order.
  std::string toJson() const;
  static PipelineTimings fromJson(std::string_view json);
};

}  // namespace drovan
