#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace avf {
class AVAudioPCMBuffer;
}

namespace drovan {

class AudioConverter;
class Tokenizer;

// Audio-buffer and decoding steps the chunked live recognizers share. Stateless; the caller
// serializes access to the buffers it passes.
struct StreamingAsrUtils {
  // Samples of `buffer` as 16 kHz mono float (copied when already in the converter's target
  // format, converted otherwise) appended to `audioBuffer`. A conversion failure is thrown
  // and `audioBuffer` is left as it was.
  static void appendAudio(const avf::AVAudioPCMBuffer& buffer, const AudioConverter& converter,
                          std::vector<float>& audioBuffer);
  static void resetSharedState(std::vector<float>& audioBuffer,
                               std::vector<int>& accumulatedTokenIds, int& processedChunks);
  // The pending audio as one last chunk: padded with zeros to `chunkSamples` when shorter,
  // its first `chunkSamples` samples handed to `processChunk`, then the whole buffer emptied.
  // False without calling anything when the buffer is empty; an error of `processChunk` is
  // thrown and leaves the padded buffer.
  static bool processRemainingAudio(
      std::vector<float>& audioBuffer, int chunkSamples,
      const std::function<void(std::span<const float>)>& processChunk);
  static std::string decodeTokens(std::span<const int> ids, const Tokenizer& tokenizer);
};

}  // namespace drovan
