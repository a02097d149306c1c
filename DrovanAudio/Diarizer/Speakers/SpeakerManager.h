#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Diarizer/Speakers/Speaker.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

// Speakers keyed by id, iterated in insertion order (an overwritten entry keeps its place),
// so ties and every list the manager returns are deterministic.
class SpeakerDictionary {
 public:
  using const_iterator = std::vector<Speaker>::const_iterator;

  const Speaker* find(const std::string& id) const;
  Speaker* find(const std::string& id);
  bool contains(const std::string& id) const { return index_.count(id) != 0; }
  // Stores the speaker under its id, replacing an entry of that id in place.
  void insertOrAssign(Speaker speaker);
  bool erase(const std::string& id);
  void clear();
  std::size_t size() const noexcept { return speakers_.size(); }
  bool empty() const noexcept { return speakers_.empty(); }
  const_iterator begin() const noexcept { return speakers_.begin(); }
  const_iterator end() const noexcept { return speakers_.end(); }

 private:
  void reindex();
  std::vector<Speaker> speakers_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct SpeakerMatch {
  std::optional<std::string> id;
  float distance;
};

struct MergeProposal {
  std::string speakerToMerge;
  std::string destination;
  friend bool operator==(const MergeProposal&, const MergeProposal&) = default;
};

struct GlobalSpeakerStats {
  std::int64_t totalSpeakers = 0;
  float totalDuration = 0;
  float averageConfidence = 0;
  std::int64_t speakersWithHistory = 0;
};

// The in-memory speaker database of the chunked diarizer: speakers keyed by id, a counter
// numbering newly found speakers ("1", "2", …) and the thresholds that decide whether an
// embedding joins, refreshes or founds a speaker. A value type without a lock: one user at a
// time; copies are independent databases. Nothing throws; bad input is logged under
// "SpeakerManager" and answered with no result or no change.
class SpeakerManager {
 public:
  static constexpr std::size_t embeddingSize = 256;

  SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                 float minEmbeddingUpdateDuration);

  float speakerThreshold;
  float embeddingThreshold;
  float minSpeechDuration;
  // Kept for callers; no operation reads it.
  float minEmbeddingUpdateDuration;

  // ---- Seeding and reset ----
  void initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                               SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                               bool preserveIfPermanent = true);
  void reset(bool keepIfPermanent = false);

  // ---- Assignment ----
  // The matched (and updated) or newly created speaker, or nothing. `confidence` and
  // `newName` do not affect the result.
  std::optional<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration,
                                       float confidence = 1.0f,
                                       std::optional<float> speakerThreshold = std::nullopt,
                                       const std::optional<std::string>& newName = std::nullopt);

  // ---- Lookup ----
  SpeakerMatch findSpeaker(std::span<const float> embedding,
                           std::optional<float> speakerThreshold = std::nullopt) const;
  std::vector<std::pair<std::string, float>> findMatchingSpeakers(
      std::span<const float> embedding, std::optional<float> speakerThreshold = std::nullopt) const;
  std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& predicate) const;

  // ---- Insert or update ----
  void upsertSpeaker(const Speaker& speaker);
  void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                     std::span<const float> currentEmbedding, float duration,
                     const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                     std::optional<SpeakerDate> createdAt, std::optional<SpeakerDate> updatedAt,
                     bool isPermanent);

  // ---- Read accessors ----
  bool hasSpeaker(const std::string& id) const { return speakerDatabase.contains(id); }
  std::size_t speakerCount() const noexcept { return speakerDatabase.size(); }
  // Ids in ascending text order ("10" before "2").
  std::vector<std::string> speakerIds() const;
  std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
  std::vector<std::string> permanentSpeakerIds() const;
  SpeakerDictionary getAllSpeakers() const { return speakerDatabase; }
  std::vector<Speaker> getSpeakerList() const;
  std::optional<Speaker> getSpeaker(const std::string& id) const;
  std::int64_t nextId() const noexcept { return nextSpeakerId; }
  std::int64_t highestId() const noexcept { return highestSpeakerId; }

  // ---- Maintenance ----
  void makeSpeakerPermanent(const std::string& id);
  void revokePermanence(const std::string& id);
  void resetPermanentFlags();
  // Silently does nothing for equal or missing ids, or a permanent source when
  // `stopIfPermanent`.
  void mergeSpeaker(const std::string& source, const std::string& destination,
                    const std::optional<std::string>& mergedName = std::nullopt,
                    bool stopIfPermanent = true);
  std::vector<MergeProposal> findMergeablePairs(
      std::optional<float> speakerThreshold = std::nullopt,
      bool excludeIfBothPermanent = true) const;
  void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
  void removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent = true);
  void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
  // The predicate must not call back into this manager.
  void removeSpeakers(const std::function<bool(const Speaker&)>& predicate,
                      bool keepIfPermanent = true);
  // Moves one history entry; moving to the same speaker leaves the history unchanged and
  // answers true when the entry is there.
  bool reassignSegment(const foundation::UUID& segmentId, const std::string& from,
                       const std::string& to);
  GlobalSpeakerStats getGlobalSpeakerStats() const;

 private:
  SpeakerMatch nearestSpeaker(std::span<const float> embedding) const;
  void updateExistingSpeaker(const std::string& id, std::span<const float> embedding,
                             float duration, float distance);
  // The next id not in use, advancing the counters past it; none once every id up to the
  // largest 64-bit one is taken.
  std::optional<std::string> takeNewSpeakerId();

  AppLogger logger;
  SpeakerDictionary speakerDatabase;
  std::int64_t nextSpeakerId = 1;
  std::int64_t highestSpeakerId = 0;
};

}  // namespace drovan
