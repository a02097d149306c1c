#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// The error of the Orvessa synthesizer, its model store and manager. description() is the
// case's fixed text.
class OrvessaError : public platform::Error {
 public:
  enum class Kind {
    downloadFailed,
    modelFileNotFound,
    corruptedModel,
    unsupportedComputeUnits,
    inputProcessingFailed,
    unsupportedVoice,
    durationOverflow,
    predictionFailed,
    notInitialized,
  };

  static OrvessaError downloadFailed(const std::string& message);
  static OrvessaError modelFileNotFound(const std::string& name);
  static OrvessaError corruptedModel(const std::string& name, const std::string& underlying);
  static OrvessaError unsupportedComputeUnits(const std::string& units);
  static OrvessaError inputProcessingFailed(const std::string& message);
  static OrvessaError unsupportedVoice(const std::string& voice, const std::string& version);
  static OrvessaError durationOverflow(long long frames, long long maxFrames);
  static OrvessaError predictionFailed(const std::string& message);
  static OrvessaError notInitialized();

  Kind errorCase() const noexcept { return kind_; }
  // The message, file name, compute-unit name or voice; empty for the other cases.
  const std::string& message() const noexcept { return message_; }
  // The underlying error's text (corruptedModel) or the version (unsupportedVoice).
  const std::string& detail() const noexcept { return detail_; }
  long long frames() const noexcept { return frames_; }
  long long maxFrames() const noexcept { return maxFrames_; }

 private:
  OrvessaError(Kind kind, std::string description);
  Kind kind_;
  std::string message_;
  std::string detail_;
  long long frames_ = 0;
  long long maxFrames_ = 0;
};

}  // namespace drovan
