/*
 * Fetches a single asset over HTTP, either into memory or through a temporary file, and hands it
 * to the descriptor's writer or mover. The URL session feeds a BoundedBody, which stores the bytes
 * and cancels the transfer when the bound is passed or a write fails; its result() then turns the
 * recorded state into a response or an exception. An answer outside 200 to 299 comes back as an
 * ordinary response, so ensure() and fetchData() test the status themselves before touching the
 * body. Until the mover has taken the temporary file, each failing path removes it.
 */
#include "Shared/ModelHub/AssetDownloader.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "Shared/ModelHub/DownloadSizeLimit.h"
#include "Shared/ModelHub/HubLog.h"
#include "dispatch/Task.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace fs = std::filesystem;

namespace {

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// One asset transfer whose body may not grow past a bound (DownloadSizeLimit::asset(), or the
// length the answer announces when that is smaller): into memory, or into an open file. The
// body of an answer that is no success is not read at all.
class BoundedBody : public urlsession::URLSessionDataDelegate {
 public:
  // `fd` -1 collects the body in memory.
  BoundedBody(int fd, platform::CancellationToken transfer)
      : fd_(fd), limit_(DownloadSizeLimit::asset()), transfer_(std::move(transfer)) {}

  urlsession::ResponseDisposition didReceiveResponse(
      urlsession::URLSessionDataTask&, const urlsession::HTTPURLResponse& response) override {
    std::lock_guard lock(mutex_);
    response_ = response;
    // Cancelling here spares the transfer of an error page. The status is already stored, so
    // result() can still report it.
    if (!isSuccess(response.statusCode)) return urlsession::ResponseDisposition::cancel;
    if (response.expectedContentLength() > limit_) {
      tooLarge_ = true;
      return urlsession::ResponseDisposition::cancel;
    }
    return urlsession::ResponseDisposition::allow;
  }

  void didReceiveData(urlsession::URLSessionDataTask&,
                      std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    if (tooLarge_ || writeFailed_) return;
    // Subtracting keeps the sum from overflowing, and received_ never exceeds limit_, so the
    // difference is never negative. With a limit of 100 and 90 received, a chunk of 10 is taken
    // and one of 11 is refused whole.
    if (static_cast<std::int64_t>(data.size()) > limit_ - received_) {
      // Not one byte past the bound is kept.
      tooLarge_ = true;
      // Data may still be delivered after the cancel; the flag test at the top of this method
      // drops it.
      transfer_.cancel();
      return;
    }
    received_ += static_cast<std::int64_t>(data.size());
    if (fd_ < 0) {
      body_.insert(body_.end(), data.begin(), data.end());
      return;
    }
    std::size_t done = 0;
    // write() may accept fewer bytes than asked, so the loop goes on from `done`; EINTR means that
    // the call was interrupted before writing anything and is simply repeated.
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        writeFailed_ = true;
        transfer_.cancel();
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // After the transfer: the response of a whole body within the bound, or what went wrong
  // (the bound as the URL-loading system's own "exceeds maximum size" error).
  urlsession::HTTPURLResponse result(const std::optional<urlsession::URLError>& error,
                                     const urlsession::URL& url) {
    std::lock_guard lock(mutex_);
    const std::string address = url.absoluteString();
    // The order of these tests matters. A cancel made by this class can also surface as a transfer
    // error, so the recorded cause is looked at first: the bound, then a refused status, then a
    // failed write. With `error` tested earlier, callers would see a bare cancellation instead of
    // the reason.
    if (tooLarge_)
      throw urlsession::URLError(urlsession::URLError::Code::dataLengthExceedsMaximum, address);
    if (response_ && !isSuccess(response_->statusCode)) return *response_;
    if (writeFailed_)
      throw urlsession::URLError(urlsession::URLError::Code::cannotWriteToFile, address);
    if (error) throw *error;
    if (!response_)
      throw urlsession::URLError(urlsession::URLError::Code::badServerResponse, address);
    return *response_;
  }

  // Empties the stored body, so it is meant to be called once, after result() has returned without
  // throwing.
  std::vector<std::uint8_t> takeBody() {
    std::lock_guard lock(mutex_);
    return std::move(body_);
  }

 private:
  const int fd_;
  const std::int64_t limit_;
  const platform::CancellationToken transfer_;
  std::mutex mutex_;
  std::optional<urlsession::HTTPURLResponse> response_;
  std::vector<std::uint8_t> body_;
  std::int64_t received_ = 0;
  bool tooLarge_ = false;
  bool writeFailed_ = false;
};

// The body in memory and the response; throws the transfer's error.
std::pair<std::vector<std::uint8_t>, urlsession::HTTPURLResponse> boundedData(
    const urlsession::URL& url, urlsession::URLSession& session) {
  const auto transfer = dispatch::Task::currentToken().child();
  // The body and the stream get the same token, which is how a cancel() inside the delegate ends
  // this transfer.
  auto body = std::make_shared<BoundedBody>(-1, transfer);
  const auto error = session.stream(urlsession::URLRequest(url), body, transfer);
  auto response = body->result(error, url);
  return {body->takeBody(), std::move(response)};
}

// The body in a new temporary file the caller then owns, and the response; throws the
// transfer's error, the temporary file removed.
std::pair<fs::path, urlsession::HTTPURLResponse> boundedDownload(const urlsession::URL& url,
                                                                 urlsession::URLSession& session) {
  std::error_code ec;
  fs::path directory = fs::temp_directory_path(ec);
  if (ec) directory = "/tmp";
  std::string pattern = (directory / "asset-XXXXXX.tmp").string();
  // The 4 is the length of the suffix ".tmp", which must stay behind the six X characters. The
  // call writes the chosen name into `pattern`, so the path may be read from it only afterwards.
  const int fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    throw urlsession::URLError(urlsession::URLError::Code::cannotCreateFile, url.absoluteString());
  }
  const fs::path temporary = pattern;
  const auto transfer = dispatch::Task::currentToken().child();
  auto body = std::make_shared<BoundedBody>(fd, transfer);
  bool open = true;
  try {
    const auto error = session.stream(urlsession::URLRequest(url), body, transfer);
    auto response = body->result(error, url);
    // Cleared before close(), because the descriptor must not be closed again in the handler even
    // when close() fails: its number may by then belong to another file. The result of close() is
    // checked since a delayed write error can first appear there.
    open = false;
    if (::close(fd) != 0) {
      throw urlsession::URLError(urlsession::URLError::Code::cannotWriteToFile,
                                 url.absoluteString());
    }
    return {temporary, std::move(response)};
  } catch (...) {
    if (open) ::close(fd);
    fs::remove(temporary, ec);
    throw;
  }
}

}  // namespace

AssetDownloader::Error::Error(std::string description, int statusCode)
    : platform::Error("DrovanAudio.AssetDownloader.Error", 0,
                      "Unexpected response (status " + std::to_string(statusCode) +
                          ") while downloading " + description),
      statusCode_(statusCode) {}

const AssetDownloader::DataWriter AssetDownloader::defaultDataWriter =
    [](const std::vector<std::uint8_t>& body, const fs::path& to) {
      foundation::FileManager::writeAtomically(
          to, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    };

const AssetDownloader::FileMover AssetDownloader::defaultFileMover = [](const fs::path& temporary,
                                                                        const fs::path& to) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing and is removed before the move.
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found && !ec) {
    foundation::FileManager::removeItem(to);
  }
  foundation::FileManager::moveItem(temporary, to);
};

fs::path AssetDownloader::ensure(const Descriptor& d, urlsession::URLSession& session,
                                 const std::string& logCategory) {
  std::error_code ec;
  // An existing destination is returned with no request and no look at its content. A status that
  // cannot be read counts as absent and leads to a download.
  if (d.skipIfExists &&
      fs::symlink_status(d.destinationURL, ec).type() != fs::file_type::not_found && !ec) {
    return d.destinationURL;
  }
  foundation::FileManager::createDirectory(d.destinationURL.parent_path(), true);
  hubLog(HubLogLevel::info, logCategory, "Downloading " + d.description + "\u2026");
  if (d.transferMode.kind == TransferMode::Kind::data) {
    auto [body, response] = boundedData(d.remoteURL, session);
    if (response.statusCode < 200 || response.statusCode > 299) {
      throw Error(d.description, response.statusCode);
    }
    // Reached only with a complete body and a success status, so a failed transfer leaves an
    // existing destination as it was.
    d.transferMode.writer(body, d.destinationURL);
  } else {
    auto [temporary, response] = boundedDownload(d.remoteURL, session);
    if (response.statusCode < 200 || response.statusCode > 299) {
      // boundedDownload returns normally for a refused status, and its temporary file belongs to
      // this method from then on.
      fs::remove(temporary, ec);
      throw Error(d.description, response.statusCode);
    }
    try {
      // The mover takes over the temporary file. If it throws, the file may still be there, so it
      // is removed before the exception goes on; the error code overload keeps that removal from
      // throwing in its place.
      d.transferMode.mover(temporary, d.destinationURL);
    } catch (...) {
      fs::remove(temporary, ec);
      throw;
    }
  }
  hubLog(HubLogLevel::info, logCategory,
         "Cached " + d.description + " at " + d.destinationURL.string());
  return d.destinationURL;
}

std::vector<std::uint8_t> AssetDownloader::fetchData(const urlsession::URL& url,
                                                     const std::string& description,
                                                     urlsession::URLSession& session,
                                                     const std::string& logCategory) {
  hubLog(HubLogLevel::debug, logCategory,
         "Fetching " + description + " from " + url.absoluteString());
  auto [body, response] = boundedData(url, session);
  if (response.statusCode < 200 || response.statusCode > 299) {
    throw Error(description, response.statusCode);
  }
  // `body` is a structured binding, which a plain return would copy; the explicit move avoids
  // duplicating the whole asset.
  return std::move(body);
}

}  // namespace drovan
