#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace drovan {

// The fixed numbers of the NeuTTS-2E engine, its speakers and emotions. The other NeuTTS
// types take their limits and sizes from here.
namespace NeuTtsConstants {

inline constexpr int sampleRate = 24000;
// Codec samples per code (50 codes per second of audio).
inline constexpr int hopLength = 480;
// Speech tokens cover the codes 0 … codebookSize − 1.
inline constexpr int codebookSize = 65536;
// The prefill window: the longest prompt in tokens.
inline constexpr int prefillLength = 768;
// Positions of the decode model's cache.
inline constexpr int maxContext = 2048;
// Most codes the codec decodes in one run.
inline constexpr int maxCodecCodes = 2000;
inline constexpr float temperature = 1.0f;
inline constexpr int topK = 50;
// Tokens drawn before the end token may be chosen.
inline constexpr int minNewTokens = 50;
inline constexpr std::array<std::string_view, 4> speakers = {"emily", "paul", "sophie", "steven"};
inline constexpr std::array<std::string_view, 7> emotions = {
    "angry", "disgusted", "fearful", "happy", "neutral", "sad", "surprised"};
inline constexpr std::string_view defaultSpeaker = "emily";
inline constexpr std::string_view defaultEmotion = "neutral";
inline constexpr int layerCount = 28;
inline constexpr int kvHeads = 4;
inline constexpr int headDim = 128;
// Values of one layer's key (or value) cache: heads × context × head width.
inline constexpr std::int64_t kvLayerSize = std::int64_t{kvHeads} * maxContext * headDim;

}  // namespace NeuTtsConstants

}  // namespace drovan
