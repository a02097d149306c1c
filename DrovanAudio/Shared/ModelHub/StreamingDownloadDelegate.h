#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/CancellationToken.h"
#include "urlsession/HTTPURLResponse.h"
#include "urlsession/URLRequest.h"
#include "urlsession/URLSessionConfiguration.h"
#include "urlsession/URLSessionDataDelegate.h"

namespace drovan {

// Receives one streaming transfer into a partial file: appends after a 206, starts over after
// any other 2xx, drops the body of other statuses, and lets a stall watchdog cancel the
// transfer when fewer than `minStallBytes` arrive within a window. A file never grows past the
// size the listing gave (`listedSize`, when at least 1) or the size the response announced,
// whichever is smaller, and without a listed size never past DownloadSizeLimit::
// unlistedHubFile() either: a server sending more fails the transfer with the size error at
// once, so a lying or broken server cannot fill the disk.
class StreamingDownloadDelegate : public urlsession::URLSessionDataDelegate {
 public:
  using Progress = std::function<void(std::int64_t bytesWritten, std::int64_t expectedTotal)>;
  using ResponseHook = std::function<void(const urlsession::HTTPURLResponse&)>;

  StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset,
                            std::string path, std::int64_t minStallBytes, double stallWindow,
                            Progress onProgress, ResponseHook onResponse,
                            platform::CancellationToken transferToken,
                            std::int64_t listedSize = -1);
  ~StreamingDownloadDelegate() override;

  urlsession::ResponseDisposition didReceiveResponse(
      urlsession::URLSessionDataTask& task, const urlsession::HTTPURLResponse& response) override;
  void didReceiveData(urlsession::URLSessionDataTask& task,
                      std::span<const std::uint8_t> data) override;

  // A watchdog tick: declares a stall (and cancels the transfer) when too little arrived.
  void checkForStall();
  // After the transfer: closes the file and gives the first failure the delegate recorded.
  std::optional<urlsession::HTTPURLResponse> finish(bool* stalled, std::exception_ptr* writeError);

  // Transfers one request to its end (the calling thread waits); throws the stall, the write
  // failure or the transport error, and returns the response otherwise.
  static urlsession::HTTPURLResponse streamDownload(
      const urlsession::URLRequest& request, const std::filesystem::path& to,
      std::int64_t resumeOffset, const std::string& path, std::int64_t minStallBytes,
      double stallWindow, const urlsession::URLSessionConfiguration& configuration,
      Progress onProgress, ResponseHook onResponse, std::int64_t listedSize = -1);

 private:
  void failWrite(std::exception_ptr error);
  std::exception_ptr sizeError(const std::string& got) const;

  const std::filesystem::path destination_;
  const std::int64_t resumeOffset_;
  const std::string path_;
  const std::int64_t minStallBytes_;
  const double stallWindow_;
  const Progress onProgress_;
  const ResponseHook onResponse_;
  const platform::CancellationToken transferToken_;
  const std::int64_t listedSize_;
  const std::int64_t unlistedLimit_;  // the bound of a file without a listed size

  std::mutex mutex_;
  int fd_ = -1;
  std::int64_t bytesWritten_ = 0;
  std::int64_t expectedTotal_ = -1;
  std::int64_t limit_ = -1;  // the most the file may hold; -1 when nothing bounds it
  std::exception_ptr writeError_;
  std::int64_t bytesAtWindowStart_ = 0;
  bool stalled_ = false;
  bool finished_ = false;
  std::optional<urlsession::HTTPURLResponse> response_;
};

}  // namespace drovan
