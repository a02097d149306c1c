// The keyed forms of the encodable result values.
#include <cmath>
#include <nlohmann/json.hpp>

#include "Diarizer/Results/ChunkEmbedding.h"
#include "Diarizer/Results/PipelineTimings.h"
#include "Diarizer/Speakers/SpeakerJson.h"

namespace drovan {

// The keys here and in fromJson must change together, or stored values no longer decode.
std::string ChunkEmbedding::toJson() const {
  foundation::Json json;
  json["speakerId"] = speakerId;
  json["chunkIndex"] = chunkIndex;
  json["speakerIndex"] = speakerIndex;
  json["startTimeSeconds"] = startTimeSeconds;
  json["endTimeSeconds"] = endTimeSeconds;
  json["embedding256"] = speakerjson::floats(embedding256);
  // Written even when empty, because fromJson demands the key.
  json["rho128"] = rho128;
  return foundation::JsonEncoder{}.encode(json);
}

ChunkEmbedding ChunkEmbedding::fromJson(std::string_view text) {
  // The named local outlives root, whichever way root holds on to the document.
  const foundation::Json document = foundation::parseJson(text);
  const foundation::JsonValue root(document);
  ChunkEmbedding e;
  e.speakerId = root.decode<std::string>("speakerId");
  e.chunkIndex = root.decode<int>("chunkIndex");
  e.speakerIndex = root.decode<int>("speakerIndex");
  e.startTimeSeconds = root.decode<double>("startTimeSeconds");
  e.endTimeSeconds = root.decode<double>("endTimeSeconds");
  e.embedding256 = root.decode<std::vector<float>>("embedding256");
  e.rho128 = root.decode<std::vector<double>>("rho128");
  return e;
}

namespace {

// The order must match the stages arrays in stagePercentages and bottleneckStage, which pair names
// and values by index alone. The strings are also the keys and return values callers see.
constexpr const char* kStageNames[] = {"Model Compilation",  "Audio Loading",
                                       "Segmentation",       "Embedding Extraction",
                                       "Speaker Clustering", "Post Processing"};

}  // namespace

// The parameters hide the fields of the same name, so both totals are summed from the arguments.
// Stages of 1, 2, 10, 20, 5 and 2 seconds give 35 for inference and 40 for processing. Changing a
// stage field afterwards does not update either total.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds),
      audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds),
      embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds),
      postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds +
                            speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds +
                             postProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
  std::map<std::string, double> result;
  // The negated test also turns away a NaN total. A default-constructed value has a total of 0 and
  // gives an empty map.
  if (!(totalProcessingSeconds > 0)) return result;
  const double stages[] = {modelCompilationSeconds,  audioLoadingSeconds,
                           segmentationSeconds,      embeddingExtractionSeconds,
                           speakerClusteringSeconds, postProcessingSeconds};
  // A 10 s stage in a 40 s total yields 25. The divisor is the stored total, so decoded timings
  // whose total differs from the sum of their stages give shares that do not add up to 100. The
  // map iterates by name, not in pipeline order.
  for (int i = 0; i < 6; ++i) result[kStageNames[i]] = stages[i] / totalProcessingSeconds * 100;
  return result;
}

std::string PipelineTimings::bottleneckStage() const {
  const double stages[] = {modelCompilationSeconds,  audioLoadingSeconds,
                           segmentationSeconds,      embeddingExtractionSeconds,
                           speakerClusteringSeconds, postProcessingSeconds};
  // Starting from the first stage means that timings that are all zero report "Model Compilation".
  int best = 0;
  for (int i = 1; i < 6; ++i) {
    if (stages[i] > stages[best]) best = i;
  }
  return kStageNames[best];
}

std::string PipelineTimings::toJson() const {
  foundation::Json json;
  json["modelCompilationSeconds"] = modelCompilationSeconds;
  json["audioLoadingSeconds"] = audioLoadingSeconds;
  json["segmentationSeconds"] = segmentationSeconds;
  json["embeddingExtractionSeconds"] = embeddingExtractionSeconds;
  json["speakerClusteringSeconds"] = speakerClusteringSeconds;
  json["postProcessingSeconds"] = postProcessingSeconds;
  // Both totals are written as stored, not summed again, so values that came from fromJson go back
  // out unchanged.
  json["totalInferenceSeconds"] = totalInferenceSeconds;
  json["totalProcessingSeconds"] = totalProcessingSeconds;
  return foundation::JsonEncoder{}.encode(json);
}

PipelineTimings PipelineTimings::fromJson(std::string_view text) {
  const foundation::Json document = foundation::parseJson(text);
  const foundation::JsonValue root(document);
  // Starts from the default constructor and assigns the totals like any other field; the
  // six-argument constructor would replace the stored ones with fresh sums. If a key fails to
  // decode, the exception leaves the caller without a half-filled value.
  PipelineTimings t;
  t.modelCompilationSeconds = root.decode<double>("modelCompilationSeconds");
  t.audioLoadingSeconds = root.decode<double>("audioLoadingSeconds");
  t.segmentationSeconds = root.decode<double>("segmentationSeconds");
  t.embeddingExtractionSeconds = root.decode<double>("embeddingExtractionSeconds");
  t.speakerClusteringSeconds = root.decode<double>("speakerClusteringSeconds");
  t.postProcessingSeconds = root.decode<double>("postProcessingSeconds");
  t.totalInferenceSeconds = root.decode<double>("totalInferenceSeconds");
  t.totalProcessingSeconds = root.decode<double>("totalProcessingSeconds");
  return t;
}

}  // namespace drovan
