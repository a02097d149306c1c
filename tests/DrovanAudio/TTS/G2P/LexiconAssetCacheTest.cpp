/*
 * Checks how LexiconAssetCache reads a JSON lexicon, filters its tokens, and decides between
 * keeping, replacing and emptying its tables. Tests write files into the fixture's temporary
 * folder, call ensureLoaded and look at lexicons() afterwards. Order matters within a test,
 * because one cache carries its state from load to load: a filled case-sensitive table stops later
 * reads, while an empty one lets the next file be tried.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "Shared/Logging/AppLogger.h"
#include "TTS/G2P/LexiconAssetCache.h"
#include "TTS/Shared/TTSError.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace lexicon_asset_cache_test {
namespace {

using Tokens = std::vector<std::string>;
// Tokens outside this set are dropped from a word's list, so "x", "z" and "E" in the files below
// serve as the ones to be filtered out.
const std::unordered_set<std::string> allowed = {"h", "ə", "l", "oʊ"};

class LexiconAssetCacheTest : public ::testing::Test {
 protected:
  LexiconAssetCacheTest() : folder_("lexicon-test") {}
  void write(const std::string& json, const std::string& name = "us_lexicon_cache.json") {
    foundation::FileManager::writeFile(folder_.path() / name, json);
  }
  // Returns the error's detail, so that a test can compare the text and then inspect the same
  // cache for what the failure left behind. "no error" stands for a load that returned normally;
  // an exception of another type is not caught and fails the test.
  std::string failure(LexiconAssetCache& cache, const std::string& name = "us_lexicon_cache.json") {
    try {
      cache.ensureLoaded(folder_.path(), allowed, name);
    } catch (const TTSError& error) {
      EXPECT_EQ(error.errorCase(), TTSError::Kind::processingFailed);
      return error.detail();
    }
    return "no error";
  }
  foundation::TemporaryDirectory folder_;
};

TEST_F(LexiconAssetCacheTest, LoadsAndFiltersEveryWord) {
  EXPECT_EQ(LexiconAssetCache::englishFileName(true), "gb_lexicon_cache.json");
  EXPECT_EQ(LexiconAssetCache::englishFileName(false), "us_lexicon_cache.json");
  LexiconAssetCache cache;
  EXPECT_TRUE(cache.lexicons().word.empty());
  EXPECT_TRUE(cache.lexicons().caseSensitive.empty());

  // "hello" loses one token of five, "zzz" loses both and stays as a word with an empty list, and
  // the unknown key "extra" does no harm.
  write(R"({"lower": {"hello": ["h", "ə", "x", "l", "oʊ"], "zzz": ["z", "z"]},
            "caseSensitive": {"Hello": ["h", "E"]}, "extra": 1})");
  // Capturing has to begin before the load, or its log record would be missed.
  oslog::LogCapture capture;
  cache.ensureLoaded(folder_.path(), allowed, "us_lexicon_cache.json");
  // The count is of words in the lower-case table, not of tokens.
  bool logged = false;
  for (const auto& record : capture.records()) {
    logged = logged || (record.category == "LexiconAssetCache" &&
                        record.message == "Loaded lexicon cache: 2 entries");
  }
  EXPECT_TRUE(logged);
  auto tables = cache.lexicons();
  EXPECT_EQ(tables.word.at("hello"), (Tokens{"h", "ə", "l", "oʊ"}));
  EXPECT_EQ(tables.word.at("zzz"), Tokens{});
  EXPECT_EQ(tables.caseSensitive.at("Hello"), Tokens{"h"});

  // Loaded with a case-sensitive table: nothing is read again.
  write("{not json");
  // Both the broken file and the empty allowed set would show if the file were read: the first as
  // an exception, the second as emptied token lists.
  cache.ensureLoaded(folder_.path(), {}, "us_lexicon_cache.json");
  EXPECT_EQ(cache.lexicons().word.size(), 2u);
}

TEST_F(LexiconAssetCacheTest, AnEmptyCaseSensitiveTableLoadsAgainEveryTime) {
  LexiconAssetCache cache;
  write(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
  cache.ensureLoaded(folder_.path(), allowed, "us_lexicon_cache.json");
  write(R"({"lower": {"hello": ["l"], "low": ["l", "oʊ"]}, "caseSensitive": {}})");
  cache.ensureLoaded(folder_.path(), allowed, "us_lexicon_cache.json");
  // The second file's values replace the first's: "hello" goes from "h" to "l", and the word count
  // from 1 to 2.
  EXPECT_EQ(cache.lexicons().word.at("hello"), Tokens{"l"});
  EXPECT_EQ(cache.lexicons().word.size(), 2u);
}

TEST_F(LexiconAssetCacheTest, FailuresKeepOrResetTheTablesAsDocumented) {
  LexiconAssetCache cache;
  EXPECT_EQ(failure(cache), "Missing lexicon cache (expected us_lexicon_cache.json)");

  // The case-sensitive table is left empty on purpose. With an entry in it the cache would count
  // as loaded, and the failing loads below would return without opening their files.
  write(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
  cache.ensureLoaded(folder_.path(), allowed, "us_lexicon_cache.json");

  // A usable case-sensitive entry does not make up for an empty "lower" table. This failure and
  // the missing file after it both leave the one loaded word in place.
  write(R"({"lower": {}, "caseSensitive": {"A": ["h"]}})", "empty.json");
  EXPECT_EQ(failure(cache, "empty.json"), "empty.json had no entries within the allowed token set");
  EXPECT_EQ(failure(cache, "absent.json"), "Missing lexicon cache (expected absent.json)");
  EXPECT_EQ(cache.lexicons().word.size(), 1u);

  // In order: a missing table, a string in place of a token list, an array in place of a table, a
  // number as a token, an array at the top level, and text that is no JSON.
  const char* broken[] = {
      R"({"lower": {"hello": ["h"]}})",
      R"({"lower": {"hello": "h"}, "caseSensitive": {}})",
      R"({"lower": [], "caseSensitive": {}})",
      R"({"lower": {"hello": [1]}, "caseSensitive": {}})",
      R"([1])",
      "{not json",
  };
  for (const char* json : broken) {
    // Each round begins from a filled table again; otherwise the emptiness checked below could be
    // left over from the round before.
    write(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
    cache.ensureLoaded(folder_.path(), allowed, "us_lexicon_cache.json");
    ASSERT_EQ(cache.lexicons().word.size(), 1u);
    write(json, "broken.json");
    // rfind with start position 0 can match at the beginning alone, so this tests for a prefix and
    // leaves the parser's own wording open.
    EXPECT_EQ(failure(cache, "broken.json").rfind("Failed to load lexicon cache: ", 0), 0u) << json;
    EXPECT_TRUE(cache.lexicons().word.empty()) << json;
    EXPECT_TRUE(cache.lexicons().caseSensitive.empty()) << json;
  }
  // A pipe without a writer fails by its name instead of blocking the load for ever; text that
  // is no JSON names the file and where the parser stopped.
  const struct {
    const char* name;
    // Runs after the good load. It returns void because ASSERT_EQ, used in the pipe case, leaves
    // its function by a plain return.
    std::function<void(const std::filesystem::path&)> make;
    std::string failure;
  } unreadable[] = {
      {"pipe.json", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Failed to load lexicon cache: " + (folder_.path() / "pipe.json").string() +
           " is not a regular file"},
      {"cut.json", [](const auto& p) { std::ofstream(p) << R"({"lower": {"a": ["h"],)"; },
       "Failed to load lexicon cache: The data couldn\u2019t be read because it isn\u2019t in the "
       "correct format. (" +
           (folder_.path() / "cut.json").string() + ": The given data was not valid JSON."},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.name);
    write(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
    cache.ensureLoaded(folder_.path(), allowed, "us_lexicon_cache.json");
    c.make(folder_.path() / c.name);
    // A prefix is enough, since the message for cut.json goes on after the expected part. The
    // second call to failure() sits in the streamed message and runs only when the check has
    // failed.
    EXPECT_TRUE(failure(cache, c.name).starts_with(c.failure)) << failure(cache, c.name);
    EXPECT_TRUE(cache.lexicons().word.empty());
  }
}

}  // namespace
}  // namespace lexicon_asset_cache_test
}  // namespace drovan
