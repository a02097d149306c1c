// Validation and the text form of both Sortformer configurations.
#include <cmath>
#include <string>
#include <utility>

#include "Diarizer/Sortformer/OfflineSortformerConfig.h"
#include "Diarizer/Sortformer/SortformerConfig.h"
#include "Diarizer/Sortformer/SortformerError.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Config/ConfigField.h"

namespace drovan {
namespace {

// Both validate() methods report through this one function, so their errors share a type and a
// wording. It never returns, so the checks after a call can rely on the earlier rule being met.
[[noreturn]] void fail(const char* field, const char* rule, const std::string& value) {
  throw SortformerError::configurationError(configfield::broken(field, rule, value));
}

}  // namespace

// Stops at the first broken rule, so one error is reported even if several fields are wrong. The
// order matters: the later checks compute their bounds from fields the earlier ones have already
// accepted.
void SortformerConfig::validate() const {
  if (chunkLen < 1) fail("chunkLen", "must be at least 1", std::to_string(chunkLen));
  const std::pair<const char*, std::int64_t> lengths[] = {
      {"chunkLeftContext", chunkLeftContext},
      {"chunkRightContext", chunkRightContext},
      {"fifoLen", fifoLen},
      {"spkcacheSilFramesPerSpk", spkcacheSilFramesPerSpk}};
  for (const auto& [field, value] : lengths) {
    if (value < 0) fail(field, "must be at least 0", std::to_string(value));
  }
  // With the default 3 silence frames the minimum is (3 + 1) × 4 = 16, so 188 passes and 15 fails.
  // A negative silence count would lower this bound, which is why it is rejected first.
  if (spkcacheLen < (spkcacheSilFramesPerSpk + 1) * numSpeakers) {
    fail("spkcacheLen", "must hold (spkcacheSilFramesPerSpk + 1) x 4 frames",
         std::to_string(spkcacheLen));
  }
  // The default allows [6, 40 + 6 = 46] and uses 31; the high-context presets allow [340, 380] and
  // sit on the lower end. Since fifoLen is at least 0 by now, the interval is never empty.
  if (spkcacheUpdatePeriod < chunkLen || spkcacheUpdatePeriod > fifoLen + chunkLen) {
    fail("spkcacheUpdatePeriod", "must lie in [chunkLen, fifoLen + chunkLen]",
         std::to_string(spkcacheUpdatePeriod));
  }
  const std::pair<const char*, float> rates[] = {
      {"silenceThreshold", silenceThreshold},   {"predScoreThreshold", predScoreThreshold},
      {"scoresBoostLatest", scoresBoostLatest}, {"strongBoostRate", strongBoostRate},
      {"weakBoostRate", weakBoostRate},         {"minPosScoresRate", minPosScoresRate}};
  // Only NaN and infinities are refused; a negative rate or a threshold above 1 passes.
  for (const auto& [field, value] : rates) {
    if (!std::isfinite(value)) fail(field, "must be a finite number", configfield::number(value));
  }
}

// Lists the adjustable fields only; the static constants are the same for every configuration and
// are left out. A new field has to be added here by hand.
std::string SortformerConfig::description() const {
  using configfield::number;
  return "modelVariant=" +
         (modelVariant ? ModelNames::Sortformer::name(*modelVariant) : std::string("custom")) +
         " precision=" + ModelNames::Sortformer::rawValue(precision) +
         " chunkLen=" + std::to_string(chunkLen) +
         " chunkLeftContext=" + std::to_string(chunkLeftContext) +
         " chunkRightContext=" + std::to_string(chunkRightContext) +
         " fifoLen=" + std::to_string(fifoLen) + " spkcacheLen=" + std::to_string(spkcacheLen) +
         " spkcacheUpdatePeriod=" + std::to_string(spkcacheUpdatePeriod) +
         " spkcacheSilFramesPerSpk=" + std::to_string(spkcacheSilFramesPerSpk) +
         " silenceThreshold=" + number(silenceThreshold) +
         " predScoreThreshold=" + number(predScoreThreshold) +
         " scoresBoostLatest=" + number(scoresBoostLatest) +
         " strongBoostRate=" + number(strongBoostRate) + " weakBoostRate=" + number(weakBoostRate) +
         " minPosScoresRate=" + number(minPosScoresRate) +
         " debugMode=" + configfield::flag(debugMode);
}

// The overlap has to stay below the window, or a window would bring no new frames: 383 of 384
// still leaves one. The message spells out 384, so it must change together with
// windowOutputFrames.
void OfflineSortformerConfig::validate() const {
  if (overlapOutputFrames < 0 || overlapOutputFrames >= windowOutputFrames) {
    fail("overlapOutputFrames", "must lie in [0, 384)", std::to_string(overlapOutputFrames));
  }
}

std::string OfflineSortformerConfig::description() const {
  return "precision=" + ModelNames::Sortformer::rawValue(precision) +
         " overlapOutputFrames=" + std::to_string(overlapOutputFrames);
}

}  // namespace drovan
