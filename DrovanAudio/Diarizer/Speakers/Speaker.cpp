/*
 * Keeps a speaker's voice as a unit-length main embedding beside a bounded history of per-segment
 * embeddings. Adding, removing or merging entries changes the history first and then calls
 * recalculateMainEmbedding, which replaces the main embedding by the normalised mean;
 * updateMainEmbedding takes the same path and then blends the new vector in on top. The keyed form
 * writes the fields to JSON and restores them without normalising again, while SendableSpeaker
 * copies the summary values and turns the text id into a number.
 */
#include "Diarizer/Speakers/Speaker.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "Diarizer/Speakers/SpeakerJson.h"
#include "foundation/JsonEncoder.h"
#include "foundation/JsonError.h"
#include "foundation/JsonValue.h"

namespace drovan {
namespace {

float sumOfSquares(std::span<const float> v) {
  float s = 0;
  for (float x : v) s += x * x;
  return s;
}

// Several operations ignore embeddings of almost no energy.
bool hasEnergy(std::span<const float> v) { return sumOfSquares(v) > 0.01f; }

}  // namespace

std::vector<float> l2Normalized(std::span<const float> embedding) {
  std::vector<float> out(embedding.begin(), embedding.end());
  if (out.empty()) return out;
  const float norm = std::sqrt(sumOfSquares(embedding));
  // The floor avoids a division by zero: an all-zero vector has norm 0, is multiplied by 1e12 and
  // stays zero instead of turning into NaN.
  const float divisor = norm <= 1e-12f ? 1e-12f : norm;
  const float scale = 1.0f / divisor;
  for (float& x : out) x *= scale;
  return out;
}

std::optional<std::int64_t> numericSpeakerId(std::string_view id) {
  if (id.empty()) return std::nullopt;
  bool negative = false;
  if (id.front() == '+' || id.front() == '-') {
    negative = id.front() == '-';
    id.remove_prefix(1);
  }
  if (id.empty()) return std::nullopt;
  // Leading zeros pass, so "007" reads as 7 and different id texts can share one number. A second
  // sign, as in "+-5", is rejected here.
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), magnitude);
  // Digits too many even for 64 unsigned bits set an error code, so they yield nothing rather than
  // a wrapped value.
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  constexpr std::uint64_t maxPositive = std::numeric_limits<std::int64_t>::max();
  if (!negative) {
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive + 1) return std::nullopt;
  // The magnitude of -9223372036854775808 is one more than the largest positive value, so it
  // cannot be cast and then negated like the others; the minimum is returned directly.
  if (magnitude == maxPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

RawEmbedding::RawEmbedding(foundation::UUID segmentId, std::span<const float> embedding,
                           SpeakerDate timestamp)
    : segmentId(segmentId), embedding(l2Normalized(embedding)), timestamp(timestamp) {}

RawEmbedding RawEmbedding::restored(foundation::UUID segmentId, std::vector<float> embedding,
                                    SpeakerDate timestamp) {
  // Starts from the private default constructor because the public one would rescale the vector
  // and so change stored values.
  RawEmbedding raw;
  raw.segmentId = segmentId;
  raw.embedding = std::move(embedding);
  raw.timestamp = timestamp;
  return raw;
}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 std::span<const float> currentEmbedding, float duration,
                 std::optional<SpeakerDate> createdAt, std::optional<SpeakerDate> updatedAt,
                 bool isPermanent)
    : currentEmbedding(l2Normalized(currentEmbedding)),
      duration(duration),
      isPermanent(isPermanent) {
  const auto now = std::chrono::system_clock::now();
  id_ = id ? std::move(*id) : foundation::UUID().uuidString();
  // Must follow the assignment of id_, which a missing name copies. The parameter hides the member
  // of the same name, hence the this->.
  this->name = name ? std::move(*name) : id_;
  this->createdAt = createdAt.value_or(now);
  this->updatedAt = updatedAt.value_or(now);
}

void Speaker::addRawEmbedding(const RawEmbedding& raw) {
  if (!hasEnergy(raw.embedding)) return;
  // Position decides what goes, not the timestamp: with 50 entries held, the front one is dropped
  // before the new one is appended.
  if (rawEmbeddings.size() >= historyCapacity) rawEmbeddings.erase(rawEmbeddings.begin());
  rawEmbeddings.push_back(raw);
  recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const foundation::UUID& segmentId) {
  const auto it = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                               [&](const RawEmbedding& r) { return r.segmentId == segmentId; });
  if (it == rawEmbeddings.end()) return std::nullopt;
  // Copied out first, because erasing invalidates the iterator. When the last entry goes, the
  // recalculation below returns at once and the main embedding keeps its former value.
  RawEmbedding removed = *it;
  rawEmbeddings.erase(it);
  recalculateMainEmbedding();
  return removed;
}

void Speaker::recalculateMainEmbedding() {
  if (rawEmbeddings.empty()) return;
  const std::size_t dimension = rawEmbeddings.front().embedding.size();
  std::vector<float> sum(dimension, 0.0f);
  std::size_t used = 0;
  for (const auto& raw : rawEmbeddings) {
    // Vectors of another length cannot be summed and are left out. The first entry sets the length
    // and so is counted itself, which keeps the divisor below at 1 or more. For example, [1, 0]
    // and [0, 1] average to [0.5, 0.5] and are stored as about [0.707, 0.707].
    if (raw.embedding.size() != dimension) continue;
    for (std::size_t i = 0; i < dimension; ++i) sum[i] += raw.embedding[i];
    ++used;
  }
  const float count = static_cast<float>(used);
  for (float& x : sum) x /= count;
  currentEmbedding = l2Normalized(sum);
  updatedAt = std::chrono::system_clock::now();
}

void Speaker::updateMainEmbedding(float segmentDuration, std::span<const float> embedding,
                                  const foundation::UUID& segmentId, float alpha) {
  if (!hasEnergy(embedding)) return;
  const std::vector<float> n = l2Normalized(embedding);
  const auto now = std::chrono::system_clock::now();
  // Recomputes the main embedding from the history, new entry included, so the blend below starts
  // from that mean and not from the value before the call. With history [1, 0], new vector [0, 1]
  // and alpha 0.9, the mean [0.707, 0.707] blends to [0.636, 0.736] and is normalised to about
  // [0.654, 0.757].
  addRawEmbedding(RawEmbedding(segmentId, n, now));
  // The lengths differ when the oldest history entry has another dimension; the blend is then left
  // out, but duration and count still grow.
  if (currentEmbedding.size() == n.size()) {
    for (std::size_t i = 0; i < n.size(); ++i) {
      currentEmbedding[i] = alpha * currentEmbedding[i] + (1 - alpha) * n[i];
    }
    currentEmbedding = l2Normalized(currentEmbedding);
  }
  duration += segmentDuration;
  // Replaces the time set by the recalculation, so that the speaker and its new history entry
  // carry the same instant.
  updatedAt = now;
  updateCount += 1;
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
  std::vector<RawEmbedding> combined = rawEmbeddings;
  combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
  // Sorting happens just when something must go: 30 and 30 entries make 60, of which the 50 newest
  // stay, newest first. Up to 50, this speaker's entries keep their order and the other's follow.
  // On equal timestamps the stable sort favours this speaker's.
  if (combined.size() > historyCapacity) {
    std::stable_sort(
        combined.begin(), combined.end(),
        [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    // The call only shrinks, but resize needs a fill value because RawEmbedding has no public
    // default constructor.
    combined.resize(historyCapacity, combined.front());
  }
  rawEmbeddings = std::move(combined);
  duration += other.duration;
  if (keepName) name = *keepName;
  // Needs the merged history in place. If both histories were empty it changes nothing, and this
  // speaker's own main embedding stays.
  recalculateMainEmbedding();
  // Set here as well because the recalculation leaves the date alone when the history is empty.
  updatedAt = std::chrono::system_clock::now();
  updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

namespace {

// A fallback id for texts that are not numbers: FNV-1a of the text, its sign bit cleared, so
// that it is never negative.
std::int64_t fallbackId(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<std::int64_t>(
      h & static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// Ids that differ as text may meet here: "7" and "+7" both become 7, and two hashed texts could
// collide. A numeric id keeps its sign; just the hashed fallback is kept from being negative.
SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : id_(numericSpeakerId(speaker.id()).value_or(fallbackId(speaker.id()))),
      name_(speaker.name),
      duration_(speaker.duration),
      mainEmbedding_(speaker.currentEmbedding),
      createdAt_(speaker.createdAt),
      updatedAt_(speaker.updatedAt) {}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration,
                                 std::vector<float> mainEmbedding, SpeakerDate createdAt,
                                 SpeakerDate updatedAt)
    : id_(id),
      name_(std::move(name)),
      duration_(duration),
      mainEmbedding_(std::move(mainEmbedding)),
      createdAt_(createdAt),
      updatedAt_(updatedAt) {}

std::string SendableSpeaker::label() const {
  return name_.empty() ? "Speaker #" + std::to_string(id_) : name_;
}

// ---- Keyed form ----

std::string Speaker::toJson() const {
  foundation::Json history = foundation::Json::array();
  for (const auto& raw : rawEmbeddings) {
    foundation::Json entry;
    entry["segmentId"] = raw.segmentId.uuidString();
    entry["embedding"] = speakerjson::floats(raw.embedding);
    entry["timestamp"] = speakerjson::dateValue(raw.timestamp);
    history.push_back(std::move(entry));
  }
  foundation::Json json;
  json["id"] = id_;
  json["name"] = name;
  json["currentEmbedding"] = speakerjson::floats(currentEmbedding);
  json["duration"] = foundation::JsonEncoder::floatValue(duration);
  json["createdAt"] = speakerjson::dateValue(createdAt);
  json["updatedAt"] = speakerjson::dateValue(updatedAt);
  json["updateCount"] = updateCount;
  json["rawEmbeddings"] = std::move(history);
  json["isPermanent"] = isPermanent;
  return foundation::JsonEncoder{}.encode(json);
}

Speaker Speaker::fromJson(std::string_view text) {
  // A speaker database that does not read says which field of it failed and where.
  try {
    return fromJsonText(text);
  } catch (const foundation::JsonError& error) {
    throw error.withDetail();
  }
}

Speaker Speaker::fromJsonText(std::string_view text) {
  const foundation::Json document = foundation::parseJson(text);
  const foundation::JsonValue root(document);
  std::vector<RawEmbedding> history;
  for (const auto& entry : root.member("rawEmbeddings").elements()) {
    history.push_back(RawEmbedding::restored(speakerjson::uuid(entry.member("segmentId")),
                                             entry.decode<std::vector<float>>("embedding"),
                                             speakerjson::date(entry.member("timestamp"))));
  }
  // Built with an empty embedding and filled in afterwards, since the constructor would normalise
  // the stored vector and change its values. The update count is no constructor argument, and the
  // history is assigned directly so that no recalculation replaces the main embedding or the
  // stored dates.
  Speaker speaker(root.decode<std::string>("id"), root.decode<std::string>("name"), {},
                  root.decode<float>("duration"), speakerjson::date(root.member("createdAt")),
                  speakerjson::date(root.member("updatedAt")), root.decode<bool>("isPermanent"));
  speaker.currentEmbedding = root.decode<std::vector<float>>("currentEmbedding");
  speaker.updateCount = root.decode<std::int64_t>("updateCount");
  speaker.rawEmbeddings = std::move(history);
  return speaker;
}

}  // namespace drovan
