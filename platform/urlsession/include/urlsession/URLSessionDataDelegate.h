#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "urlsession/HTTPURLResponse.h"
#include "urlsession/URLError.h"

namespace urlsession {

class URLSessionDataTask;

// What a delegate answers when a response's header fields arrive.
enum class ResponseDisposition { allow, cancel };

// Receives one streaming transfer. Callbacks run one at a time on the session's own thread, in
// this order: `didReceiveResponse` at most once (for the final response, after redirects),
// `didReceiveData` for each chunk of its body as it arrives (nothing is buffered), then
// `didComplete` exactly once. A callback may cancel the task but must not wait for it, and must
// not make blocking requests on the same session.
class URLSessionDataDelegate {
 public:
  virtual ~URLSessionDataDelegate() = default;

  // Answering `cancel` ends the task with `URLError::Code::cancelled`; the body is not read.
  virtual ResponseDisposition didReceiveResponse(URLSessionDataTask& task,
                                                 const HTTPURLResponse& response) {
    (void)task;
    (void)response;
    return ResponseDisposition::allow;
  }
  virtual void didReceiveData(URLSessionDataTask& task, std::span<const std::uint8_t> data) {
    (void)task;
    (void)data;
  }
  // `error` is none when the body was received completely, whatever the status code.
  virtual void didComplete(URLSessionDataTask& task, const std::optional<URLError>& error) {
    (void)task;
    (void)error;
  }
};

}  // namespace urlsession
