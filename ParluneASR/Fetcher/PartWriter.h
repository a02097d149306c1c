#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "foundation/FileHandle.h"
#include "urlsession/URLSessionDataDelegate.h"

namespace parlune {

// Writes the body of one part's HTTP response into its partial file as it arrives and keeps
// the outcome of the transfer. A resumed answer (206 to a request made at `offset` > 0)
// appends after `offset`; a full answer (200, or 206 to a request from 0) rewrites the file.
// A body that would grow the file beyond `limit` bytes (the part's size) is cut off there: a
// misbehaving site cannot fill the disk with a part that would fail its check anyway.
// Callbacks run on the transfer's session thread; `outcome` may be read from any thread once
// the transfer has completed.
class PartWriter : public urlsession::URLSessionDataDelegate {
 public:
  using Received = std::function<void(std::int64_t)>;

  PartWriter(std::filesystem::path file, std::int64_t offset, std::int64_t limit,
             Received received);

  urlsession::ResponseDisposition didReceiveResponse(
      urlsession::URLSessionDataTask& task, const urlsession::HTTPURLResponse& response) override;
  void didReceiveData(urlsession::URLSessionDataTask& task,
                      std::span<const std::uint8_t> data) override;
  void didComplete(urlsession::URLSessionDataTask& task,
                   const std::optional<urlsession::URLError>& error) override;

  // After completion: the writer's own failure (it wins over the transport's), else the
  // transport's error, else nothing. Before completion: nothing.
  std::exception_ptr outcome() const;
  bool completed() const;

 private:
  mutable std::mutex mutex_;
  const std::filesystem::path file_;
  const std::int64_t offset_;
  const std::int64_t limit_;
  const Received received_;
  std::optional<foundation::FileHandle> handle_;
  std::int64_t written_ = 0;
  std::exception_ptr failure_;
  std::exception_ptr outcome_;
  bool completed_ = false;
};

}  // namespace parlune
