#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "TTS/PocketTTS/PocketTtsConstantsBundle.h"
#include "TTS/PocketTTS/PocketTtsVoiceData.h"
#include "platform/Error.h"

namespace drovan {

// Reads a PocketTTS pack's "constants_bin" folder: raw little-endian float files, the
// tokenizer model and the shipped voices (key/value-cache snapshots in safetensors form).
//
//   auto bundle = PocketTtsConstantsLoader::load(languageRoot);
//   auto voice = PocketTtsConstantsLoader::loadVoice("alba", languageRoot);
//
// Stateless; every operation may run on any thread. Nothing is downloaded, changed or
// deleted. Errors are LoadError, or the FileError of a file that exists but cannot be read.
class PocketTtsConstantsLoader {
 public:
  using Path = std::filesystem::path;

  // The loader's error. description() is the payload: a complete sentence for the
  // safetensors and snapshot errors, the file's name for the raw-file errors.
  class LoadError : public platform::Error {
   public:
    enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

    static LoadError fileNotFound(const std::string& payload);
    static LoadError invalidSize(const std::string& payload, std::int64_t expected,
                                 std::int64_t actual);
    static LoadError malformed(const std::string& payload);
    static LoadError tokenizerLoadFailed(const std::string& payload);

    Kind errorCase() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return description_; }
    // Set for invalidSize only.
    std::int64_t expected() const noexcept { return expected_; }
    std::int64_t actual() const noexcept { return actual_; }

   private:
    LoadError(Kind kind, std::string payload, std::int64_t expected = 0, std::int64_t actual = 0);
    Kind kind_;
    std::int64_t expected_;
    std::int64_t actual_;
  };

  // One tensor of a safetensors header. Offsets count from the start of the file.
  struct SafetensorsTensor {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::int64_t byteOffset = 0;
    std::int64_t byteCount = 0;
  };
  using TensorMap = std::unordered_map<std::string, SafetensorsTensor>;

  static PocketTtsConstantsBundle load(const Path& languageRoot);
  // A shipped voice from "constants_bin"/<sanitised name>.safetensors.
  static PocketTtsVoiceData loadVoice(const std::string& name, const Path& languageRoot);

  // The header of a safetensors file. Every returned tensor lies inside `bytes` after the
  // header; dtype and shape are as written (callers check them). `name` begins every error
  // message. Throws LoadError invalidSize or malformed only.
  static TensorMap parseSafetensors(std::string_view bytes, const std::string& name);
  // The layers of a voice snapshot held in `bytes` (the file's whole contents).
  static PocketTtsVoiceCacheSnapshot parseVoiceSnapshot(std::string_view bytes,
                                                        const std::string& name);
  static PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const Path& file, const std::string& name);

  // A raw float file of exactly `expectedCount` values (1 to 3 trailing bytes ignored).
  static std::vector<float> readFloats(const Path& file, std::int64_t expectedCount,
                                       const std::string& name);
  // A raw float file of one or more whole rows of `rowWidth` values.
  static std::vector<float> readFloatTable(const Path& file, std::int64_t rowWidth,
                                           const std::string& name);

  // Letters, numbers (Unicode) and "_" of `name`, in order; may be empty.
  static std::string sanitizeVoiceName(std::string_view name);

  static constexpr const char* logCategory = "PocketTtsConstantsLoader";
  static constexpr const char* constantsFolder = "constants_bin";

  PocketTtsConstantsLoader() = delete;
};

}  // namespace drovan
