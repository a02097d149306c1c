/*
 * Downloads single assets from local servers and checks what ends up on disk, in memory and in the
 * temporary folder. Both transfer modes, through memory and through a file, run against the same
 * expectations. The second test changes two process-wide settings, TMPDIR and the size bound, and
 * puts them back at its end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>

#include "HubTestSupport.h"
#include "Shared/ModelHub/AssetDownloader.h"
#include "Shared/ModelHub/DownloadSizeLimit.h"
#include "hub/LoopbackHub.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using testsupport::ScriptedResponse;

TEST(AssetDownloaderTest, FetchesReplacesSkipsAndRefusesBadStatuses) {
  testsupport::LoopbackHttpServer server;
  foundation::TemporaryDirectory temp;
  urlsession::URLSession session;
  server.route("/lex.txt", ScriptedResponse::file("new lexicon"));
  server.route("/gone", ScriptedResponse::withStatus(404, "not here"));
  server.route("/partial", ScriptedResponse::withStatus(206, "part"));
  const auto url = [&](const char* p) { return *urlsession::URL::fromString(server.url(p)); };
  const fs::path target = temp.path() / "a" / "b" / "lex.txt";

  for (auto mode : {AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter),
                    AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)}) {
    // Removes what the previous mode left, so each mode has to create the folders itself.
    fs::remove_all(temp.path() / "a");
    // The fourth field is false: an existing target is downloaded again. It is true in `skip`
    // further down.
    AssetDownloader::Descriptor d{"lexicon", url("/lex.txt"), target, false, mode};
    EXPECT_EQ(AssetDownloader::ensure(d, session, "Test"), target);  // folders created
    EXPECT_EQ(foundation::FileManager::readFile(target), "new lexicon");
    std::ofstream(target) << "old";
    AssetDownloader::ensure(d, session, "Test");
    EXPECT_EQ(foundation::FileManager::readFile(target), "new lexicon");  // replaced

    d.remoteURL = url("/gone");
    try {
      AssetDownloader::ensure(d, session, "Test");
      FAIL();
    } catch (const AssetDownloader::Error& e) {
      EXPECT_EQ(e.statusCode(), 404);
      EXPECT_EQ(e.description(), "Unexpected response (status 404) while downloading lexicon");
    }
    // The refused response left the earlier file in place.
    EXPECT_EQ(foundation::FileManager::readFile(target), "new lexicon");

    // Status 206 is accepted like 200, and its body replaces the file.
    d.remoteURL = url("/partial");
    AssetDownloader::ensure(d, session, "Test");
    EXPECT_EQ(foundation::FileManager::readFile(target), "part");
  }
  // The target now holds "part", which differs from the server's text. With the flag set its
  // existence is enough, so no request goes out and the content is not compared.
  const auto before = server.requests().size();
  AssetDownloader::Descriptor skip{
      "lexicon", url("/lex.txt"), target, true,
      AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)};
  AssetDownloader::ensure(skip, session, "Test");
  EXPECT_EQ(server.requests().size(), before);
  // Returns the bytes directly; no target path is involved.
  const auto body = AssetDownloader::fetchData(url("/lex.txt"), "lexicon", session, "Test");
  EXPECT_EQ(std::string(body.begin(), body.end()), "new lexicon");
}

// A hub that sends far more than the asset holds: every way of fetching stops at the bound
// with the URL-loading error for an oversized body, writes nothing and leaves no temporary
// file; a body within the bound still arrives whole.
TEST(AssetDownloaderTest, ABodyBeyondTheBoundFailsAndLeavesNothing) {
  foundation::TemporaryDirectory temp;
  const fs::path temporaries = temp.path() / "tmp";
  fs::create_directories(temporaries);
  const char* previousTemp = ::getenv("TMPDIR");
  // Copied before setenv changes the variable. After that only whether `previousTemp` is null
  // matters, to choose between restoring and removing.
  const std::string savedTemp = previousTemp ? previousTemp : "";
  ::setenv("TMPDIR", temporaries.c_str(), 1);
  // Returns the bound that was in force, which is needed for the reset at the end. 256 KiB keeps
  // the transfers short.
  const auto previousBound = DownloadSizeLimit::setForTesting(256 * 1024);

  testsupport::LoopbackHub hub(testsupport::LoopbackHub::Mode::oversized);
  const fs::path source = temp.path() / "repo";
  fs::create_directories(source);
  // The real file has a few bytes, so whatever exceeds the bound comes from the hub's mode and not
  // from the asset.
  std::ofstream(source / "lexicon.txt") << "a small lexicon";
  hub.serveFolder("DrovanInference/kokoro-82m-coreml", source);
  const auto url = *urlsession::URL::fromString(
      hub.server.url("/DrovanInference/kokoro-82m-coreml/resolve/main/lexicon.txt"));
  const fs::path target = temp.path() / "out" / "lexicon.txt";
  urlsession::URLSession session;
  // Passes only if the fetch throws a URLError with the oversize code. A normal return is recorded
  // as a failure, and an exception of another type leaves the lambda and fails the test.
  const auto expectOversized = [&](const std::function<void()>& fetch) {
    try {
      fetch();
      ADD_FAILURE() << "fetched";
    } catch (const urlsession::URLError& error) {
      EXPECT_EQ(error.urlErrorCode(), urlsession::URLError::Code::dataLengthExceedsMaximum);
    }
  };
  for (auto mode : {AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter),
                    AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)}) {
    expectOversized([&] {
      AssetDownloader::ensure({"lexicon", url, target, false, mode}, session, "Test");
    });
  }
  expectOversized([&] { AssetDownloader::fetchData(url, "lexicon", session, "Test"); });
  // Checked after all three fetches, so neither a partial target nor a temporary file of any of
  // them may remain.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_empty(temporaries));
  // Three transfers, each cut off near the bound, not three endless bodies.
  EXPECT_LT(hub.server.bytesSent(), std::uint64_t{64} << 20);

  // Within the bound nothing changes, and an announced length beyond it is refused unread.
  testsupport::LoopbackHttpServer server;
  // 200 KiB lies under the bound of 256 KiB and must arrive in full.
  server.route("/small", ScriptedResponse::generated(200 * 1024));
  // 256 MiB, a thousand times the bound.
  server.route("/announced", ScriptedResponse::generated(std::uint64_t{256} << 20));
  const auto small = AssetDownloader::fetchData(*urlsession::URL::fromString(server.url("/small")),
                                                "small", session, "Test");
  EXPECT_EQ(small.size(), 200u * 1024);
  expectOversized([&] {
    AssetDownloader::fetchData(*urlsession::URL::fromString(server.url("/announced")), "announced",
                               session, "Test");
  });
  // Far below the 256 MiB on offer, so the transfer was given up early. The limit is loose because
  // data may already sit in socket buffers when the client stops.
  EXPECT_LT(server.bytesSent(), std::uint64_t{64} << 20);

  // The bound outlives this test, so leaving it low could make later downloads in the same process
  // fail.
  DownloadSizeLimit::setForTesting(previousBound);
  if (previousTemp) {
    ::setenv("TMPDIR", savedTemp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace drovan
