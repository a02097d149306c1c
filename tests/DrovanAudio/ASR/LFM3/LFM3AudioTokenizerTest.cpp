#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioTokenizer.h"
#include "audio/TestAudio.h"
#include "foundation/FileManager.h"
#include "foundation/RegularExpression.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Ids = std::vector<std::int32_t>;
using test_support::audio::TempDir;

const fs::path kFixtures = fs::path(DROVAN_SOURCE_DIR) / "tests/fixtures/asr/lfm3-tokenizer";

Json fixtureJson() {
  return Json::parse(foundation::FileManager::readFile(kFixtures / "tokenizer.json"));
}

// A tokenizer from the fixture after `change`, written to its own folder.
struct Variant {
  TempDir dir;
  std::unique_ptr<LFM3AudioTokenizer> tokenizer;
  explicit Variant(const std::function<void(Json&)>& change = {}) {
    Json json = fixtureJson();
    if (change) change(json);
    std::ofstream(dir / "tokenizer.json") << json.dump();
    tokenizer = std::make_unique<LFM3AudioTokenizer>(dir / "tokenizer.json");
  }
};

std::string constructionError(const std::function<void(Json&)>& change) {
  try {
    Variant variant(change);
  } catch (const platform::Error& e) {
    return e.description();
  }
  return "(built)";
}

// The fixture's ids come from a reference encoder (make-expected.mjs beside it).
TEST(LFM3AudioTokenizerTest, MatchesTheReferenceEncoder) {
  const auto expected =
      Json::parse(foundation::FileManager::readFile(kFixtures / "expected-ids.json"));
  for (const auto& [key, ignoreMerges] : {std::pair{"merging", false}, {"ignoringMerges", true}}) {
    Variant variant([&](Json& j) { j["model"]["ignore_merges"] = ignoreMerges; });
    EXPECT_EQ(variant.tokenizer->ignoreMerges(), ignoreMerges);
    for (const auto& c : expected[key]) {
      const auto text = c["text"].get<std::string>();
      const auto ids = c["ids"].get<Ids>();
      EXPECT_EQ(variant.tokenizer->encode(text), ids) << key << ": " << text;
      // A second pass is served by the piece cache and must not differ.
      EXPECT_EQ(variant.tokenizer->encode(text), ids) << key << ": " << text;
      if (text.find("<|") == std::string::npos) {
        EXPECT_EQ(variant.tokenizer->decode(ids), text);
      }
    }
  }
}

TEST(LFM3AudioTokenizerTest, AddedTokensAndPatternChoice) {
  Variant plain;
  auto& t = *plain.tokenizer;
  EXPECT_TRUE(t.encode("").empty());
  EXPECT_EQ(t.decode({}), "");
  // Longest content first, file order among equal lengths.
  ASSERT_EQ(t.added().size(), 7u);
  EXPECT_EQ(t.added().front().content, "<|startoftext|>");
  EXPECT_EQ(t.added().back().content, "ab");
  EXPECT_EQ(t.encode("<|im_start|>Hello"), (Ids{401, 262}));
  EXPECT_EQ(t.byteLevelCharacters(" "), "\u0120");
  EXPECT_NE(t.pattern().find("\\p{N}|"), std::string::npos);  // the file's Split pattern

  // Without added tokens a marker is ordinary text; a non-object entry voids the list.
  for (const auto& change :
       std::vector<std::function<void(Json&)>>{[](Json& j) { j.erase("added_tokens"); },
                                               [](Json& j) { j["added_tokens"].push_back(3); }}) {
    Variant bare(change);
    EXPECT_TRUE(bare.tokenizer->added().empty());
    const auto ids = bare.tokenizer->encode("<|im_start|>");
    EXPECT_GT(ids.size(), 1u);
    EXPECT_EQ(bare.tokenizer->decode(ids), "<|im_start|>");
  }
  // No Split pre-tokenizer: the built-in pattern groups up to three digits.
  Variant builtIn([](Json& j) { j["pre_tokenizer"] = Json{{"type", "ByteLevel"}}; });
  EXPECT_EQ(builtIn.tokenizer->pattern(), LFM3AudioTokenizer::defaultPattern);
  EXPECT_EQ(builtIn.tokenizer->encode("12"), (Ids{264}));
  EXPECT_EQ(t.encode("12"), (Ids{49, 50}));
}

TEST(LFM3AudioTokenizerTest, MergeRanksAndMissingSymbols) {
  Variant plain;
  const auto hello = plain.tokenizer->encode("Hello world");
  // A three-string rule is skipped and uses up its index; merges as strings rank the same.
  Variant three([](Json& j) {
    j["model"]["merges"].insert(j["model"]["merges"].begin(), Json::array({"x", "y", "z"}));
  });
  EXPECT_EQ(three.tokenizer->encode("Hello world"), hello);
  Variant strings([](Json& j) {
    Json rules = Json::array();
    for (const auto& pair : j["model"]["merges"]) {
      rules.push_back(pair[0].get<std::string>() + " " + pair[1].get<std::string>());
    }
    j["model"]["merges"] = rules;
  });
  EXPECT_EQ(strings.tokenizer->encode("Hello world"), hello);
  // No merges at all: one id per byte.
  Variant none([](Json& j) { j["model"].erase("merges"); });
  EXPECT_EQ(none.tokenizer->encode("Hello").size(), 5u);
  // A merged symbol the vocabulary lacks is id 0.
  Variant gap([](Json& j) { j["model"]["vocab"].erase("Hello"); });
  EXPECT_EQ(gap.tokenizer->encode("Hello world"), (Ids{0, 269}));
}

TEST(LFM3AudioTokenizerTest, DecodingSkipsSpecialsAndReplacesBrokenBytes) {
  Variant plain;
  auto& t = *plain.tokenizer;
  const Ids ids = {400, 401, 262, 403, 402};
  EXPECT_EQ(t.decode(ids, true), "Hello<|im");
  EXPECT_EQ(t.decode(ids, false), "<|startoftext|><|im_start|>Hello<|im<|im_end|>");
  // Half of "é" (0xC3 0xA9), an unknown id and the whole character.
  EXPECT_EQ(t.decode({195, 99999}), "\uFFFD");
  EXPECT_EQ(t.decode({195, 169}), "\u00e9");
}

TEST(LFM3AudioTokenizerTest, CacheStopsGrowingAtItsCapacity) {
  Variant plain;
  auto& t = *plain.tokenizer;
  const auto before = t.encode("Hello world");
  std::string words;
  for (std::size_t n = 0; n < LFM3AudioTokenizer::cacheCapacity + 10; ++n) {
    // " w" and the decimal digits of n spelled as letters: one distinct piece each.
    words += " w";
    for (const char digit : std::to_string(n)) words += static_cast<char>('k' + (digit - '0'));
  }
  t.encode(words);
  EXPECT_EQ(t.cacheSize(), LFM3AudioTokenizer::cacheCapacity);
  EXPECT_EQ(t.encode("Hello world"), before);
  EXPECT_EQ(t.encode(" zzzzzzz"), (Ids{32, 122, 122, 122, 122, 122, 122, 122}));
  EXPECT_EQ(t.cacheSize(), LFM3AudioTokenizer::cacheCapacity);
}

TEST(LFM3AudioTokenizerTest, ConstructionErrors) {
  const std::string notBpe = "Invalid LFM3-Audio model: tokenizer.json is not a BPE tokenizer.json";
  EXPECT_EQ(constructionError([](Json& j) { j = Json::array(); }), notBpe);
  EXPECT_EQ(constructionError([](Json& j) { j.erase("model"); }), notBpe);
  EXPECT_EQ(constructionError([](Json& j) { j["model"]["vocab"] = Json::array(); }), notBpe);
  EXPECT_EQ(constructionError([](Json& j) { j["model"]["vocab"]["x"] = "1"; }), notBpe);
  EXPECT_EQ(constructionError([](Json& j) { j["model"]["vocab"]["x"] = 1.5; }), notBpe);
  EXPECT_EQ(constructionError([](Json& j) { j["model"]["vocab"]["x"] = 4294967296LL; }),
            "Invalid LFM3-Audio model: tokenizer.json: id 4294967296 of token \"x\" does not fit "
            "32 bits");
  EXPECT_NE(constructionError([](Json& j) {
              j["added_tokens"][0]["id"] = -2147483649LL;
            }).find("does not fit 32 bits"),
            std::string::npos);
  // Entries without content or id are skipped.
  EXPECT_EQ(constructionError([](Json& j) {
              j["added_tokens"].push_back(Json{{"id", 9}});
            }),
            "(built)");
  EXPECT_THROW(Variant([](Json& j) {
                 j["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(unclosed";
               }),
               foundation::RegularExpressionError);
  TempDir dir;
  EXPECT_ANY_THROW(LFM3AudioTokenizer(dir / "tokenizer.json"));
  std::ofstream(dir / "tokenizer.json") << "{\"model\": ";
  EXPECT_ANY_THROW(LFM3AudioTokenizer(dir / "tokenizer.json"));
}

}  // namespace
}  // namespace drovan
