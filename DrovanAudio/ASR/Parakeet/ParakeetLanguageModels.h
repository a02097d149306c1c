#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "ASR/Parakeet/ParakeetLanguageModelBundle.h"
#include "ASR/Parakeet/ParakeetLanguageModelConfig.h"

namespace drovan {

// A Parakeet bundle whose repository, file names and blank token come from a configuration
// type instead of the closed list of versions:
//
//   struct MyModel {
//     static constexpr int blankId = 1024;
//     static constexpr Repo::Value repo = Repo::parakeetJa;
//     static constexpr const char* displayName = "My model";
//     ...
//   };
//   auto bundle = ParakeetLanguageModels<MyModel>::downloadAndLoad();
template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels : ParakeetLanguageModelBundle {
  using path = std::filesystem::path;

  static ParakeetLanguageModelDescriptor descriptor() {
    return ParakeetLanguageModelDescriptor::of<Config>();
  }
  static path defaultCacheDirectory() {
    return ParakeetLanguageModelBundle::defaultCacheDirectory(descriptor());
  }
  static ParakeetLanguageModels load(
      const path& folder, bool useInt8Encoder = true,
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
      const DownloadProgressHandler& progressHandler = {}) {
    return {ParakeetLanguageModelBundle::load(descriptor(), folder, useInt8Encoder,
                                              std::move(configuration), progressHandler)};
  }
  static path download(const std::optional<path>& folder = {}, bool useInt8Encoder = true,
                       bool downloadBothEncoders = false, bool force = false,
                       const DownloadProgressHandler& progressHandler = {}) {
    return ParakeetLanguageModelBundle::download(descriptor(), folder, useInt8Encoder,
                                                 downloadBothEncoders, force, progressHandler);
  }
  static ParakeetLanguageModels downloadAndLoad(
      const std::optional<path>& folder = {}, bool useInt8Encoder = true,
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
      const DownloadProgressHandler& progressHandler = {}) {
    return {ParakeetLanguageModelBundle::downloadAndLoad(
        descriptor(), folder, useInt8Encoder, std::move(configuration), progressHandler)};
  }
  static bool modelsExist(const path& folder) {
    return ParakeetLanguageModelBundle::modelsExist(descriptor(), folder);
  }
};

}  // namespace drovan
