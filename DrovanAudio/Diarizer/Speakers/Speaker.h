#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/UUID.h"

namespace drovan {

using SpeakerDate = std::chrono::system_clock::time_point;

// The embedding scaled to unit Euclidean length: every value times 1 / max(norm, 1e-12). An
// empty or all-zero vector comes back unchanged.
std::vector<float> l2Normalized(std::span<const float> embedding);

// A speaker id read as a decimal signed 64-bit integer (an optional sign, then digits only,
// within range); nothing for any other text.
std::optional<std::int64_t> numericSpeakerId(std::string_view id);

// One per-segment embedding in a speaker's history; the vector is normalised on construction.
struct RawEmbedding {
  foundation::UUID segmentId;
  std::vector<float> embedding;
  SpeakerDate timestamp;

  RawEmbedding(foundation::UUID segmentId, std::span<const float> embedding, SpeakerDate timestamp);
  // Restores stored values exactly (no normalisation); used when decoding.
  static RawEmbedding restored(foundation::UUID segmentId, std::vector<float> embedding,
                               SpeakerDate timestamp);

 private:
  RawEmbedding() = default;
};

class SendableSpeaker;

// A known speaker: identity, main embedding, accumulated speech and a bounded history of
// per-segment embeddings from which the main embedding is recomputed. Equality and hashing
// look at the id alone.
class Speaker {
 public:
  // Capacity of the history kept by addRawEmbedding and mergeWith.
  static constexpr std::size_t historyCapacity = 50;

  // A missing id becomes a new random UUID's text, a missing name the id, missing dates the
  // one instant taken on entry. The embedding is stored normalised.
  explicit Speaker(std::optional<std::string> id = std::nullopt,
                   std::optional<std::string> name = std::nullopt,
                   std::span<const float> currentEmbedding = {}, float duration = 0,
                   std::optional<SpeakerDate> createdAt = std::nullopt,
                   std::optional<SpeakerDate> updatedAt = std::nullopt, bool isPermanent = false);

  const std::string& id() const noexcept { return id_; }

  std::string name;
  std::vector<float> currentEmbedding;
  float duration = 0;
  SpeakerDate createdAt;
  SpeakerDate updatedAt;
  std::int64_t updateCount = 1;
  std::vector<RawEmbedding> rawEmbeddings;
  bool isPermanent = false;

  // Appends with the capacity rule and recomputes the main embedding; a vector whose squares
  // sum to 0.01 or less changes nothing.
  void addRawEmbedding(const RawEmbedding& raw);
  // The removed entry, or nothing (and no change) when no entry has the segment id.
  std::optional<RawEmbedding> removeRawEmbedding(const foundation::UUID& segmentId);
  // The normalised mean of the history entries of the first entry's length; no change for an
  // empty history.
  void recalculateMainEmbedding();
  // Adds the embedding to the history and blends it into the main embedding with weight
  // `alpha` for the old one; adds the duration and counts the update.
  void updateMainEmbedding(float duration, std::span<const float> embedding,
                           const foundation::UUID& segmentId, float alpha);
  // Absorbs another speaker's history (the 50 newest when more), duration and update count.
  void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

  SendableSpeaker toSendable() const;

  // The keyed form: "id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
  // "updateCount", "rawEmbeddings" ("segmentId", "embedding", "timestamp") and "isPermanent",
  // all required. Dates are seconds since 2001-01-01 UTC. Decoding restores the values
  // exactly; it throws foundation::JsonError for missing keys or wrong types, its description
  // naming the field and, for text that is no JSON, the line and column.
  std::string toJson() const;
  static Speaker fromJson(std::string_view json);

  friend bool operator==(const Speaker& a, const Speaker& b) noexcept { return a.id_ == b.id_; }

 private:
  static Speaker fromJsonText(std::string_view json);
  std::string id_;
};

// An immutable snapshot of a speaker with a numeric id, safe to hand to other threads. Equal
// when id and name are equal; hashed by id.
class SendableSpeaker {
 public:
  explicit SendableSpeaker(const Speaker& speaker);
  SendableSpeaker(std::int64_t id, std::string name, float duration,
                  std::vector<float> mainEmbedding, SpeakerDate createdAt, SpeakerDate updatedAt);

  std::int64_t id() const noexcept { return id_; }
  const std::string& name() const noexcept { return name_; }
  float duration() const noexcept { return duration_; }
  const std::vector<float>& mainEmbedding() const noexcept { return mainEmbedding_; }
  SpeakerDate createdAt() const noexcept { return createdAt_; }
  SpeakerDate updatedAt() const noexcept { return updatedAt_; }
  // The name, or "Speaker #<id>" when the name is empty.
  std::string label() const;

  friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) noexcept {
    return a.id_ == b.id_ && a.name_ == b.name_;
  }

 private:
  std::int64_t id_;
  std::string name_;
  float duration_;
  std::vector<float> mainEmbedding_;
  SpeakerDate createdAt_;
  SpeakerDate updatedAt_;
};

// How known speakers are merged into an existing database.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

}  // namespace drovan

template <>
struct std::hash<drovan::Speaker> {
  std::size_t operator()(const drovan::Speaker& s) const noexcept {
    return std::hash<std::string>{}(s.id());
  }
};

template <>
struct std::hash<drovan::SendableSpeaker> {
  std::size_t operator()(const drovan::SendableSpeaker& s) const noexcept {
    return std::hash<std::int64_t>{}(s.id());
  }
};
