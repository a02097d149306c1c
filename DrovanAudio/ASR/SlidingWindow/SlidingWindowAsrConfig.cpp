/*
 * Holds the arithmetic and checks behind the sliding-window settings. Durations are stored in
 * seconds and converted to 16 kHz sample counts on request, with results that saturate instead of
 * overflowing. The presets and applying() return configurations without checking them, so
 * validate() has to be called before the values are relied on. It tests finiteness first, then
 * signs, then the chunk and the total window, because the later tests assume finite numbers.
 */
#include "ASR/SlidingWindow/SlidingWindowAsrConfig.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "ASR/SlidingWindow/SlidingWindowAsrError.h"
#include "Shared/Config/ConfigField.h"
#include "foundation/NumberText.h"

namespace drovan {
namespace {

constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();

// seconds × 16 000 truncated toward zero, saturating outside the 64-bit range.
std::int64_t secondsToSamples(double seconds) {
  // Truncation means 0.5 s gives 8000 samples, while 0.00005 s gives 0.8 and so 0.
  const double product = std::trunc(seconds * SlidingWindowAsrConfig::sampleRate);
  // NaN fails both range tests below and would reach the cast, where converting it is undefined.
  if (std::isnan(product)) return 0;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (product >= 9223372036854775808.0) return int64Max;
  // The comparison is strict because -2^63 itself fits in 64 bits.
  if (product < -9223372036854775808.0) return int64Min;
  return static_cast<std::int64_t>(product);
}

// Addition can overflow only when both operands have the same sign, so the sign of `b` tells which
// limit was passed. Wrapping instead could turn a huge window negative and let it slip under the
// maximum in validate().
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? int64Max : int64Min;
  return sum;
}

void requireFinite(double seconds, const char* name) {
  if (!std::isfinite(seconds)) {
    throw SlidingWindowAsrError::invalidConfiguration(std::string(name) +
                                                      " must be a finite number of seconds, not " +
                                                      foundation::doubleDescription(seconds));
  }
}

// NaN compares false here and would pass, so requireFinite() has to run first.
void requireNotNegative(double seconds, const char* name) {
  if (seconds < 0) {
    throw SlidingWindowAsrError::invalidConfiguration(
        std::string(name) + " must not be negative (" + foundation::doubleDescription(seconds) +
        "s)");
  }
}

}  // namespace

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::defaultConfig() {
  static const SlidingWindowAsrConfig value{};
  return value;
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::streaming() {
  static const SlidingWindowAsrConfig value = [] {
    SlidingWindowAsrConfig config;
    config.hypothesisChunkSeconds = 1.0;
    config.confirmationThreshold = 0.8;
    return config;
  }();
  return value;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration,
                                                      double confirmationThreshold) {
  // The hypothesis chunk is half the chunk, capped at one second: a chunk of 1.0 s gives 0.5 s and
  // one of 11.0 s gives 1.0 s. NaN is tested explicitly because std::min(NaN, 1.0) returns NaN.
  const double half = chunkDuration * 0.5;
  SlidingWindowAsrConfig config;
  config.chunkSeconds = chunkDuration;
  config.hypothesisChunkSeconds = std::isnan(half) ? 1.0 : std::min(half, 1.0);
  config.leftContextSeconds = 2.0;
  config.rightContextSeconds = 2.0;
  config.minContextForConfirmation = 10.0;
  config.confirmationThreshold = confirmationThreshold;
  return config;
}

// Works on a copy, so the shared presets can be adapted without being changed.
SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& config) const {
  SlidingWindowAsrConfig copy = *this;
  copy.tdtConfig = config;
  return copy;
}

// Passing nullopt clears a language set earlier.
SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> hint) const {
  SlidingWindowAsrConfig copy = *this;
  copy.language = hint;
  return copy;
}

// Each part is truncated to samples before the sum. With 2 s, 11 s and 2 s this is 32000 + 176000
// + 32000 = 240000.
std::int64_t SlidingWindowAsrConfig::windowSamples() const {
  return saturatingAdd(saturatingAdd(leftContextSamples(), chunkSamples()), rightContextSamples());
}

std::int64_t SlidingWindowAsrConfig::chunkSamples() const { return secondsToSamples(chunkSeconds); }
std::int64_t SlidingWindowAsrConfig::leftContextSamples() const {
  return secondsToSamples(leftContextSeconds);
}
std::int64_t SlidingWindowAsrConfig::rightContextSamples() const {
  return secondsToSamples(rightContextSeconds);
}

// Throws at the first rule broken, so one call reports one problem. The hypothesis chunk and the
// confirmation context only have to be finite.
void SlidingWindowAsrConfig::validate() const {
  // Checked before any conversion to samples, which is undefined for these values.
  requireFinite(chunkSeconds, "chunkSeconds");
  requireFinite(hypothesisChunkSeconds, "hypothesisChunkSeconds");
  requireFinite(leftContextSeconds, "leftContextSeconds");
  requireFinite(rightContextSeconds, "rightContextSeconds");
  requireFinite(minContextForConfirmation, "minContextForConfirmation");
  requireNotNegative(leftContextSeconds, "leftContextSeconds");
  requireNotNegative(rightContextSeconds, "rightContextSeconds");
  // Tests the converted count, not the seconds, so it catches zero and negative chunks as well as
  // positive ones that truncate to 0 samples.
  if (secondsToSamples(chunkSeconds) < 1) {
    throw SlidingWindowAsrError::invalidConfiguration(
        "chunkSeconds = " + foundation::doubleDescription(chunkSeconds) +
        "s is shorter than one sample at 16 kHz; windows would never advance");
  }
  const std::int64_t samples = windowSamples();
  // A window of exactly the maximum passes: 2 + 11 + 2 s is accepted, while 2 + 12 + 2 s gives
  // 256000 samples and throws.
  if (samples > maxWindowSamples) {
    // Summed again in seconds just for the message; the decision rests on the sample count.
    const double seconds = leftContextSeconds + chunkSeconds + rightContextSeconds;
    throw SlidingWindowAsrError::invalidConfiguration(
        "leftContextSeconds + chunkSeconds + rightContextSeconds = " +
        foundation::doubleDescription(seconds) + "s (" + std::to_string(samples) +
        " samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
  }
}

std::string SlidingWindowAsrConfig::description() const {
  using configfield::number;
  // Absent options are still written out, as "language=none" and "tdtConfig=default", so the text
  // shows that they were not set.
  return "chunkSeconds=" + number(chunkSeconds) +
         " hypothesisChunkSeconds=" + number(hypothesisChunkSeconds) +
         " leftContextSeconds=" + number(leftContextSeconds) +
         " rightContextSeconds=" + number(rightContextSeconds) +
         " minContextForConfirmation=" + number(minContextForConfirmation) +
         " confirmationThreshold=" + number(confirmationThreshold) +
         " language=" + (language ? std::string(rawValue(*language)) : std::string("none")) + " " +
         (tdtConfig ? tdtConfig->description() : std::string("tdtConfig=default"));
}

}  // namespace drovan
