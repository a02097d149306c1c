#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "TTS/PocketTTS/PocketTtsVoiceData.h"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace drovan {

// Turns a short recording into a voice: 24 kHz mono, padded or cut to 10 s, one pass of a
// Mimi encoder whose "conditioning" output gives one 1024-value embedding per 80 ms frame.
// A shared (non pack-local) encoder's embeddings are first mapped into the pack's space by
// the speaker projection. Also stores cloned voices as raw little-endian float files.
//
//   auto voice = PocketTtsVoiceCloner::cloneVoice(samples, *encoder, projection);
//   PocketTtsVoiceCloner::saveVoice(voice, file);
//
// Stateless and reentrant. Errors: PocketTTSError processingFailed with the messages below,
// the encoder's MLModelError, or the file system's error.
class PocketTtsVoiceCloner {
 public:
  static constexpr int sampleRate = 24000;
  static constexpr int frameSize = 1920;
  static constexpr int encoderInputSamples = 240000;
  static constexpr int maxVoiceFrames = 125;
  static constexpr double minDurationSeconds = 1.0;
  static constexpr double maxDurationSeconds = 10.0;
  static constexpr const char* logCategory = "PocketTtsVoiceCloner";

  // Two 1024 × 32 row-major matrices of 32 768 values each.
  struct SpeakerProjection {
    std::vector<float> encoderRecoverPinv;
    std::vector<float> targetProj;
  };

  static PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile,
                                       const coreml::MLModel& encoder,
                                       const std::optional<SpeakerProjection>& projection);
  // Samples taken as 24 kHz mono as they are.
  static PocketTtsVoiceData cloneVoice(std::span<const float> samples,
                                       const coreml::MLModel& encoder,
                                       const std::optional<SpeakerProjection>& projection);

  // The prompt frames as raw floats, in one plain write.
  static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
  static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

  // ---- Steps ----
  static std::vector<float> loadCloningAudio(const std::filesystem::path& audioFile);
  // The first `rows` frames of `columns` values of a [1, T, D] array (float16 or float32,
  // dense or strided), row-major.
  static std::vector<float> readConditioning(const coreml::MLMultiArray& array, std::int64_t rows,
                                             std::int64_t columns);
  // (E · encoderRecoverPinv) · targetProjᵀ for E of `frames` × 1024.
  static std::vector<float> applySpeakerProjection(std::span<const float> embeddings,
                                                   std::int64_t frames,
                                                   const SpeakerProjection& projection);

  PocketTtsVoiceCloner() = delete;
};

}  // namespace drovan
