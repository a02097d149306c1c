#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// The error of the Brennic synthesizer, its store, downloader and manager. description() is
// the case's fixed text.
class BrennicError : public platform::Error {
 public:
  enum class Kind {
    downloadFailed,
    modelFileNotFound,
    corruptedModel,
    phonemizationFailed,
    inputProcessingFailed,
    durationOverflow,
    predictionFailed,
    notInitialized,
  };

  static BrennicError downloadFailed(const std::string& message);
  static BrennicError modelFileNotFound(const std::string& name);
  static BrennicError corruptedModel(const std::string& name, const std::string& underlying);
  static BrennicError phonemizationFailed(const std::string& message);
  static BrennicError inputProcessingFailed(const std::string& message);
  static BrennicError durationOverflow(long long frames, long long maxFrames);
  static BrennicError predictionFailed(const std::string& message);
  static BrennicError notInitialized();

  Kind errorCase() const noexcept { return kind_; }
  // The message or file name; empty for durationOverflow and notInitialized.
  const std::string& message() const noexcept { return message_; }
  const std::string& underlying() const noexcept { return underlying_; }
  long long frames() const noexcept { return frames_; }
  long long maxFrames() const noexcept { return maxFrames_; }

 private:
  BrennicError(Kind kind, std::string description);
  Kind kind_;
  std::string message_;
  std::string underlying_;
  long long frames_ = 0;
  long long maxFrames_ = 0;
};

}  // namespace drovan
