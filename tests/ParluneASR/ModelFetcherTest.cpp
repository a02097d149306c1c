/*
 * Runs the model fetcher against loopback servers that act as mirror sites. A Variant cuts files
 * into parts and writes the manifest, a Site serves both, and a test then replaces single routes
 * with slow, broken or odd answers before it calls `fetch`. The results are read from three
 * places: the files on disk, the requests each server recorded, and the progress values. A fetch
 * first settles which site's manifest counts, then collects parts in a ".parts" cache and
 * assembles the files. The last tests check the built-in site list, digests and retry delays
 * without a server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Fetcher/ModelFetcher.h"
#include "cryptokit/SHA256.h"
#include "dispatch/Task.h"
#include "foundation/JsonError.h"
#include "foundation/JsonValue.h"
#include "foundation/TemporaryDirectory.h"
#include "http/LoopbackHttpServer.h"
#include "platform/Error.h"
#include "urlsession/URLError.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlune::ModelFetcher;
using testsupport::LoopbackHttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using urlsession::URL;
using urlsession::URLError;

// Makes repeatable content that differs by position and seed. With seed 1, byte 0 is 17 and byte 7
// is 217 + 17 + 1 = 235. Without the `i / 7` term the pattern would repeat every 256 bytes, and
// pieces joined in the wrong order could go unnoticed. Seeds less than 256 apart differ in every
// byte.
std::string bytes(std::size_t length, int seed) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    text[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed) * 17 + i / 7) % 256);
  }
  return text;
}

// Reads in binary so the bytes compare exactly. A file that cannot be opened gives an empty
// string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the parent folders first, since opening the stream would not; an existing file is
// replaced.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every item below `folder`, as relative paths.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> items;
  // The iterator would throw on a missing folder; for these tests that simply means nothing is
  // there.
  if (!fs::exists(folder)) return items;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    items.push_back(fs::relative(item.path(), folder).string());
  }
  std::sort(items.begin(), items.end());
  return items;
}

// A model variant as a mirror publishes it: its files cut into parts of at most `partSize`
// bytes, the part keys "blobs/<file index>/<part index>", and the manifest text.
struct Variant {
  struct File {
    std::string path;
    std::string content;
  };

  // Fills `parts`, `partOrder` and the manifest from the same pieces, so they agree by
  // construction. `partSize` must be above 0 or the inner loop would not advance. An empty file
  // gets no parts.
  Variant(std::string name, std::vector<File> files, std::size_t partSize)
      : name(std::move(name)), files(std::move(files)) {
    foundation::Json list = foundation::Json::array();
    std::int64_t total = 0;
    // `this->` is needed here: the parameter of the same name hides the member and has already
    // been moved from. The same holds for `name` in the manifest below.
    for (std::size_t f = 0; f < this->files.size(); ++f) {
      const auto& file = this->files[f];
      foundation::Json partList = foundation::Json::array();
      for (std::size_t offset = 0, p = 0; offset < file.content.size(); offset += partSize, ++p) {
        const std::string key = "blobs/" + std::to_string(f) + "/" + std::to_string(p);
        const std::string piece = file.content.substr(offset, partSize);
        parts[key] = piece;
        partOrder.push_back(key);
        partList.push_back({{"key", key},
                            {"size", static_cast<std::int64_t>(piece.size())},
                            {"sha256", cryptokit::SHA256::hash(piece)}});
      }
      list.push_back({{"path", file.path},
                      {"size", static_cast<std::int64_t>(file.content.size())},
                      {"sha256", cryptokit::SHA256::hash(file.content)},
                      {"parts", partList}});
      total += static_cast<std::int64_t>(file.content.size());
    }
    manifest = foundation::Json{{"variant", this->name}, {"bytes", total}, {"files", list}}.dump();
  }

  // Taken over the manifest text itself, so even an added space that leaves the JSON meaning alone
  // gives another digest.
  std::string digest() const { return cryptokit::SHA256::hash(manifest); }

  std::string name;
  std::vector<File> files;
  std::map<std::string, std::string> parts;
  // The keys in manifest order. The map sorts them as text, which would put "blobs/0/10" before
  // "blobs/0/2".
  std::vector<std::string> partOrder;
  std::string manifest;
};

// One mirror site on its own loopback server, under "/mirror/".
struct Site {
  // Routes the manifest and every part with good answers. Tests then route the same path again to
  // put a faulty answer in place of the good one.
  explicit Site(const Variant& variant) : variant(variant) {
    server.route(manifestPath(), ScriptedResponse::file(variant.manifest));
    for (const auto& [key, content] : variant.parts) {
      server.route(partPath(key), ScriptedResponse::file(content));
    }
  }
  std::string manifestPath() const { return "/mirror/" + variant.name + "/manifest.json"; }
  std::string partPath(const std::string& key) const {
    return "/mirror/" + variant.name + "/" + key;
  }
  URL url() const { return *URL::fromString(server.url("/mirror/")); }
  // Counts each request that is not for the manifest, so a request to an unexpected path shows up
  // in the number too.
  std::size_t partRequests() const {
    std::size_t count = 0;
    for (const auto& request : server.requests()) {
      if (request.path != manifestPath()) ++count;
    }
    return count;
  }

  // Kept by reference: the Variant must outlive the Site, so a temporary must not be passed in.
  const Variant& variant;
  LoopbackHttpServer server;
};

// Fetcher settings for tests: no waits between attempts, quick progress reports, no proxies,
// and the given pinned digests instead of the real ones.
ModelFetcher::Options testOptions(std::map<std::string, std::string> pinned = {}) {
  // With the default argument no variant has a pinned digest, so only the first site's manifest
  // can be accepted.
  ModelFetcher::Options options;
  options.pinnedManifestDigests = std::move(pinned);
  options.retryDelay = [](int) { return ModelFetcher::Clock::duration::zero(); };
  options.reportInterval = 20ms;
  options.proxies = urlsession::ProxySettings::direct();
  return options;
}

// Progress values as the fetcher reported them, from whatever thread.
struct ProgressLog {
  // The callback holds `this`, so the log has to outlive the fetch that reports to it.
  ModelFetcher::Progress callback() {
    return [this](double value) {
      std::lock_guard lock(mutex);
      values.push_back(value);
    };
  }
  std::vector<double> snapshot() {
    std::lock_guard lock(mutex);
    return values;
  }
  std::mutex mutex;
  std::vector<double> values;
};

// Returns what `body` threw with its type intact, or null if it returned normally, so that a test
// can examine the error after the call.
template <class Body>
std::exception_ptr failureOf(Body&& body) {
  try {
    body();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Gives 0 for an exception of another type, which then fails the comparison with the expected
// code.
long urlErrorCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const URLError& e) {
    return e.code();
  } catch (...) {
    return 0;
  }
}

// With parts of 4,096 bytes, the first file gives 4,096, 4,096 and 1,808 as "blobs/0/0" to
// "blobs/0/2", the second gives 2,500 as "blobs/1/0", and the empty file gives none. That makes
// four parts and 12,500 bytes.
Variant smallVariant() {
  return Variant(
      "tiny-model",
      {{"model.bin", bytes(10'000, 1)}, {"sub/dir/vocab.json", bytes(2'500, 2)}, {"empty.txt", ""}},
      4'096);
}

// The model folder is only a path at the start. No test finds it on disk unless it or the fetcher
// made it, which is what lets a test check that a failed fetch created nothing.
class ModelFetcherTest : public ::testing::Test {
 protected:
  foundation::TemporaryDirectory temp{"model-fetcher-test"};
  fs::path folder = temp.path() / "models" / "tiny-model";

  // Compares the content of each file and then looks for working names anywhere in the tree: the
  // part cache, files under assembly and partial downloads must all be gone after a successful
  // fetch.
  void expectInstalled(const Variant& variant) {
    for (const auto& file : variant.files) {
      EXPECT_EQ(readFile(folder / file.path), file.content) << file.path;
    }
    for (const auto& item : listing(folder)) {
      EXPECT_EQ(item.find(".parts"), std::string::npos) << item;
      EXPECT_EQ(item.find(".incomplete"), std::string::npos) << item;
      EXPECT_EQ(item.find(".partial"), std::string::npos) << item;
    }
  }
};

TEST_F(ModelFetcherTest, InstallsEveryFileFromItsPartsAndCleansUp) {
  const Variant variant = smallVariant();
  Site site(variant);
  ProgressLog progress;
  ModelFetcher fetcher({site.url()}, progress.callback(), testOptions());
  fetcher.fetch(variant.name, folder);

  expectInstalled(variant);
  // A key with "/" is requested as nested path segments, each part once.
  EXPECT_EQ(site.server.requests(site.partPath("blobs/0/2")).size(), 1u);
  // Four parts, four requests: the empty file is installed without one.
  EXPECT_EQ(site.partRequests(), variant.parts.size());

  const auto values = progress.snapshot();
  ASSERT_GE(values.size(), 2u);
  EXPECT_DOUBLE_EQ(values.front(), 0.0);
  // Looks for 1 anywhere in the list, as the order of the reports is not what this test checks.
  EXPECT_NE(std::find(values.begin(), values.end(), 1.0), values.end());
  for (double value : values) {
    EXPECT_GE(value, 0.0);
    EXPECT_LE(value, 1.0);
  }
}

TEST_F(ModelFetcherTest, CompleteFolderIsNotDownloadedAgain) {
  const Variant variant = smallVariant();
  Site site(variant);
  for (const auto& file : variant.files) writeFile(folder / file.path, file.content);
  ProgressLog progress;
  ModelFetcher fetcher({site.url()}, progress.callback(), testOptions());
  fetcher.fetch(variant.name, folder);

  // The manifest is asked for even when everything is in place; what is saved is the transfer of
  // the parts.
  EXPECT_EQ(site.server.requests(site.manifestPath()).size(), 1u);
  EXPECT_EQ(site.partRequests(), 0u);
  expectInstalled(variant);
  // The first report is already 1, so a complete model does not show a bar starting from 0.
  EXPECT_DOUBLE_EQ(progress.snapshot().front(), 1.0);
}

// The second site answers at once and the first after 2 s. A second copy with the pinned digest
// wins without waiting. If its digest differs, or none is pinned, its answer is turned down
// however early it comes, and the fetch waits for the first site.
TEST_F(ModelFetcherTest, ManifestRaceTakesThePinnedCopyOnlyWhenItsDigestMatches) {
  const Variant variant = smallVariant();
  Variant altered = variant;
  // The text is still valid JSON with the same files, so only the digest can be the reason to
  // refuse it.
  altered.manifest += " ";  // one byte more: same content, other digest

  struct Case {
    const char* name;
    const Variant* second;
    bool pinned;
    bool secondWins;
  };
  const Case cases[] = {
      {"pinned copy answering first wins", &variant, true, true},
      {"copy differing by a byte is refused", &altered, true, false},
      {"variant without a pinned digest comes from the first site", &variant, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by the previous case would count as installed, and no part would be requested.
    fs::remove_all(folder);
    Site first(variant);
    Site second(*c.second);
    auto slow = ScriptedResponse::file(variant.manifest);
    // Long enough that the second site answers first even on a loaded machine.
    slow.delayBeforeHeaders = 2s;
    first.server.route(first.manifestPath(), slow);

    std::map<std::string, std::string> pinned;
    if (c.pinned) pinned[variant.name] = variant.digest();
    ModelFetcher fetcher({first.url(), second.url()}, {}, testOptions(pinned));
    fetcher.fetch(variant.name, folder);

    expectInstalled(variant);
    // Parts come from the winner.
    EXPECT_EQ(second.partRequests(), c.secondWins ? variant.parts.size() : 0u);
    // The site that lost the race gets no part requests at all as long as the winner's parts are
    // good.
    EXPECT_EQ(first.partRequests(), c.secondWins ? 0u : variant.parts.size());
  }
}

TEST_F(ModelFetcherTest, FailedRaceThrowsTheLastErrorAndCreatesNothing) {
  const Variant variant = smallVariant();
  struct Case {
    const char* name;
    ScriptedResponse first;
    std::optional<std::chrono::milliseconds> secondDelay;  // none: a single site
    long expected;
  };
  // Delayed so that the refusal of the copy, which is sent at once, comes in first.
  auto slowMissing = ScriptedResponse::withStatus(404);
  slowMissing.delayBeforeHeaders = 200ms;
  // The first two cases fail in the same two ways but in opposite order. When the 404 comes first,
  // the copy's refusal at 200 ms is reported; when the 404 is held for 200 ms, the 404 is. So the
  // time of arrival decides, not the order of the sites. The 206 answer carries the complete
  // manifest and still fails, because its status alone rules it out.
  const Case cases[] = {
      // The unpinned copy answers last and its refusal is what the caller hears.
      {"first site down, copy not pinned", ScriptedResponse::withStatus(404), 200ms,
       static_cast<long>(URLError::Code::cannotDecodeContentData)},
      {"first site down after the copy was refused", slowMissing, 0ms,
       static_cast<long>(URLError::Code::badServerResponse)},
      {"partial content is no manifest", ScriptedResponse::withStatus(206, variant.manifest),
       std::nullopt, static_cast<long>(URLError::Code::badServerResponse)},
      {"not modified is no manifest", ScriptedResponse::withStatus(304), std::nullopt,
       static_cast<long>(URLError::Code::badServerResponse)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site first(variant);
    Site second(variant);
    first.server.route(first.manifestPath(), c.first);
    std::vector<URL> sites{first.url()};
    if (c.secondDelay) {
      auto answer = ScriptedResponse::file(variant.manifest);
      answer.delayBeforeHeaders = *c.secondDelay;
      second.server.route(second.manifestPath(), answer);
      sites.push_back(second.url());
    }
    ModelFetcher fetcher(sites, {}, testOptions());
    const auto error = failureOf([&] { fetcher.fetch(variant.name, folder); });
    EXPECT_EQ(urlErrorCode(error), c.expected);
    // The race is settled before anything is written, so a failure leaves not even an empty
    // folder.
    EXPECT_FALSE(fs::exists(folder));
  }

  // With no site to ask there is no answer to report, and the fetch still has to end with an error
  // rather than return as if done.
  ModelFetcher none({}, {}, testOptions());
  EXPECT_EQ(urlErrorCode(failureOf([&] { none.fetch(variant.name, folder); })),
            static_cast<long>(URLError::Code::cannotConnectToHost));
}

TEST(ModelFetcherManifestTest, DecodesStrictlyAndRefusesUnsafeNames) {
  const std::string part = R"({"key":"a/b.bin","size":3,"sha256":"x"})";
  auto manifest = [](const std::string& files) {
    return R"({"variant":"v","bytes":3,"files":[)" + files + "]}";
  };
  // The defaults fit together: one part of 3 bytes in a file of size 3. A case passes another size
  // or another part to break a rule.
  auto file = [&](const std::string& path, const std::string& parts,
                  const std::string& size = "3") {
    return R"({"path":")" + path + R"(","size":)" + size + R"(,"sha256":"y","parts":[)" + parts +
           "]}";
  };
  auto keyed = [](const std::string& key) {
    return R"({"key":")" + key + R"(","size":3,"sha256":"x"})";
  };

  // Strict decoding concerns the required fields. Unknown ones, here "extra" and "more", are
  // ignored, so a manifest may carry additional data.
  const auto decoded = foundation::decodeJson<ModelFetcher::Manifest>(
      R"({"variant":"v","bytes":3,"extra":[1],"files":[{"path":"m/x.bin","size":3,"sha256":"y","more":{},"parts":[)" +
      part + "]}]}");
  ASSERT_EQ(decoded.files.size(), 1u);
  EXPECT_EQ(decoded.files[0].parts[0].key, "a/b.bin");
  // A key becomes one flat file name in the part cache, with "/" written as "__". That is why the
  // keys "a/b.bin" and "a__b.bin" must not appear together: both parts would use the same cache
  // file.
  EXPECT_EQ(ModelFetcher::cacheName("a/b.bin"), "a__b.bin");

  // Beyond names that leave the folder, the list covers clashes between working files. The part
  // "k" is downloaded to "k.partial", which is also the cache name of a key "k.partial". The file
  // "a" is assembled as "a.incomplete", which another path may not claim. That pair is tried in
  // both orders, so the check cannot depend on which is listed first.
  const std::pair<const char*, std::string> refused[] = {
      {"file without sha256", manifest(R"({"path":"x","size":3,"parts":[)" + part + "]}")},
      {"size as a string", manifest(file("x", part, "\"3\""))},
      {"negative size", manifest(file("x", R"({"key":"k","size":-1,"sha256":"x"})", "-1"))},
      {"parts not adding up to the size", manifest(file("x", part, "4"))},
      {"key ..", manifest(file("x", keyed("..")))},
      {"key climbing out", manifest(file("x", keyed("a/../../b")))},
      {"absolute key", manifest(file("x", keyed("/etc/passwd")))},
      {"key with an empty segment", manifest(file("x", keyed("a//b")))},
      {"key .", manifest(file("x", keyed(".")))},
      {"empty key", manifest(file("x", keyed("")))},
      {"path ..", manifest(file("..", part))},
      {"path climbing out", manifest(file("../outside.bin", part))},
      {"absolute path", manifest(file("/tmp/x", part))},
      {"path ending in a slash", manifest(file("dir/", part))},
      {"path in the part cache", manifest(file(".parts/x", part))},
      {"keys sharing a cache file", manifest(file("x", part) + "," + file("y", keyed("a__b.bin")))},
      {"key colliding with a partial file",
       manifest(file("x", keyed("k")) + "," + file("y", keyed("k.partial")))},
      {"path colliding with a file under assembly",
       manifest(file("a", keyed("k")) + "," + file("a.incomplete", keyed("l")))},
      {"file under assembly listed first",
       manifest(file("a.incomplete", keyed("k")) + "," + file("a", keyed("l")))},
      {"path listed twice", manifest(file("a", keyed("k")) + "," + file("a", keyed("l")))},
  };
  for (const auto& [name, text] : refused) {
    EXPECT_THROW(foundation::decodeJson<ModelFetcher::Manifest>(text), foundation::JsonError)
        << name;
  }
}

TEST_F(ModelFetcherTest, UnsafeManifestTouchesNothingOnDisk) {
  // A manifest whose key is ".." would otherwise make the part cache's parent (the model
  // folder) the cache file that promotion deletes.
  const std::string part = bytes(100, 3);
  // Size and digest both match the part the server would send, so nothing but the key can cause
  // the refusal.
  const std::string digest = cryptokit::SHA256::hash(part);
  const std::string keys[] = {"..", "../../outside.bin"};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    LoopbackHttpServer server;
    const std::string manifest =
        foundation::Json{{"variant", "tiny-model"},
                         {"bytes", 100},
                         {"files",
                          {{{"path", "model.bin"},
                            {"size", 100},
                            {"sha256", digest},
                            {"parts", {{{"key", key}, {"size", 100}, {"sha256", digest}}}}}}}}
            .dump();
    server.route("/mirror/tiny-model/manifest.json", ScriptedResponse::file(manifest));
    // Where such keys lead once the URL is normalised: the part would be there to take.
    server.route("/mirror/", ScriptedResponse::file(part));
    // From "/mirror/tiny-model/", the key "../../outside.bin" resolves to this path, and ".."
    // resolves to the route above.
    server.route("/outside.bin", ScriptedResponse::file(part));
    writeFile(folder / "keep.bin", "kept");
    // On disk the second key would lead from ".parts" inside the model folder up to this file,
    // next to the model folder.
    writeFile(temp.path() / "models" / "outside.bin", "outside");

    ModelFetcher fetcher({*URL::fromString(server.url("/mirror/"))}, {}, testOptions());
    // The error type shows that decoding the manifest refused the key, before any part was
    // considered.
    EXPECT_THROW(fetcher.fetch("tiny-model", folder), foundation::JsonError);
    EXPECT_EQ(readFile(folder / "keep.bin"), "kept");
    EXPECT_EQ(readFile(temp.path() / "models" / "outside.bin"), "outside");
    EXPECT_EQ(listing(folder), std::vector<std::string>{"keep.bin"});
    EXPECT_EQ(server.requests().size(), 1u);  // the manifest only
  }
}

// One part of 20,000 bytes breaks off after 6,000. The second attempt asks for the rest from byte
// 6,000 on, so the bytes already received are not sent again.
TEST_F(ModelFetcherTest, DroppedTransferResumesWithRange) {
  const Variant variant("tiny-model", {{"model.bin", bytes(20'000, 4)}}, 20'000);
  Site site(variant);
  const std::string key = variant.partOrder.front();
  auto dropped = ScriptedResponse::file(variant.parts.at(key));
  dropped.dropAfterBytes = 6'000;
  dropped.chunkSize = 1'000;
  site.server.routeSequence(site.partPath(key),
                            {dropped, ScriptedResponse::file(variant.parts.at(key))});

  ModelFetcher fetcher({site.url()}, {}, testOptions());
  fetcher.fetch(variant.name, folder);

  expectInstalled(variant);
  const auto requests = site.server.requests(site.partPath(key));
  ASSERT_EQ(requests.size(), 2u);
  // A first attempt with nothing on disk must not send a range.
  EXPECT_FALSE(requests[0].header("Range"));
  EXPECT_EQ(requests[1].header("Range"), "bytes=6000-");
}

TEST_F(ModelFetcherTest, PartialFileFromAnEarlierFetchIsResumedOrReplaced) {
  const Variant variant("tiny-model", {{"model.bin", bytes(5'000, 5)}}, 5'000);
  const std::string key = variant.partOrder.front();
  const std::string content = variant.parts.at(key);
  const fs::path partial = folder / ".parts" / (ModelFetcher::cacheName(key) + ".partial");

  struct Case {
    const char* name;
    std::string partialContent;
    bool serverHonoursRange;
    std::optional<std::string> expectedRange;
  };
  // Only a partial file shorter than the part is continued. With 1,000 bytes on disk the range
  // starts at 1000; a 200 answer sends the whole part, which must replace those bytes and not
  // follow them. A file of full length is judged by its digest without a request, and if it is
  // wrong, or longer than the part, the part is fetched from 0 with no range.
  const Case cases[] = {
      {"resumed with a 206 answer", content.substr(0, 1'000), true, "bytes=1000-"},
      {"rewritten by a 200 answer", content.substr(0, 1'000), false, "bytes=1000-"},
      {"complete and right: promoted without a request", content, true, std::nullopt},
      {"complete but wrong: fetched whole", bytes(5'000, 99), true, std::nullopt},
      {"longer than the part: fetched whole", content + "xx", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    writeFile(partial, c.partialContent);
    Site site(variant);
    auto answer = ScriptedResponse::file(content);
    answer.honourRanges = c.serverHonoursRange;
    site.server.route(site.partPath(key), answer);

    ModelFetcher fetcher({site.url()}, {}, testOptions());
    fetcher.fetch(variant.name, folder);

    expectInstalled(variant);
    const auto requests = site.server.requests(site.partPath(key));
    // Only the partial file that already holds the right content can do without the server.
    if (c.partialContent == content) {
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_FALSE(requests.empty());
      EXPECT_EQ(requests.back().header("Range"), c.expectedRange);
    }
  }
}

// The first cached part has the right 4,096 bytes in length but content from another seed.
// Trusting its size would build a broken model file, so it is fetched again, while the good part
// beside it is used as it is.
TEST_F(ModelFetcherTest, CachedPartIsCheckedByDigestNotOnlyBySize) {
  const Variant variant = smallVariant();
  const std::string staleKey = variant.partOrder[0];
  const std::string goodKey = variant.partOrder[1];
  // Left by an interrupted fetch of an older manifest: right size, other content.
  writeFile(folder / ".parts" / ModelFetcher::cacheName(staleKey),
            bytes(variant.parts.at(staleKey).size(), 42));
  writeFile(folder / ".parts" / ModelFetcher::cacheName(goodKey), variant.parts.at(goodKey));
  Site site(variant);

  ModelFetcher fetcher({site.url()}, {}, testOptions());
  fetcher.fetch(variant.name, folder);

  expectInstalled(variant);
  EXPECT_EQ(site.server.requests(site.partPath(staleKey)).size(), 1u);
  EXPECT_TRUE(site.server.requests(site.partPath(goodKey)).empty());
}

// One part fails at the first site in three ways, and each time the very next attempt goes to the
// second site. The rest of the model keeps coming from the first.
TEST_F(ModelFetcherTest, FailedAttemptMovesToTheNextSite) {
  const Variant variant = smallVariant();
  const std::string key = variant.partOrder[1];
  auto dropped = ScriptedResponse::file(variant.parts.at(key));
  dropped.dropAfterBytes = 1'000;
  dropped.chunkSize = 500;
  struct Case {
    const char* name;
    ScriptedResponse firstAnswer;
    bool resumedOnSecond;
  };
  const Case cases[] = {
      {"wrong digest", ScriptedResponse::file(bytes(variant.parts.at(key).size(), 77)), false},
      {"site down", ScriptedResponse::withStatus(503), false},
      {"connection dropped", dropped, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    Site first(variant);
    Site second(variant);
    // Both manifests match the pinned digest, so only this delay settles which site wins and is
    // asked first for parts.
    auto slowManifest = ScriptedResponse::file(variant.manifest);
    slowManifest.delayBeforeHeaders = 200ms;  // the first site wins the race
    second.server.route(second.manifestPath(), slowManifest);
    first.server.route(first.partPath(key), c.firstAnswer);

    ModelFetcher fetcher({first.url(), second.url()}, {},
                         testOptions({{variant.name, variant.digest()}}));
    fetcher.fetch(variant.name, folder);

    expectInstalled(variant);
    // One attempt here is enough to move on; the first site is not tried twice in a row.
    EXPECT_EQ(first.server.requests(first.partPath(key)).size(), 1u);
    const auto retried = second.server.requests(second.partPath(key));
    ASSERT_EQ(retried.size(), 1u);
    // A rejected part starts again from 0; a dropped one carries on where it stopped.
    EXPECT_EQ(retried[0].header("Range"),
              c.resumedOnSecond ? std::optional<std::string>("bytes=1000-") : std::nullopt);
    // A failure moves the part concerned and not the whole fetch, so this is the only part the
    // second site serves.
    EXPECT_EQ(second.partRequests(), 1u);
  }
}

TEST_F(ModelFetcherTest, BodyLongerThanThePartIsCutOffAtThePartSize) {
  const Variant variant("tiny-model", {{"model.bin", bytes(1'000, 9)}}, 1'000);
  const std::string key = variant.partOrder.front();
  Site site(variant);
  // Megabytes for a part of a thousand bytes, then a long pause: a writer that kept going would
  // sit through the pause and fill the disk with bytes that can only be thrown away.
  auto endless = ScriptedResponse::generated(64 * 1024 * 1024);
  endless.stallAfterBytes = 200'000;
  endless.stallFor = 20s;
  // The second answer is the real part: bytes cut from the long body do not match the digest, so a
  // further attempt is needed to complete the file.
  site.server.routeSequence(site.partPath(key),
                            {endless, ScriptedResponse::file(variant.parts.at(key))});

  ModelFetcher fetcher({site.url()}, {}, testOptions());
  const auto started = std::chrono::steady_clock::now();
  fetcher.fetch(variant.name, folder);
  // Well below the 20 s pause. A transfer that read on past the 1,000 bytes would reach the pause
  // at 200,000 and miss this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  expectInstalled(variant);
  EXPECT_GE(site.server.requests(site.partPath(key)).size(), 2u);
}

// Eight attempts alternate between two sites, which makes four each. The test options set the
// delay between attempts to zero; with the default delays this would take over a minute.
TEST_F(ModelFetcherTest, PartFailingEveryAttemptFailsTheFetchAfterEightAlternatingAttempts) {
  const Variant variant = smallVariant();
  const std::string key = variant.partOrder[0];
  Site first(variant);
  Site second(variant);
  auto slowManifest = ScriptedResponse::file(variant.manifest);
  slowManifest.delayBeforeHeaders = 200ms;
  second.server.route(second.manifestPath(), slowManifest);
  // The two statuses differ, but both must count as an ordinary failed attempt, and both end as
  // the same error code.
  first.server.route(first.partPath(key), ScriptedResponse::withStatus(416));
  second.server.route(second.partPath(key), ScriptedResponse::withStatus(404));

  ModelFetcher fetcher({first.url(), second.url()}, {},
                       testOptions({{variant.name, variant.digest()}}));
  const auto error = failureOf([&] { fetcher.fetch(variant.name, folder); });
  EXPECT_EQ(urlErrorCode(error), static_cast<long>(URLError::Code::badServerResponse));
  EXPECT_EQ(first.server.requests(first.partPath(key)).size(), 4u);
  EXPECT_EQ(second.server.requests(second.partPath(key)).size(), 4u);
  // Nothing half-built is left in place of a file; only the part cache stays for a resume.
  for (const auto& item : listing(folder)) {
    // Other parts may have arrived in full before the fetch gave up; they stay in the cache so
    // that the next fetch need not load them again.
    EXPECT_TRUE(item.starts_with(".parts")) << item;
  }
}

TEST_F(ModelFetcherTest, RunsAtMostThreeTransfersAtOnce) {
  const Variant variant("tiny-model", {{"model.bin", bytes(10 * 1'000, 6)}}, 1'000);
  ASSERT_EQ(variant.parts.size(), 10u);
  Site site(variant);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  for (const auto& [key, content] : variant.parts) {
    site.server.routeHandler(site.partPath(key), [&, content = content](const RecordedRequest&) {
      // Raises `most` to the number now running. When another thread changes `most` first, the
      // exchange fails and reloads `seen`, and the loop ends as soon as the stored maximum is no
      // longer smaller.
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Holds each answer long enough for the transfers to overlap; with instant answers the limit
      // might not be reached.
      std::this_thread::sleep_for(100ms);
      --running;
      return ScriptedResponse::file(content);
    });
  }
  ModelFetcher fetcher({site.url()}, {}, testOptions());
  fetcher.fetch(variant.name, folder);
  expectInstalled(variant);
  // Equality checks both sides: more than three would break the limit, and fewer would mean the
  // parts are not fetched in parallel as far as allowed.
  EXPECT_EQ(most.load(), 3);
}

TEST_F(ModelFetcherTest, ProgressIsReportedWhileTransfersRun) {
  const Variant variant("tiny-model", {{"model.bin", bytes(40'000, 7)}}, 40'000);
  Site site(variant);
  auto slow = ScriptedResponse::file(variant.parts.begin()->second);
  // The pause at 20,000 of 40,000 bytes lasts 200 ms against a report interval of 20 ms, so
  // several reports can fall into it, each with exactly 0.5.
  slow.stallAfterBytes = 20'000;
  slow.stallFor = 200ms;
  site.server.route(site.partPath(variant.partOrder.front()), slow);
  ProgressLog progress;
  ModelFetcher fetcher({site.url()}, progress.callback(), testOptions());
  fetcher.fetch(variant.name, folder);

  const auto values = progress.snapshot();
  EXPECT_DOUBLE_EQ(values.front(), 0.0);
  // Half the bytes were on disk while the transfer paused.
  EXPECT_NE(std::find(values.begin(), values.end(), 0.5), values.end());
  EXPECT_NE(std::find(values.begin(), values.end(), 1.0), values.end());
}

// The server sends 10,000 of 30,000 bytes and then stalls. The fetch is cancelled in the stall,
// the bytes on disk stay, and a second fetch with the same fetcher asks for the rest only.
TEST_F(ModelFetcherTest, CancelledFetchKeepsItsPartialFileForTheNextFetch) {
  const Variant variant("tiny-model", {{"model.bin", bytes(30'000, 8)}}, 30'000);
  const std::string key = variant.partOrder.front();
  Site site(variant);
  auto stalled = ScriptedResponse::file(variant.parts.at(key));
  stalled.stallAfterBytes = 10'000;
  stalled.stallFor = 30s;
  site.server.route(site.partPath(key), stalled);
  const fs::path partial = folder / ".parts" / (ModelFetcher::cacheName(key) + ".partial");

  ModelFetcher fetcher({site.url()}, {}, testOptions());
  auto task = dispatch::TaskHandle<void>::run([&] { fetcher.fetch(variant.name, folder); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Cancelling earlier would leave a partial file of unknown size. The deadline keeps a fetch that
  // writes nothing from hanging the test.
  while ((!fs::exists(partial) || fs::file_size(partial) < 10'000) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const auto cancelledAt = std::chrono::steady_clock::now();
  task.cancel();
  const auto error = failureOf([&] { task.value(); });
  // The stall would last 30 s, so ending within 5 s shows that the cancel interrupts a transfer
  // that is waiting for data.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 5s);
  ASSERT_TRUE(error);
  EXPECT_TRUE(platform::isCancellation(error));
  EXPECT_EQ(site.server.requests(site.partPath(key)).size(), 1u);  // no attempt after the cancel
  ASSERT_TRUE(fs::exists(partial));
  // Neither cut down nor deleted by the cancel; the next fetch takes its range start from this
  // size.
  EXPECT_EQ(fs::file_size(partial), 10'000u);

  site.server.route(site.partPath(key), ScriptedResponse::file(variant.parts.at(key)));
  fetcher.fetch(variant.name, folder);
  expectInstalled(variant);
  EXPECT_EQ(site.server.requests(site.partPath(key)).back().header("Range"), "bytes=10000-");
}

TEST_F(ModelFetcherTest, CancelledRaceEndsAtOnceAndCreatesNothing) {
  const Variant variant = smallVariant();
  Site first(variant);
  Site second(variant);
  auto slow = ScriptedResponse::file(variant.manifest);
  slow.delayBeforeHeaders = 20s;
  first.server.route(first.manifestPath(), slow);
  second.server.route(second.manifestPath(), slow);

  ModelFetcher fetcher({first.url(), second.url()}, {}, testOptions());
  auto task = dispatch::TaskHandle<void>::run([&] { fetcher.fetch(variant.name, folder); });
  // Neither site answers for 20 s, so this loop can end quickly only because both manifests are
  // requested at the same time. It also makes sure the cancel meets two open requests.
  while (first.server.requests().empty() || second.server.requests().empty()) {
    std::this_thread::sleep_for(5ms);
  }
  const auto cancelledAt = std::chrono::steady_clock::now();
  task.cancel();
  const auto error = failureOf([&] { task.value(); });
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 5s);
  EXPECT_TRUE(error && platform::isCancellation(error));
  // The cancel came before any manifest was accepted, so there was no reason yet to make the
  // folder.
  EXPECT_FALSE(fs::exists(folder));
}

// The shipped digests are placeholders until the manifests are published: with the maker's
// site down, the copy's manifest must be refused for every variant that still has one.
TEST_F(ModelFetcherTest, PlaceholderDigestsAreNeverAcceptedByTheRace) {
  for (const auto& [name, digest] : ModelFetcher::pinnedManifestDigests()) {
    // A variant with a real digest is passed over. Once none has a placeholder, the loop checks
    // nothing and the test passes.
    if (!ModelFetcher::isPlaceholderDigest(digest)) continue;
    SCOPED_TRACE(name);
    const Variant variant(name, {{"model.bin", bytes(300, 4)}}, 128);
    Site first(variant);
    Site copy(variant);
    first.server.route(first.manifestPath(), ScriptedResponse::withStatus(404));
    // Uses the built-in digest table, not one made for the test, as its entries are what is being
    // checked.
    auto options = testOptions(ModelFetcher::pinnedManifestDigests());
    ModelFetcher fetcher({first.url(), copy.url()}, {}, options);
    EXPECT_NE(urlErrorCode(failureOf([&] { fetcher.fetch(variant.name, folder); })), 0);
    // The copy was asked and did answer, so the failure comes from refusing its manifest and not
    // from leaving the site out.
    EXPECT_EQ(copy.server.requests(copy.manifestPath()).size(), 1u);
    EXPECT_EQ(copy.partRequests(), 0u);
    EXPECT_FALSE(fs::exists(folder / "model.bin"));
  }
}

TEST(ModelFetcherSitesTest, MirrorsAreTheMakersAndEveryPinnedDigestIsWellFormed) {
  const auto& sources = ModelFetcher::drovanSources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0], ModelFetcher::drovanBase());
  EXPECT_EQ(sources[1], ModelFetcher::drovanMirror());
  for (const auto& site : sources) {
    EXPECT_EQ(site.scheme(), "https");
    EXPECT_TRUE(site.host().ends_with(".drovaninference.com")) << site.host();
  }
  EXPECT_TRUE(ModelFetcher::drovanBase().path().ends_with("drovanaudio/"));
  EXPECT_TRUE(ModelFetcher::drovanMirror().path().starts_with("/models/"));
  EXPECT_TRUE(ModelFetcher::drovanMirror().path().ends_with("/resolve/master/"));

  const auto& pinned = ModelFetcher::pinnedManifestDigests();
  const std::vector<std::string> expected{"granite-speech-5.0-470m-nimbactc",
                                          "parakeet-ctc-0.6b-zh-cn", "parakeet-vantra",
                                          "sensevoice-small", "silero-vad"};
  // Filled in the order of the table, which is sorted by name, so `expected` has to be in
  // alphabetical order too.
  std::vector<std::string> keys;
  for (const auto& [variant, digest] : pinned) {
    keys.push_back(variant);
    EXPECT_EQ(digest.size(), 64u) << variant;
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << variant;
  }
  EXPECT_EQ(keys, expected);
  // 2, 4, 8, then 16 s before each later attempt: 78 s of waiting over eight attempts.
  ModelFetcher::Clock::duration waited{};
  // Attempt 0 starts without a wait. Attempts 1 to 3 add 2 + 4 + 8 = 14 s and attempts 4 to 7 add
  // 4 × 16 = 64 s, which makes the 78 s.
  for (int attempt = 0; attempt < ModelFetcher::maxAttempts; ++attempt) {
    waited += ModelFetcher::defaultRetryDelay(attempt);
  }
  EXPECT_EQ(waited, std::chrono::seconds(78));
  EXPECT_EQ(ModelFetcher::defaultRetryDelay(1), std::chrono::seconds(2));
  // The "/" in a key stays a path separator, while the space within a segment is percent-encoded.
  EXPECT_EQ(ModelFetcher::resourceURL(*URL::fromString("http://127.0.0.1:1/m/"), "v", "a/b c.bin")
                .absoluteString(),
            "http://127.0.0.1:1/m/v/a/b%20c.bin");
}

}  // namespace
