/*
 * Checks the chunk settings and prints the configuration for logs. validate() rounds the two
 * durations to whole seconds first and compares the rounded values, because the chunks are cut
 * from those. The first broken rule throws through fail(), which names the field and its original
 * value.
 */
#include "Diarizer/Chunked/DiarizerConfig.h"

#include <cmath>

#include "Diarizer/Chunked/DiarizerError.h"
#include "Shared/Config/ConfigField.h"

namespace drovan {
namespace {

constexpr double sampleRate = 16000;

[[noreturn]] void fail(const char* field, const char* rule, float value) {
  throw DiarizerError::processingFailed(
      configfield::invalid(field, rule, configfield::number(value)));
}

// Whole seconds, halves away from zero, as the chunks are cut.
double wholeSeconds(float seconds, const char* field) {
  if (!std::isfinite(seconds)) fail(field, "must be a finite number of seconds", seconds);
  const double rounded = std::round(static_cast<double>(seconds));
  // Keeps seconds times 16000 within a signed 64-bit sample count; the limit is 2.875e14 seconds.
  // The absolute value bounds negative settings too.
  if (std::abs(rounded) > 4.6e18 / sampleRate) {
    fail(field, "must stay below 2^62 samples at 16 kHz", seconds);
  }
  return rounded;
}

}  // namespace

void DiarizerConfig::validate() const {
  const double chunk = wholeSeconds(chunkDuration, "chunkDuration");
  const double overlap = wholeSeconds(chunkOverlap, "chunkOverlap");
  // 0.5 rounds up to 1 and passes, while 0.4 rounds to 0 and is rejected.
  if (chunk < 1) fail("chunkDuration", "must round to at least 1 second", chunkDuration);
  // An overlap beyond the chunk is a negative step, which processes no chunk; only an equal
  // one would never advance.
  if (overlap == chunk) {
    // A chunk of 10.4 s with an overlap of 9.6 s ends up here, as both round to 10.
    fail("chunkOverlap", "must not round to chunkDuration (the chunks would not advance)",
         chunkOverlap);
  }
}

std::string DiarizerConfig::description() const {
  using configfield::flag;
  using configfield::number;
  return "clusteringThreshold=" + number(clusteringThreshold) +
         " minSpeechDuration=" + number(minSpeechDuration) +
         " minEmbeddingUpdateDuration=" + number(minEmbeddingUpdateDuration) +
         " minSilenceGap=" + number(minSilenceGap) + " numClusters=" + std::to_string(numClusters) +
         " minActiveFramesCount=" + number(minActiveFramesCount) + " debugMode=" + flag(debugMode) +
         " chunkDuration=" + number(chunkDuration) + " chunkOverlap=" + number(chunkOverlap) +
         " exposeChunkEmbeddings=" + flag(exposeChunkEmbeddings);
}

}  // namespace drovan
