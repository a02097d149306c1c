#pragma once

#include <filesystem>
#include <string>

#include "platform/Error.h"

namespace drovan {

// Errors of finding, downloading and loading a Parakeet bundle.
class AsrModelsError : public platform::Error {
 public:
  enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };
  static constexpr const char* errorDomain = "DrovanAudio.AsrModelsError";

  static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& url);
  static AsrModelsError downloadFailed(const std::string& message);
  static AsrModelsError loadingFailed(const std::string& message);
  static AsrModelsError modelCompilationFailed(const std::string& message);

  Case errorCase() const noexcept { return case_; }
  // The file name of modelNotFound, the message of the other cases.
  const std::string& detail() const noexcept { return detail_; }

 private:
  AsrModelsError(Case c, std::string detail, std::string description);
  Case case_;
  std::string detail_;
};

}  // namespace drovan
