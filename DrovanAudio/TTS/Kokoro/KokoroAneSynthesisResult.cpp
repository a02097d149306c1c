#include "TTS/Kokoro/KokoroAneSynthesisResult.h"

#include "TTS/Kokoro/KokoroAneConstants.h"

namespace drovan {

KokoroAneSynthesisResult KokoroAneSynthesisResult::concatenated(
    std::span<const KokoroAneSynthesisResult> results) {
  KokoroAneSynthesisResult merged;
  merged.sampleRate = results.empty() ? KokoroAneConstants::sampleRate : results[0].sampleRate;
  std::size_t sampleCount = 0;
  std::size_t idCount = 0;
  for (const auto& result : results) {
    sampleCount += result.samples.size();
    idCount += result.inputIds.size();
  }
  merged.samples.reserve(sampleCount);
  merged.inputIds.reserve(idCount);
  merged.predictedDurations.reserve(idCount);
  merged.usedFastVocoder = !results.empty();
  for (const auto& result : results) {
    merged.samples.insert(merged.samples.end(), result.samples.begin(), result.samples.end());
    merged.encoderTokens += result.encoderTokens;
    merged.acousticFrames += result.acousticFrames;
    merged.inputIds.insert(merged.inputIds.end(), result.inputIds.begin(), result.inputIds.end());
    merged.predictedDurations.insert(merged.predictedDurations.end(),
                                     result.predictedDurations.begin(),
                                     result.predictedDurations.end());
    merged.timings += result.timings;
    merged.usedFastVocoder = merged.usedFastVocoder && result.usedFastVocoder;
  }
  return merged;
}

}  // namespace drovan
