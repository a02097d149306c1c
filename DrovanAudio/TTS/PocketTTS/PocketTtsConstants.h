#pragma once

namespace drovan {

// The fixed numbers of the PocketTTS multilingual packs' models. Code may fold them.
namespace PocketTtsConstants {
inline constexpr int audioSampleRate = 24000;
inline constexpr int samplesPerFrame = 1920;  // 80 ms, 12.5 frames per second
inline constexpr int latentDim = 32;
inline constexpr int transformerDim = 1024;
inline constexpr int vocabSize = 4001;
inline constexpr int embeddingDim = 1024;
inline constexpr int numLsdSteps = 8;
inline constexpr int condPrefillMaxTokens = 256;
inline constexpr float temperature = 0.7f;
// A step whose end-of-speech logit is greater than this ends the speech.
inline constexpr float eosThreshold = -4.0f;
inline constexpr int shortTextPadFrames = 3;
inline constexpr int longTextExtraFrames = 1;
inline constexpr int extraFramesAfterDetection = 2;
inline constexpr int shortTextWordThreshold = 5;
inline constexpr int preferredTokensPerChunk = 50;
inline constexpr int maxTokensPerChunk = 512;
inline constexpr int kvCacheMaxLen = 512;
inline constexpr const char* defaultVoice = "alba";
inline constexpr int voicePromptLength = 125;  // frames, 10 s
inline constexpr const char* defaultModelsSubdirectory = "Models";
}  // namespace PocketTtsConstants

}  // namespace drovan
