/*
 * Matches voice embeddings to known speakers and maintains their database. The dictionary holds
 * the speakers in a vector, in insertion order, with a map from id to position, and the two must
 * change together. assignSpeaker looks for the nearest speaker and then updates it, creates a new
 * one under the next free numeric id, or returns nothing when the segment is too short. Seeding,
 * reset and upsert also set the counters nextSpeakerId and highestSpeakerId, from which new ids
 * are drawn.
 */
#include "Diarizer/Speakers/SpeakerManager.h"

#include <algorithm>
#include <limits>

#include "Diarizer/Speakers/SpeakerUtilities.h"
#include "foundation/NumberText.h"

namespace drovan {

// ---- SpeakerDictionary ----

const Speaker* SpeakerDictionary::find(const std::string& id) const {
  const auto it = index_.find(id);
  return it == index_.end() ? nullptr : &speakers_[it->second];
}

Speaker* SpeakerDictionary::find(const std::string& id) {
  const auto it = index_.find(id);
  // Points into the vector, so it must not be kept across an insertion, which may move the
  // storage, or an erase, which shifts later speakers.
  return it == index_.end() ? nullptr : &speakers_[it->second];
}

void SpeakerDictionary::insertOrAssign(Speaker speaker) {
  const auto it = index_.find(speaker.id());
  if (it != index_.end()) {
    // Replaces in place: the position, and with it the iteration order and the index entry, stays
    // valid.
    speakers_[it->second] = std::move(speaker);
    return;
  }
  // Has to come before the push: the current size is the position the speaker will get, and its id
  // must be read before it is moved away.
  index_.emplace(speaker.id(), speakers_.size());
  speakers_.push_back(std::move(speaker));
}

bool SpeakerDictionary::erase(const std::string& id) {
  const auto it = index_.find(id);
  if (it == index_.end()) return false;
  speakers_.erase(speakers_.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Speakers behind the erased one move down a place, so their stored positions are off by one
  // until the index is rebuilt. Erasing position 1 of 3 moves the speaker at 2 to 1.
  reindex();
  return true;
}

void SpeakerDictionary::clear() {
  speakers_.clear();
  index_.clear();
}

void SpeakerDictionary::reindex() {
  index_.clear();
  for (std::size_t i = 0; i < speakers_.size(); ++i) index_.emplace(speakers_[i].id(), i);
}

// ---- SpeakerManager ----

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The id after `number`; the counter stays at the largest 64-bit id rather than overflow.
std::int64_t idAfter(std::int64_t number) {
  return number < std::numeric_limits<std::int64_t>::max() ? number + 1 : number;
}

float sumOfSquares(std::span<const float> v) {
  float s = 0;
  for (float x : v) s += x * x;
  return s;
}

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold,
                               float minSpeechDuration, float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
      logger("SpeakerManager") {}

SpeakerMatch SpeakerManager::nearestSpeaker(std::span<const float> embedding) const {
  // Starting from infinity with a strict comparison, an empty database yields no id, a NaN
  // distance cannot win, and of two equally near speakers the one inserted earlier is chosen.
  SpeakerMatch best{std::nullopt, kInfinity};
  for (const auto& speaker : speakerDatabase) {
    const float d = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
    if (d < best.distance) {
      best.id = speaker.id();
      best.distance = d;
    }
  }
  return best;
}

std::optional<std::string> SpeakerManager::takeNewSpeakerId() {
  // Seeding sets the counter from the speakers of that call alone, so ids found earlier or
  // kept through a reset may already be taken: they are skipped, never replaced. The counter
  // stops at the largest 64-bit id; once that id is taken too there is none left to give.
  while (true) {
    // With the counter at 3 and "3" already taken, the first pass records 3 as highest and moves
    // on; the second returns "4" and leaves the counter at 5.
    const std::int64_t number = nextSpeakerId;
    const bool last = number == std::numeric_limits<std::int64_t>::max();
    if (!last) ++nextSpeakerId;
    std::string id = std::to_string(number);
    if (!speakerDatabase.contains(id)) {
      highestSpeakerId = std::max(highestSpeakerId, number);
      return id;
    }
    highestSpeakerId = std::max(highestSpeakerId, number);
    // The counter no longer advances at the largest id, so without this exit the loop would test
    // the same taken id forever.
    if (last) return std::nullopt;
  }
}

std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding,
                                                     float speechDuration, float /*confidence*/,
                                                     std::optional<float> threshold,
                                                     const std::optional<std::string>&) {
  if (embedding.size() != embeddingSize) {
    logger.error("Invalid embedding size: " + std::to_string(embedding.size()));
    return std::nullopt;
  }
  const std::vector<float> n = l2Normalized(embedding);
  const float limit = threshold.value_or(speakerThreshold);
  const SpeakerMatch nearest = nearestSpeaker(n);
  // The comparison is strict: a distance equal to the limit counts as a new voice here, while
  // findSpeaker accepts it as a match.
  if (nearest.id && nearest.distance < limit) {
    updateExistingSpeaker(*nearest.id, n, speechDuration, nearest.distance);
    // Looked up again after the update, so the caller gets a copy with the new duration and
    // embedding.
    return getSpeaker(*nearest.id);
  }
  if (minSpeechDuration <= speechDuration) {
    const std::optional<std::string> newId = takeNewSpeakerId();
    if (!newId) {
      logger.error("No speaker id left: every id up to " + std::to_string(nextSpeakerId) +
                   " is taken");
      return std::nullopt;
    }
    const std::string& id = *newId;
    const auto now = std::chrono::system_clock::now();
    Speaker speaker(id, "Speaker " + id, n, speechDuration, now, now, false);
    // Puts the founding embedding into the history. Without it, the next recalculation would form
    // the mean from later segments alone and lose this one. The update count stays at its initial
    // 1.
    speaker.addRawEmbedding(RawEmbedding(foundation::UUID(), n, now));
    speakerDatabase.insertOrAssign(speaker);
    logger.info("Created new speaker " + id +
                " (distance to closest: " + foundation::floatDescription(nearest.distance) + ")");
    return speaker;
  }
  logger.debug("Audio segment too short (" + foundation::floatDescription(speechDuration) +
               "s) to create new speaker");
  return std::nullopt;
}

void SpeakerManager::updateExistingSpeaker(const std::string& id, std::span<const float> embedding,
                                           float duration, float distance) {
  Speaker* speaker = speakerDatabase.find(id);
  if (!speaker) {
    logger.error("Speaker " + id + " not found in database");
    return;
  }
  // A match has two grades. Below embeddingThreshold the segment also reshapes the voice; at or
  // above it, it adds speech time and a new date but leaves embedding, history and update count
  // alone. With a threshold of 0.4, a distance of 0.3 does the former and 0.5 the latter.
  if (distance < embeddingThreshold) {
    // A vector of almost no energy ends the update here, so its duration is not added either.
    if (sumOfSquares(embedding) <= 0.01f) return;
    speaker->updateMainEmbedding(duration, embedding, foundation::UUID(), 0.9f);
    return;
  }
  speaker->duration += duration;
  speaker->updatedAt = std::chrono::system_clock::now();
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                                             SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
  using Mode = SpeakerInitializationMode;
  // Runs before the loop, so that speakers in the list meet just the permanent ones kept, or none.
  // The counters it sets are replaced at the end.
  if (mode == Mode::reset) reset(preserveIfPermanent);
  std::int64_t maxId = 0;
  for (const auto& s : speakers) {
    if (s.currentEmbedding.size() != embeddingSize) {
      logger.warning("Skipping speaker " + s.id() +
                     " - invalid embedding size: " + std::to_string(s.currentEmbedding.size()));
      continue;
    }
    if (Speaker* existing = speakerDatabase.find(s.id())) {
      if (mode == Mode::skip) {
        logger.warning("Speaker " + s.id() + " is already initialized. Skipping new speaker.");
        continue;
      }
      if (mode == Mode::merge) {
        if (existing->isPermanent && preserveIfPermanent) {
          logger.warning("Failed to merge Speaker " + s.id() + " into Speaker " + existing->id() +
                         " because the existing speaker is permanent. Skipping");
          continue;
        }
        logger.warning("Speaker " + s.id() + " is already initialized. Merging with old speaker.");
        // Passing the name makes the merged speaker take the incoming one; the id and the creation
        // date remain those of the existing speaker.
        existing->mergeWith(s, s.name);
      } else {
        // This branch serves overwrite and reset alike. After a reset, an existing entry is either
        // a kept permanent speaker or an earlier one from the same list with the same id, in which
        // case the later one wins.
        if (existing->isPermanent && preserveIfPermanent) {
          logger.warning("Failed to overwrite Speaker " + s.id() + " because it is permanent. " +
                         "Skipping");
          continue;
        }
        logger.warning("Speaker " + s.id() + " is already initialized. Overwriting old speaker.");
        speakerDatabase.insertOrAssign(s);
      }
    } else {
      speakerDatabase.insertOrAssign(s);
    }
    // Entries skipped above do not reach this line and do not count. Ids "3", "alice" and "12"
    // give a highest id of 12 and a next id of 13; with no positive numeric id the next is 1.
    if (const auto number = numericSpeakerId(s.id())) maxId = std::max(maxId, *number);
    logger.info("Initialized known speaker: " + s.id() + " with " +
                std::to_string(s.rawEmbeddings.size()) + " raw embeddings");
  }
  highestSpeakerId = maxId;
  nextSpeakerId = idAfter(maxId);
  logger.info("Initialized with " + std::to_string(speakerDatabase.size()) +
              " known speakers, next ID will be: " + std::to_string(nextSpeakerId));
}

void SpeakerManager::reset(bool keepIfPermanent) {
  if (keepIfPermanent) {
    // Survivors go into a fresh dictionary, which numbers their positions from 0 and keeps their
    // relative order, so no rebuilding of the index is needed.
    SpeakerDictionary kept;
    std::int64_t highest = 0;
    for (const auto& s : speakerDatabase) {
      if (!s.isPermanent) continue;
      kept.insertOrAssign(s);
      if (const auto number = numericSpeakerId(s.id())) highest = std::max(highest, *number);
    }
    speakerDatabase = std::move(kept);
    highestSpeakerId = highest;
    // Derived from the survivors alone, so numbers of dropped speakers are given out again: if "2"
    // is kept and "5" dropped, the next id is 3.
    nextSpeakerId = idAfter(highest);
  } else {
    speakerDatabase.clear();
    nextSpeakerId = 1;
    highestSpeakerId = 0;
  }
  logger.info("Speaker database reset");
}

SpeakerMatch SpeakerManager::findSpeaker(std::span<const float> embedding,
                                         std::optional<float> threshold) const {
  const SpeakerMatch nearest = nearestSpeaker(embedding);
  if (nearest.id && nearest.distance <= threshold.value_or(speakerThreshold)) return nearest;
  // A nearest speaker beyond the limit is reported as no match, with infinity in place of its real
  // distance.
  return {std::nullopt, kInfinity};
}

std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(
    std::span<const float> embedding, std::optional<float> threshold) const {
  const float limit = threshold.value_or(speakerThreshold);
  std::vector<std::pair<std::string, float>> matches;
  for (const auto& speaker : speakerDatabase) {
    const float d = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
    if (d <= limit) matches.emplace_back(speaker.id(), d);
  }
  // Nearest first; the stable sort leaves speakers at equal distance in insertion order.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(
    const std::function<bool(const Speaker&)>& predicate) const {
  std::vector<std::string> ids;
  for (const auto& speaker : speakerDatabase) {
    if (predicate(speaker)) ids.push_back(speaker.id());
  }
  return ids;
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
  // Passing the name explicitly means an existing speaker is renamed, whereas the longer overload
  // keeps the old name when given none.
  upsertSpeaker(speaker.id(), speaker.name, speaker.currentEmbedding, speaker.duration,
                speaker.rawEmbeddings, speaker.updateCount, speaker.createdAt, speaker.updatedAt,
                speaker.isPermanent);
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   std::span<const float> currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings,
                                   std::int64_t updateCount, std::optional<SpeakerDate> createdAt,
                                   std::optional<SpeakerDate> updatedAt, bool isPermanent) {
  const auto now = std::chrono::system_clock::now();
  if (Speaker* existing = speakerDatabase.find(id)) {
    existing->currentEmbedding.assign(currentEmbedding.begin(), currentEmbedding.end());
    existing->duration = duration;
    existing->rawEmbeddings = rawEmbeddings;
    existing->updateCount = updateCount;
    // A missing date means now. The creation date of an existing speaker is left as it was, even
    // when the caller passes one.
    existing->updatedAt = updatedAt.value_or(now);
    if (name) existing->name = *name;
    // The flag moves one way: an upsert can make a speaker permanent but cannot take that back.
    if (isPermanent) existing->isPermanent = true;
    logger.info("Updated existing speaker: " + id);
    return;
  }
  Speaker speaker(id, name.value_or(id), currentEmbedding, duration, createdAt.value_or(now),
                  updatedAt.value_or(now), isPermanent);
  // Assigned directly and not through addRawEmbedding, so the given main embedding is not replaced
  // by the mean of the history.
  speaker.rawEmbeddings = rawEmbeddings;
  speaker.updateCount = updateCount;
  speakerDatabase.insertOrAssign(std::move(speaker));
  if (const auto number = numericSpeakerId(id)) {
    highestSpeakerId = std::max(highestSpeakerId, *number);
    // The counters can only rise here: with the next id at 9, inserting "2" leaves it at 9 and
    // inserting "12" makes it 13. Ids that are not numbers do not touch them.
    nextSpeakerId = std::max(nextSpeakerId, idAfter(*number));
  }
  logger.info("Inserted new speaker: " + id);
}

std::vector<std::string> SpeakerManager::speakerIds() const {
  std::vector<std::string> ids;
  for (const auto& s : speakerDatabase) ids.push_back(s.id());
  // Sorted as text, not as numbers, so "10" comes before "2".
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  std::vector<std::string> ids;
  for (const auto& s : speakerDatabase) {
    if (s.isPermanent) ids.push_back(s.id());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
  // Returns copies in insertion order; changing them does not change the database, which takes
  // edits through upsertSpeaker.
  return std::vector<Speaker>(speakerDatabase.begin(), speakerDatabase.end());
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  const Speaker* s = speakerDatabase.find(id);
  if (!s) return std::nullopt;
  return *s;
}

}  // namespace drovan
