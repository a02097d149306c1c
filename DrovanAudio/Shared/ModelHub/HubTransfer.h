#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/RemoteFile.h"
#include "urlsession/HTTPURLResponse.h"
#include "urlsession/URL.h"
#include "urlsession/URLRequest.h"
#include "urlsession/URLSession.h"
#include "urlsession/URLSessionConfiguration.h"

namespace drovan {

// Single requests and single-file transfers to and from the hub: the authorised request, one
// resumable attempt at a file with its checks, and the partial file and resume validator it
// leaves between attempts. The retries around an attempt, the cache and the choice of files
// are the hub's (ModelHub); the client state (offline mode, session) is read from it.
class HubTransfer {
 public:
  using path = std::filesystem::path;
  // Bytes of the current file written so far, and its expected total (-1 when unknown).
  using Progress = std::function<void(std::int64_t bytesWritten, std::int64_t expectedTotal)>;

  static std::optional<std::string> bearerToken();
  // GET with `timeout`; the bearer token only goes to the hub's own origin over HTTPS (plain
  // http only to a loopback host).
  static urlsession::URLRequest makeAuthorizedRequest(const urlsession::URL& url, double timeout);
  static bool mayCarryToken(const urlsession::URL& url);
  static bool looksLikeHTML(std::span<const std::uint8_t> bytes);
  static std::optional<std::string> resumeValidator(const urlsession::HTTPURLResponse& response);
  static void validateDownloadedFile(const path& file, const urlsession::HTTPURLResponse* response,
                                     const std::string& displayPath, std::int64_t expectedSize);
  static std::int64_t partialFileSize(const path& file);
  static void discardPartial(const path& file);
  static void storeResumeValidator(const urlsession::HTTPURLResponse& response,
                                   const path& etagFile);
  // One attempt of a resumable transfer into `partialFile`; returns it complete and checked
  // (size, not HTML, and the digest when `contentID` is given). Never touches the destination.
  static path downloadFileAttempt(
      int attempt, const std::string& displayPath, urlsession::URLRequest request,
      const path& partialFile, const path& etagFile, std::int64_t expectedSize,
      const DownloadConfig& config,
      const std::optional<urlsession::URLSessionConfiguration>& configuration = {},
      const Progress& onProgress = {}, const std::optional<RemoteFile::ContentID>& contentID = {});
  static std::vector<std::uint8_t> fetchFileAttempt(const std::string& description,
                                                    urlsession::URLSession& session,
                                                    const urlsession::URLRequest& request);
};

}  // namespace drovan
