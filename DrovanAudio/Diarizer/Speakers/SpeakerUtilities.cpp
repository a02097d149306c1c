/*
 * Measures how alike voice embeddings are and applies the rules for assigning, creating, updating
 * and merging speakers, ending with the distillation of one clean embedding per speaker from a
 * whole diarization result. The SpeakerUtilities functions work on their arguments and hand back
 * new values, so nothing changes in a speaker until the caller stores the result. New embeddings
 * pass validateEmbedding before they are normalised and blended or stored. Bad input yields an
 * infinite distance, an empty optional or a failure result, whereas AssignmentConfig::validate
 * throws. The interval helpers serve cleanEmbeddingsBySpeaker: unionOf and subtract find where a
 * speaker talks alone, and overlapShares weighs the chunks.
 */
#include "Diarizer/Speakers/SpeakerUtilities.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "Diarizer/Chunked/DiarizerError.h"
#include "Shared/Config/ConfigField.h"
#include "Shared/Logging/AppLogger.h"
#include "foundation/NumberText.h"

namespace drovan {

// Throws at the first bad field in the order listed, so a config with several bad values reports
// one at a time. Infinity passes the comparison and is stopped by isfinite.
void AssignmentConfig::validate() const {
  const std::pair<const char*, float> fields[] = {
      {"maxDistanceForAssignment", maxDistanceForAssignment},
      {"maxDistanceForUpdate", maxDistanceForUpdate},
      {"minSpeakerDuration", minSpeakerDuration},
      {"minSegmentDuration", minSegmentDuration}};
  for (const auto& [field, value] : fields) {
    // Written so that NaN fails too.
    if (!(value >= 0 && std::isfinite(value))) {
      throw DiarizerError::processingFailed(configfield::invalid(
          field, "must be a finite number of at least 0", configfield::number(value)));
    }
  }
}

std::string AssignmentConfig::description() const {
  using configfield::number;
  return "maxDistanceForAssignment=" + number(maxDistanceForAssignment) +
         " maxDistanceForUpdate=" + number(maxDistanceForUpdate) +
         " minSpeakerDuration=" + number(minSpeakerDuration) +
         " minSegmentDuration=" + number(minSegmentDuration);
}

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// A function-local static is built on first use, so it does not depend on the initialisation order
// of other globals.
const AppLogger& logger() {
  static const AppLogger instance("SpeakerUtilities");
  return instance;
}

// Reads b up to the length of a, so callers must make sure that b is at least as long.
float dot(std::span<const float> a, std::span<const float> b) {
  float s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

using Interval = std::pair<double, double>;
using Intervals = std::vector<Interval>;

// Sorted, with overlapping or touching intervals merged; empty ones dropped.
Intervals unionOf(Intervals intervals) {
  // The negated comparison also drops intervals with a NaN end, which would break the ordering
  // that sort relies on.
  std::erase_if(intervals, [](const Interval& i) { return !(i.first < i.second); });
  std::sort(intervals.begin(), intervals.end());
  Intervals merged;
  for (const auto& i : intervals) {
    // After sorting by start, only the last merged interval can still be touched. The max matters
    // when an interval lies inside the previous one: [0,5], [1,2], [5,7] become [0,7].
    if (!merged.empty() && i.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, i.second);
    } else {
      merged.push_back(i);
    }
  }
  return merged;
}

// `own` minus `others`, both unions.
Intervals subtract(const Intervals& own, const Intervals& others) {
  Intervals result;
  for (const auto& [start, end] : own) {
    // The cursor marks how far this interval has been dealt with, which works because `others` is
    // sorted and disjoint. With own [0,10] and others [2,3] and [5,12], it emits [0,2], then
    // [3,5], and ends at 12, so no tail is left.
    double cursor = start;
    for (const auto& [otherStart, otherEnd] : others) {
      if (!(cursor < otherEnd && otherStart < end)) continue;
      if (cursor < otherStart) result.emplace_back(cursor, otherStart);
      cursor = std::max(cursor, otherEnd);
    }
    if (end > cursor) result.emplace_back(cursor, end);
  }
  return result;
}

// Each slot's share of the clean seconds: a second covered by several slots is split evenly
// among them, so the shares add up to the length of the union.
std::vector<float> overlapShares(const std::vector<Intervals>& slots) {
  // A sweep over interval starts and ends. With slot 0 at [0,10] and slot 1 at [5,10], the first
  // five seconds go to slot 0 and the next five are halved, giving 7.5 and 2.5, which add up to
  // the union's 10.
  struct Event {
    double time;
    bool isEnd;
    std::size_t slot;
  };
  std::vector<Event> events;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    for (const auto& [s, e] : slots[k]) {
      if (!(s < e)) continue;
      events.push_back({s, false, k});
      events.push_back({e, true, k});
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.isEnd && !b.isEnd;
  });
  std::vector<double> shares(slots.size(), 0.0);
  // Counts open intervals per slot, so a slot whose own intervals overlap still counts once in
  // activeSlots. Each start is strictly earlier than its end, so a count cannot go negative.
  std::vector<int> openCount(slots.size(), 0);
  std::size_t activeSlots = 0;
  double previous = events.empty() ? 0.0 : events.front().time;
  for (const auto& event : events) {
    const double dt = event.time - previous;
    // The time since the previous event belongs to the slots that were open during it, so it is
    // shared out before this event changes the counts.
    if (dt > 0 && activeSlots > 0) {
      const double each = dt / static_cast<double>(activeSlots);
      for (std::size_t k = 0; k < slots.size(); ++k) {
        if (openCount[k] > 0) shares[k] += each;
      }
    }
    previous = event.time;
    if (event.isEnd) {
      if (--openCount[event.slot] == 0) --activeSlots;
    } else {
      if (openCount[event.slot]++ == 0) ++activeSlots;
    }
  }
  return std::vector<float>(shares.begin(), shares.end());
}

bool allFinite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

// The default name is built from the member `this->id`, because the parameter has been moved from
// by then; this needs id to be declared before name. An id of "7" without a name gives "Speaker
// 7".
SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name,
                                             float duration, std::vector<float> embedding,
                                             SpeakerDate createdAt, SpeakerDate updatedAt)
    : id(std::move(id)),
      name(name ? std::move(*name) : "Speaker " + this->id),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

// Gives 0 for the same direction, 1 for a right angle and 2 for opposite directions. Empty,
// mismatched or zero embeddings give infinity, so they fail any comparison with a finite
// threshold.
float SpeakerUtilities::cosineDistance(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) {
    logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                   ", b.count=" + std::to_string(b.size()));
    return kInfinity;
  }
  const float ab = dot(a, b);
  const float aa = dot(a, a);
  const float bb = dot(b, b);
  // Written negated so that a NaN component, which makes the squared length NaN, ends here too.
  if (!(aa > 0) || !(bb > 0)) {
    logger().warning("Zero magnitude embedding detected");
    return kInfinity;
  }
  // Both squared lengths within 0.001 of 1 count as normalised, which saves the square roots and
  // the division.
  const bool unit = std::abs(aa - 1) <= 0.001f && std::abs(bb - 1) <= 0.001f;
  const float similarity = unit ? ab : ab / (std::sqrt(aa) * std::sqrt(bb));
  // Rounding can push the similarity slightly past -1 or 1; the clamps keep the distance between 0
  // and 2.
  if (similarity <= -1) return 2;
  return 1 - std::min(similarity, 1.0f);
}

bool SpeakerUtilities::validateEmbedding(std::span<const float> embedding, float minMagnitude) {
  if (embedding.empty()) {
    logger().error("Empty embedding");
    return false;
  }
  const float magnitude = std::sqrt(dot(embedding, embedding));
  // The length must be strictly above the minimum. A NaN component fails here and is logged as low
  // magnitude, while an infinite one without NaN passes and is caught by the finiteness check
  // below.
  if (!(magnitude > minMagnitude)) {
    logger().warning("Low magnitude embedding: " + foundation::floatDescription(magnitude));
    return false;
  }
  if (!allFinite(embedding)) {
    logger().error("Embedding contains NaN or Inf");
    return false;
  }
  return true;
}

// The first flag says whether to assign the segment, the second whether to update the speaker with
// it. With an assignment limit of 0.5, an update limit of 0.3 and minimums of 1 second per segment
// and 2 per speaker, a distance of 0.4 over 3 seconds assigns without updating. A NaN distance
// falls through to the last answer.
AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                         const AssignmentConfig& config) {
  const float confidence = 1 - distance;
  // This tier is tested before the configured distances and the segment minimum, so even a very
  // short segment is assigned here; the speaker minimum decides just the update.
  if (distance < 0.2f) {
    return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
  }
  if (distance < config.maxDistanceForAssignment) {
    if (duration >= config.minSegmentDuration) {
      return {true,
              duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate,
              confidence, "Sufficient confidence and duration"};
    }
    return {false, false, confidence, "Duration too short"};
  }
  return {false, false, confidence, "Distance too far"};
}

// No threshold is applied; the caller judges the distance. Equal distances go to the earlier
// candidate, and if none has a finite distance the result holds no speaker and infinity.
ClosestSpeaker SpeakerUtilities::findClosestSpeaker(std::span<const float> embedding,
                                                    std::span<const Speaker> candidates) {
  ClosestSpeaker best{std::nullopt, kInfinity};
  for (const auto& candidate : candidates) {
    const float d = cosineDistance(embedding, candidate.currentEmbedding);
    if (d < best.distance) {
      best.speaker = candidate;
      best.distance = d;
    }
  }
  return best;
}

SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(
    const std::string& id, const std::optional<std::string>& name, float duration,
    std::span<const float> embedding, const AssignmentConfig& config) {
  if (duration < config.minSpeakerDuration) {
    return SpeakerCreationResult::failure("Duration " + foundation::floatDescription(duration) +
                                          " < minimum " +
                                          foundation::floatDescription(config.minSpeakerDuration));
  }
  if (!validateEmbedding(embedding, 0.1f)) {
    return SpeakerCreationResult::failure("Invalid embedding: failed quality checks");
  }
  // One clock reading serves both timestamps, so a new speaker starts with equal creation and
  // update times.
  const auto now = std::chrono::system_clock::now();
  return SpeakerCreationResult::success(
      SpeakerCreationParams(id, name, duration, l2Normalized(embedding), now, now));
}

std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string& id,
                                                       const std::optional<std::string>& name,
                                                       float duration,
                                                       std::span<const float> embedding,
                                                       const AssignmentConfig& config) {
  const auto result = validateSpeakerCreation(id, name, duration, embedding, config);
  if (!result.isSuccess()) {
    logger().error("Failed to create speaker: " + result.reason());
    return std::nullopt;
  }
  const auto& p = result.params();
  return Speaker(p.id, p.name, p.embedding, p.duration, p.createdAt, p.updatedAt, false);
}

std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(
    std::span<const float> current, std::span<const float> newEmbedding, float alpha) {
  if (current.empty() || current.size() != newEmbedding.size() ||
      !validateEmbedding(newEmbedding, 0.1f)) {
    logger().error("Invalid embeddings for update");
    return std::nullopt;
  }
  // Both sides are normalised first so that a longer vector does not gain extra weight. The blend
  // is normalised again because it can be shorter than its parts: alpha 0.5 with (1,0) and (0,1)
  // gives (0.5,0.5), of length about 0.71.
  const auto c = l2Normalized(current);
  const auto n = l2Normalized(newEmbedding);
  std::vector<float> blended(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) blended[i] = alpha * c[i] + (1 - alpha) * n[i];
  return l2Normalized(blended);
}

std::optional<RawEmbeddingAddition> SpeakerUtilities::addRawEmbedding(
    const std::vector<RawEmbedding>& to, const foundation::UUID& segmentId,
    std::span<const float> embedding, SpeakerDate timestamp, std::size_t maxCapacity) {
  if (!validateEmbedding(embedding, 0.1f)) {
    logger().warning("Invalid embedding for segment " + segmentId.uuidString());
    return std::nullopt;
  }
  RawEmbeddingAddition result{to, false};
  // The front entry makes room for the new one. A capacity of 0 is treated as 1, since otherwise
  // an empty list would be asked to erase its first entry. One entry goes per call, so a list
  // already over capacity does not shrink to it.
  if (result.updated.size() >= std::max<std::size_t>(maxCapacity, 1)) {
    result.updated.erase(result.updated.begin());
  }
  result.updated.emplace_back(segmentId, embedding, timestamp);
  result.shouldRecalculate = result.updated.size() >= 3;
  return result;
}

// Works on a copy of the list and removes the first entry with the id. An unknown id returns the
// list unchanged, with nothing removed and no recalculation asked for.
RawEmbeddingRemoval SpeakerUtilities::removeRawEmbedding(const std::vector<RawEmbedding>& from,
                                                         const foundation::UUID& segmentId) {
  RawEmbeddingRemoval result{from, std::nullopt, false};
  const auto it = std::find_if(result.updated.begin(), result.updated.end(),
                               [&](const RawEmbedding& r) { return r.segmentId == segmentId; });
  if (it == result.updated.end()) return result;
  result.removed = *it;
  result.updated.erase(it);
  // Once the last entry is gone, there is nothing left to recalculate from.
  result.shouldRecalculate = !result.updated.empty();
  return result;
}

std::optional<SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    std::span<const float> currentMainEmbedding,
    const std::vector<RawEmbedding>& currentRawEmbeddings, float currentDuration,
    float segmentDuration, std::span<const float> segmentEmbedding,
    const foundation::UUID& segmentId, float alpha, float minSegmentDuration) {
  // Nothing is returned for a segment that is too short or has a bad embedding, so the caller
  // keeps the speaker as it was.
  if (segmentDuration < minSegmentDuration) return std::nullopt;
  if (!validateEmbedding(segmentEmbedding, 0.1f)) return std::nullopt;
  const auto normalized = l2Normalized(segmentEmbedding);
  const auto now = std::chrono::system_clock::now();
  if (!validateEmbedding(normalized, 0.1f)) {
    logger().warning("Invalid embedding for segment " + segmentId.uuidString());
    return std::nullopt;
  }
  SpeakerUpdateResult result;
  result.updatedRawEmbeddings = currentRawEmbeddings;
  if (result.updatedRawEmbeddings.size() >= Speaker::historyCapacity) {
    result.updatedRawEmbeddings.erase(result.updatedRawEmbeddings.begin());
  }
  result.updatedRawEmbeddings.emplace_back(segmentId, normalized, now);
  // Stays empty when the current main embedding is empty or of another size. The history and
  // duration are still filled in, so callers must check this field separately.
  result.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, normalized, alpha);
  result.updatedDuration = currentDuration + segmentDuration;
  result.shouldRecalculate = result.updatedRawEmbeddings.size() >= 3;
  return result;
}

SpeakerMerge SpeakerUtilities::mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw,
                                             float speaker1Duration,
                                             const std::vector<RawEmbedding>& speaker2Raw,
                                             float speaker2Duration, std::size_t maxCapacity) {
  SpeakerMerge result;
  result.mergedRaw = speaker1Raw;
  result.mergedRaw.insert(result.mergedRaw.end(), speaker2Raw.begin(), speaker2Raw.end());
  // Over capacity, the newest entries survive and the list ends up newest first: 30 and 30 with
  // room for 50 lose the 10 oldest. Within capacity, speaker 1's entries simply precede speaker
  // 2's. The stable sort keeps that order for equal timestamps.
  if (result.mergedRaw.size() > maxCapacity) {
    std::stable_sort(
        result.mergedRaw.begin(), result.mergedRaw.end(),
        [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    result.mergedRaw.erase(result.mergedRaw.begin() + static_cast<std::ptrdiff_t>(maxCapacity),
                           result.mergedRaw.end());
  }
  result.mergedDuration = speaker1Duration + speaker2Duration;
  std::vector<std::vector<float>> kept;
  kept.reserve(result.mergedRaw.size());
  for (const auto& raw : result.mergedRaw) kept.push_back(raw.embedding);
  // Averages just the entries that survived the cut; there is no embedding when both histories are
  // empty.
  result.newMainEmbedding = averageEmbeddings(kept);
  return result;
}

// A plain mean that is not normalised: (1,0) and (0,1) give (0.5,0.5). The first embedding sets
// the dimension and others of a different length are skipped. The first one always counts, so the
// divisor is at least 1.
std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings) {
  if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
  const std::size_t dimension = embeddings.front().size();
  std::vector<float> sum(dimension, 0.0f);
  std::size_t used = 0;
  for (const auto& e : embeddings) {
    if (e.size() != dimension) continue;
    for (std::size_t i = 0; i < dimension; ++i) sum[i] += e[i];
    ++used;
  }
  for (float& x : sum) x /= static_cast<float>(used);
  return sum;
}

// Finds each speaker's solo speech, keeps the chunks with enough of it, discards those far from
// the most central one and averages the rest by clean time. A speaker who fails any step is simply
// absent from the map.
std::map<std::string, std::vector<float>> SpeakerUtilities::cleanEmbeddingsBySpeaker(
    const DiarizationResult& result, double minChunkCleanSpeech, double minTotalCleanSpeech,
    float maxDistanceToMedoid, double minConsensus, int minChunks) {
  std::map<std::string, std::vector<float>> cleaned;
  if (!result.chunkEmbeddings) {
    logger().warning(
        "cleanEmbeddingsBySpeaker needs chunk embeddings; set exposeChunkEmbeddings = true");
    return cleaned;
  }
  const auto& chunks = *result.chunkEmbeddings;

  // Speech of every speaker, then each chunk speaker's speech where no one else talks.
  std::map<std::string, Intervals> speech;
  for (const auto& s : result.segments) {
    if (s.startTimeSeconds < s.endTimeSeconds) {
      speech[s.speakerId].emplace_back(s.startTimeSeconds, s.endTimeSeconds);
    }
  }
  std::map<std::string, Intervals> clean;
  for (const auto& chunk : chunks) {
    // Solo speech is worked out once per speaker, however many chunks that speaker has.
    if (chunk.speakerId.empty() || clean.count(chunk.speakerId)) continue;
    Intervals own, others;
    for (const auto& [id, intervals] : speech) {
      auto& target = id == chunk.speakerId ? own : others;
      target.insert(target.end(), intervals.begin(), intervals.end());
    }
    // With A speaking over [0,10] and B over [8,12], A's clean speech is [0,8].
    clean[chunk.speakerId] = subtract(unionOf(own), unionOf(others));
  }

  struct Entry {
    std::vector<float> embedding;
    // Index into SpeakerChunks::slots, needed because not every slot gets a candidate.
    std::size_t slot;
  };
  struct SpeakerChunks {
    std::vector<Intervals> slots;
    std::vector<Entry> candidates;
  };
  std::map<std::string, SpeakerChunks> bySpeaker;
  for (const auto& chunk : chunks) {
    // Testing finiteness first skips such chunks without the log entry that validateEmbedding
    // would write.
    if (chunk.speakerId.empty() || !allFinite(chunk.embedding256)) continue;
    if (!validateEmbedding(chunk.embedding256, 0.1f)) continue;
    auto& speaker = bySpeaker[chunk.speakerId];
    Intervals inWindow;
    double cleanSeconds = 0;
    for (const auto& [s, e] : clean[chunk.speakerId]) {
      const double start = std::max(s, chunk.startTimeSeconds);
      const double end = std::min(e, chunk.endTimeSeconds);
      if (start < end) {
        inWindow.emplace_back(start, end);
        cleanSeconds += end - start;
      }
    }
    // Stored even when the chunk has too little clean speech to be a candidate, so its seconds
    // still count in the total that the consensus is measured against. It must precede the
    // candidate, whose slot is the last index.
    speaker.slots.push_back(std::move(inWindow));
    if (cleanSeconds >= minChunkCleanSpeech) {
      speaker.candidates.push_back({l2Normalized(chunk.embedding256), speaker.slots.size() - 1});
    }
  }

  for (const auto& [id, speaker] : bySpeaker) {
    const auto& candidates = speaker.candidates;
    if (candidates.empty()) continue;
    const std::size_t dimension = candidates.front().embedding.size();
    // Mixed sizes would give infinite distances and make the weighted sum read past the end of a
    // shorter embedding.
    if (std::any_of(candidates.begin(), candidates.end(),
                    [&](const Entry& e) { return e.embedding.size() != dimension; })) {
      logger().warning("Mixed embedding sizes for speaker " + id + "; skipping");
      continue;
    }
    const std::size_t n = candidates.size();
    std::vector<std::size_t> inliers;
    if (n == 1) {
      inliers = {0};
    } else if (n == 2) {
      // Two chunks have no majority, so they must agree or the speaker is dropped. The negated
      // test treats NaN as disagreement.
      if (!(cosineDistance(candidates[0].embedding, candidates[1].embedding) <=
            maxDistanceToMedoid)) {
        continue;
      }
      inliers = {0, 1};
    } else {
      std::vector<float> distances(n * n, 0.0f);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
          const float d = cosineDistance(candidates[i].embedding, candidates[j].embedding);
          distances[i * n + j] = distances[j * n + i] = d;
        }
      }
      // The medoid is the candidate with the smallest summed distance to the others, the earliest
      // on a tie. Distances 0-1 of 0.1, 0-2 of 0.6 and 1-2 of 0.55 give sums of 0.7, 0.65 and
      // 1.15, so candidate 1 wins, and a limit of 0.3 keeps 0 and 1.
      std::size_t medoid = 0;
      float bestSum = kInfinity;
      for (std::size_t i = 0; i < n; ++i) {
        float sum = 0;
        for (std::size_t j = 0; j < n; ++j) sum += distances[i * n + j];
        if (sum < bestSum) {
          bestSum = sum;
          medoid = i;
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (i == medoid || distances[medoid * n + i] <= maxDistanceToMedoid) inliers.push_back(i);
      }
    }
    // A negative minimum is raised to 0 first; cast directly, it would become a huge unsigned
    // number and reject everyone.
    if (inliers.size() < static_cast<std::size_t>(std::max(minChunks, 0))) continue;

    // Chunk windows may overlap, so adding up their clean seconds would count some twice; the
    // shares split those seconds instead.
    const auto shares = overlapShares(speaker.slots);
    float total = 0;
    for (float s : shares) total += s;
    float kept = 0;
    for (std::size_t i : inliers) kept += shares[candidates[i].slot];
    // The inliers need enough clean seconds in absolute terms and as a fraction of the speaker's
    // total. With a total of 20 and a consensus of 0.5, 12 kept seconds pass the second test and 9
    // do not.
    if (!(static_cast<double>(kept) >= minTotalCleanSpeech &&
          static_cast<double>(kept) >= minConsensus * static_cast<double>(total))) {
      continue;
    }
    // Chunks with more clean speech pull harder. The sum is not divided by the weights, because
    // the final normalisation removes the scale.
    std::vector<float> weighted(dimension, 0.0f);
    for (std::size_t i : inliers) {
      const float share = shares[candidates[i].slot];
      for (std::size_t d = 0; d < dimension; ++d) weighted[d] += candidates[i].embedding[d] * share;
    }
    cleaned[id] = l2Normalized(weighted);
  }
  return cleaned;
}

}  // namespace drovan
