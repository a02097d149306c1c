/*
 * Pins how text becomes token ids: the clean-up of raw text, the language tag and blanks turned
 * into tokens, the ranked merges, and the reading and range check of the tokenizer JSON.
 * normalize() and encode() are tested apart: encode() lower-cases its text but adds no closing
 * full stop. Error cases go through failure(), so one table can hold messages and "no error" side
 * by side.
 */
#include <gtest/gtest.h>

#include "ChatterboxTestFiles.h"
#include "TTS/Chatterbox/ChatterboxError.h"
#include "TTS/Chatterbox/ChatterboxTokenizer.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace chatterbox_tokenizer_test {

using Ids = std::vector<std::int64_t>;

// Returns the payload of the ChatterboxError that f throws. A wrong kind is reported without
// ending the test, so the payload is still compared; an exception of another type is not caught
// here.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const ChatterboxError& e) {
    EXPECT_EQ(e.errorCase(), ChatterboxError::Kind::malformedAsset);
    return e.payload();
  }
  return "no error";
}

TEST(ChatterboxTokenizer, Normalizes) {
  // The first character is capitalised before the ends are trimmed: "hello   world" gains its H, "
  // hello" does not. Runs of blanks collapse before the marks are replaced, so "..." turned into a
  // comma and a blank leaves two blanks in "Wait,  what.". No full stop is added after an ending
  // such as "!", "," or "-".
  const std::pair<std::string, std::string> cases[] = {
      {"", "You need to add some text for me to talk."},
      {"   ", "."},
      {"hello   world", "Hello world."},
      {" hello", "hello."},
      {"\t hello \n", "hello."},
      {"Wait... what", "Wait,  what."},
      {"Wait\u2026 what", "Wait,  what."},
      {"Stop!", "Stop!"},
      {"\u4F60\u597D\u3002", "\u4F60\u597D\u3002"},
      {"Note:", "Note,"},
      {"a - b; c", "A, b,  c."},
      {"x\u2014y\u2013z", "X-y-z."},
      {"One , two", "One, two."},
      {"\u201CHi\u201D \u2018yo\u2019", "\"Hi\" 'yo'."},
      {"\u00DFtra\u00DFe", "SStra\u00DFe."},
      {"\u00E9t\u00E9", "\u00C9t\u00E9."},
      {"42", "42."},
      {"Ends with dash -", "Ends with dash -"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(ChatterboxTokenizer::normalize(input), expected) << input;
  }
}

class ChatterboxTokenizerEncoding : public ::testing::Test {
 protected:
  // The order of the merges is their rank, lowest first. "hello" goes h e ll o, he ll o, hell o,
  // hello, and ends as the single id 17; "[UNK]" is 1.
  std::shared_ptr<ChatterboxTokenizer> tokenizer =
      ChatterboxTokenizer::fromJson(chatterboxtest::tokenizerJson(
          {{"[UNK]", 1},
           {"h", 10},
           {"e", 11},
           {"l", 12},
           {"o", 13},
           {"he", 14},
           {"ll", 15},
           {"hell", 16},
           {"hello", 17},
           {"\u0301", 18},
           {"!", 19},
           {"[", 20},
           {"a", 21},
           {"b", 22},
           {"ab", 23}},
          {"l l", "h e", "he ll", "hell o", "a b"}, {{"[en]", 2}, {"[SPACE]", 3}, {"[fr]", 4}}));
};

TEST_F(ChatterboxTokenizerEncoding, EncodesWithTagsSpacesAndMerges) {
  // The language is lower-cased and put before the text as a tag, so "EN" finds "[en]" (2). Blanks
  // become "[SPACE]" (3).
  const struct {
    const char* text;
    const char* language;
    Ids ids;
  } cases[] = {
      {"Hello", "en", {2, 17}},
      {"hello hello!", "EN", {2, 17, 3, 17, 19}},
      {"hello", "fr", {4, 17}},
      // Unknown tag: "[de]" is ordinary text split at the punctuation.
      {"ab", "de", {20, 1, 11, 1, 23}},
      // Precomposed and decomposed e-acute give the same ids.
      {"h\u00E9", "en", {2, 14, 18}},
      {"he\u0301", "en", {2, 14, 18}},
      // A "[" that starts no added token joins the punctuation run.
      {"a [b", "en", {2, 21, 3, 20, 22}},
      // Unranked pairs: one id per scalar, [UNK] for the unknown.
      {"lox", "en", {2, 12, 13, 1}},
      // Merging stops once no adjacent pair has a rank.
      {"hel", "en", {2, 14, 12}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenizer->encode(c.text, c.language), c.ids) << c.text;
  }
}

TEST(ChatterboxTokenizer, LoadsAndChecksIds) {
  const auto noUnk =
      ChatterboxTokenizer::fromJson(chatterboxtest::tokenizerJson({{"a", 5}, {"b", 6}}, {}, {}));
  EXPECT_EQ(noUnk->unkId(), 1);
  // Without "[UNK]" the unknown id falls back to 1. "[xx]" gives four of them, "a" gives 5, the
  // seven characters of "[SPACE]" give seven more and "z" the last. The capital A in "[SPACE]" is
  // unknown too, so lower-casing comes before the blanks are replaced.
  EXPECT_EQ(noUnk->encode("a z", "xx"), (Ids{1, 1, 1, 1, 5, 1, 1, 1, 1, 1, 1, 1, 1}));

  // Merges as pairs, unknown shapes skipped; a later duplicate takes the later rank.
  const auto pairs = ChatterboxTokenizer::fromJson(
      R"({"model":{"vocab":{"a":0,"b":1,"c":2,"ab":3,"bc":4},
          "merges":[["b","c"],7,["a"],"a b","b c"]}})");
  // Ids 0 and 1 belong to the empty tag "[]". With the later rank for "b c", "a b" merges first
  // and gives 3; with the earlier one, "bc" would form and this id would be 0.
  EXPECT_EQ(pairs->encode("abc", "")[2], 3);

  const auto sorted = ChatterboxTokenizer::fromJson(
      chatterboxtest::tokenizerJson({{"x", 0}}, {}, {{"[a]", 1}, {"[SPACE]", 2}, {"[b]", 3}}));
  // Longer contents come first, whatever their ids.
  ASSERT_EQ(sorted->addedTokens().size(), 3u);
  EXPECT_EQ(sorted->addedTokens()[0].content, "[SPACE]");
  EXPECT_EQ(sorted->addedTokens()[1].content, "[a]");
  EXPECT_EQ(sorted->addedTokens()[2].content, "[b]");

  const std::pair<std::string, std::string> bad[] = {
      {"[]", "tokenizer json missing model.vocab"},
      {R"({"model":{}})", "tokenizer json missing model.vocab"},
      {R"({"model":{"vocab":[]}})", "tokenizer json missing model.vocab"},
      {R"({"model":{"vocab":{"a":1.5}}})", "tokenizer json: non-integer id for vocab entry 'a'"},
      {R"({"model":{"vocab":{"a":"1"}}})", "tokenizer json: non-integer id for vocab entry 'a'"},
      {R"({"model":{"vocab":{}},"added_tokens":[{"content":"[x]"}]})",
       "tokenizer json: malformed added_tokens entry"},
      {R"({"model":{"vocab":{}},"added_tokens":[{"content":3,"id":1}]})",
       "tokenizer json: malformed added_tokens entry"},
  };
  for (const auto& [json, message] : bad) {
    EXPECT_EQ(failure([&] { ChatterboxTokenizer::fromJson(json); }), message) << json;
  }
  // Not an array of objects: no added tokens.
  EXPECT_TRUE(ChatterboxTokenizer::fromJson(R"({"model":{"vocab":{}},"added_tokens":[1]})")
                  ->addedTokens()
                  .empty());

  // Parsing accepts these ids; only validateIds() knows the limit, which is exclusive: with 9, the
  // last valid id is 8.
  const std::pair<std::string, std::string> ranges[] = {
      {chatterboxtest::tokenizerJson({{"[UNK]", 1}, {"a", 9}}, {}, {}),
       "tokenizer vocab id 9 for 'a' outside 0..<9"},
      {chatterboxtest::tokenizerJson({{"[UNK]", 1}, {"a", -1}}, {}, {}),
       "tokenizer vocab id -1 for 'a' outside 0..<9"},
      {chatterboxtest::tokenizerJson({{"[UNK]", 1}}, {}, {{"[en]", 12}}),
       "tokenizer added-token id 12 for '[en]' outside 0..<9"},
      {chatterboxtest::tokenizerJson({{"a", 0}}, {}, {}), "no error"},
  };
  for (const auto& [json, message] : ranges) {
    EXPECT_EQ(failure([&] { ChatterboxTokenizer::fromJson(json)->validateIds(9); }), message);
  }
  // The vocabulary passes, as 0 is below 1, but the fallback unknown id 1 does not: it is checked
  // even when the JSON never names it.
  EXPECT_EQ(failure([&] {
              ChatterboxTokenizer::fromJson(chatterboxtest::tokenizerJson({{"a", 0}}, {}, {}))
                  ->validateIds(1);
            }),
            "tokenizer [UNK] id 1 out of range");
}

TEST(ChatterboxTokenizer, ReadsFromAFile) {
  foundation::TemporaryDirectory dir;
  const auto path = dir.path() / "tokenizer.json";
  chatterboxtest::writeFile(path, chatterboxtest::tokenizerJson({{"a", 4}}, {}, {{"[en]", 2}}));
  EXPECT_EQ(ChatterboxTokenizer(path).encode("a", "en"), (Ids{2, 4}));
  EXPECT_ANY_THROW(ChatterboxTokenizer(dir.path() / "missing.json"));
}

}  // namespace chatterbox_tokenizer_test
}  // namespace drovan
