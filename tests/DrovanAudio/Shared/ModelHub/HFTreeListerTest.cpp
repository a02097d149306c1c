/*
 * Runs the repository file listing against a scripted local hub. A listing starts at the tree
 * route, follows "next" links from page to page and descends into folders the filter admits. The
 * tests cover the result and its order, and the cases where the listing must fail as a whole: a
 * cursor that loops, a link to another origin, an error page or a refused status. Returning the
 * files read so far would look like a complete repository.
 */
#include <gtest/gtest.h>

#include "HubTestSupport.h"
#include "Shared/ModelHub/HFTreeLister.h"

namespace drovan {
namespace {

using testsupport::ScriptedResponse;

// Answers with the body and a JSON content type; callers add a Link header where a further page is
// wanted.
ScriptedResponse json(std::string body) {
  return ScriptedResponse::file(std::move(body)).header("Content-Type", "application/json");
}

class HFTreeListerTest : public ::testing::Test {
 protected:
  testing::HubFixture hub;
  // Lists acct/repo at main. The default filter admits everything, so a test passes its own only
  // when it wants to leave something out.
  std::vector<RemoteFile> list(
      const std::string& path = "",
      HFTreeLister::Include include = [](const std::string&, bool) { return true; }) {
    return ModelHub::listTree("acct/repo", "main", path, include);
  }
};

TEST_F(HFTreeListerTest, PagesDescendsAndReadsIdentifiers) {
  const std::string page2 = hub.server.url("/pages/2");
  // One page with the awkward entries: "lfs" with and without an identifier, a size given as text,
  // an entry without a type and one of another type.
  hub.server.route("/api/models/acct/repo/tree/main",
                   json(R"([{"type":"directory","path":"skip"},{"type":"directory","path":"sub"},
                            {"type":"file","path":"a.json","size":5,"lfs":{"oid":"X"},"oid":"Y"},
                            {"type":"file","path":"noid","size":"12","lfs":{}},
                            {"path":"untyped"},{"type":"symlink","path":"odd"}])")
                       .header("Link", "<" + page2 + ">; REL=\"Next\""));
  // A "prev" link does not continue the listing, so this page is the last.
  hub.server.route("/pages/2", json(R"([{"type":"file","path":"last.bin","size":1.5,"oid":"Z"}])")
                                   .header("Link", "<" + hub.server.url("/x") + ">; rel=prev"));
  hub.server.route("/api/models/acct/repo/tree/main/sub",
                   json(R"([{"type":"file","path":"sub/in.bin","size":3,"oid":"W"}])"));

  // Refuses only the folder "skip"; files pass whatever their name.
  const auto files = list(
      "", [](const std::string& p, bool isDirectory) { return !(isDirectory && p == "skip"); });
  using K = RemoteFile::ContentID::Kind;
  // Folders are read where they appear, so sub/in.bin precedes a.json, and the second page comes
  // last. The "lfs" identifier X wins over the plain Y. Sizes "12" and 1.5 are not whole JSON
  // numbers and become -1, meaning unknown. The untyped and symlink entries are dropped.
  const std::vector<RemoteFile> expected = {
      {"sub/in.bin", 3, RemoteFile::ContentID{K::gitBlobSHA1, "W"}},
      {"a.json", 5, RemoteFile::ContentID{K::lfsSHA256, "X"}},
      {"noid", -1, std::nullopt},
      {"last.bin", -1, RemoteFile::ContentID{K::gitBlobSHA1, "Z"}},
  };
  EXPECT_EQ(files, expected);
  // The refused folder was not even requested, rather than being filtered out afterwards.
  EXPECT_TRUE(hub.server.requests("/api/models/acct/repo/tree/main/skip").empty());
}

TEST_F(HFTreeListerTest, RepeatingCursorStopsWithAWarning) {
  testing::LogCapture log;
  const std::string first = hub.server.url("/api/models/acct/repo/tree/main");
  const std::string second = hub.server.url("/pages/2");
  hub.server.route("/api/models/acct/repo/tree/main",
                   json(R"([{"type":"file","path":"a","size":1}])")
                       .header("Link", "<" + second + ">; rel=next"));
  // Links back to the first page, which closes the loop: without a record of pages already read
  // the listing would not end.
  hub.server.route(
      "/pages/2",
      json(R"([{"type":"file","path":"b","size":1}])").header("Link", "<" + first + ">; rel=next"));
  // The listing is cut short: that is said, instead of a download of half the files.
  try {
    list();
    ADD_FAILURE() << "an incomplete listing was returned";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.description(),
              "Failed to download listing: the hub's listing of the repository root is "
              "incomplete: page 2 links on to " +
                  first + ", a page already read");
  }
  // The warning counts the two pages read before the loop was noticed.
  EXPECT_TRUE(log.contains("Pagination cursor for repo root repeats " + first +
                           "; stopping after 2 page(s)."));
}

TEST_F(HFTreeListerTest, NextLinkToAnotherOriginIsNotFollowed) {
  ::setenv("HF_TOKEN", "secret", 1);
  // A second server has its own port and is therefore another origin, even on the same host.
  testsupport::LoopbackHttpServer elsewhere;
  elsewhere.route("/steal", json("[]"));
  hub.server.route("/api/models/acct/repo/tree/main",
                   json(R"([{"type":"file","path":"a","size":1}])")
                       .header("Link", "<" + elsewhere.url("/steal") + ">; rel=next"));
  try {
    list();
    ADD_FAILURE() << "an incomplete listing was returned";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.description(),
              "Failed to download listing: the hub's listing of the repository root is "
              "incomplete: its next page is at another origin (" +
                  elsewhere.url("/steal") + "), where the listing does not follow");
  }
  // No request arrived at all, so the token cannot have been sent there.
  EXPECT_TRUE(elsewhere.requests().empty());
  // The hub itself did receive the token, which shows that one was in use during this listing.
  EXPECT_EQ(hub.server.requests()[0].header("Authorization"), "Bearer secret");
  ::unsetenv("HF_TOKEN");
}

TEST_F(HFTreeListerTest, ErrorPagesAndRateLimits) {
  // Sent with status 200 and a JSON type, so only the body reveals the error page.
  hub.server.route("/api/models/acct/repo/tree/main",
                   json("  \n<!DOCTYPE html><html><body>Too many requests</body></html>"));
  try {
    list();
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.errorCase(), DownloadError::Case::htmlErrorResponse);
    // rfind at position 0 tests for a prefix; the leading blanks and newline of the body are no
    // longer in the message.
    EXPECT_EQ(e.message().rfind("<!DOCTYPE html>", 0), 0u);
  }
  hub.server.route("/api/models/acct/repo/tree/main",
                   ScriptedResponse::withStatus(401, R"({"error":"x"})"));
  try {
    list();
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.errorCase(), DownloadError::Case::invalidResponse);
  }
  // The first page succeeds and the second is rate limited, so the failure must surface from a
  // later page as well.
  hub.server.route("/api/models/acct/repo/tree/main/d",
                   json("[]").header("Link", "<" + hub.server.url("/p2") + ">; rel=next"));
  hub.server.route("/p2", ScriptedResponse::withStatus(429));
  try {
    list("d");
    FAIL();
  } catch (const DownloadError& e) {
    // Names the listed folder, so the message tells which part of the repository failed.
    EXPECT_EQ(e.message(), "Rate limited while listing files in d (HTTP 429)");
  }
  ModelHub::setOfflineMode(true);
  const auto before = hub.server.requests().size();
  EXPECT_THROW(list(), DownloadError);
  // Offline mode throws before anything is sent; the server's request count does not move.
  EXPECT_EQ(hub.server.requests().size(), before);
}

TEST(HFTreeListerLinkTest, NextRelation) {
  const auto next = [](const std::string& link) {
    urlsession::HTTPURLResponse r{*urlsession::URL::fromString("http://h/"), 200, {}};
    r.allHeaderFields.set("Link", link);
    auto url = HFTreeLister::nextPageURL(r);
    // "-" stands for no next page, so each case compares as plain text.
    return url ? url->absoluteString() : std::string("-");
  };
  // The comma inside the angle brackets belongs to the address and does not separate links. One
  // rel value may hold several relations, here "first next".
  EXPECT_EQ(next("<http://h/a,b>; rel=\"prev\", <http://h/n>; rel=\"first next\""), "http://h/n");
  // Parameter name and relation match in any letter case, and the quotes are optional.
  EXPECT_EQ(next("<http://h/n>; Rel=NEXT"), "http://h/n");
  EXPECT_EQ(next("<http://h/p>; rel=prev"), "-");
  // Without the closing bracket there is no usable address, so the result is no link and not an
  // exception.
  EXPECT_EQ(next("<http://h/p"), "-");
}

}  // namespace
}  // namespace drovan
