#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Shared/Audio/AudioConverter.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ANEMemoryOptimizer.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "Shared/VoiceActivity/VadError.h"
#include "Shared/VoiceActivity/VadSegment.h"
#include "Shared/VoiceActivity/VadSegmentationConfig.h"
#include "VAD/Silero/VadConfig.h"
#include "VAD/Silero/VadResult.h"
#include "VAD/Silero/VadState.h"
#include "VAD/Silero/VadStreamResult.h"
#include "VAD/Silero/VadStreamState.h"
#include "coreml/MLModel.h"

namespace drovan {

// The Silero voice-activity detector: one speech probability per 4096-sample chunk of
// 16 kHz mono audio, with the recurrent state carried by the caller or by one batch call.
// Public operations are serialized; the recurrent state never lives in the manager, so
// batch calls and streams do not disturb one another.
class VadManager {
 public:
  static constexpr int sampleRate = 16000;
  static constexpr int chunkSize = 4096;

  // Loads the model from the hub cache under the default base folder, downloading it when
  // missing.
  explicit VadManager(VadConfig config, const DownloadProgressHandler& progressHandler = {});
  // The same with `modelDirectory` as the base folder: the model is expected at
  // <folder>/Models/silero-vad/<model file>.
  VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
             const DownloadProgressHandler& progressHandler = {});
  // The hub's models folder itself: the model is expected at
  // <path>/silero-vad/<model file>, the way the other toolkit loaders keep their bundles.
  struct ModelsFolder {
    std::filesystem::path path;
  };
  VadManager(VadConfig config, const ModelsFolder& modelsFolder,
             const DownloadProgressHandler& progressHandler = {});
  // Takes a loaded model and inspects nothing.
  VadManager(VadConfig config, std::shared_ptr<coreml::MLModel> vadModel);

  VadManager(const VadManager&) = delete;
  VadManager& operator=(const VadManager&) = delete;

  bool isAvailable() const;
  const VadConfig& config() const { return config_; }
  const VadConfig& currentConfig() const { return config_; }

  // One result per chunk of 4096 samples, in order; the last chunk may be shorter.
  std::vector<VadResult> process(std::span<const float> samples);
  std::vector<VadResult> process(const std::filesystem::path& audioFile);
  std::vector<VadResult> process(const avf::AVAudioPCMBuffer& buffer);

  // Speech segments of a whole signal.
  std::vector<VadSegment> segmentSpeech(
      std::span<const float> samples,
      const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
  std::vector<VadSegment> segmentSpeech(
      const std::vector<VadResult>& results, std::int64_t totalSamples,
      const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig()) const;
  // The samples each segment covers, in segment order.
  std::vector<std::vector<float>> segmentSpeechAudio(
      std::span<const float> samples,
      const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());

  // Streaming detection; the caller replaces its state with the result's.
  static VadStreamState makeStreamState() { return VadStreamState::initial(); }
  VadStreamResult processStreamingChunk(
      std::span<const float> chunk, const VadStreamState& state,
      const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
      bool returnSeconds = false, int timeResolution = 1);

 private:
  struct Range {
    std::int64_t start;
    std::int64_t end;
  };

  void loadModel(const std::filesystem::path& modelsFolder,
                 const DownloadProgressHandler& progressHandler);
  static std::filesystem::path defaultBaseDirectory();
  // Refuses a configuration outside its ranges before anything is loaded, and logs it.
  void checkConfig() const;

  VadResult processChunk(std::span<const float> chunk, const VadState& state);
  struct ModelOutput {
    float probability;
    std::vector<float> hiddenState;
    std::vector<float> cellState;
    std::vector<float> context;  // the last samples of the chunk as the model saw it
  };
  // Runs the model on one chunk (brought to chunkSize samples by repeating its last one)
  // after the state's context.
  ModelOutput runModel(std::span<const float> chunk, const VadState& state);
  std::vector<VadResult> processSamples(std::span<const float> samples);
  std::vector<Range> computeSpeechRanges(const std::vector<float>& probabilities,
                                         std::int64_t totalSamples,
                                         const VadSegmentationConfig& config,
                                         float threshold) const;

  AppLogger logger_{"VadManager"};
  VadConfig config_;
  AudioConverter audioConverter_;
  ANEMemoryOptimizer memoryOptimizer_;
  std::shared_ptr<coreml::MLModel> vadModel_;
  // The model's input: the pooled arrays, refilled for every chunk, behind one provider.
  std::shared_ptr<coreml::MLMultiArray> audioInput_, hiddenInput_, cellInput_;
  std::shared_ptr<coreml::MLFeatureProvider> modelInput_;
  mutable std::mutex mutex_;
};

}  // namespace drovan
