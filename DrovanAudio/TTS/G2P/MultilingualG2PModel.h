#pragma once

#include <array>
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

// The nine languages of the multilingual model, by their model codes.
enum class MultilingualG2PLanguage {
  americanEnglish,      // "eng-us"
  britishEnglish,       // "eng-uk"
  spanish,              // "spa"
  french,               // "fra"
  hindi,                // "hin"
  italian,              // "ita"
  japanese,             // "jpn"
  brazilianPortuguese,  // "por-bz"
  mandarinChinese,      // "cmn"
};

namespace MultilingualG2PLanguages {
inline constexpr std::array<MultilingualG2PLanguage, 9> allCases = {
    MultilingualG2PLanguage::americanEnglish, MultilingualG2PLanguage::britishEnglish,
    MultilingualG2PLanguage::spanish,         MultilingualG2PLanguage::french,
    MultilingualG2PLanguage::hindi,           MultilingualG2PLanguage::italian,
    MultilingualG2PLanguage::japanese,        MultilingualG2PLanguage::brazilianPortuguese,
    MultilingualG2PLanguage::mandarinChinese};
// The code, which is also the raw value.
std::string_view charsiuCode(MultilingualG2PLanguage language) noexcept;
std::string_view rawValue(MultilingualG2PLanguage language) noexcept;
std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view code);
// "<" + code + ">: ", put before every word.
std::string prefix(MultilingualG2PLanguage language);
// By the first two characters of a Kokoro voice name ("af_heart" → americanEnglish).
std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);
}  // namespace MultilingualG2PLanguages

// Phonemes (IPA characters) of one word in one of nine languages with a byte-level
// encoder-decoder model (greedy, at most 128 bytes). Files in <models>/kokoro:
// "MultilingualG2PEncoder.mlmodelc" and "MultilingualG2PDecoder.mlmodelc"; nothing is
// downloaded here. Shared per models folder through a weak registry of its own; calls on one
// instance are serialized. With "CI" in the environment a failed load answers nothing.
class MultilingualG2PModel {
 public:
  class MultilingualG2PError : public platform::Error {
   public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    MultilingualG2PError(Kind kind, std::string detail = {});
    Kind errorCase() const noexcept { return kind_; }

   private:
    Kind kind_;
  };

  struct WeakModel {
    std::weak_ptr<MultilingualG2PModel> model;
  };
  using Registry = std::unordered_map<std::string, WeakModel>;

  explicit MultilingualG2PModel(std::optional<std::filesystem::path> modelsDirectory);
  ~MultilingualG2PModel();

  const std::optional<std::filesystem::path>& modelsDirectory() const noexcept {
    return modelsDirectory_;
  }
  // Loads both models now.
  void ensureModelsAvailable();
  // One string per phoneme character, blanks (spaces and tabs) left out; nothing when the
  // output is empty or not UTF-8.
  std::optional<std::vector<std::string>> phonemize(std::string_view word,
                                                    MultilingualG2PLanguage language);

  static std::string registryKey(const std::optional<std::filesystem::path>& folder);
  static std::shared_ptr<MultilingualG2PModel> lookupOrCreate(
      Registry& registry, const std::string& key,
      const std::optional<std::filesystem::path>& directory);
  static std::shared_ptr<MultilingualG2PModel> shared();
  static std::shared_ptr<MultilingualG2PModel> shared(
      const std::optional<std::filesystem::path>& directory);

 private:
  void loadModelsLocked();
  std::optional<std::vector<std::string>> decode(std::string_view word,
                                                 MultilingualG2PLanguage language);

  std::mutex mutex_;
  std::optional<std::filesystem::path> modelsDirectory_;
  AppLogger logger_;
  std::int32_t padTokenId_ = 0;
  std::int32_t eosTokenId_ = 1;
  std::int32_t byteOffset_ = 3;
  std::int64_t maxDecodeSteps_ = 128;
  std::shared_ptr<coreml::MLModel> encoder_;
  std::shared_ptr<coreml::MLModel> decoder_;
};

}  // namespace drovan
