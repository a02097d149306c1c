#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// The error of the third-generation Kokoro path (native source, pipeline, store route).
// Each case carries one message that is the whole text of the error.
class KokoroAneV3Error : public platform::Error {
 public:
  enum class Kind { invalidInput, missingOutput, missingModel };

  // Rejected input or invalid data: a fixed sentence.
  static KokoroAneV3Error invalidInput(std::string message);
  // A model result lacks a feature: its name, e.g. "bert_dur".
  static KokoroAneV3Error missingOutput(std::string name);
  // A model, or a set of bucketed models, is absent.
  static KokoroAneV3Error missingModel(std::string name);

  Kind errorCase() const noexcept { return kind_; }
  const std::string& message() const noexcept { return description_; }

 private:
  KokoroAneV3Error(Kind kind, std::string message);
  Kind kind_;
};

}  // namespace drovan
