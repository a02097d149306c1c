#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Shared/Logging/AppLogger.h"
#include "platform/Error.h"

namespace coreml {
class MLModel;
}

namespace drovan {

// English grapheme-to-phoneme conversion of one word with a small encoder-decoder model
// (greedy decoding, at most 64 phonemes). The files live in <models>/kokoro: "g2p_vocab.json",
// "G2PEncoder.mlmodelc" and "G2PDecoder.mlmodelc"; nothing is downloaded here.
//
// Instances are shared per models folder through a registry that holds them weakly:
//   auto model = G2PModel::shared();                 // the synthesis cache's folder
//   auto phonemes = model->phonemize("tomato");      // nothing when no phoneme came out
//
// Calls on one instance are serialized. Errors: G2PModel::G2PModelError for missing or
// malformed files and failed predictions; file, JSON and Core ML errors as they come. With
// the environment variable "CI" present, a failed load makes phonemize answer nothing.
class G2PModel {
 public:
  class G2PModelError : public platform::Error {
   public:
    enum class Kind {
      vocabLoadFailed,
      modelLoadFailed,
      encoderPredictionFailed,
      decoderPredictionFailed
    };
    G2PModelError(Kind kind, std::string detail = {});
    Kind errorCase() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

   private:
    Kind kind_;
    std::string detail_;
  };

  struct WeakModel {
    std::weak_ptr<G2PModel> model;
  };
  using Registry = std::unordered_map<std::string, WeakModel>;

  explicit G2PModel(std::optional<std::filesystem::path> modelsDirectory);
  ~G2PModel();

  const std::optional<std::filesystem::path>& modelsDirectory() const noexcept {
    return modelsDirectory_;
  }
  // Loads the vocabulary and both models unless they are loaded.
  void loadIfNeeded();
  std::optional<std::vector<std::string>> phonemize(std::string_view word);

  static std::string registryKey(const std::optional<std::filesystem::path>& folder);
  // Call with the registry's lock held (see shared(directory:)).
  static std::shared_ptr<G2PModel> lookupOrCreate(
      Registry& registry, const std::string& key,
      const std::optional<std::filesystem::path>& directory);
  // The instance for the default folder, or for a folder of the caller's.
  static std::shared_ptr<G2PModel> shared();
  static std::shared_ptr<G2PModel> shared(const std::optional<std::filesystem::path>& directory);

 private:
  void loadLocked();
  std::optional<std::vector<std::string>> decode(std::string_view word);

  std::mutex mutex_;
  AppLogger logger_;
  std::optional<std::filesystem::path> modelsDirectory_;
  std::optional<std::unordered_map<std::string, std::int64_t>> graphemeToId_;
  std::optional<std::unordered_map<std::int64_t, std::string>> idToPhoneme_;
  std::int64_t bosTokenId_ = 1;
  std::int64_t eosTokenId_ = 2;
  std::int64_t unkTokenId_ = 3;
  std::shared_ptr<coreml::MLModel> encoder_;
  std::shared_ptr<coreml::MLModel> decoder_;
};

}  // namespace drovan
