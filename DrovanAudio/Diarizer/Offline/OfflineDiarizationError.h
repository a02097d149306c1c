/*
 * Declares an error that adds a case and its bare payload to the description held by the
 * platform::Error base. Code outside the class creates it through the named factories, which keep
 * the three consistent.
 */
#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// The error of every operation of the offline diarizer; description() is the case's prefix
// followed by its payload.
class OfflineDiarizationError : public platform::Error {
 public:
  enum class Case {
    modelNotLoaded,
    invalidConfiguration,
    invalidBatchSize,
    processingFailed,
    exportFailed,
    invalidSpan,
    noSpeechDetected
  };

  static OfflineDiarizationError modelNotLoaded(const std::string& what);
  static OfflineDiarizationError invalidConfiguration(const std::string& message);
  static OfflineDiarizationError invalidBatchSize(const std::string& message);
  static OfflineDiarizationError processingFailed(const std::string& message);
  static OfflineDiarizationError exportFailed(const std::string& message);
  static OfflineDiarizationError invalidSpan(const std::string& message);
  static OfflineDiarizationError noSpeechDetected();

  Case errorCase() const noexcept { return case_; }
  // The reference points into the error object, so copy the string if it must outlive the handler.
  const std::string& payload() const noexcept { return payload_; }

 private:
  // Private, because it does not check that the description fits the case and payload.
  OfflineDiarizationError(Case c, std::string payload, std::string description);
  Case case_;
  std::string payload_;
};

}  // namespace drovan
