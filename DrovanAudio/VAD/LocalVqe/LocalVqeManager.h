#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Shared/Audio/AudioConverter.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "VAD/LocalVqe/LocalVqeConfig.h"
#include "VAD/LocalVqe/LocalVqeError.h"
#include "VAD/LocalVqe/LocalVqeStream.h"
#include "coreml/MLModel.h"

namespace drovan {

// The voice enhancer's public entry: obtains one model (from the hub, a folder, or the
// caller), enhances whole signals through a fresh stream each, and hands out streams.
class LocalVqeManager {
 public:
  static constexpr int sampleRate = 16000;
  static constexpr int hopSize = 256;
  static constexpr int outputDelaySamples = LocalVqeStream::outputDelaySamples;

  // Downloads the model when it is not cached, then loads it.
  explicit LocalVqeManager(LocalVqeConfig config,
                           const DownloadProgressHandler& progressHandler = {});
  // Loads <modelDirectory>/<model file>.
  LocalVqeManager(LocalVqeConfig config, const std::filesystem::path& modelDirectory);
  // Keeps a loaded model; its interface is examined when a stream is made.
  LocalVqeManager(LocalVqeConfig config, std::shared_ptr<coreml::MLModel> model);

  const LocalVqeConfig& config() const { return config_; }
  bool isAvailable() const;

  std::vector<float> process(std::span<const float> mic, std::span<const float> reference);
  std::vector<float> process(std::span<const float> mic);
  std::vector<float> process(
      const std::filesystem::path& micURL,
      const std::optional<std::filesystem::path>& referenceURL = std::nullopt);
  std::unique_ptr<LocalVqeStream> makeStream();

 private:
  std::shared_ptr<coreml::MLModel> currentModel() const;

  AppLogger logger_{"LocalVqeManager"};
  LocalVqeConfig config_;
  AudioConverter audioConverter_;
  std::shared_ptr<coreml::MLModel> model_;
  mutable std::mutex mutex_;
};

}  // namespace drovan
