#include "TTS/Kokoro/KokoroAneSynthesisResult.h"

#include "TTS/Kokoro/KokoroAneConstants.h"
#include "foundation/Memory.h"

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

KokoroAneSynthesisResult KokoroAneSynthesisResult::concatenatedReleasing(
    std::vector<KokoroAneSynthesisResult>&& results) {
  std::vector<std::vector<float>> samples;
  samples.reserve(results.size());
  std::size_t sampleCount = 0;
  for (auto& result : results) {
    sampleCount += result.samples.size();
    samples.push_back(std::move(result.samples));
    result.samples.clear();
  }
  // The rest is small: ids, durations, counts and timings.
  auto merged = concatenated(results);
  // Reserved pages are only touched as they are written, while each chunk is freed once
  // copied and its pages given back: the resident peak stays near one copy of the audio.
  merged.samples.reserve(sampleCount);
  for (auto& chunk : samples) {
    merged.samples.insert(merged.samples.end(), chunk.begin(), chunk.end());
    std::vector<float>().swap(chunk);
    foundation::releaseFreedMemory();
  }
  return merged;
}

}  // namespace drovan
