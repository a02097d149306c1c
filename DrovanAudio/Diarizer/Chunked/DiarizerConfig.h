#pragma once

#include <string>

namespace drovan {

// Settings of the chunked diarizer.
struct DiarizerConfig {
  // The speaker database matches below 1.2 × and refreshes below 0.8 × this distance.
  float clusteringThreshold = 0.7f;
  // Seconds: the shortest segment kept, and the least speech that founds a speaker.
  float minSpeechDuration = 1.0f;
  float minEmbeddingUpdateDuration = 2.0f;
  // Not consulted by the chunked diarizer.
  float minSilenceGap = 0.5f;
  int numClusters = -1;
  // Frames a local speaker needs to be assigned (more than) and to get an embedding.
  float minActiveFramesCount = 10.0f;
  // Adds the speaker database and the timings to the result.
  bool debugMode = false;
  // Seconds, rounded to whole seconds.
  float chunkDuration = 10.0f;
  float chunkOverlap = 0.0f;
  bool exposeChunkEmbeddings = false;

  // The chunk geometry a run needs. Throws DiarizerError processingFailed "Invalid
  // configuration: <field> <rule> (got <value>)" for a chunk duration or overlap that is not
  // finite or beyond 2^62 samples, a chunk that rounds below 1 s, or an overlap that rounds to
  // the chunk (the chunks would never advance). Every run checks it first.
  void validate() const;
  // One line for the log: every field as name=value.
  std::string description() const;

  static const DiarizerConfig& defaultConfig() {
    static const DiarizerConfig config{};
    return config;
  }
  friend bool operator==(const DiarizerConfig&, const DiarizerConfig&) = default;
};

}  // namespace drovan
