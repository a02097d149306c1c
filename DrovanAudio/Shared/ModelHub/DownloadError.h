#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/Error.h"

namespace drovan {

// The hub client's errors; description() is the text users and logs see.
class DownloadError : public platform::Error {
 public:
  enum class Case {
    rateLimited,
    downloadFailed,
    modelNotFound,
    htmlErrorResponse,
    invalidArtifact,
    stalled,
    networkDisabled,
    modelMissing,
    invalidResponse
  };
  static constexpr const char* errorDomain = "DrovanAudio.DownloadError";

  static DownloadError rateLimited(int statusCode, std::string message);
  // `underlying` is kept whole; its description is part of this error's text.
  template <class E, class = std::enable_if_t<std::is_base_of_v<std::exception, E>>>
  static DownloadError downloadFailed(std::string path, const E& underlying) {
    // Kept with its own type, so that wrapped errors can still be inspected.
    return downloadFailed(std::move(path), std::make_exception_ptr(underlying));
  }
  static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
  static DownloadError modelNotFound(std::string path);
  static DownloadError htmlErrorResponse(std::string path, std::string snippet);
  static DownloadError invalidArtifact(std::string path, std::string reason);
  static DownloadError stalled(std::string path, double window);
  static DownloadError networkDisabled(std::string operation);
  static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
  static DownloadError invalidResponse();

  Case errorCase() const { return case_; }
  int statusCode() const { return statusCode_; }
  const std::string& path() const { return path_; }
  const std::string& message() const { return message_; }  // rateLimited message, reason, ...
  double window() const { return window_; }
  const std::vector<std::string>& missing() const { return missing_; }
  // downloadFailed: the wrapped error (null otherwise) and its domain and code.
  std::exception_ptr underlying() const { return underlying_; }
  const std::string& underlyingDomain() const { return underlyingDomain_; }
  long underlyingCode() const { return underlyingCode_; }

 private:
  DownloadError(Case c, std::string description);
  Case case_;
  int statusCode_ = 0;
  std::string path_;
  std::string message_;
  double window_ = 0;
  std::vector<std::string> missing_;
  std::exception_ptr underlying_;
  std::string underlyingDomain_;
  long underlyingCode_ = 0;
};

// The description of any error: platform errors by description(), others by what().
std::string errorDescription(const std::exception& error);
std::string errorDescription(std::exception_ptr error);

}  // namespace drovan
