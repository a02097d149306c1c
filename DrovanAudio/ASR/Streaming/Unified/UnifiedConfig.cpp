/*
 * Builds, names and checks the value that carries a unified model's window geometry and decoder
 * sizes. The factories copy their numbers in unchecked, and validate is a separate call that
 * throws at the first field out of range, so a bad value goes unnoticed until a caller asks. The
 * derived sample counts and latency multiply and divide these fields directly, which is why the
 * lower bounds matter.
 */
#include "ASR/Streaming/Unified/UnifiedConfig.h"

#include <utility>

#include "ASR/Types/ASRError.h"
#include "Shared/Config/ConfigField.h"

namespace drovan {

UnifiedConfig UnifiedConfig::make(std::int64_t leftFrames, std::int64_t chunkFrames,
                                  std::int64_t rightFrames, std::int64_t sampleRate,
                                  std::int64_t frameSamples, std::int64_t melFeatures,
                                  std::int64_t decoderLayers, std::int64_t decoderHidden,
                                  std::optional<std::int64_t> blankIdx,
                                  std::int64_t maxSymbolsPerFrame, bool seamTimingRealignment,
                                  UnifiedModelFamily family) {
  UnifiedConfig config;
  config.family = family;
  config.leftFrames = leftFrames;
  config.chunkFrames = chunkFrames;
  config.rightFrames = rightFrames;
  config.sampleRate = sampleRate;
  config.frameSamples = frameSamples;
  config.melFeatures = melFeatures;
  config.decoderLayers = decoderLayers;
  config.decoderHidden = decoderHidden;
  // An explicit id wins over the family's, even a negative one, which is stored as given and
  // rejected only by validate.
  config.blankIdx = blankIdx.value_or(family.blankIdx());
  config.maxSymbolsPerFrame = maxSymbolsPerFrame;
  config.seamTimingRealignment = seamTimingRealignment;
  return config;
}

UnifiedConfig UnifiedConfig::parakeetEnglish(std::int64_t chunkFrames, std::int64_t rightFrames) {
  // All but two of these arguments are fixed, and they are positional, so their order must follow
  // make. One frame is 1280 / 16000 s = 80 ms. With chunkFrames 13 and rightFrames 13 the window
  // is (70 + 13 + 13) * 1280 = 122880 samples and latencyMs gives 26 * 1280 * 1000 / 16000 = 2080.
  return make(70, chunkFrames, rightFrames, 16000, 1280, 128, 2, 640, 1024, 10, true,
              UnifiedModelFamily::parakeetEnglish());
}

std::string UnifiedConfig::contextSuffix() const {
  // Only the three frame counts go in, so configurations that differ in another field share the
  // same suffix.
  return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" +
         std::to_string(rightFrames);
}

void UnifiedConfig::validate() const {
  // The value is turned into text only on failure, and the throw ends validate, so one call
  // reports one field even when several are wrong.
  const auto require = [](bool ok, const char* field, std::int64_t value, const char* rule) {
    if (!ok) {
      throw ASRError::processingFailed(configfield::invalid(field, rule, std::to_string(value)));
    }
  };
  require(leftFrames >= 0, "leftFrames", leftFrames, "must be at least 0");
  require(chunkFrames >= 1, "chunkFrames", chunkFrames, "must be at least 1");
  require(rightFrames >= 0, "rightFrames", rightFrames, "must be at least 0");
  const std::pair<const char*, std::int64_t> sizes[] = {
      {"sampleRate", sampleRate},       {"frameSamples", frameSamples},
      {"melFeatures", melFeatures},     {"decoderLayers", decoderLayers},
      {"decoderHidden", decoderHidden}, {"maxSymbolsPerFrame", maxSymbolsPerFrame}};
  // Only lower bounds are tested here; the upper limits that keep products of these values small
  // are in requireStreamingGeometry and requireBatchGeometry.
  for (const auto& [field, value] : sizes) require(value >= 1, field, value, "must be at least 1");
  // Zero passes, unlike for the sizes above, because the blank is an id and not a count.
  require(blankIdx >= 0, "blankIdx", blankIdx, "must be at least 0");
}

std::string UnifiedConfig::description() const {
  return "family=" + family.displayName() + " leftFrames=" + std::to_string(leftFrames) +
         " chunkFrames=" + std::to_string(chunkFrames) +
         " rightFrames=" + std::to_string(rightFrames) +
         " sampleRate=" + std::to_string(sampleRate) +
         " frameSamples=" + std::to_string(frameSamples) +
         " melFeatures=" + std::to_string(melFeatures) +
         " decoderLayers=" + std::to_string(decoderLayers) +
         " decoderHidden=" + std::to_string(decoderHidden) +
         " blankIdx=" + std::to_string(blankIdx) +
         " maxSymbolsPerFrame=" + std::to_string(maxSymbolsPerFrame) +
         " seamTimingRealignment=" + configfield::flag(seamTimingRealignment);
}

}  // namespace drovan
