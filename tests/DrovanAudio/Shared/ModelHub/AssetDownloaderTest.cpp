#include <gtest/gtest.h>

#include <fstream>

#include "HubTestSupport.h"
#include "Shared/ModelHub/AssetDownloader.h"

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
    fs::remove_all(temp.path() / "a");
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
    EXPECT_EQ(foundation::FileManager::readFile(target), "new lexicon");

    d.remoteURL = url("/partial");
    AssetDownloader::ensure(d, session, "Test");
    EXPECT_EQ(foundation::FileManager::readFile(target), "part");
  }
  const auto before = server.requests().size();
  AssetDownloader::Descriptor skip{
      "lexicon", url("/lex.txt"), target, true,
      AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)};
  AssetDownloader::ensure(skip, session, "Test");
  EXPECT_EQ(server.requests().size(), before);
  const auto body = AssetDownloader::fetchData(url("/lex.txt"), "lexicon", session, "Test");
  EXPECT_EQ(std::string(body.begin(), body.end()), "new lexicon");
}

}  // namespace
}  // namespace drovan
