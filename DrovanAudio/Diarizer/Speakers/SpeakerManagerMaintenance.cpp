// The speaker database's curation: permanence, merging, removal, reassignment, statistics.
#include <algorithm>

#include "Diarizer/Speakers/SpeakerManager.h"
#include "Diarizer/Speakers/SpeakerUtilities.h"
#include "foundation/NumberText.h"

namespace drovan {

// The flag is set on the dictionary's own entry through the pointer that find returns, so it takes
// effect at once. It shields the speaker from removal, and from being the source of a merge, as
// long as the caller leaves keepIfPermanent or stopIfPermanent on.
void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
  Speaker* speaker = speakerDatabase.find(id);
  if (!speaker) {
    logger.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
    return;
  }
  logger.info("Marking speaker " + id + " as permanent.");
  speaker->isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
  Speaker* speaker = speakerDatabase.find(id);
  if (!speaker) {
    logger.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
    return;
  }
  logger.info("Revoking permanence from speaker " + id + ".");
  speaker->isPermanent = false;
}

// The dictionary hands out const iterators, so flags cannot be cleared while walking it. Changed
// copies are inserted into a fresh dictionary in iteration order, which keeps the insertion order
// intact.
void SpeakerManager::resetPermanentFlags() {
  SpeakerDictionary updated;
  for (Speaker s : speakerDatabase) {
    s.isPermanent = false;
    updated.insertOrAssign(std::move(s));
  }
  speakerDatabase = std::move(updated);
}

// Folds the source into the destination's entry and then drops the source. Only the source's
// permanence is checked, so a permanent destination can still absorb others.
void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName,
                                  bool stopIfPermanent) {
  // Without this check a speaker merged with itself would be erased on the last line.
  if (source == destination) return;
  const Speaker* from = speakerDatabase.find(source);
  Speaker* into = speakerDatabase.find(destination);
  if (!from || !into) return;
  if (stopIfPermanent && from->isPermanent) return;
  // Must come before the erase: both pointers refer to the dictionary's storage, and erasing can
  // shift its elements.
  into->mergeWith(*from, mergedName);
  speakerDatabase.erase(source);
}

// Compares each unordered pair once and changes nothing. Proposals may overlap: if A, B and C are
// all close and none is permanent, the result is B into A, C into A, C into B. Applied in that
// order, the last finds its ids gone and mergeSpeaker ignores it.
std::vector<MergeProposal> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                              bool excludeIfBothPermanent) const {
  const float limit = threshold.value_or(speakerThreshold);
  const std::vector<Speaker> speakers(speakerDatabase.begin(), speakerDatabase.end());
  std::vector<MergeProposal> pairs;
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    for (std::size_t j = i + 1; j < speakers.size(); ++j) {
      const Speaker& a = speakers[i];
      const Speaker& b = speakers[j];
      if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
        logger.info("findMergeablePairs: Skipping " + a.id() + " and " + b.id() +
                    " as both are permanent");
        continue;
      }
      // The comparison is strict, and the infinite distance given for mismatched or zero
      // embeddings fails it for any finite limit.
      if (SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < limit) {
        // A permanent b becomes the destination; otherwise the later speaker folds into the
        // earlier one. If both are permanent and the exclusion is off, a is the source, and
        // mergeSpeaker refuses it unless stopIfPermanent is false.
        if (b.isPermanent) {
          pairs.push_back({a.id(), b.id()});
        } else {
          pairs.push_back({b.id(), a.id()});
        }
      }
    }
  }
  return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  const Speaker* speaker = speakerDatabase.find(id);
  if (keepIfPermanent && speaker && speaker->isPermanent) {
    logger.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  if (!speakerDatabase.erase(id)) {
    logger.warning("Failed to remove speaker: " + id + " (Speaker not found)");
    return;
  }
  logger.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent) {
  // Erasing while iterating the dictionary would invalidate its iterators, so the loop walks a
  // copy.
  const std::vector<Speaker> snapshot(speakerDatabase.begin(), speakerDatabase.end());
  for (const auto& s : snapshot) {
    // A speaker updated exactly at the cut-off stays.
    if (!(s.updatedAt < since)) continue;
    if (keepIfPermanent && s.isPermanent) continue;
    speakerDatabase.erase(s.id());
    logger.info("Removing speaker " + s.id() + " due to inactivity");
  }
}

// Turns an age into a cut-off time: 300 removes speakers last updated more than five minutes ago.
void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
  const auto now = std::chrono::system_clock::now();
  removeSpeakersInactive(now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   std::chrono::duration<double>(seconds)),
                         keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate,
                                    bool keepIfPermanent) {
  const std::vector<Speaker> snapshot(speakerDatabase.begin(), speakerDatabase.end());
  for (const auto& s : snapshot) {
    // The predicate is asked before permanence is looked at, so it also sees permanent speakers
    // that will be kept. It receives the copy taken before the first removal.
    if (!predicate(s)) continue;
    if (keepIfPermanent && s.isPermanent) continue;
    speakerDatabase.erase(s.id());
    logger.info("Removing speaker " + s.id() + " based on predicate");
  }
}

// Only the history entry moves; durations, update counts and current embeddings of both speakers
// are left as they are.
bool SpeakerManager::reassignSegment(const foundation::UUID& segmentId, const std::string& from,
                                     const std::string& to) {
  Speaker* source = speakerDatabase.find(from);
  Speaker* target = speakerDatabase.find(to);
  if (!source || !target) {
    logger.warning("One or both speakers not found: from=" + from + ", to=" + to);
    return false;
  }
  auto& history = source->rawEmbeddings;
  const auto it = std::find_if(history.begin(), history.end(),
                               [&](const RawEmbedding& r) { return r.segmentId == segmentId; });
  if (it == history.end()) {
    logger.warning("Segment " + segmentId.uuidString() + " not found in speaker " + from);
    return false;
  }
  // Moving an entry to the speaker that holds it already changes nothing.
  if (source == target) return true;
  // Taken out before the erase, after which the iterator no longer refers to this entry.
  RawEmbedding moved = *it;
  history.erase(it);
  target->rawEmbeddings.push_back(std::move(moved));
  logger.info("Reassigned segment " + segmentId.uuidString() + " from " + from + " to " + to);
  return true;
}

GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
  // Also keeps the average below from dividing by zero speakers.
  if (speakerDatabase.empty()) return {};
  GlobalSpeakerStats stats;
  std::int64_t updates = 0;
  for (const auto& s : speakerDatabase) {
    stats.totalSpeakers += 1;
    stats.totalDuration += s.duration;
    updates += s.updateCount;
    if (!s.rawEmbeddings.empty()) stats.speakersWithHistory += 1;
  }
  // Confidence is derived from update counts: the mean number of updates per speaker, divided by
  // 10. Four speakers with 20 updates in total give 20 / 4 / 10 = 0.5. The log shows this raw
  // value, while the returned one is capped at 1, so 60 updates log 1.50 and return 1.
  const float raw = static_cast<float>(updates) / static_cast<float>(stats.totalSpeakers) / 10;
  logger.info("Global stats - Speakers: " + std::to_string(stats.totalSpeakers) + ", Duration: " +
              foundation::stringFormat("%.1f", static_cast<double>(stats.totalDuration)) +
              "s, Avg confidence: " + foundation::stringFormat("%.2f", static_cast<double>(raw)) +
              ", With history: " + std::to_string(stats.speakersWithHistory));
  stats.averageConfidence = std::min(raw, 1.0f);
  return stats;
}

}  // namespace drovan
