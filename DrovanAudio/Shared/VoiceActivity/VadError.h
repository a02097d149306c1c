/*
 * Declares an error built only through its factories, which keeps case, code and description in
 * agreement.
 */
#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

class VadError : public platform::Error {
 public:
  // These numbers are passed to platform::Error as the error code, so they should stay fixed when
  // cases are added.
  enum class Case { modelProcessingFailed = 0, notInitialized = 1, modelLoadingFailed = 2 };

  static VadError modelProcessingFailed(const std::string& message);
  static VadError notInitialized();
  static VadError modelLoadingFailed();

  Case errorCase() const noexcept { return case_; }
  // The carried text of modelProcessingFailed; empty for the other cases.
  const std::string& message() const noexcept { return message_; }

 private:
  VadError(Case c, std::string description, std::string message);
  Case case_;
  std::string message_;
};

}  // namespace drovan
