/*
 * Runs URLSession against loopback HTTP servers whose answers, delays, stalls and dropped
 * connections are scripted per route. Fetches come in three forms: data gathers a body and throws
 * URLError, stream and dataTask report to a delegate, and download writes to a file. The servers
 * also log what they receive, so tests can check the headers sent or that nothing was sent at all.
 * Timing checks rely on client limits being much shorter than the scripted delays.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/LoopbackHttpServer.h"
#include "platform/Error.h"
#include "urlsession/URLSession.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;
using urlsession::HTTPURLResponse;
using urlsession::ProxySettings;
using urlsession::ResponseDisposition;
using urlsession::URL;
using urlsession::URLError;
using urlsession::URLRequest;
using urlsession::URLSession;
using urlsession::URLSessionConfiguration;
using urlsession::URLSessionDataDelegate;
using urlsession::URLSessionDataTask;
using Clock = std::chrono::steady_clock;

// Since 7 and 26 share no factor, the text runs through all 26 letters before repeating: a, h, o,
// v, c and so on. Bytes lost or shifted therefore show up in a comparison, unless the shift is a
// multiple of 26.
std::string pattern(std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  return text;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The timeout is in seconds; leaving it out keeps the default.
URLRequest request(const std::string& url, std::optional<double> timeout = std::nullopt) {
  auto parsed = URL::fromString(url);
  EXPECT_TRUE(parsed) << url;
  return URLRequest(*parsed, timeout);
}

// Sessions that ignore the machine's proxy settings, so that the tests see only their own.
URLSessionConfiguration directConfiguration() {
  auto configuration = URLSessionConfiguration::defaultConfiguration();
  configuration.connectionProxyDictionary = ProxySettings::direct();
  return configuration;
}

// Records everything a streaming transfer reports.
class RecordingDelegate : public URLSessionDataDelegate {
 public:
  // The returned disposition decides whether the body follows: cancel ends the transfer before any
  // data is delivered.
  ResponseDisposition didReceiveResponse(URLSessionDataTask&,
                                         const HTTPURLResponse& response) override {
    std::lock_guard lock(mutex);
    responses.push_back(response);
    return refuseResponse ? ResponseDisposition::cancel : ResponseDisposition::allow;
  }
  void didReceiveData(URLSessionDataTask&, std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex);
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    largestChunk = std::max(largestChunk, data.size());
    // A promise may be fulfilled only once and throws on a second attempt, so the flag lets just
    // the first chunk do it.
    if (!firstData.test_and_set()) firstDataSeen.set_value();
  }
  void didComplete(URLSessionDataTask&, const std::optional<URLError>& error) override {
    std::lock_guard lock(mutex);
    // Counted instead of flagged, so that a transfer completing twice is noticed.
    ++completions;
    completionError = error;
  }

  // Callbacks can run on a different thread from the test, so each holds this lock while it
  // touches the fields below.
  std::mutex mutex;
  // Must be set before the transfer starts.
  bool refuseResponse = false;
  std::vector<HTTPURLResponse> responses;
  std::string body;
  std::size_t largestChunk = 0;
  int completions = 0;
  std::optional<URLError> completionError;
  std::atomic_flag firstData;
  std::promise<void> firstDataSeen;
};

class URLSessionTest : public ::testing::Test {
 protected:
  // Declared before the session and so destroyed after it: the session can end its transfers while
  // the server is still there.
  LoopbackHttpServer server;
  URLSession session{directConfiguration()};
};

TEST_F(URLSessionTest, WholeBodyFetchGivesBodyStatusAndCaseInsensitiveHeaders) {
  const std::string body = pattern(300000);
  server.route("/file.bin", ScriptedResponse::file(body, "\"abc\"").header("X-Extra", "1"));
  server.route("/missing", ScriptedResponse::withStatus(404, "nope"));

  auto [data, response] = session.data(request(server.url("/file.bin")));
  EXPECT_EQ(text(data), body);
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.value("etag"), "\"abc\"");
  EXPECT_EQ(response.value("x-EXTRA"), "1");
  EXPECT_EQ(response.expectedContentLength(), static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(response.mimeType(), "application/octet-stream");
  // The response carries the URL that finally answered, which without a redirect is the one
  // requested.
  EXPECT_EQ(response.url.absoluteString(), server.url("/file.bin"));

  // An error status is a response, not a transport error.
  auto [missing, notFound] = session.data(request(server.url("/missing")));
  EXPECT_EQ(notFound.statusCode, 404);
  EXPECT_EQ(text(missing), "nope");

  auto head = request(server.url("/file.bin"));
  head.httpMethod = "HEAD";
  auto [empty, headResponse] = session.data(head);
  EXPECT_TRUE(empty.empty());
  // A HEAD answer has no body, yet its length header still tells what a GET would bring: 300000
  // bytes.
  EXPECT_EQ(headResponse.expectedContentLength(), static_cast<std::int64_t>(body.size()));
}

TEST_F(URLSessionTest, RangeRequestsGetPartialContentUnlessTheServerIgnoresThem) {
  const std::string body = pattern(1000);
  server.route("/ranged", ScriptedResponse::file(body, "\"v7\""));
  auto ignoring = ScriptedResponse::file(body, "\"v7\"");
  // The server will answer a range request with status 200 and the whole file.
  ignoring.honourRanges = false;
  server.route("/unranged", ignoring);

  auto ranged = request(server.url("/ranged"));
  // Of 1000 bytes the last is number 999, so this asks for 900 bytes, and If-Range makes that
  // depend on the tag still being "v7".
  ranged.setValue("bytes=100-", "Range");
  ranged.setValue("\"v7\"", "If-Range");
  auto [part, partial] = session.data(ranged);
  EXPECT_EQ(partial.statusCode, 206);
  EXPECT_EQ(partial.value("Content-Range"), "bytes 100-999/1000");
  EXPECT_EQ(text(part), body.substr(100));
  auto sent = server.requests("/ranged").at(0);
  EXPECT_EQ(sent.header("Range"), "bytes=100-");
  EXPECT_EQ(sent.header("If-Range"), "\"v7\"");

  // A changed validator restarts from the first byte.
  ranged.setValue("\"v6\"", "If-Range");
  auto [whole, restarted] = session.data(ranged);
  EXPECT_EQ(restarted.statusCode, 200);
  EXPECT_EQ(text(whole), body);

  auto unranged = request(server.url("/unranged"));
  unranged.setValue("bytes=100-", "Range");
  auto [full, ignored] = session.data(unranged);
  // Status 200 tells the caller that the data starts at byte 0 and must not be appended to a
  // partial file.
  EXPECT_EQ(ignored.statusCode, 200);
  EXPECT_EQ(text(full), body);

  auto beyond = request(server.url("/ranged"));
  // The first byte asked for lies just past the end, so nothing can be sent and the answer is 416.
  beyond.setValue("bytes=1000-", "Range");
  EXPECT_EQ(session.data(beyond).second.statusCode, 416);
}

TEST_F(URLSessionTest, RedirectsAreFollowedAndCredentialsStayWithTheirOrigin) {
  LoopbackHttpServer storage;  // another port: another origin, like a storage host
  const std::string body = pattern(5000);
  storage.route("/blob", ScriptedResponse::file(body));
  server.route("/resolve/file", ScriptedResponse::redirect(storage.url("/blob"), 302));
  // Resolved against /same/start, the relative target becomes /same/next, which leads on to
  // /same/end.
  server.route("/same/start", ScriptedResponse::redirect("../same/next", 307));
  server.route("/same/next", ScriptedResponse::redirect("/same/end", 301));
  server.route("/same/end", ScriptedResponse::file("done"));

  auto crossing = request(server.url("/resolve/file"));
  crossing.setValue("Bearer secret", "Authorization");
  crossing.setValue("bytes=10-", "Range");
  auto [data, response] = session.data(crossing);
  // The 206 shows that the Range header survived the redirect, while the checks below show that
  // Authorization did not.
  EXPECT_EQ(response.statusCode, 206);
  EXPECT_EQ(response.url.absoluteString(), storage.url("/blob"));
  EXPECT_EQ(text(data), body.substr(10));
  EXPECT_EQ(server.requests("/resolve/file").at(0).header("Authorization"), "Bearer secret");
  auto atStorage = storage.requests("/blob").at(0);
  EXPECT_FALSE(atStorage.header("Authorization").has_value());
  EXPECT_EQ(atStorage.header("Range"), "bytes=10-");

  auto staying = request(server.url("/same/start"));
  staying.setValue("Bearer secret", "Authorization");
  auto [done, final] = session.data(staying);
  EXPECT_EQ(text(done), "done");
  EXPECT_EQ(final.url.absoluteString(), server.url("/same/end"));
  // Both hops stayed on the same host and port, so the credentials went along.
  EXPECT_EQ(server.requests("/same/end").at(0).header("Authorization"), "Bearer secret");
}

TEST_F(URLSessionTest, RedirectLoopsAndTurnedOffRedirectsEndAsThePlatformDoes) {
  // The route redirects to itself, so the client's own limit on redirects has to end the chain.
  server.route("/loop", ScriptedResponse::redirect("/loop"));
  try {
    session.data(request(server.url("/loop")));
    FAIL() << "a redirect loop must fail";
  } catch (const URLError& error) {
    EXPECT_EQ(error.urlErrorCode(), URLError::Code::httpTooManyRedirects);
  }

  auto configuration = directConfiguration();
  // With following turned off, the 302 itself is the result, and the caller sees its Location as
  // the server wrote it.
  configuration.followRedirects = false;
  URLSession noRedirects(configuration);
  auto response = noRedirects.data(request(server.url("/loop"))).second;
  EXPECT_EQ(response.statusCode, 302);
  EXPECT_EQ(response.value("Location"), "/loop");
}

// Transport failures: each row scripts a fault and names the platform error it must give.
TEST_F(URLSessionTest, TransportFailuresMapToThePlatformErrors) {
  auto silent = ScriptedResponse::file(pattern(1000));
  silent.delayBeforeHeaders = 3000ms;
  server.route("/silent", silent);
  auto stalling = ScriptedResponse::file(pattern(200000));
  // Some of the body arrives first, so this checks that the timeout also applies to a silence in
  // mid-transfer.
  stalling.stallAfterBytes = 65536;
  stalling.stallFor = 3000ms;
  server.route("/stalling", stalling);
  auto dropping = ScriptedResponse::file(pattern(200000));
  // The connection closes 130000 bytes short of the full body, which must not pass for a complete
  // answer.
  dropping.dropAfterBytes = 70000;
  server.route("/dropping", dropping);

  int closedPort = 0;
  {
    // The server picks a free port and gives it up at the end of this block, which leaves a port
    // where nobody listens.
    LoopbackHttpServer gone;
    closedPort = gone.port();
  }

  struct Case {
    std::string name;
    std::string url;
    std::optional<double> timeout;
    URLError::Code expected;
  };
  const std::vector<Case> cases = {
      {"silent server", server.url("/silent"), 0.5, URLError::Code::timedOut},
      {"stall mid-body", server.url("/stalling"), 0.5, URLError::Code::timedOut},
      {"dropped connection", server.url("/dropping"), std::nullopt,
       URLError::Code::networkConnectionLost},
      {"closed port", "http://127.0.0.1:" + std::to_string(closedPort) + "/x", std::nullopt,
       URLError::Code::cannotConnectToHost},
      {"TLS to a plain HTTP server", "https://127.0.0.1:" + std::to_string(server.port()) + "/x",
       std::nullopt, URLError::Code::secureConnectionFailed},
      {"unsupported scheme", "ftp://127.0.0.1/x", std::nullopt, URLError::Code::unsupportedURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = Clock::now();
    try {
      session.data(request(c.url, c.timeout));
      // Unlike FAIL, this does not return from the test, so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const URLError& error) {
      EXPECT_EQ(error.urlErrorCode(), c.expected) << error.description();
      EXPECT_EQ(error.domain(), "NSURLErrorDomain");
      EXPECT_EQ(error.failingURL(), URL::fromString(c.url)->absoluteString());
      // Callers treat cancellation differently from failure, so a transport error must not look
      // like one.
      EXPECT_FALSE(platform::isCancellation(error));
    }
    // The scripted silences last 3 s, so ending within 2 s shows that the client gave up by
    // itself.
    EXPECT_LT(Clock::now() - started, 2s);
  }
}

TEST_F(URLSessionTest, ResourceTimeOutBoundsTheWholeTransfer) {
  auto trickling = ScriptedResponse::file(pattern(200000));
  trickling.stallAfterBytes = 1000;
  trickling.stallFor = 3000ms;
  server.route("/trickle", trickling);
  auto configuration = directConfiguration();
  configuration.timeoutIntervalForResource = 0.5;
  URLSession bounded(configuration);
  const auto started = Clock::now();
  try {
    // The request's own timeout of 30 s is far away and the stall lasts 3 s, so only the resource
    // limit of 0.5 s can end this in time.
    bounded.data(request(server.url("/trickle"), 30.0));
    FAIL() << "no error";
  } catch (const URLError& error) {
    EXPECT_EQ(error.urlErrorCode(), URLError::Code::timedOut);
    EXPECT_EQ(error.description(), "The request timed out.");
  }
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST_F(URLSessionTest, StreamingDeliversChunksAndCancelsPromptlyFromAnotherThread) {
  // The body is 8 MiB, but the server pauses after the first 1 MiB, which gives the test a fixed
  // point at which to cancel.
  auto stalling = ScriptedResponse::generated(8 << 20);
  stalling.stallAfterBytes = 1 << 20;
  stalling.stallFor = 5000ms;
  server.route("/big", stalling);

  auto delegate = std::make_shared<RecordingDelegate>();
  auto task = session.dataTask(request(server.url("/big")), delegate);
  // A new task is suspended and sends nothing until resume is called.
  EXPECT_EQ(task->state(), URLSessionDataTask::State::suspended);
  task->resume();
  ASSERT_EQ(delegate->firstDataSeen.get_future().wait_for(5s), std::future_status::ready);

  // Wait until the first megabyte is in, so that the server is stalling.
  const auto deadline = Clock::now() + 5s;
  // The deadline keeps a transfer that stops early from hanging the test; the exact check below
  // then reports it.
  while (task->countOfBytesReceived() < (1 << 20) && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(task->countOfBytesReceived(), 1 << 20);
  EXPECT_EQ(task->countOfBytesExpectedToReceive(), 8 << 20);

  const auto cancelledAt = Clock::now();
  // The join only shows that cancel has returned; completion is reported separately, hence the
  // wait that follows.
  std::thread([task] { task->cancel(); }).join();
  ASSERT_TRUE(task->waitUntilCompleted(2s));
  // Half a second is far below the 5 s stall, so the cancel must have interrupted the waiting
  // transfer.
  EXPECT_LT(Clock::now() - cancelledAt, 500ms);

  std::lock_guard lock(delegate->mutex);
  EXPECT_EQ(delegate->completions, 1);
  ASSERT_TRUE(delegate->completionError);
  EXPECT_EQ(delegate->completionError->code(), -999);
  EXPECT_EQ(delegate->completionError->description(), "cancelled");
  EXPECT_TRUE(platform::isCancellation(*delegate->completionError));
  EXPECT_EQ(task->state(), URLSessionDataTask::State::completed);
  EXPECT_EQ(task->error()->urlErrorCode(), URLError::Code::cancelled);
  // Streamed in bounded pieces, never gathered.
  EXPECT_LE(delegate->largestChunk, 1u << 20);
  // A fatal check, since the loop below trusts this size.
  ASSERT_EQ(delegate->body.size(), 1u << 20);
  // The odd step moves each sample to a different offset within blocks of a power-of-two size, so
  // 256 samples can reveal misplaced chunks.
  for (std::size_t i = 0; i < delegate->body.size(); i += 4099) {
    ASSERT_EQ(static_cast<std::uint8_t>(delegate->body[i]), ScriptedResponse::generatedByte(i));
  }
}

TEST_F(URLSessionTest, ResponseCallbackCanRefuseTheBody) {
  server.route("/refused", ScriptedResponse::file(pattern(100000)));
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->refuseResponse = true;
  // stream blocks until the transfer has ended and returns its error instead of throwing it, so
  // the delegate can be read right after.
  auto error = session.stream(request(server.url("/refused")), delegate);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->urlErrorCode(), URLError::Code::cancelled);
  EXPECT_EQ(delegate->responses.size(), 1u);
  EXPECT_EQ(delegate->responses.at(0).statusCode, 200);
  EXPECT_TRUE(delegate->body.empty());
  // Refusing the body still ends in exactly one completion, here with the cancelled error.
  EXPECT_EQ(delegate->completions, 1);
}

TEST_F(URLSessionTest, CancelledTokenStopsBeforeAnyRequest) {
  server.route("/never", ScriptedResponse::file("x"));
  platform::CancellationToken token;
  // Cancelled before use: stream then returns the error, data throws it, and the server's log
  // stays empty.
  token.cancel();
  auto delegate = std::make_shared<RecordingDelegate>();
  auto error = session.stream(request(server.url("/never")), delegate, token);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->isCancellation());
  EXPECT_THROW(session.data(request(server.url("/never")), token), URLError);
  EXPECT_TRUE(server.requests().empty());

  // A task cancelled while suspended completes without a request too.
  auto task = session.dataTask(request(server.url("/never")), delegate);
  task->cancel();
  // Cancelling must complete a task that was not resumed, or anyone waiting for it would be stuck.
  ASSERT_TRUE(task->waitUntilCompleted(2s));
  EXPECT_EQ(task->error()->urlErrorCode(), URLError::Code::cancelled);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(URLSessionTest, TokenCancelsABlockingFetch) {
  auto silent = ScriptedResponse::file("late");
  silent.delayBeforeHeaders = 5000ms;
  server.route("/slow", silent);
  platform::CancellationToken token;
  // The token is captured by value; its copies share one state, so cancelling this copy reaches
  // the fetch on the main thread.
  auto canceller = std::async(std::launch::async, [token] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  const auto started = Clock::now();
  try {
    session.data(request(server.url("/slow")), token);
    FAIL() << "no error";
  } catch (const URLError& error) {
    EXPECT_TRUE(platform::isCancellation(error));
  }
  // The cancel comes after 200 ms and the server answers after 5 s, so this bound leaves over a
  // second of slack yet rules out waiting for the answer.
  EXPECT_LT(Clock::now() - started, 1500ms);
}

TEST_F(URLSessionTest, OneSessionServesManyThreadsAtOnce) {
  for (int i = 0; i < 8; ++i) {
    // The bodies share the same beginning and differ in length by one byte each, which is enough
    // to expose answers handed to the wrong thread.
    server.route("/f" + std::to_string(i), ScriptedResponse::file(pattern(50000 + i)));
  }
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 8; ++i) {
    // The index is copied because the loop moves on while the thread runs; the session is shared
    // by reference on purpose.
    results.push_back(std::async(std::launch::async, [&, i] {
      return text(session.data(request(server.url("/f" + std::to_string(i)))).first);
    }));
  }
  // get waits for the thread and rethrows any error it ended with, so a failed fetch fails the
  // test here.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i].get(), pattern(50000 + i));
}

TEST_F(URLSessionTest, DownloadStreamsIntoATemporaryFile) {
  server.route("/asset", ScriptedResponse::generated(3 << 20));
  auto [path, response] = session.download(request(server.url("/asset")));
  EXPECT_EQ(response.statusCode, 200);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 3u << 20);
  std::ifstream in(path, std::ios::binary);
  in.seekg(12345);
  EXPECT_EQ(static_cast<std::uint8_t>(in.get()), ScriptedResponse::generatedByte(12345));
  // The file is left to the caller, who has to remove it.
  std::filesystem::remove(path);
}

// Sets an environment variable, or unsets it when value is null, and puts the former state back on
// destruction. Several guards for one name may nest, because locals are destroyed in reverse
// order. The environment belongs to the whole process, so no other thread should be reading it
// while a guard changes it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    // The old text is copied first, since setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty when the variable was not set, which differs from being set to an empty text: the
  // destructor unsets it in the first case.
  std::optional<std::string> old_;
};

TEST_F(URLSessionTest, ProxiesFromTheEnvironmentCarryRequestsButNeverLoopbackOnes) {
  // The loopback server stands in for a forward proxy: it sees absolute request targets.
  server.route("http://models.example.test/weights.bin", ScriptedResponse::file("via proxy"));
  ScopedEnvironment http("http_proxy", server.baseURL().c_str());
  // Both spellings are controlled, so that settings on the machine running the test cannot leak
  // in.
  ScopedEnvironment upper("HTTP_PROXY", nullptr);
  ScopedEnvironment https("https_proxy", nullptr);
  ScopedEnvironment httpsUpper("HTTPS_PROXY", nullptr);
  ScopedEnvironment noProxy("no_proxy", "direct.example.test");
  ScopedEnvironment noProxyUpper("NO_PROXY", nullptr);

  URLSession proxied;  // default configuration: the environment's proxies
  ASSERT_TRUE(proxied.configuration().connectionProxyDictionary);
  EXPECT_EQ(proxied.configuration().connectionProxyDictionary->httpProxy, server.baseURL());

  auto [data, response] = proxied.data(request("http://models.example.test/weights.bin"));
  EXPECT_EQ(text(data), "via proxy");
  // The request line went to the proxy, but the Host header still names the real target.
  EXPECT_EQ(server.requests().back().header("Host"), "models.example.test");

  // Loopback addresses go direct even with a proxy set (here a dead one).
  LoopbackHttpServer local;
  local.route("/local", ScriptedResponse::file("direct"));
  // Covers the earlier http_proxy guard for the rest of the test; the session below is built
  // afterwards, so that it picks up the new value.
  ScopedEnvironment dead("http_proxy", "http://127.0.0.1:9");
  URLSession deadProxy;
  EXPECT_EQ(text(deadProxy.data(request(local.url("/local"))).first), "direct");
  // The no_proxy entry from above still applies and exempts this one host, while other hosts get
  // the proxy.
  EXPECT_FALSE(
      deadProxy.configuration().connectionProxyDictionary->proxyFor("http", "direct.example.test"));
  EXPECT_TRUE(
      deadProxy.configuration().connectionProxyDictionary->proxyFor("http", "other.example.test"));
}

TEST_F(URLSessionTest, HTTPSRequestsTunnelThroughTheHTTPSProxy) {
  auto configuration = URLSessionConfiguration::defaultConfiguration();
  ProxySettings proxies;
  proxies.httpsProxy = server.baseURL();
  configuration.connectionProxyDictionary = proxies;
  URLSession proxied(configuration);
  // The loopback server refuses to open tunnels, so the request fails, but only after asking.
  try {
    proxied.data(request("https://hub.example.test/file"));
    FAIL() << "no error";
  } catch (const URLError& error) {
    EXPECT_EQ(error.urlErrorCode(), URLError::Code::cannotConnectToHost);
  }
  auto sent = server.requests();
  // Just the request for a tunnel was sent: after the refusal the client must not fall back to
  // sending the real request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "CONNECT");
  // The URL names no port, so the tunnel is asked for on 443, the default for HTTPS.
  EXPECT_EQ(sent[0].path, "hub.example.test:443");
}

TEST_F(URLSessionTest, ExplicitProxySettingsWinOverTheEnvironment) {
  server.route("http://hub.example.test/api/models", ScriptedResponse::file("[]"));
  // The environment points to a proxy that does not answer, so the fetch can only succeed through
  // the explicit setting.
  ScopedEnvironment http("http_proxy", "http://127.0.0.1:9");
  auto configuration = URLSessionConfiguration::defaultConfiguration();
  ProxySettings proxies;
  proxies.httpProxy = ProxySettings::proxyURL("127.0.0.1", server.port());
  configuration.connectionProxyDictionary = proxies;
  URLSession proxied(configuration);
  EXPECT_EQ(text(proxied.data(request("http://hub.example.test/api/models")).first), "[]");
}

TEST_F(URLSessionTest, SessionHeadersAndUserAgentFillInWhatRequestsLeaveOut) {
  server.route("/h", ScriptedResponse::file("ok"));
  auto configuration = directConfiguration();
  configuration.httpAdditionalHeaders.set("X-Session", "s");
  // This name is set on both the session and the request; the request's value must win.
  configuration.httpAdditionalHeaders.set("X-Both", "session");
  configuration.userAgent = "agent/1";
  URLSession withHeaders(configuration);
  auto both = request(server.url("/h"));
  both.setValue("request", "X-Both");
  withHeaders.data(both);
  auto sent = server.requests("/h").at(0);
  EXPECT_EQ(sent.header("X-Session"), "s");
  EXPECT_EQ(sent.header("X-Both"), "request");
  EXPECT_EQ(sent.header("User-Agent"), "agent/1");
}

TEST_F(URLSessionTest, DestroyingASessionCancelsItsRunningTasks) {
  auto silent = ScriptedResponse::file("late");
  silent.delayBeforeHeaders = 5000ms;
  server.route("/slow", silent);
  auto delegate = std::make_shared<RecordingDelegate>();
  // Declared outside the block, so the task can still be inspected when its session is gone.
  std::shared_ptr<URLSessionDataTask> task;
  const auto started = Clock::now();
  {
    URLSession shortLived(directConfiguration());
    task = shortLived.dataTask(request(server.url("/slow")), delegate);
    task->resume();
    // Gives the transfer time to start, so that a running request is cancelled and not one about
    // to begin.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(task->state(), URLSessionDataTask::State::completed);
  // Checked without waiting, so the session's destructor must return only after the completion has
  // been delivered.
  EXPECT_EQ(delegate->completions, 1);
  EXPECT_TRUE(task->error()->isCancellation());
}

// A transfer's owner may drop the session from the transfer's own completion.
TEST_F(URLSessionTest, ASessionMayBeDroppedFromItsOwnCallback) {
  server.route("/once", ScriptedResponse::file("once"));
  struct Dropping : URLSessionDataDelegate {
    void didComplete(URLSessionDataTask&, const std::optional<URLError>& error) override {
      failed = error.has_value();
      // Destroys the session inside its own callback, so its destructor must not wait for the very
      // transfer that is calling it.
      owner.reset();
      // Signalled last, so that the test thread wakes only when failed is written and the session
      // is gone.
      done.set_value();
    }
    std::unique_ptr<URLSession> owner;
    // Starts as true, so that only a completion without an error can clear it.
    bool failed = true;
    std::promise<void> done;
  };
  auto delegate = std::make_shared<Dropping>();
  // The delegate owns the session that reports to it, and resetting owner in the callback ends
  // that tie.
  delegate->owner = std::make_unique<URLSession>(directConfiguration());
  auto task = delegate->owner->dataTask(request(server.url("/once")), delegate);
  auto done = delegate->done.get_future();
  task->resume();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(task->waitUntilCompleted(5s));
  EXPECT_FALSE(delegate->failed);
}

}  // namespace
