#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace drovan {

// Fixed numbers of the transducer recognition pipeline and its SentencePiece vocabulary.
struct ASRConstants {
  static constexpr int sampleRate = 16000;
  static constexpr double maxDurationSeconds = 15.0;
  static constexpr int maxModelSamples = 240000;
  static constexpr double minimumAudioDurationSeconds = 0.3;
  static constexpr int melHopSize = 160;
  static constexpr int encoderSubsampling = 8;
  static constexpr int samplesPerEncoderFrame = melHopSize * encoderSubsampling;
  static constexpr double secondsPerEncoderFrame =
      static_cast<double>(samplesPerEncoderFrame) / sampleRate;
  static constexpr int encoderHiddenSize = 1024;
  static constexpr int decoderHiddenSize = 640;
  static constexpr int standardOverlapFrames = 25;
  static constexpr int duplicateFrameTolerance = 25;
  static constexpr double highWERThreshold = 0.15;
  static constexpr float minConfidence = 0.1f;
  static constexpr float maxConfidence = 1.0f;
  static constexpr std::string_view sentencePieceWordBoundary = "\u2581";
  static constexpr std::string_view sentencePieceUnknownToken = "<unk>";

  static const std::vector<int>& punctuationTokens();
  static const std::set<std::string>& sentenceFinalPunctuation();

  // ceil(samples / 1280).
  static int calculateEncoderFrames(std::int64_t samples);
  // trunc(rate * 0.3): 4800 at 16 kHz.
  static int minimumRequiredSamples(int sampleRate);
  // Ids whose piece, after one leading word-boundary mark or one leading blank, ends a
  // sentence.
  static std::set<int> punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary);
};

}  // namespace drovan
