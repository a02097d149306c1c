#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Diarizer/Results/DiarizationResult.h"
#include "Diarizer/Speakers/Speaker.h"

namespace drovan {

// Thresholds of the assignment decision.
struct AssignmentConfig {
  float maxDistanceForAssignment;
  float maxDistanceForUpdate;
  float minSpeakerDuration;
  float minSegmentDuration;

  static AssignmentConfig macOS() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
  static AssignmentConfig iOS() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
  // The preset of this platform.
  static AssignmentConfig current() { return macOS(); }

  // Throws DiarizerError processingFailed "Invalid configuration: <field> <rule> (got
  // <value>)" for a distance or duration that is not a finite number of at least 0.
  void validate() const;
  // One line for the log: every field as name=value.
  std::string description() const;
};

struct AssignmentDecision {
  bool shouldAssign = false;
  bool shouldUpdate = false;
  float confidence = 0;
  std::string reason;
};

struct SpeakerCreationParams {
  std::string id;
  std::string name;
  float duration = 0;
  std::vector<float> embedding;
  SpeakerDate createdAt;
  SpeakerDate updatedAt;

  // Without a name the speaker is called "Speaker <id>".
  SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                        std::vector<float> embedding, SpeakerDate createdAt, SpeakerDate updatedAt);
};

// Either the parameters of a speaker that may be created, or the reason it may not.
class SpeakerCreationResult {
 public:
  static SpeakerCreationResult success(SpeakerCreationParams params) {
    return SpeakerCreationResult(std::move(params), {});
  }
  static SpeakerCreationResult failure(std::string reason) {
    return SpeakerCreationResult(std::nullopt, std::move(reason));
  }
  bool isSuccess() const noexcept { return params_.has_value(); }
  const SpeakerCreationParams& params() const { return params_.value(); }
  const std::string& reason() const noexcept { return reason_; }

 private:
  SpeakerCreationResult(std::optional<SpeakerCreationParams> params, std::string reason)
      : params_(std::move(params)), reason_(std::move(reason)) {}
  std::optional<SpeakerCreationParams> params_;
  std::string reason_;
};

struct SpeakerUpdateResult {
  std::optional<std::vector<float>> updatedMainEmbedding;
  std::vector<RawEmbedding> updatedRawEmbeddings;
  float updatedDuration = 0;
  bool shouldRecalculate = false;
};

struct RawEmbeddingAddition {
  std::vector<RawEmbedding> updated;
  bool shouldRecalculate = false;
};

struct RawEmbeddingRemoval {
  std::vector<RawEmbedding> updated;
  std::optional<RawEmbedding> removed;
  bool shouldRecalculate = false;
};

struct SpeakerMerge {
  std::vector<RawEmbedding> mergedRaw;
  float mergedDuration = 0;
  std::optional<std::vector<float>> newMainEmbedding;
};

struct ClosestSpeaker {
  std::optional<Speaker> speaker;
  float distance;
};

// Stateless building blocks on speaker embeddings and records: the speaker database's cosine
// distance, validation, the assignment decision, creation, updates, history bookkeeping,
// merging and robust per-speaker embeddings from a finished diarization. Nothing throws;
// failures are logged under "SpeakerUtilities" and answered with no result. Safe from any
// thread.
class SpeakerUtilities {
 public:
  SpeakerUtilities() = delete;

  // 0 for the same direction, 2 for opposite ones, +infinity for vectors of different or zero
  // length or zero magnitude.
  static float cosineDistance(std::span<const float> a, std::span<const float> b);
  static bool validateEmbedding(std::span<const float> embedding, float minMagnitude);
  static AssignmentDecision shouldAssignSpeaker(float distance, float duration,
                                                const AssignmentConfig& config);
  // The first candidate of strictly smallest distance; (nothing, +infinity) when none.
  static ClosestSpeaker findClosestSpeaker(std::span<const float> embedding,
                                           std::span<const Speaker> candidates);
  static SpeakerCreationResult validateSpeakerCreation(const std::string& id,
                                                       const std::optional<std::string>& name,
                                                       float duration,
                                                       std::span<const float> embedding,
                                                       const AssignmentConfig& config);
  static std::optional<Speaker> createSpeaker(const std::string& id,
                                              const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config);
  // The normalised blend alpha × current + (1 − alpha) × new of both normalised vectors.
  static std::optional<std::vector<float>> updateEmbedding(std::span<const float> current,
                                                           std::span<const float> newEmbedding,
                                                           float alpha);
  // maxCapacity below 1 is treated as 1.
  static std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& to,
                                                             const foundation::UUID& segmentId,
                                                             std::span<const float> embedding,
                                                             SpeakerDate timestamp,
                                                             std::size_t maxCapacity);
  static RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& from,
                                                const foundation::UUID& segmentId);
  static std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
      std::span<const float> currentMainEmbedding,
      const std::vector<RawEmbedding>& currentRawEmbeddings, float currentDuration,
      float segmentDuration, std::span<const float> segmentEmbedding,
      const foundation::UUID& segmentId, float alpha, float minSegmentDuration);
  static SpeakerMerge mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw,
                                    float speaker1Duration,
                                    const std::vector<RawEmbedding>& speaker2Raw,
                                    float speaker2Duration, std::size_t maxCapacity);
  // Element-wise mean of the embeddings of the first one's length (others are skipped).
  static std::optional<std::vector<float>> averageEmbeddings(
      const std::vector<std::vector<float>>& embeddings);
  // One embedding per speaker from the chunk embeddings that lie on speech where only that
  // speaker talks, outlier chunks removed; speakers without enough clean, consistent speech
  // get none.
  static std::map<std::string, std::vector<float>> cleanEmbeddingsBySpeaker(
      const DiarizationResult& result, double minChunkCleanSpeech, double minTotalCleanSpeech,
      float maxDistanceToMedoid, double minConsensus, int minChunks);
};

}  // namespace drovan
