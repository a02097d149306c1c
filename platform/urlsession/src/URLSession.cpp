/*
 * Offers blocking calls on top of asynchronous tasks: each call creates a task with a delegate,
 * starts it, waits for completion and then turns the task's error and response into a result. The
 * delegate decides where the body goes: into memory, into a temporary file or to the caller's own
 * object. Session and tasks share one engine, and a cancellation token reaches a running task
 * through a temporary handler.
 */
#include "urlsession/URLSession.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "SessionEngine.h"

namespace urlsession {
namespace {

URLSessionConfiguration withProxies(URLSessionConfiguration configuration) {
  // An explicitly set dictionary wins, even an empty one; the environment is read only when none
  // was set.
  if (!configuration.connectionProxyDictionary) {
    configuration.connectionProxyDictionary = ProxySettings::fromEnvironment();
  }
  return configuration;
}

class CollectingDelegate : public URLSessionDataDelegate {
 public:
  void didReceiveData(URLSessionDataTask&, std::span<const std::uint8_t> data) override {
    body.insert(body.end(), data.begin(), data.end());
  }
  std::vector<std::uint8_t> body;
};

class FileDelegate : public URLSessionDataDelegate {
 public:
  explicit FileDelegate(int fd) : fd_(fd) {}
  void didReceiveData(URLSessionDataTask& task, std::span<const std::uint8_t> data) override {
    const std::uint8_t* bytes = data.data();
    std::size_t left = data.size();
    // A write may take fewer bytes than offered, so the loop moves on by what was written; EINTR
    // is simply tried again.
    while (left > 0 && !writeFailed) {
      const ssize_t written = ::write(fd_, bytes, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        // The flag is what lets download tell this cancellation from one the caller asked for.
        writeFailed = true;
        task.cancel();
        return;
      }
      bytes += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  bool writeFailed = false;

 private:
  int fd_;
};

}  // namespace

URLSession::URLSession(URLSessionConfiguration configuration)
    : engine_(std::make_shared<detail::SessionEngine>(withProxies(std::move(configuration)))) {}

// Tasks hold the engine too, so it can outlive the session; it is therefore shut down explicitly
// and not left to the last reference.
URLSession::~URLSession() { engine_->shutdown(); }

URLSession& URLSession::shared() {
  static URLSession session;
  return session;
}

const URLSessionConfiguration& URLSession::configuration() const noexcept {
  return engine_->configuration();
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(
    URLRequest request, std::shared_ptr<URLSessionDataDelegate> delegate) {
  return std::shared_ptr<URLSessionDataTask>(new URLSessionDataTask(
      engine_->nextTaskIdentifier(), std::move(request), std::move(delegate), engine_));
}

static void runToCompletion(const std::shared_ptr<URLSessionDataTask>& task,
                            const platform::CancellationToken& token) {
  // The handler holds the task weakly, so the registration does not keep it alive. It is
  // registered before resume; if it cancels the task first, resume does nothing and the wait still
  // ends when the cancelled task completes.
  std::weak_ptr<URLSessionDataTask> weak = task;
  const auto handler = token.onCancel([weak] {
    if (auto running = weak.lock()) running->cancel();
  });
  task->resume();
  task->waitUntilCompleted();
  token.removeHandler(handler);
}

std::optional<URLError> URLSession::stream(const URLRequest& request,
                                           std::shared_ptr<URLSessionDataDelegate> delegate,
                                           const platform::CancellationToken& token) {
  if (token.isCancelled()) {
    // Cancelled before it began: nothing is sent and the delegate hears nothing.
    return URLError(URLError::Code::cancelled, request.url.absoluteString());
  }
  auto task = dataTask(request, std::move(delegate));
  runToCompletion(task, token);
  return task->error();
}

std::pair<std::vector<std::uint8_t>, HTTPURLResponse> URLSession::data(
    const URLRequest& request, const platform::CancellationToken& token) {
  if (token.isCancelled()) throw URLError(URLError::Code::cancelled, request.url.absoluteString());
  auto delegate = std::make_shared<CollectingDelegate>();
  auto task = dataTask(request, delegate);
  runToCompletion(task, token);
  // The error is checked before the response, so a body cut short by a failure is never returned.
  if (auto error = task->error()) throw *error;
  auto response = task->response();
  if (!response) throw URLError(URLError::Code::badServerResponse, request.url.absoluteString());
  return {std::move(delegate->body), std::move(*response)};
}

std::pair<std::filesystem::path, HTTPURLResponse> URLSession::download(
    const URLRequest& request, const platform::CancellationToken& token) {
  if (token.isCancelled()) throw URLError(URLError::Code::cancelled, request.url.absoluteString());
  std::error_code ec;
  auto directory = std::filesystem::temp_directory_path(ec);
  if (ec) directory = "/tmp";
  std::string pattern = (directory / "urlsession-XXXXXX.tmp").string();
  // Creates and opens a unique file, writing its name over the X's in pattern; 4 is the length of
  // the ".tmp" suffix. The path can be read from pattern only after this call.
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) throw URLError(URLError::Code::cannotCreateFile, request.url.absoluteString());
  const std::filesystem::path path = pattern;

  auto delegate = std::make_shared<FileDelegate>(fd);
  auto task = dataTask(request, delegate);
  runToCompletion(task, token);
  // Closed only after the task has completed, since the delegate writes to this descriptor. A
  // failing close counts as a write failure, because a delayed write error can surface here.
  const bool closeFailed = ::close(fd) != 0;
  std::optional<URLError> error = task->error();
  // A failed write cancels the task, so the task's own error would hide the cause; it is replaced
  // unless the caller's token was cancelled as well.
  if ((error && delegate->writeFailed && !token.isCancelled()) || (!error && closeFailed)) {
    error = URLError(URLError::Code::cannotWriteToFile, request.url.absoluteString());
  }
  auto response = task->response();
  if (!error && !response) {
    error = URLError(URLError::Code::badServerResponse, request.url.absoluteString());
  }
  if (error) {
    // The error_code overload keeps a failed removal from throwing in place of the real error.
    std::filesystem::remove(path, ec);
    throw *error;
  }
  // From here on the caller owns the temporary file and has to move or delete it.
  return {path, std::move(*response)};
}

void URLSession::finishTasksAndInvalidate() { engine_->invalidate(false); }

void URLSession::invalidateAndCancel() { engine_->invalidate(true); }

}  // namespace urlsession
