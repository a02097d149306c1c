#pragma once

#include <set>
#include <string>

namespace drovan {

// The multilingual Chatterbox model's published constants and language lists. One speech
// token stands for two mel frames of 480 samples: 40 ms, 25 tokens per second.
namespace ChatterboxConstants {

inline constexpr int sampleRate = 24000;
inline constexpr int samplesPerMelFrame = 480;
inline constexpr int prefillLength = 256;
inline constexpr int maxContext = 1024;
inline constexpr int hiddenSize = 1024;
inline constexpr int layerCount = 30;
inline constexpr int kvHeads = 16;
inline constexpr int headDim = 64;
inline constexpr int condLength = 34;
inline constexpr int textVocabSize = 2454;
inline constexpr int startTextToken = 255;
inline constexpr int stopTextToken = 0;
inline constexpr int startSpeechToken = 6561;
inline constexpr int stopSpeechToken = 6562;
inline constexpr int speechVocabSize = 6561;
inline constexpr int outputVocabSize = 8194;
inline constexpr int flowTokenBucket = 500;
inline constexpr int melFrameBucket = 1000;
inline constexpr int hiftHarmonics = 9;
inline constexpr float cfgWeight = 0.5f;
inline constexpr float temperature = 0.8f;
inline constexpr float repetitionPenalty = 2.0f;
inline constexpr float minP = 0.05f;
inline constexpr float topP = 1.0f;
inline constexpr int maxNewTokens = 1000;
inline constexpr const char* defaultLanguage = "en";
inline constexpr const char* defaultVoice = "default";

// Language codes the synthesizer accepts (built once, on first use).
const std::set<std::string>& supportedLanguages();
// Codes listed as not yet supported; nothing reads this set.
const std::set<std::string>& unsupportedLanguages();

}  // namespace ChatterboxConstants
}  // namespace drovan
