/*
 * Drives a session's HTTP transfers on one worker thread around a libcurl multi handle. Tasks
 * enter through a mutex-guarded queue; the loop in run() starts them, lets libcurl make progress,
 * and ends those that finish, are cancelled or run out of time. While libcurl works it calls back
 * into onHeader and onWrite, which collect the response and pass it to the delegate, and onDone
 * then either follows a redirect or finishes the task. A task in active_ owns a Transfer, and
 * finish() drops both together. Delegates are called with neither the engine's nor the task's
 * mutex held.
 */
#include "SessionEngine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "CurlGlobal.h"

namespace urlsession::detail {
namespace {

// Typed long because curl_easy_setopt is variadic and reads numeric options as long.
constexpr long kBufferSize = 256 * 1024;
constexpr long kIdlePollMs = 1000;

std::optional<Clock::duration> limitFrom(double seconds) {
  // Written as a negated comparison so that NaN, like zero and negative values, means no limit.
  if (!(seconds > 0)) return std::nullopt;
  // Beyond a year the limit is as good as none, and the conversion stays in range.
  if (seconds > 365.0 * 24 * 3600) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

URLError::Code codeFor(CURLcode result, long osErrno) {
  switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return URLError::Code::unsupportedURL;
    case CURLE_URL_MALFORMAT:
      return URLError::Code::badURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return URLError::Code::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      // "Could not connect" covers both a refusing host and a missing network; only the system
      // error tells them apart.
      if (osErrno == ENETUNREACH || osErrno == ENETDOWN) {
        return URLError::Code::notConnectedToInternet;
      }
      return URLError::Code::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return URLError::Code::timedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return URLError::Code::networkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
      return URLError::Code::badServerResponse;
    case CURLE_BAD_CONTENT_ENCODING:
      return URLError::Code::cannotDecodeContentData;
    case CURLE_TOO_MANY_REDIRECTS:
      return URLError::Code::httpTooManyRedirects;
    case CURLE_FILESIZE_EXCEEDED:
      return URLError::Code::dataLengthExceedsMaximum;
    case CURLE_PEER_FAILED_VERIFICATION:
      return URLError::Code::serverCertificateUntrusted;
    case CURLE_SSL_CERTPROBLEM:
      return URLError::Code::clientCertificateRejected;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return URLError::Code::secureConnectionFailed;
    case CURLE_PROXY:
      return URLError::Code::cannotConnectToHost;
    // The callbacks stop a transfer by returning 0, which libcurl reports as a write error, so
    // that result maps to a cancellation.
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      return URLError::Code::cancelled;
    default:
      return URLError::Code::unknown;
  }
}

}  // namespace

Transfer::~Transfer() {
  // The easy handle goes first because it still points at the header list, which libcurl does not
  // copy.
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (headerList != nullptr) curl_slist_free_all(headerList);
}

SessionEngine::SessionEngine(URLSessionConfiguration configuration)
    : configuration_(std::move(configuration)) {
  curlShare();
  multi_ = curl_multi_init();
}

// shutdown() comes first because the worker uses the multi handle until its loop ends.
SessionEngine::~SessionEngine() {
  shutdown();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

// Queues the task and starts the worker with the first one. The invalidated check and the push
// share one lock, so a task is either seen by the loop before it exits or refused here. A refused
// task is completed after the lock is released, since its delegate may call back into the engine.
void SessionEngine::enqueue(std::shared_ptr<URLSessionDataTask> task) {
  {
    std::unique_lock lock(mutex_);
    if (!invalidated_ && multi_ != nullptr) {
      pending_.push_back(std::move(task));
      if (!worker_.joinable()) {
        // The thread keeps the engine alive: a session destroyed from its own callback cannot
        // wait for the thread, which then finishes on its own.
        worker_ = std::thread([self = shared_from_this()] { self->run(); });
      }
      lock.unlock();
      wakeup();
      return;
    }
  }
  completeWithoutTransfer(
      task, URLError(URLError::Code::cancelled, task->originalRequest().url.absoluteString()));
}

void SessionEngine::wakeup() {
  // curl_multi_wakeup may be called from any thread, unlike the rest of the multi interface; it
  // cuts short the poll at the end of run().
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

void SessionEngine::invalidate(bool cancelRunning) {
  {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    // Only ever raised, so a later call with false does not take back a cancellation.
    if (cancelRunning) cancelAll_ = true;
  }
  wakeup();
}

void SessionEngine::shutdown() {
  invalidate(true);
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock but joined outside it, because the loop needs the same mutex to see
    // the invalidation. A second call finds no thread to join and returns.
    worker = std::move(worker_);
  }
  if (!worker.joinable()) return;
  if (worker.get_id() == std::this_thread::get_id()) {
    // Destroyed from one of its own callbacks: the thread cannot wait for itself. It is about
    // to see the invalidation and end on its own.
    worker.detach();
    return;
  }
  worker.join();
}

// Each round takes the queued tasks, ends cancelled or expired ones, lets libcurl run, handles the
// finished transfers and then sleeps until the next deadline or wake-up. The loop exits only when
// the engine is invalidated and nothing is queued or active, so after a plain invalidation the
// tasks already accepted still run to their end.
void SessionEngine::run() {
  for (;;) {
    std::vector<std::shared_ptr<URLSessionDataTask>> incoming;
    bool cancelAll = false;
    {
      std::lock_guard lock(mutex_);
      // Swapping empties the queue in one step, so tasks start without the mutex held; start() can
      // reach a delegate that enqueues another task.
      incoming.swap(pending_);
      cancelAll = cancelAll_;
    }
    for (auto& task : incoming) {
      if (cancelAll) task->cancelRequested_ = true;
      start(task);
    }
    if (cancelAll) {
      for (auto& task : active_) task->cancelRequested_ = true;
    }
    sweep(Clock::now());
    if (active_.empty()) {
      std::lock_guard lock(mutex_);
      // Checked under the lock that enqueue() takes: once this holds, no further task can enter
      // the queue.
      if (pending_.empty() && invalidated_) break;
    }
    if (!active_.empty()) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        void* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        // Copied before onDone, which may remove the handle from the multi handle and thereby
        // invalidate the message.
        const CURLcode result = message->data.result;
        if (auto task = findActive(static_cast<URLSessionDataTask*>(owner))) {
          onDone(*task, result);
        }
      }
      // Callbacks may have raised a cancel flag during the perform call, so this ends such tasks
      // before the thread sleeps.
      sweep(Clock::now());
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(pollTimeoutMs(Clock::now())), nullptr);
  }
}

// Turns the raw pointer stored in the easy handle back into an owning one, which keeps the task
// alive while finish() erases it from active_. Null means the task is no longer active.
std::shared_ptr<URLSessionDataTask> SessionEngine::findActive(
    const URLSessionDataTask* task) const {
  for (const auto& candidate : active_) {
    if (candidate.get() == task) return candidate;
  }
  return nullptr;
}

// Gives the task its Transfer and places it in active_ before checking the request, so each later
// failure can go through finish(). A task cancelled beforehand is completed without either.
void SessionEngine::start(const std::shared_ptr<URLSessionDataTask>& task) {
  if (task->cancelRequested_) {
    complete(task, URLError(URLError::Code::cancelled, task->request_.url.absoluteString()));
    return;
  }
  const auto& request = task->request_;
  auto transfer = std::make_unique<Transfer>();
  transfer->currentURL = request.url;
  transfer->requestHeaders = request.allHTTPHeaderFields;
  transfer->started = transfer->lastActivity = Clock::now();
  transfer->idleLimit =
      limitFrom(request.timeoutInterval.value_or(configuration_.timeoutIntervalForRequest));
  transfer->resourceLimit = limitFrom(configuration_.timeoutIntervalForResource);
  task->transfer_ = std::move(transfer);
  active_.push_back(task);
  {
    std::lock_guard lock(task->mutex_);
    // Only a suspended task moves to running; other states are left as they are.
    if (task->state_ == URLSessionDataTask::State::suspended) {
      task->state_ = URLSessionDataTask::State::running;
    }
  }

  const std::string& scheme = request.url.scheme();
  if (scheme != "http" && scheme != "https") {
    finish(task, URLError(URLError::Code::unsupportedURL, request.url.absoluteString()));
    return;
  }
  if (request.httpMethod != "GET" && request.httpMethod != "HEAD") {
    finish(task, URLError(URLError::Code::unsupportedURL, request.url.absoluteString()));
    return;
  }
  task->transfer_->easy = curl_easy_init();
  if (task->transfer_->easy == nullptr || !configureEasy(*task) ||
      curl_multi_add_handle(multi_, task->transfer_->easy) != CURLM_OK) {
    finish(task, URLError(URLError::Code::unknown, request.url.absoluteString()));
  }
}

// Sets up the easy handle for the current URL, both for the first request and again for each
// redirect. It starts from a reset handle, so every option must be set here anew. The handle must
// not be attached to the multi handle at this point; the callers add it afterwards.
bool SessionEngine::configureEasy(URLSessionDataTask& task) {
  Transfer& transfer = *task.transfer_;
  CURL* easy = transfer.easy;
  const URL& url = *transfer.currentURL;
  const std::string& method = task.request_.httpMethod;

  curl_easy_reset(easy);
  // Freed only after the reset, when the handle no longer refers to the old list.
  if (transfer.headerList != nullptr) {
    curl_slist_free_all(transfer.headerList);
    transfer.headerList = nullptr;
  }

  // Header fields: the request's own, then the session's additional ones it does not set.
  HTTPHeaderFields fields = transfer.requestHeaders;
  for (const auto& [name, value] : configuration_.httpAdditionalHeaders.entries()) {
    // Checks the original request rather than the copy in the transfer: if a redirect removed the
    // request's own "Authorization", the session's field of that name is not put in its place.
    if (!task.request_.allHTTPHeaderFields.contains(name)) fields.add(name, value);
  }
  if (!configuration_.userAgent.empty() && !fields.contains("User-Agent")) {
    fields.add("User-Agent", configuration_.userAgent);
  }
  for (const auto& [name, value] : fields.entries()) {
    // "Name;" is libcurl's way of sending a field with an empty value.
    std::string line = name;
    line.append(value.empty() ? ";" : ": ").append(value);
    // On failure the append returns null and leaves the old list intact, so it stays in headerList
    // for the destructor to free.
    curl_slist* next = curl_slist_append(transfer.headerList, line.c_str());
    if (next == nullptr) return false;
    transfer.headerList = next;
  }

  const auto proxies = configuration_.connectionProxyDictionary.value_or(ProxySettings{});
  const std::string proxy = proxies.proxyFor(url.scheme(), url.host()).value_or("");

  bool ok = true;
  // After the first failing option the remaining calls are skipped. String options are copied by
  // libcurl, so temporaries may be passed; the header list is not copied and has to outlive the
  // transfer.
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url.absoluteString().c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(&task));
  set(CURLOPT_SHARE, curlShare());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, to filter header fields
  set(CURLOPT_HTTPHEADER, transfer.headerList);
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");  // the proxy decision above already applied the exceptions
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_BUFFERSIZE, kBufferSize);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_HEADERFUNCTION, &SessionEngine::onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&task));
  set(CURLOPT_WRITEFUNCTION, &SessionEngine::onWrite);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&task));
  if (transfer.idleLimit) {
    // At least 1, since 0 would select libcurl's default connect timeout: a limit of 0.0004
    // seconds truncates to 0 ms and is raised to 1.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*transfer.idleLimit);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, ms.count())));
  }
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  return ok;
}

// Called once per header line. A status line starts a new block and clears what the previous one
// left, and the blank line ends it: interim responses are dropped, followed redirects are
// remembered, and anything else goes to the delegate. Returning 0 instead of the length makes
// libcurl abort the transfer.
std::size_t SessionEngine::onHeader(char* buffer, std::size_t size, std::size_t count,
                                    void* userdata) {
  auto& task = *static_cast<URLSessionDataTask*>(userdata);
  Transfer& transfer = *task.transfer_;
  const std::size_t length = size * count;
  transfer.lastActivity = Clock::now();
  if (task.cancelRequested_) return 0;
  if (transfer.responseDelivered) return length;  // trailer fields

  std::string_view line(buffer, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    transfer.status = 0;
    transfer.responseFields.clear();
    transfer.redirectLocation.reset();
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      // For "HTTP/1.1 404 Not Found" the three characters after the first space give 404. If they
      // are not a number, the status stays 0.
      std::from_chars(code.data(), code.data() + code.size(), transfer.status);
    }
    return length;
  }
  if (line.empty()) {
    if (transfer.status >= 100 && transfer.status < 200) return length;  // interim response
    // A redirect status without a "Location" field falls through and is delivered as an ordinary
    // response.
    if (task.engine_->configuration().followRedirects && isFollowedRedirect(transfer.status)) {
      for (const auto& [name, value] : transfer.responseFields) {
        if (!HTTPHeaderFields::namesEqual(name, "Location")) continue;
        transfer.redirectLocation = value;
        return length;  // its body is skipped; the next request starts when it ends
      }
    }
    return deliverResponse(task) ? length : 0;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field.
    if (!transfer.responseFields.empty()) {
      transfer.responseFields.back().second.append(" ").append(trim(line));
    }
    return length;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer.responseFields.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return length;
}

std::size_t SessionEngine::onWrite(char* buffer, std::size_t size, std::size_t count,
                                   void* userdata) {
  auto& task = *static_cast<URLSessionDataTask*>(userdata);
  Transfer& transfer = *task.transfer_;
  const std::size_t length = size * count;
  transfer.lastActivity = Clock::now();
  if (task.cancelRequested_) return 0;
  // Claims the bytes of a redirect's body as consumed, so they reach neither the delegate nor the
  // byte count.
  if (transfer.redirectLocation) return length;
  if (!transfer.responseDelivered && !deliverResponse(task)) return 0;
  task.bytesReceived_.fetch_add(static_cast<std::int64_t>(length));
  if (task.delegate_) {
    try {
      task.delegate_->didReceiveData(
          task,
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer), length));
    } catch (...) {
      // An exception must not cross libcurl; a delegate that throws ends its transfer.
      task.cancelRequested_ = true;
    }
  }
  // Read again because the delegate may have cancelled the task during the call.
  return task.cancelRequested_ ? 0 : length;
}

bool SessionEngine::deliverResponse(URLSessionDataTask& task) {
  Transfer& transfer = *task.transfer_;
  // Set before the delegate runs, so the response is handed over once even if the delegate refuses
  // it or throws.
  transfer.responseDelivered = true;
  HTTPURLResponse response{*transfer.currentURL, transfer.status, {}};
  for (const auto& [name, value] : transfer.responseFields)
    response.allHeaderFields.add(name, value);
  task.bytesExpected_ = response.expectedContentLength();
  {
    std::lock_guard lock(task.mutex_);
    // Stored before the delegate is told, so the task already holds its response during the
    // callback.
    task.response_ = response;
  }
  if (!task.delegate_) return true;
  ResponseDisposition disposition = ResponseDisposition::cancel;
  try {
    disposition = task.delegate_->didReceiveResponse(task, response);
  } catch (...) {
    disposition = ResponseDisposition::cancel;
  }
  if (disposition == ResponseDisposition::cancel) {
    transfer.cancelledByDelegate = true;
    return false;
  }
  return true;
}

// Decides how a finished transfer ends. Cancellation is tested first, because an aborting callback
// also leaves an error result that would otherwise be reported. The URL is copied up front, since
// finish() destroys the Transfer it comes from.
void SessionEngine::onDone(URLSessionDataTask& task, CURLcode result) {
  auto shared = findActive(&task);
  Transfer& transfer = *task.transfer_;
  const std::string failingURL = transfer.currentURL->absoluteString();
  if (task.cancelRequested_ || transfer.cancelledByDelegate) {
    finish(shared, URLError(URLError::Code::cancelled, failingURL));
    return;
  }
  if (result != CURLE_OK) {
    long osErrno = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &osErrno);
    long tunnelStatus = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus);
    // A proxy that refuses the tunnel leaves the server out of reach, whatever libcurl calls it.
    const auto code = tunnelStatus != 0 && tunnelStatus != 200 ? URLError::Code::cannotConnectToHost
                                                               : codeFor(result, osErrno);
    finish(shared, URLError(code, failingURL));
    return;
  }
  if (transfer.redirectLocation) {
    followRedirect(shared);
    return;
  }
  // The header callback did not deliver a response. Status 0 means no usable status line arrived;
  // otherwise what was collected is delivered now.
  if (!transfer.responseDelivered) {
    if (transfer.status == 0) {
      finish(shared, URLError(URLError::Code::badServerResponse, failingURL));
      return;
    }
    if (!deliverResponse(task)) {
      finish(shared, URLError(URLError::Code::cancelled, failingURL));
      return;
    }
  }
  finish(shared, std::nullopt);
}

// Reuses the task's easy handle for the next hop. The "Location" value is resolved against the URL
// that sent it, so relative targets work.
void SessionEngine::followRedirect(const std::shared_ptr<URLSessionDataTask>& task) {
  Transfer& transfer = *task->transfer_;
  const std::string from = transfer.currentURL->absoluteString();
  auto next = transfer.currentURL->resolving(*transfer.redirectLocation);
  if (!next) {
    finish(task, URLError(URLError::Code::badURL, from));
    return;
  }
  if (next->scheme() != "http" && next->scheme() != "https") {
    finish(task, URLError(URLError::Code::unsupportedURL, next->absoluteString()));
    return;
  }
  // Counts before comparing: with a maximum of 2, the third redirect fails.
  if (++transfer.redirects > configuration_.maximumRedirects) {
    finish(task, URLError(URLError::Code::httpTooManyRedirects, from));
    return;
  }
  // Credentials were given for one origin; a redirect elsewhere (another host, port or scheme,
  // such as a storage host serving the actual bytes) must not receive them.
  if (!next->isSameOrigin(task->request_.url)) transfer.requestHeaders.remove("Authorization");

  // The handle must leave the multi handle before it is reconfigured; adding it again starts the
  // new request.
  curl_multi_remove_handle(multi_, transfer.easy);
  transfer.currentURL = std::move(*next);
  transfer.status = 0;
  transfer.responseFields.clear();
  transfer.redirectLocation.reset();
  // Only the idle clock restarts. The start time stays, so the resource limit spans the whole
  // redirect chain.
  transfer.lastActivity = Clock::now();
  if (!configureEasy(*task) || curl_multi_add_handle(multi_, transfer.easy) != CURLM_OK) {
    finish(task, URLError(URLError::Code::unknown, transfer.currentURL->absoluteString()));
  }
}

void SessionEngine::sweep(Clock::time_point now) {
  // Collected first and finished afterwards, because finish() erases from active_ and would
  // invalidate the loop over it.
  std::vector<std::pair<std::shared_ptr<URLSessionDataTask>, URLError::Code>> ended;
  for (const auto& task : active_) {
    const Transfer& transfer = *task->transfer_;
    if (task->cancelRequested_) {
      ended.emplace_back(task, URLError::Code::cancelled);
    } else if ((transfer.idleLimit && now - transfer.lastActivity >= *transfer.idleLimit) ||
               (transfer.resourceLimit && now - transfer.started >= *transfer.resourceLimit)) {
      ended.emplace_back(task, URLError::Code::timedOut);
    }
  }
  for (auto& [task, code] : ended) {
    finish(task, URLError(code, task->transfer_->currentURL->absoluteString()));
  }
}

// Picks the shortest wait among the idle maximum, libcurl's own timer and each task's deadlines,
// so sweep() runs soon after a limit expires.
long SessionEngine::pollTimeoutMs(Clock::time_point now) const {
  long timeout = kIdlePollMs;
  if (!active_.empty()) {
    long curlTimeout = -1;
    curl_multi_timeout(multi_, &curlTimeout);
    if (curlTimeout >= 0) timeout = std::min(timeout, curlTimeout);
  }
  for (const auto& task : active_) {
    const Transfer& transfer = *task->transfer_;
    auto consider = [&](Clock::time_point deadline) {
      // Rounded up so that 0.4 ms left waits 1 ms rather than spinning at 0 until the deadline;
      // deadlines already past give 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout = std::min<long>(timeout, std::max<long>(0, static_cast<long>(left)));
    };
    if (transfer.idleLimit) consider(transfer.lastActivity + *transfer.idleLimit);
    if (transfer.resourceLimit) consider(transfer.started + *transfer.resourceLimit);
  }
  return timeout;
}

// Ends an active task. The caller must pass its own shared pointer, not a reference to an element
// of active_, which the erase would change during the call.
void SessionEngine::finish(const std::shared_ptr<URLSessionDataTask>& task,
                           std::optional<URLError> error) {
  if (!task) return;
  if (task->transfer_ && task->transfer_->easy != nullptr) {
    // Must come before the Transfer is reset, as its destructor cleans up the easy handle.
    curl_multi_remove_handle(multi_, task->transfer_->easy);
  }
  task->transfer_.reset();
  std::erase(active_, task);
  complete(task, std::move(error));
}

void SessionEngine::completeWithoutTransfer(const std::shared_ptr<URLSessionDataTask>& task,
                                            URLError error) {
  complete(task, std::move(error));
}

// Reports the end to the delegate, then marks the task completed and wakes its waiters. A task
// already completed is left alone.
void SessionEngine::complete(const std::shared_ptr<URLSessionDataTask>& task,
                             std::optional<URLError> error) {
  std::shared_ptr<URLSessionDataDelegate> delegate;
  {
    std::lock_guard lock(task->mutex_);
    if (task->state_ == URLSessionDataTask::State::completed) return;
    delegate = task->delegate_;
  }
  if (delegate) {
    try {
      delegate->didComplete(*task, error);
    } catch (...) {
      // Nothing is left to end; the task completes either way.
    }
  }
  {
    std::lock_guard lock(task->mutex_);
    // Set only after didComplete has returned, so whoever waits for the completed state knows that
    // callback is over.
    task->state_ = URLSessionDataTask::State::completed;
    task->error_ = std::move(error);
    task->delegate_.reset();
  }
  task->completed_.notify_all();
}

}  // namespace urlsession::detail
