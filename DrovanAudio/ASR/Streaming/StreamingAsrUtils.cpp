/*
 * Audio steps that work on buffers the caller owns. Incoming PCM is brought to the converter's
 * target format and appended, the leftover at the end of a stream goes out as a single chunk, and
 * the shared buffers and counter are emptied together.
 */
#include "ASR/Streaming/StreamingAsrUtils.h"

#include "ASR/Tokenization/Tokenizer.h"
#include "Shared/Audio/AudioConverter.h"
#include "avf/AVAudioPCMBuffer.h"

namespace drovan {

void StreamingAsrUtils::appendAudio(const avf::AVAudioPCMBuffer& buffer,
                                    const AudioConverter& converter,
                                    std::vector<float>& audioBuffer) {
  // The conversion finishes into a local vector before `audioBuffer` is touched, so a throw here
  // cannot leave half of a buffer appended.
  const std::vector<float> samples =
      converter.isTargetFormat(buffer.format())
          ? AudioConverter::extractFloatSamples(buffer)
          : converter.convertBuffer(buffer, converter.targetFormat(), 1048576);
  audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer,
                                         std::vector<int>& accumulatedTokenIds,
                                         int& processedChunks) {
  audioBuffer.clear();
  accumulatedTokenIds.clear();
  processedChunks = 0;
}

bool StreamingAsrUtils::processRemainingAudio(
    std::vector<float>& audioBuffer, int chunkSamples,
    const std::function<void(std::span<const float>)>& processChunk) {
  if (audioBuffer.empty()) return false;
  const auto chunk = static_cast<std::size_t>(chunkSamples);
  // With 16000 as `chunkSamples`, 4000 pending samples get 12000 zeros behind them. With 20000
  // pending nothing is padded, the first 16000 are passed on and the clear below drops the other
  // 4000.
  if (audioBuffer.size() < chunk) audioBuffer.resize(chunk, 0.0f);
  processChunk(std::span<const float>(audioBuffer.data(), chunk));
  audioBuffer.clear();
  return true;
}

std::string StreamingAsrUtils::decodeTokens(std::span<const int> ids, const Tokenizer& tokenizer) {
  return tokenizer.decode(ids);
}

}  // namespace drovan
