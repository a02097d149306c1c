#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// The error of both Chatterbox synthesizers, their model loaders, tokenizers and the
// safetensors reader. description() is the case's fixed text.
class ChatterboxError : public platform::Error {
 public:
  enum class Kind {
    downloadFailed,
    modelNotFound,
    malformedAsset,
    unsupportedLanguage,
    textTooLong,
    generationTooLong,
    processingFailed,
  };

  static ChatterboxError downloadFailed(const std::string& message);
  static ChatterboxError modelNotFound(const std::string& message);
  static ChatterboxError malformedAsset(const std::string& message);
  static ChatterboxError unsupportedLanguage(const std::string& code);
  static ChatterboxError textTooLong(long long tokens, long long max);
  static ChatterboxError generationTooLong(long long tokens, long long max);
  static ChatterboxError processingFailed(const std::string& message);

  Kind errorCase() const noexcept { return kind_; }
  // The message or language code; empty for the two counting cases.
  const std::string& payload() const noexcept { return payload_; }
  long long tokens() const noexcept { return tokens_; }
  long long max() const noexcept { return max_; }

 private:
  ChatterboxError(Kind kind, std::string payload, long long tokens, long long max,
                  std::string description);
  Kind kind_;
  std::string payload_;
  long long tokens_ = 0;
  long long max_ = 0;
};

}  // namespace drovan
