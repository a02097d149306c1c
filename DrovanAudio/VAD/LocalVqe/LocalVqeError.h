/*
 * Declares an error that is created through named factories and read back by case or text.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/Error.h"

namespace drovan {

// The error type of the whole voice enhancer.
class LocalVqeError : public platform::Error {
 public:
  // The values double as the platform error codes, so renumbering a case changes the code callers
  // receive.
  enum class Case {
    modelLoadingFailed = 0,
    lengthMismatch = 1,
    modelProcessingFailed = 2,
    notInitialized = 3
  };

  static LocalVqeError modelLoadingFailed(const std::string& message);
  static LocalVqeError lengthMismatch(std::int64_t mic, std::int64_t reference);
  static LocalVqeError modelProcessingFailed(const std::string& message);
  static LocalVqeError notInitialized();

  Case errorCase() const noexcept { return case_; }
  std::string errorDescription() const { return description(); }

 private:
  // Private, so that outside code goes through the factories.
  LocalVqeError(Case c, std::string description);
  Case case_;
};

}  // namespace drovan
