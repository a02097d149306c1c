#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace drovan {

// Every setting of whole-recording diarization, in seven groups. Nothing is checked until
// validate(), which the manager runs before every preparation.
struct OfflineDiarizerConfig {
  struct Segmentation {
    double windowDurationSeconds = 10.0;
    int sampleRate = 16000;
    double minDurationOn = 0.0;
    double minDurationOff = 0.0;
    double stepRatio = 0.2;
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;
    int batchSize = 32;
    static Segmentation community() { return {}; }
  };

  // Reuse of a window's embedding for a near-identical mask of the same slot, or none.
  struct EmbeddingSkipStrategy {
    std::optional<float> maskSimilarityThreshold;
    static EmbeddingSkipStrategy none() { return {}; }
    static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {threshold}; }
  };

  struct Embedding {
    int batchSize = 32;
    bool excludeOverlap = true;
    double minSegmentDurationSeconds = 1.0;
    EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();
    static Embedding community() { return {}; }
  };

  struct Clustering {
    double threshold = 0.6;
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    std::optional<int> minSpeakers;
    std::optional<int> maxSpeakers;
    std::optional<int> numSpeakers;
    bool constrainedAssignment = true;
    static Clustering community() { return {}; }
  };

  struct VBx {
    int maxIterations = 20;
    double convergenceTolerance = 0.0001;
    static VBx community() { return {}; }
  };

  struct PostProcessing {
    double minGapDurationSeconds = 0.1;
    bool exclusiveSegments = false;
    static PostProcessing community() { return {}; }
  };

  struct ZeroVoteReembed {
    bool enabled = false;
    double minDurationSeconds = 0.4;
    static ZeroVoteReembed disabled() { return {}; }
  };

  struct Export {
    std::optional<std::string> embeddingsPath;
    static Export none() { return {}; }
  };

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  ZeroVoteReembed zeroVoteReembed;
  Export exportSettings;
  bool exposeChunkEmbeddings = false;

  static OfflineDiarizerConfig defaultConfig() { return {}; }

  // Window length × sample rate, truncated; call only on a configuration that validates.
  std::int64_t samplesPerWindow() const;
  // samplesPerWindow × stepRatio, truncated, at least 1.
  std::int64_t samplesPerStep() const;

  OfflineDiarizerConfig withSpeakers(int exactly) const;
  OfflineDiarizerConfig withSpeakers(std::optional<int> min, std::optional<int> max) const;

  // Throws OfflineDiarizationError at the first rule that fails: ranges of the threshold,
  // Fa/Fb, window, sample rate, step ratio, batch sizes, VBx settings, durations and speech
  // thresholds, and a window whose length in samples is not finite or beyond 64 bits.
  void validate() const;
  // One line for the log: every field as section.name=value; absent values are "none".
  std::string description() const;
};

}  // namespace drovan
