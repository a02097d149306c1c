/*
 * Tests one download attempt at a time, plus the retry rules built around it. The attempt helper
 * hands the same partial and etag paths to each call, so what one attempt leaves on disk is what
 * the next one resumes from or discards. Each test scripts the loopback server, runs an attempt,
 * then checks the returned bytes or the error, the headers the server received and the files left
 * behind. The later tests cover ModelHub::fetchFile, which repeats attempts, and RetryPolicy,
 * which decides which errors deserve another one.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>

#include "HubTestSupport.h"
#include "Shared/ModelHub/DownloadSizeLimit.h"
#include "cryptokit/SHA256.h"
#include "foundation/FileError.h"

namespace drovan {
namespace {

using testing::generatedText;
using testing::readAll;
using testsupport::ScriptedResponse;
namespace fs = std::filesystem;

class HubTransferTest : public ::testing::Test {
 protected:
  testing::HubFixture hub;
  fs::path partial() const { return hub.temp.path() / "a.bin.partial"; }
  fs::path etag() const { return hub.temp.path() / "a.bin.partial.etag"; }

  urlsession::URLRequest request(const std::string& route = "/f/a.bin") {
    return HubTransfer::makeAuthorizedRequest(*urlsession::URL::fromString(hub.server.url(route)),
                                              30);
  }
  // An expectedSize of 0 or less stands for a file the listing gave no size for. The defaults
  // leave out the digest check and progress reports.
  fs::path attempt(std::int64_t expectedSize,
                   const DownloadConfig& config = DownloadConfig::defaultConfig(),
                   const std::optional<RemoteFile::ContentID>& id = {},
                   const ModelHub::TransferProgress& progress = {}) {
    return HubTransfer::downloadFileAttempt(1, "a.bin", request(), partial(), etag(), expectedSize,
                                            config, std::nullopt, progress, id);
  }
  // Runs body and hands back the DownloadError it throws for further checks. Exceptions of other
  // types pass through and fail the test with their own message.
  template <class F>
  DownloadError expectDownloadError(F&& body) {
    try {
      body();
    } catch (const DownloadError& e) {
      return e;
    }
    ADD_FAILURE() << "no DownloadError";
    // A placeholder so that the caller can go on; the test has already been marked as failed.
    return DownloadError::invalidResponse();
  }
};

TEST_F(HubTransferTest, DroppedTransferResumesWithRangeAndIfRange) {
  auto dropped = ScriptedResponse::generated(200000);
  // The server closes the connection after 70000 of 200000 bytes, sent in pieces of 10000, so the
  // first attempt ends with a real but incomplete partial file.
  dropped.dropAfterBytes = 70000;
  dropped.chunkSize = 10000;
  hub.server.routeSequence("/f/a.bin", {dropped, ScriptedResponse::generated(200000)});

  EXPECT_ANY_THROW(attempt(200000));
  const auto kept = HubTransfer::partialFileSize(partial());
  // How much was kept depends on timing, so the test reads the size instead of assuming 70000. It
  // must be above 0, or the second attempt would have nothing to resume.
  ASSERT_GT(kept, 0);
  EXPECT_LT(kept, 200000);
  EXPECT_EQ(readAll(etag()), "\"v1\"");

  std::vector<std::int64_t> reports;
  const auto done =
      attempt(200000, DownloadConfig::defaultConfig(), std::nullopt,
              [&](std::int64_t written, std::int64_t) { reports.push_back(written); });
  EXPECT_EQ(readAll(done), generatedText(200000));
  // The validator has no use once the file is complete, and one left behind could be paired with a
  // later, different partial.
  EXPECT_FALSE(fs::exists(etag()));
  const auto requests = hub.server.requests("/f/a.bin");
  ASSERT_EQ(requests.size(), 2u);
  // The resume asks for everything from the first byte not on disk, and If-Range makes the server
  // send the whole file instead if its validator is no longer "v1".
  EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
  ASSERT_FALSE(reports.empty());
  EXPECT_GT(reports.front(), kept);  // counts from the resume offset
}

TEST_F(HubTransferTest, ServerIgnoringRangeRestartsFromZero) {
  std::ofstream(partial()) << "stale bytes that must go";
  std::ofstream(etag()) << "\"v1\"";
  auto whole = ScriptedResponse::generated(5000, "\"v2\"");
  // The server answers a range request with the full body and a new validator. Appending that to
  // the kept bytes would give 24 + 5000 bytes, so the attempt has to truncate first.
  whole.honourRanges = false;
  hub.server.route("/f/a.bin", whole);
  EXPECT_EQ(readAll(attempt(5000)), generatedText(5000));
  // The stale text is 24 bytes long, which is why the resume was asked for at offset 24.
  EXPECT_EQ(hub.server.requests("/f/a.bin")[0].header("Range"), "bytes=24-");
}

TEST_F(HubTransferTest, PartialWithoutUsableSidecarStartsOver) {
  // Without a validator there is no telling whether the kept bytes belong to the current file. A
  // missing sidecar and one holding just white space are treated alike: no Range header, and the
  // file is written anew.
  for (const char* sidecar : {static_cast<const char*>(nullptr), " \n"}) {
    std::ofstream(partial()) << "old";
    if (sidecar) std::ofstream(etag()) << sidecar;
    hub.server.route("/f/a.bin", ScriptedResponse::file("fresh"));
    EXPECT_EQ(readAll(attempt(5)), "fresh");
    EXPECT_FALSE(hub.server.requests("/f/a.bin").back().header("Range"));
    fs::remove(partial());
  }
}

// Runs one attempt per row and checks the error and whether the partial survives. A bad body
// condemns the bytes on disk, while a status error says nothing about them, so those rows keep the
// partial.
TEST_F(HubTransferTest, StatusAndBodyFailures) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::int64_t expectedSize;
    DownloadError::Case errorCase;
    std::string text;  // message or reason
    bool partialKept;
  };
  // Leading white space and an upper-case doctype must not hide the markup from the check.
  auto html = ScriptedResponse::file("\n  <!DOCTYPE HTML><html>rate limited</html>");
  // The body would pass as JSON, so the header alone has to fail this row. The expected text shows
  // the type in lower case, whatever case the server used.
  auto htmlType = ScriptedResponse::file("{}").header("Content-Type", "Text/HTML; Charset=UTF-8");
  // A server sending more than the listing: endlessly without a length, or announcing it.
  auto endless = ScriptedResponse::generated(std::uint64_t{1} << 30);
  // A chunked body announces no length, so the excess can be noticed only while the bytes arrive.
  // That gives the "got more" message, where a declared length gives "got 5000 announced".
  endless.chunked = true;
  const Case cases[] = {
      {"html body", html, -1, DownloadError::Case::invalidArtifact,
       "response body begins with HTML markup", false},
      {"xml body", ScriptedResponse::file("<?xml version=\"1.0\"?><Error/>"), -1,
       DownloadError::Case::invalidArtifact, "response body begins with HTML markup", false},
      {"html type", htmlType, -1, DownloadError::Case::invalidArtifact,
       "server returned Content-Type: text/html; charset=utf-8", false},
      {"empty", ScriptedResponse::file(""), -1, DownloadError::Case::invalidArtifact, "empty file",
       false},
      {"short", ScriptedResponse::generated(999), 1000, DownloadError::Case::invalidArtifact,
       "size mismatch (expected 1000 bytes, got 999)", false},
      {"endless", endless, 1000, DownloadError::Case::invalidArtifact,
       "size mismatch (expected 1000 bytes, got more)", false},
      {"announced", ScriptedResponse::generated(5000), 1000, DownloadError::Case::invalidArtifact,
       "size mismatch (expected 1000 bytes, got 5000 announced)", false},
      // Without a listed size the bound for such files holds (lowered to 4096 bytes here).
      {"endless unlisted", endless, 0, DownloadError::Case::invalidArtifact,
       "size mismatch (expected at most 4096 bytes for a file without a listed size, got more)",
       false},
      {"announced unlisted", ScriptedResponse::generated(5000), -1,
       DownloadError::Case::invalidArtifact,
       "size mismatch (expected at most 4096 bytes for a file without a listed size, got 5000 "
       "announced)",
       false},
      {"404", ScriptedResponse::withStatus(404, "nope"), 10, DownloadError::Case::downloadFailed,
       "", true},
      {"429 plain", ScriptedResponse::withStatus(429), 10, DownloadError::Case::rateLimited,
       "Rate limited while downloading a.bin (HTTP 429)", true},
  };
  // The bound is process-wide and is put back after the loop. At 4096 the 5000-byte response is
  // over it, while the small bodies of the other unlisted rows stay under it.
  const auto previousBound = DownloadSizeLimit::setForTesting(4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(partial()) << "";  // an empty partial: nothing to resume
    hub.server.route("/f/a.bin", c.response);
    const auto error = expectDownloadError([&] { attempt(c.expectedSize); });
    EXPECT_EQ(error.errorCase(), c.errorCase);
    if (!c.text.empty()) {
      EXPECT_EQ(error.message(), c.text);
    }
    // The HTTP status travels inside the error as domain "HTTP" with the status as its code, which
    // is what RetryPolicy later needs to tell a 404 from a 502.
    if (c.errorCase == DownloadError::Case::downloadFailed) {
      EXPECT_EQ(error.underlyingDomain(), "HTTP");
      EXPECT_EQ(error.underlyingCode(), 404);
    }
    EXPECT_EQ(fs::exists(partial()), c.partialKept);
  }
  DownloadSizeLimit::setForTesting(previousBound);
  // A JSON body passes the markup test.
  hub.server.route("/f/a.bin", ScriptedResponse::file(" {\"a\":1}"));
  EXPECT_EQ(readAll(attempt(-1)), " {\"a\":1}");
}

// A 429 or 503 with a readable Retry-After is thrown as a RetryAfterHint carrying the seconds;
// without one it is a plain rateLimited error.
TEST_F(HubTransferTest, RetryAfterBecomesAHint) {
  struct Case {
    int status;
    std::optional<std::string> header;
    std::optional<double> expected;  // none: the bare rateLimited error
  };
  // "7" gives 7 seconds. A negative number and a date in the past both become 0, so a delay is not
  // below zero. "soon" is neither a number nor a date and counts as no header.
  const Case cases[] = {{429, "7", 7.0},
                        {503, "-3", 0.0},
                        {429, "Wed, 21 Oct 2015 07:28:00 GMT", 0.0},
                        {503, "soon", std::nullopt},
                        {429, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    auto response = ScriptedResponse::withStatus(c.status);
    if (c.header) response.header("Retry-After", *c.header);
    hub.server.route("/f/a.bin", response);
    try {
      attempt(10);
      ADD_FAILURE() << "no error";
    } catch (const RetryPolicy::RetryAfterHint& hint) {
      ASSERT_TRUE(c.expected);
      EXPECT_DOUBLE_EQ(hint.retryAfter(), *c.expected);
    } catch (const DownloadError& e) {
      EXPECT_FALSE(c.expected);
      EXPECT_EQ(e.errorCase(), DownloadError::Case::rateLimited);
    }
  }
  // A future HTTP date gives the seconds until then.
  urlsession::HTTPURLResponse future{*urlsession::URL::fromString("http://127.0.0.1/"), 429, {}};
  // The header format has whole seconds and time passes before it is read, so the result may fall
  // slightly short of 100; hence the tolerance of 2 below.
  const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() +
                                                         std::chrono::seconds(100));
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&when));
  future.allHeaderFields.set("Retry-After", text);
  const auto seconds = RetryPolicy::retryAfterSeconds(future);
  ASSERT_TRUE(seconds);
  EXPECT_NEAR(*seconds, 100, 2);
}

// Ten kept bytes of an expected 20 make the attempt ask for a range, which the server refuses.
// Both files must go, or the next attempt would ask for the same refused range again.
TEST_F(HubTransferTest, RangeRejectedWith416DiscardsThePartial) {
  std::ofstream(partial()) << "0123456789";
  std::ofstream(etag()) << "\"v1\"";
  hub.server.route("/f/a.bin", ScriptedResponse::withStatus(416));
  const auto error = expectDownloadError([&] { attempt(20); });
  EXPECT_EQ(error.message(), "server rejected resume range (416)");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(etag()));
}

TEST_F(HubTransferTest, DigestIsVerifiedBeforeTheFileIsAccepted) {
  const std::string body = "model weights";
  hub.server.route("/f/a.bin", ScriptedResponse::file(body));
  const RemoteFile::ContentID good{RemoteFile::ContentID::Kind::lfsSHA256,
                                   cryptokit::SHA256::hash(body)};
  EXPECT_EQ(readAll(attempt(static_cast<std::int64_t>(body.size()), DownloadConfig::defaultConfig(),
                            good)),
            body);
  fs::remove(partial());

  RemoteFile::ContentID bad = good;
  // Changes one hex digit, so the digest keeps its length and form and differs in value alone.
  bad.value[0] = bad.value[0] == '0' ? '1' : '0';
  const auto error = expectDownloadError([&] {
    attempt(static_cast<std::int64_t>(body.size()), DownloadConfig::defaultConfig(), bad);
  });
  EXPECT_EQ(error.message(), "content digest mismatch");
  // A mismatch is worth another attempt, but only because the partial is deleted: a full-sized
  // file left there would be taken as complete by the next attempt.
  EXPECT_TRUE(RetryPolicy::isTransient(std::make_exception_ptr(error)));
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(HubTransferTest, StalledTransferIsCancelledAndKeepsItsBytes) {
  auto slow = ScriptedResponse::generated(100000);
  slow.chunkSize = 1000;
  // The server sends 3000 bytes and then pauses for 5 seconds. The config asks for progress within
  // a window of 0.4, so the watchdog has to act during the pause.
  slow.stallAfterBytes = 3000;
  slow.stallFor = std::chrono::milliseconds(5000);
  hub.server.route("/f/a.bin", slow);
  const DownloadConfig config(30, 1024, 0.4, 4);
  const auto start = std::chrono::steady_clock::now();
  const auto error = expectDownloadError([&] { attempt(100000, config); });
  // Ending within 3 seconds shows that the watchdog stopped the transfer, since the server's pause
  // lasts 5 and the request timeout is 30.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(error.errorCase(), DownloadError::Case::stalled);
  EXPECT_EQ(error.window(), 0.4);
  // The bytes sent before the pause and their validator both stay, so a later attempt can resume
  // from there.
  EXPECT_GE(HubTransfer::partialFileSize(partial()), 3000);
  EXPECT_TRUE(fs::exists(etag()));
}

TEST_F(HubTransferTest, WatchdogOffLeavesASlowServerAlone) {
  auto slow = ScriptedResponse::generated(4000);
  slow.stallAfterBytes = 1000;
  slow.stallFor = std::chrono::milliseconds(600);
  hub.server.route("/f/a.bin", slow);
  // The second argument, 0, turns the watchdog off. The pause of 600 ms is three times the window
  // of 0.2 and would otherwise end the transfer.
  EXPECT_EQ(readAll(attempt(4000, DownloadConfig(30, 0, 0.2, 4))), generatedText(4000));
}

// A partial that already has the expected 10 bytes needs no network at all; no route is set up for
// this first call.
TEST_F(HubTransferTest, CompletePartialIsAcceptedWithoutARequest) {
  std::ofstream(partial()) << "0123456789";
  std::ofstream(etag()) << "\"v1\"";
  EXPECT_EQ(readAll(attempt(10)), "0123456789");
  EXPECT_TRUE(hub.server.requests().empty());
  // One byte too long: discarded and fetched again from byte 0.
  std::ofstream(partial()) << "0123456789X";
  std::ofstream(etag()) << "\"v1\"";
  hub.server.route("/f/a.bin", ScriptedResponse::file("abcdefghij"));
  EXPECT_EQ(readAll(attempt(10)), "abcdefghij");
  EXPECT_FALSE(hub.server.requests("/f/a.bin").back().header("Range"));
}

// The token is attached when the URL matches the configured hub, and the rows below vary the host
// and the scheme. The variables are read at each call, so changing them takes effect at once.
TEST_F(HubTransferTest, TokenGoesOnlyToTheHubOrigin) {
  ::setenv("HF_TOKEN", "", 1);
  ::setenv("HUGGING_FACE_HUB_TOKEN", "secret", 1);
  EXPECT_EQ(request().value("Authorization"), "Bearer ");  // the first variable present wins
  ::unsetenv("HF_TOKEN");
  EXPECT_EQ(request().value("Authorization"), "Bearer secret");
  // Same port, but another host name than the registry's base URL, so it counts as a different
  // origin and gets no token.
  const auto other = urlsession::URL::fromString(
      "http://localhost:" + std::to_string(hub.server.port()) + "/f/a.bin");
  EXPECT_FALSE(HubTransfer::makeAuthorizedRequest(*other, 5).value("Authorization"));
  // The host matches here, yet over plain http a hub that is not on the loopback gets no token.
  // The same host over https does.
  ModelRegistry::setBaseURL("http://hub.example.test");
  EXPECT_FALSE(HubTransfer::makeAuthorizedRequest(
                   *urlsession::URL::fromString("http://hub.example.test/x"), 5)
                   .value("Authorization"));
  ModelRegistry::setBaseURL("https://hub.example.test");
  EXPECT_TRUE(HubTransfer::makeAuthorizedRequest(
                  *urlsession::URL::fromString("https://hub.example.test/x"), 5)
                  .value("Authorization"));
  ::unsetenv("HUGGING_FACE_HUB_TOKEN");
}

// The offline check comes before both the request and the handling of the partial, so the kept
// bytes are still there afterwards.
TEST_F(HubTransferTest, OfflineModeSendsNothing) {
  ModelHub::setOfflineMode(true);
  std::ofstream(partial()) << "keep";
  const auto error = expectDownloadError([&] { attempt(10); });
  EXPECT_EQ(error.description(), "DrovanAudio offline mode: download(a.bin) blocked");
  EXPECT_EQ(readAll(partial()), "keep");
  EXPECT_TRUE(hub.server.requests().empty());
}

TEST_F(HubTransferTest, FetchFileRetriesWithTheServersDelay) {
  testing::LogCapture log;
  hub.server.routeSequence(
      "/f/v.json", {ScriptedResponse::withStatus(503).header("Retry-After", "10"),
                    ScriptedResponse::withStatus(429).header("Retry-After", "120"),
                    ScriptedResponse::withStatus(502), ScriptedResponse::file("{\"ok\":true}")});
  const auto body = ModelHub::fetchFile(*urlsession::URL::fromString(hub.server.url("/f/v.json")),
                                        "v.json", 4, 1.0);
  EXPECT_EQ(std::string(body.begin(), body.end()), "{\"ok\":true}");
  // The first delay is the server's 10. The second asks for 120 and is cut to 30. The 502 brings
  // no header, so the policy's own backoff applies: 4.0, which is the base of 1.0 doubled twice.
  EXPECT_EQ(hub.delays(), (std::vector<double>{10.0, 30.0, 4.0}));
  EXPECT_TRUE(log.contains("Retrying in 10.0s (server Retry-After)."));
  EXPECT_TRUE(log.contains("Download attempt 3 for v.json failed: Failed to download v.json: "));

  // A 404 is final at once; after the last attempt the bare error is thrown, never the hint.
  hub.server.route("/f/missing", ScriptedResponse::withStatus(404));
  EXPECT_THROW(ModelHub::fetchFile(*urlsession::URL::fromString(hub.server.url("/f/missing")), "m"),
               DownloadError);
  EXPECT_EQ(hub.server.requests("/f/missing").size(), 1u);
  hub.server.route("/f/busy", ScriptedResponse::withStatus(503).header("Retry-After", "1"));
  // Two attempts are allowed and both get a 503. The error that leaves must be a DownloadError,
  // because callers are not meant to meet the hint used inside the retry loop.
  EXPECT_THROW(ModelHub::fetchFile(*urlsession::URL::fromString(hub.server.url("/f/busy")), "b", 2),
               DownloadError);
}

TEST_F(HubTransferTest, FullDiskFailsCleanly) {
  // A file-size limit makes writes fail like a full disk would.
  struct sigaction ignore {};
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error instead.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit limited = old;
  // Lowering just the soft limit lets the process raise it again afterwards without privileges.
  limited.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  hub.server.route("/f/a.bin", ScriptedResponse::generated(100000));
  bool fileError = false;
  try {
    attempt(100000);
  } catch (const foundation::FileError&) {
    fileError = true;
  } catch (...) {
  }
  // Put back before any check, since the limit covers the whole process and would also hit later
  // tests and a log written to a file. The catch-all above makes sure this line is reached.
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_TRUE(fileError);
  EXPECT_FALSE(fs::exists(hub.temp.path() / "a.bin"));
  EXPECT_LE(HubTransfer::partialFileSize(partial()), 4096);
}

TEST(RetryPolicyTest, Classification) {
  using C = urlsession::URLError::Code;
  // Takes the error by value with its own static type, because make_exception_ptr stores a copy of
  // exactly that type.
  const auto transient = [](auto e) {
    return RetryPolicy::isTransient(std::make_exception_ptr(e));
  };
  EXPECT_TRUE(transient(urlsession::URLError(C::timedOut)));
  EXPECT_TRUE(transient(urlsession::URLError(C::secureConnectionFailed)));
  EXPECT_FALSE(transient(urlsession::URLError(C::cancelled)));
  EXPECT_FALSE(transient(urlsession::URLError(C::badServerResponse)));
  EXPECT_TRUE(transient(DownloadError::stalled("p", 1)));
  EXPECT_TRUE(transient(DownloadError::downloadFailed("p", platform::Error("HTTP", 502, "x"))));
  EXPECT_FALSE(transient(DownloadError::downloadFailed("p", platform::Error("HTTP", 404, "x"))));
  EXPECT_FALSE(transient(DownloadError::modelNotFound("p")));
  // The hint is not transient itself, even though it wraps a rate limit.
  EXPECT_FALSE(transient(RetryPolicy::RetryAfterHint(
      std::make_exception_ptr(DownloadError::rateLimited(429, "m")), 1)));

  const auto cancelled = std::make_exception_ptr(urlsession::URLError(C::cancelled));
  EXPECT_TRUE(RetryPolicy::isCancellation(cancelled));
  // The cancellation sits two levels down. isCancellation has to follow the chain of underlying
  // errors, or a cancelled download would look like a failed one.
  const auto wrapped =
      DownloadError::downloadFailed("outer", DownloadError::downloadFailed("inner", cancelled));
  EXPECT_TRUE(RetryPolicy::isCancellation(std::make_exception_ptr(wrapped)));
  EXPECT_FALSE(
      RetryPolicy::isCancellation(std::make_exception_ptr(DownloadError::stalled("p", 1))));
}

}  // namespace
}  // namespace drovan
