#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// The one error of every Nemotron 3 diarization operation; description() is the text users
// see: a fixed prefix per case, then the message.
class Nemotron3Error : public platform::Error {
 public:
  enum class Case { modelLoadFailed, inferenceFailed, invalidState };
  static constexpr const char* errorDomain = "DrovanAudio.Nemotron3Error";

  static Nemotron3Error modelLoadFailed(const std::string& message);
  static Nemotron3Error inferenceFailed(const std::string& message);
  static Nemotron3Error invalidState(const std::string& message);

  Case errorCase() const noexcept { return case_; }
  const std::string& message() const noexcept { return message_; }
  std::string errorDescription() const { return description(); }

 private:
  Nemotron3Error(Case c, std::string message, std::string description);
  Case case_;
  std::string message_;
};

}  // namespace drovan
