/*
 * Turns a URL loading error code into a platform error that carries a domain, a number and a
 * readable message, and optionally the URL that failed. The message is looked up once, during
 * construction, and handed to the base class, so the code alone decides the text and the URL never
 * appears in it. Codes with no text of their own get a generic sentence that contains their
 * number.
 */
#include "urlsession/URLError.h"

#include <utility>

namespace urlsession {

// The message must be ready before the base is built, which works because the lookup depends only
// on its argument and on no member.
URLError::URLError(Code code, std::optional<std::string> failingURL)
    : platform::Error(errorDomain, static_cast<long>(code), localizedDescription(code)),
      failingURL_(std::move(failingURL)) {}

std::string URLError::localizedDescription(Code code) {
  // Some texts are full sentences with a full stop and others are lower-case fragments, so code
  // that joins them to other words cannot count on either form.
  switch (code) {
    case Code::unknown:
      return "unknown error";
    case Code::cancelled:
      return "cancelled";
    case Code::badURL:
      return "bad URL";
    case Code::timedOut:
      return "The request timed out.";
    case Code::unsupportedURL:
      return "unsupported URL";
    case Code::cannotFindHost:
      return "A server with the specified hostname could not be found.";
    case Code::cannotConnectToHost:
      return "Could not connect to the server.";
    case Code::networkConnectionLost:
      return "The network connection was lost.";
    case Code::dnsLookupFailed:
      return "DNS lookup error";
    case Code::httpTooManyRedirects:
      return "too many HTTP redirects";
    case Code::resourceUnavailable:
      return "resource unavailable";
    case Code::notConnectedToInternet:
      return "The Internet connection appears to be offline.";
    case Code::redirectToNonExistentLocation:
      return "redirect to non-existent location";
    case Code::badServerResponse:
      return "bad server response";
    case Code::zeroByteResource:
      return "zero byte resource";
    case Code::cannotDecodeRawData:
      return "cannot decode raw data";
    case Code::cannotDecodeContentData:
      return "cannot decode content data";
    case Code::cannotParseResponse:
      return "cannot parse response";
    case Code::dataLengthExceedsMaximum:
      return "resource exceeds maximum size";
    case Code::secureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case Code::serverCertificateHasBadDate:
      return "The certificate for this server has expired.";
    case Code::serverCertificateUntrusted:
      return "The certificate for this server is invalid.";
    case Code::serverCertificateHasUnknownRoot:
      return "The certificate for this server was signed by an unknown certifying authority.";
    case Code::serverCertificateNotYetValid:
      return "The certificate for this server is not yet valid.";
    case Code::clientCertificateRejected:
      return "The server did not accept the certificate.";
    case Code::clientCertificateRequired:
      return "The server requires a client certificate.";
    case Code::cannotLoadFromNetwork:
      return "can\u2019t load from network";
    case Code::cannotCreateFile:
      return "cannot create file";
    case Code::cannotOpenFile:
      return "cannot open file";
    case Code::cannotCloseFile:
      return "cannot close file";
    case Code::cannotWriteToFile:
      return "cannot write file";
    case Code::cannotRemoveFile:
      return "cannot remove file";
    case Code::cannotMoveFile:
      return "cannot move file";
  }
  // Reached for a value that matches no case above; 42 would give "(NSURLErrorDomain error 42.)"
  // at the end. A new code works without a case, but shows this text until one is added.
  return "The operation couldn\u2019t be completed. (NSURLErrorDomain error " +
         std::to_string(static_cast<long>(code)) + ".)";
}

}  // namespace urlsession
