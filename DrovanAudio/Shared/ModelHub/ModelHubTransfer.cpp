// The hub client's state, and HubTransfer: authorised requests and single-file transfers.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>

#include "Shared/ModelHub/HubLog.h"
#include "Shared/ModelHub/HubTransfer.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelRegistry.h"
#include "Shared/ModelHub/StreamingDownloadDelegate.h"
#include "dispatch/Task.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace {

std::atomic<bool>& offlineFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Changes ASCII letters only, so the result does not depend on the process locale and other bytes
// pass through untouched.
std::string lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string trimmed(const std::string& text) {
  const char* ws = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(ws);
  // Text made only of whitespace has no first character to cut from and gives an empty string.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

bool isLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

std::optional<std::string> readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

DownloadError httpFailure(const std::string& path, int status) {
  return DownloadError::downloadFailed(
      path, platform::Error("HTTP", status, "HTTP error " + std::to_string(status)));
}

// When the response names a waiting time, the error travels inside a RetryAfterHint together with
// the seconds; otherwise the rate-limit error is thrown bare.
[[noreturn]] void throwRateLimited(const urlsession::HTTPURLResponse& response,
                                   const std::string& message) {
  auto error = DownloadError::rateLimited(response.statusCode, message);
  if (auto seconds = RetryPolicy::retryAfterSeconds(response)) {
    throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *seconds);
  }
  throw error;
}

}  // namespace

bool ModelHub::offlineMode() { return offlineFlag().load(); }
void ModelHub::setOfflineMode(bool offline) { offlineFlag().store(offline); }

// The session is built once, on the first call, so the proxy settings are read then and later
// changes to them do not reach it.
urlsession::URLSession& ModelHub::session() {
  static urlsession::URLSession shared([] {
    auto configuration = urlsession::URLSessionConfiguration::defaultConfiguration();
    if (auto proxies = ModelRegistry::connectionProxyDictionary()) {
      configuration.connectionProxyDictionary = *proxies;
    }
    return configuration;
  }());
  return shared;
}

std::optional<std::string> HubTransfer::bearerToken() {
  // The order is the precedence: the first variable that is set wins.
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    if (const char* value = std::getenv(name)) return std::string(value);
  }
  return std::nullopt;
}

// The token goes only to the registry's own origin, and over plain http only when that origin is
// this machine. Any other URL, such as one on a different host, gets the request without the
// header.
bool HubTransfer::mayCarryToken(const urlsession::URL& url) {
  const auto base = urlsession::URL::fromString(ModelRegistry::baseURL());
  if (!base || !url.isSameOrigin(*base)) return false;
  if (url.scheme() == "https") return true;
  return url.scheme() == "http" && isLoopbackHost(url.host());
}

urlsession::URLRequest HubTransfer::makeAuthorizedRequest(const urlsession::URL& url,
                                                          double timeout) {
  urlsession::URLRequest request(url, timeout);
  if (auto token = bearerToken(); token && mayCarryToken(url)) {
    request.setValue("Bearer " + *token, "Authorization");
  }
  return request;
}

// Looks at no more than the first 512 bytes, after dropping leading whitespace and folding case,
// so "\n<!DOCTYPE HTML" is recognised. XML declarations count too; empty input gives false.
bool HubTransfer::looksLikeHTML(std::span<const std::uint8_t> bytes) {
  const auto head = bytes.first(std::min<std::size_t>(bytes.size(), 512));
  // Lossy decoding: only ASCII matters for the prefixes, so other bytes stay as they are.
  std::string text(head.begin(), head.end());
  text = lowercase(trimmed(text));
  return text.rfind("<!doctype html", 0) == 0 || text.rfind("<html", 0) == 0 ||
         text.rfind("<?xml", 0) == 0;
}

std::optional<std::string> HubTransfer::resumeValidator(
    const urlsession::HTTPURLResponse& response) {
  // If-Range needs a strong validator, so a weak ETag (prefix "W/") is passed over in favour of
  // Last-Modified. With neither header there is nothing to resume against.
  if (auto etag = response.value("ETag"); etag && etag->rfind("W/", 0) != 0) return etag;
  if (auto modified = response.value("Last-Modified")) return modified;
  return std::nullopt;
}

// Throws invalidArtifact at the first check that fails: declared type, emptiness, markup at the
// start, then size. A null response skips the type check, which is how a partial file already on
// disk is examined.
void HubTransfer::validateDownloadedFile(const path& file,
                                         const urlsession::HTTPURLResponse* response,
                                         const std::string& displayPath,
                                         std::int64_t expectedSize) {
  if (response) {
    if (auto type = response->value("Content-Type")) {
      const std::string lowered = lowercase(*type);
      if (lowered.find("text/html") != std::string::npos) {
        throw DownloadError::invalidArtifact(displayPath,
                                             "server returned Content-Type: " + lowered);
      }
    }
  }
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || info.st_size == 0) {
    throw DownloadError::invalidArtifact(displayPath, "empty file");
  }
  const std::int64_t size = info.st_size;
  if (std::ifstream in(file, std::ios::binary); in) {
    std::uint8_t head[512];
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (looksLikeHTML(std::span<const std::uint8_t>(head, static_cast<std::size_t>(in.gcount())))) {
      throw DownloadError::invalidArtifact(displayPath, "response body begins with HTML markup");
    }
  }
  // An expected size below 1 means the size is unknown, and any non-empty length is accepted.
  if (expectedSize >= 1 && size != expectedSize) {
    throw DownloadError::invalidArtifact(
        displayPath, "size mismatch (expected " + std::to_string(expectedSize) + " bytes, got " +
                         std::to_string(size) + ")");
  }
}

// A missing file and an empty one both give 0, so callers treat them alike as nothing to resume.
std::int64_t HubTransfer::partialFileSize(const path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return info.st_size;
}

// The bytes and their ".etag" sidecar go together, since a validator describes only the bytes it
// was stored with. Removal errors are ignored, so this can be called while another error is being
// handled.
void HubTransfer::discardPartial(const path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  std::filesystem::remove(path(file.string() + ".etag"), ignored);
}

void HubTransfer::storeResumeValidator(const urlsession::HTTPURLResponse& response,
                                       const path& etagFile) {
  const int status = response.statusCode;
  // A 206 continues the bytes already on disk, so the sidecar stored with them still applies.
  // Error responses say nothing about the file and leave it alone too.
  if (status == 206 || status < 200 || status > 299) return;
  if (auto validator = resumeValidator(response)) {
    try {
      // Failing to save the validator does not fail the download; it matters only for resuming.
      foundation::FileManager::writeAtomically(etagFile, *validator);
    } catch (...) {
    }
  } else {
    // A full response without a validator replaces the old bytes, so a sidecar from an earlier
    // version must not remain and vouch for them.
    std::error_code ignored;
    std::filesystem::remove(etagFile, ignored);
  }
}

namespace {

// A complete partial file must also match the listing's digest before it may take the final
// name; a mismatch is a failed attempt, and the bytes are not kept.
void verifyDigest(const ModelHub::path& partial, const std::string& displayPath,
                  std::int64_t expectedSize,
                  const std::optional<RemoteFile::ContentID>& contentID) {
  if (!contentID) return;
  if (!ModelCache::verifyCachedFile(partial, expectedSize, contentID)) {
    HubTransfer::discardPartial(partial);
    throw DownloadError::invalidArtifact(displayPath, "content digest mismatch");
  }
}

}  // namespace

// Makes one attempt: decide what the partial file on disk is worth, stream the rest or the whole,
// then check the result. The sidecar exists only while the file is unfinished. On success the
// partial's own path is returned, still under its partial name; giving it the final name is left
// to the caller.
HubTransfer::path HubTransfer::downloadFileAttempt(
    int attempt, const std::string& displayPath, urlsession::URLRequest request,
    const path& partialFile, const path& etagFile, std::int64_t expectedSize,
    const DownloadConfig& config,
    const std::optional<urlsession::URLSessionConfiguration>& configuration,
    const Progress& onProgress, const std::optional<RemoteFile::ContentID>& contentID) {
  if (ModelHub::offlineMode())
    throw DownloadError::networkDisabled("download(" + displayPath + ")");

  const std::int64_t existing = partialFileSize(partialFile);
  std::int64_t offset = 0;
  const auto sidecar = readText(etagFile);
  if (!sidecar) {
    // Without a sidecar nothing shows which version of the remote file these bytes came from, so
    // they cannot be extended.
    if (existing >= 1) discardPartial(partialFile);
  } else if (existing >= 1) {
    const std::string validator = trimmed(*sidecar);
    if (validator.empty()) {
      discardPartial(partialFile);
    } else if (expectedSize < 1 || existing < expectedSize) {
      // With 400 bytes on disk and 1000 expected, this asks for "bytes=400-". If-Range makes the
      // server send the whole file instead when the validator no longer matches, so two versions
      // are not joined.
      request.setValue("bytes=" + std::to_string(existing) + "-", "Range");
      request.setValue(validator, "If-Range");
      hubLog(HubLogLevel::info, "DownloadUtils",
             "Resuming " + displayPath + " from byte " + std::to_string(existing) + " (attempt " +
                 std::to_string(attempt) + ")");
      offset = existing;
    } else {
      // The partial is already as long as expected or longer, so there is no range left to
      // request. An equal length can be a finished download whose sidecar was not yet removed; a
      // longer one fails the size check, is discarded, and the download starts from byte 0.
      bool valid = true;
      try {
        validateDownloadedFile(partialFile, nullptr, displayPath, expectedSize);
      } catch (const DownloadError&) {
        valid = false;
      }
      if (valid) {
        // This stands outside the try above, so a digest mismatch ends the attempt instead of
        // falling through to a new download.
        verifyDigest(partialFile, displayPath, expectedSize, contentID);
        std::error_code ignored;
        std::filesystem::remove(etagFile, ignored);
        return partialFile;
      }
      discardPartial(partialFile);
    }
  }

  const auto response = [&] {
    try {
      return StreamingDownloadDelegate::streamDownload(
          request, partialFile, offset, displayPath, config.minStallBytes(), config.stallWindow(),
          configuration.value_or(ModelHub::session().configuration()), onProgress,
          [etagFile](const urlsession::HTTPURLResponse& r) { storeResumeValidator(r, etagFile); },
          expectedSize);
    } catch (const DownloadError& e) {
      // A body larger than the file can be is never resumed from: the partial goes.
      if (e.errorCase() == DownloadError::Case::invalidArtifact) discardPartial(partialFile);
      // Other download errors keep the partial and its sidecar, which lets a later attempt resume.
      throw;
    }
  }();

  const int status = response.statusCode;
  // Tested before the general status check so that the server's waiting time reaches the retry
  // logic. The partial is not discarded here.
  if (status == 429 || status == 503) {
    throwRateLimited(response, "Rate limited while downloading " + displayPath + " (HTTP " +
                                   std::to_string(status) + ")");
  }
  // The requested range does not fit the server's file. Dropping the partial makes the next
  // attempt start from byte 0 instead of repeating the same refused range.
  if (status == 416) {
    discardPartial(partialFile);
    throw DownloadError::invalidArtifact(displayPath, "server rejected resume range (416)");
  }
  if (status < 200 || status > 299) throw httpFailure(displayPath, status);
  try {
    validateDownloadedFile(partialFile, &response, displayPath, expectedSize);
  } catch (...) {
    // Bytes that fail validation must not stay, or the next attempt would resume on top of them.
    discardPartial(partialFile);
    throw;
  }
  // Runs after the cheaper checks, and outside the try because it discards the partial itself on a
  // mismatch.
  verifyDigest(partialFile, displayPath, expectedSize, contentID);
  std::error_code ignored;
  // Removed last, once the file has passed every check.
  std::filesystem::remove(etagFile, ignored);
  return partialFile;
}

// The in-memory counterpart of downloadFileAttempt: the same status, type, emptiness and markup
// checks, but no resuming and no size or digest check.
std::vector<std::uint8_t> HubTransfer::fetchFileAttempt(const std::string& description,
                                                        urlsession::URLSession& session,
                                                        const urlsession::URLRequest& request) {
  if (ModelHub::offlineMode())
    throw DownloadError::networkDisabled("fetchFile(" + description + ")");
  // The current task's token is passed along with the request.
  auto [body, response] = session.data(request, dispatch::Task::currentToken());
  const int status = response.statusCode;
  if (status == 429 || status == 503) {
    throwRateLimited(response, "Rate limited while fetching " + description + " (HTTP " +
                                   std::to_string(status) + ")");
  }
  if (status < 200 || status > 299) throw httpFailure(description, status);
  if (auto type = response.value("Content-Type")) {
    const std::string lowered = lowercase(*type);
    if (lowered.find("text/html") != std::string::npos) {
      throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + lowered);
    }
  }
  if (body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
  if (looksLikeHTML(body)) {
    throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
  }
  // The structured binding names part of a pair, so the explicit move keeps the body from being
  // copied.
  return std::move(body);
}

// Offline mode is tested here and again in each attempt, so switching it on between retries stops
// the next request. The request is built once, so all attempts carry the same token. A maxAttempts
// of zero or less still gives one attempt.
std::vector<std::uint8_t> ModelHub::fetchFile(const urlsession::URL& url,
                                              const std::string& description, int maxAttempts,
                                              double minBackoff) {
  if (offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
  const auto request = HubTransfer::makeAuthorizedRequest(url, 1800.0);
  return withRetry(description, std::max(1, maxAttempts), minBackoff, [&](int) {
    return HubTransfer::fetchFileAttempt(description, session(), request);
  });
}

// Sends a single request without retries and does not look at the status; the caller receives the
// response and must judge it.
std::pair<std::vector<std::uint8_t>, urlsession::HTTPURLResponse> ModelHub::fetchWithAuth(
    const urlsession::URL& url) {
  if (offlineMode()) {
    throw DownloadError::networkDisabled("fetchWithAuth(" + url.absoluteString() + ")");
  }
  return session().data(HubTransfer::makeAuthorizedRequest(url, 1800.0),
                        dispatch::Task::currentToken());
}

}  // namespace drovan
