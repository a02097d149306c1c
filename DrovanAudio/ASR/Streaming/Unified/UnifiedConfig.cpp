#include "Streaming/Unified/UnifiedConfig.h"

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
  config.blankIdx = blankIdx.value_or(family.blankIdx());
  config.maxSymbolsPerFrame = maxSymbolsPerFrame;
  config.seamTimingRealignment = seamTimingRealignment;
  return config;
}

UnifiedConfig UnifiedConfig::parakeetEnglish(std::int64_t chunkFrames, std::int64_t rightFrames) {
  return make(70, chunkFrames, rightFrames, 16000, 1280, 128, 2, 640, 1024, 10, true,
              UnifiedModelFamily::parakeetEnglish());
}

std::string UnifiedConfig::contextSuffix() const {
  return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" +
         std::to_string(rightFrames);
}

}  // namespace drovan
