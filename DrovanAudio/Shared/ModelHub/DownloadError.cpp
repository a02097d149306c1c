/*
 * Builds the hub client's errors and turns arbitrary exceptions into text. Each factory composes
 * the description first and then fills the fields that belong to its case, leaving the others at
 * their defaults. errorDescription() supplies the text of wrapped errors, so nested causes stay
 * readable in the outer message.
 */
#include "Shared/ModelHub/DownloadError.h"

#include <cmath>

namespace drovan {

DownloadError::DownloadError(Case c, std::string description)
    : platform::Error(errorDomain, static_cast<long>(c), std::move(description)), case_(c) {}

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
  // The text must be built before `message` is moved into the field, or the description would lose
  // it; the other factories keep the same order.
  DownloadError e(Case::rateLimited, "Hugging Face rate limit encountered: " + message);
  e.statusCode_ = statusCode;
  e.message_ = std::move(message);
  return e;
}

DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
  DownloadError e(Case::downloadFailed,
                  "Failed to download " + path + ": " + errorDescription(underlying));
  e.path_ = std::move(path);
  e.underlying_ = underlying;
  // Rethrowing is the way to get at the type behind an exception_ptr. A platform::Error gives its
  // domain and code; for another type, or a null pointer, the domain stays empty and the code 0.
  try {
    if (underlying) std::rethrow_exception(underlying);
  } catch (const platform::Error& inner) {
    e.underlyingDomain_ = inner.domain();
    e.underlyingCode_ = inner.code();
  } catch (...) {
  }
  return e;
}

DownloadError DownloadError::modelNotFound(std::string path) {
  DownloadError e(Case::modelNotFound, "Model file not found: " + path);
  e.path_ = std::move(path);
  return e;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
  DownloadError e(Case::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + path +
                                               " (rate limit or server issue): " + snippet);
  e.path_ = std::move(path);
  e.message_ = std::move(snippet);
  return e;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
  DownloadError e(Case::invalidArtifact, "Downloaded artifact for " + path + " is invalid (" +
                                             reason + "); refusing to cache it.");
  e.path_ = std::move(path);
  e.message_ = std::move(reason);
  return e;
}

DownloadError DownloadError::stalled(std::string path, double window) {
  // Converting NaN or infinity to an integer is undefined, so the text shows 0 for them. Fractions
  // are cut off, 2.9 giving "2s", while window_ keeps the value as passed.
  const long long seconds = std::isfinite(window) ? static_cast<long long>(window) : 0;
  DownloadError e(Case::stalled, "Download of " + path + " stalled (no meaningful progress for " +
                                     std::to_string(seconds) + "s); cancelled for retry.");
  e.path_ = std::move(path);
  e.window_ = window;
  return e;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
  DownloadError e(Case::networkDisabled, "DrovanAudio offline mode: " + operation + " blocked");
  e.message_ = std::move(operation);
  return e;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
  std::string joined;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += missing[i];
  }
  DownloadError e(Case::modelMissing,
                  "DrovanAudio offline mode: required models missing for " + repo + ": " + joined);
  // For this case path() returns the repository name, not a file path.
  e.path_ = std::move(repo);
  e.missing_ = std::move(missing);
  return e;
}

DownloadError DownloadError::invalidResponse() {
  return DownloadError(Case::invalidResponse, "Received an invalid response from Hugging Face.");
}

std::string errorDescription(const std::exception& error) {
  if (const auto* p = dynamic_cast<const platform::Error*>(&error)) return p->description();
  return error.what();
}

// Accepts null, and also exceptions not derived from std::exception; both give "unknown error".
std::string errorDescription(std::exception_ptr error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorDescription(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace drovan
