#pragma once

#include <optional>
#include <string>

#include "platform/Error.h"

namespace urlsession {

// A URL-loading failure, with the codes and texts of the platform's URL error domain so that
// callers (retry policies, cancellation tests, user-facing messages) can reason about it the
// same way everywhere.
class URLError : public platform::Error {
 public:
  enum class Code : long {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    httpTooManyRedirects = -1007,
    resourceUnavailable = -1008,
    notConnectedToInternet = -1009,
    redirectToNonExistentLocation = -1010,
    badServerResponse = -1011,
    zeroByteResource = -1014,
    cannotDecodeRawData = -1015,
    cannotDecodeContentData = -1016,
    cannotParseResponse = -1017,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    serverCertificateHasBadDate = -1201,
    serverCertificateUntrusted = -1202,
    serverCertificateHasUnknownRoot = -1203,
    serverCertificateNotYetValid = -1204,
    clientCertificateRejected = -1205,
    clientCertificateRequired = -1206,
    cannotLoadFromNetwork = -2000,
    cannotCreateFile = -3000,
    cannotOpenFile = -3001,
    cannotCloseFile = -3002,
    cannotWriteToFile = -3003,
    cannotRemoveFile = -3004,
    cannotMoveFile = -3005,
  };

  static constexpr const char* errorDomain = "NSURLErrorDomain";

  explicit URLError(Code code, std::optional<std::string> failingURL = std::nullopt);

  Code urlErrorCode() const noexcept { return static_cast<Code>(code_); }
  // The URL of the request that failed, when known.
  const std::optional<std::string>& failingURL() const noexcept { return failingURL_; }
  bool isCancellation() const override { return urlErrorCode() == Code::cancelled; }

  // The platform's localized description of a code ("The request timed out.", "cancelled", ...).
  static std::string localizedDescription(Code code);

 private:
  std::optional<std::string> failingURL_;
};

}  // namespace urlsession
