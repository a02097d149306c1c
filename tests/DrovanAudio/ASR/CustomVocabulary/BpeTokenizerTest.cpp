/*
 * Checks how tokenizer.json is loaded and how text becomes token ids through normalization, ranked
 * merges and a fallback for unknown symbols. Most tests write a small JSON file into a temporary
 * directory, load that directory and compare ids or error texts. Two read fixture files instead,
 * with expected values stored beside the inputs. The last test goes through CtcTokenizer, which
 * wraps the same loading in its own errors and adds variants with and without the boundary mark.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unordered_map>

#include "ASR/CustomVocabulary/BpeTokenizer.h"
#include "ASR/CustomVocabulary/CtcTokenizer.h"
#include "TokenizerFiles.h"
#include "foundation/TemporaryDirectory.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using testing::customVocabularyFixtures;
using testing::writeText;

// The mark that stands for a space, and for the start of a text when a boundary is asked for.
const std::string kBoundary = "\u2581";

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would match at every position and the loop would
// not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// A tokenizer.json with the given vocabulary, merges and added tokens (JSON fragments).
std::string tokenizerJson(const std::string& vocab, const std::string& merges,
                          const std::string& added = "[]") {
  return R"({"added_tokens": )" + added + R"(, "model": {"type": "BPE", "vocab": )" + vocab +
         R"(, "merges": )" + merges + "}}";
}

// Gives each test its own temporary directory. loadJson writes to the same file name every time,
// so a second call in one test overwrites the first file.
class BpeTokenizerTest : public ::testing::Test {
 protected:
  std::shared_ptr<const BpeTokenizer> loadJson(const std::string& json) {
    writeText(dir.path() / "tokenizer.json", json);
    return BpeTokenizer::load(dir.path());
  }
  foundation::TemporaryDirectory dir;
};

TEST_F(BpeTokenizerTest, NormalizesLikeIcuLowercaseAndNfkc) {
  // The flag only adds the leading mark; the space between the words becomes a mark either way.
  EXPECT_EQ(BpeTokenizer::normalizedText("Hello World", true),
            kBoundary + "hello" + kBoundary + "world");
  EXPECT_EQ(BpeTokenizer::normalizedText("Hello World", false), "hello" + kBoundary + "world");
  std::ifstream in(customVocabularyFixtures() / "lowercase-nfkc.tsv");
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    // The expected column holds plain spaces, so they are turned into marks before the comparison.
    EXPECT_EQ(BpeTokenizer::normalizedText(line.substr(0, tab), false),
              replaceAll(line.substr(tab + 1), " ", kBoundary))
        << line;
    ++lines;
  }
  // Without a minimum, a missing or empty fixture would pass with no line checked.
  EXPECT_GE(lines, 10);
}

TEST_F(BpeTokenizerTest, LearnedTokenizerMatchesAnIndependentEncoderAndRoundTrips) {
  auto tokenizer = BpeTokenizer::load(customVocabularyFixtures());
  // The vocabulary maps text to id; this inverse lets the ids be turned back into text below.
  std::unordered_map<int, std::string> pieces;
  for (const auto& [text, id] : tokenizer->vocab()) pieces[id] = text;
  std::ifstream in(customVocabularyFixtures() / "tokenizer-expected.tsv");
  std::string line;
  int words = 0, merged = 0;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    const std::string word = line.substr(0, tab);
    std::vector<int> expected;
    std::istringstream ids(line.substr(tab + 1));
    // Reads ids separated by white space until none is left.
    for (int id; ids >> id;) expected.push_back(id);
    const auto got = tokenizer->encode(word, false, true);
    ASSERT_EQ(got, expected) << word;
    std::string decoded;
    for (int id : got) decoded += pieces.at(id);
    // The joined pieces must give back the normalized text with its leading mark, so no character
    // is lost or replaced by an unknown token.
    EXPECT_EQ(decoded, BpeTokenizer::normalizedText(word, true)) << word;
    // Fewer ids than characters means at least one merge was applied to this word.
    merged += got.size() < foundation::graphemeCount(decoded);
    ++words;
  }
  EXPECT_GT(words, 1000);
  // Integer arithmetic: for 1001 words the limit is 9009 / 10 = 900, so at least 901 must have
  // merged.
  EXPECT_GT(merged, words * 9 / 10);  // the merges really do the work
}

TEST_F(BpeTokenizerTest, MergesByRankLeftmostAndNonOverlapping) {
  auto tokenizer = loadJson(tokenizerJson(
      R"({"a":1,"b":2,"aa":3,"ab":4,"aab":5,"c":6,"▁":7,"▁a":8})",
      R"(["a a", "aa b", "a b", "nospace", " ▁  a"])", R"([{"content":"c","id":60}])"));
  // The position in the merge list is the rank, and the lowest rank goes first. For the last "a"
  // row, "▁a" has id 8 in the vocabulary, yet the result is 7 and 1: a piece that no merge
  // produces is not used.
  const struct {
    const char* text;
    bool boundary;
    std::vector<int> ids;
  } cases[] = {
      {"aaa", false, {3, 1}},     // aa, a: leftmost first, never overlapping
      {"aab", false, {5}},        // (a a) ranks before (a b), then (aa b)
      {"ab", false, {4}},         //
      {"c", false, {60}},         // added tokens win over the vocabulary
      {"x", false, {0}},          // no <unk> anywhere: 0
      {"", false, {}},            //
      {"", true, {7}},            //
      {"a", true, {7, 1}},        // " ▁  a" is (▁, " a"), which never occurs
      {"ＡＡＡ", false, {3, 1}},  // full-width letters compose to plain ones
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenizer->encode(c.text, false, c.boundary), c.ids) << c.text;
    // The second argument makes no difference to any of these ids.
    EXPECT_EQ(tokenizer->encode(c.text, true, c.boundary), c.ids) << c.text;
  }
  // "nospace" cannot be split into a pair and is dropped without failing the load, so four of the
  // five entries remain and the last one moves to index 3.
  EXPECT_EQ(tokenizer->merges().size(), 4u);
  EXPECT_EQ(tokenizer->merges()[3].second, " a");
}

TEST_F(BpeTokenizerTest, UnknownSymbolsFallBackToUnkOfAddedTokensThenVocab) {
  // "z" is in neither list. The added token's id 9 wins over the vocabulary's 2.
  auto both =
      loadJson(tokenizerJson(R"({"a":1,"<unk>":2})", "[]", R"([{"content":"<unk>","id":9}])"));
  EXPECT_EQ(both->encode("az", false, false), (std::vector<int>{1, 9}));
  // An added_tokens value that is not a list does not fail the load; it counts as no added tokens,
  // and the vocabulary's id 2 is used.
  auto vocabOnly = loadJson(tokenizerJson(R"({"a":1,"<unk>":2})", "[]", R"("not a list")"));
  EXPECT_EQ(vocabOnly->encode("az", false, false), (std::vector<int>{1, 2}));
}

TEST_F(BpeTokenizerTest, LoadFailuresNameTheProblem) {
  // A field of the wrong shape is reported as missing: an id given as the string "1" blames
  // model.vocab, and merges given as arrays instead of strings blame model.merges.
  const struct {
    const char* json;
    const char* description;
  } cases[] = {
      {R"([1, 2])", "Invalid JSON: Root is not a dictionary"},
      {R"({"x": 1})", "Missing required field: model"},
      {R"({"model": {"vocab": {}}})", "Missing required field: model.type"},
      {R"({"model": {"type": "WordPiece"}})",
       "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
      {R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})",
       "Missing required field: model.vocab"},
      {R"({"model": {"type": "BPE", "vocab": {}, "merges": [["a", "b"]]}})",
       "Missing required field: model.merges"},
  };
  for (const auto& c : cases) {
    writeText(dir.path() / "tokenizer.json", c.json);
    try {
      BpeTokenizer::load(dir.path());
      // Reached only if load did not throw, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.json;
    } catch (const BpeTokenizer::Error& error) {
      EXPECT_EQ(error.description(), c.description);
    }
  }
  // For a directory that does not exist, the message still names the full path of the file looked
  // for in it.
  try {
    BpeTokenizer::load(dir.path() / "missing");
    ADD_FAILURE();
  } catch (const BpeTokenizer::Error& error) {
    EXPECT_EQ(error.description(), "tokenizer.json not found at " +
                                       (dir.path() / "missing" / "tokenizer.json").string());
  }
}

// A merge of three words is the pair of the first word and the rest, spaces included: the file
// loads, and the merges after it keep their ranks.
TEST_F(BpeTokenizerTest, AMergeOfThreeWordsIsTheFirstWordAndTheRest) {
  auto tokenizer =
      loadJson(tokenizerJson(R"({"a":1,"b":2,"ab":3,"▁":7})", R"(["a b c", "x  y z", "a b"])"));
  using Merge = std::pair<std::string, std::string>;
  // Only the first space separates the pair. In "x  y z" the second space therefore stays at the
  // front of the right part.
  EXPECT_EQ(tokenizer->merges(), (std::vector<Merge>{{"a", "b c"}, {"x", " y z"}, {"a", "b"}}));
  EXPECT_EQ(tokenizer->encode("ab", false, false), (std::vector<int>{3}));
}

// Garbage a well-formed file never holds fails naming the file, the field and the fault;
// JSON that does not parse names the file and where the parser stopped.
TEST_F(BpeTokenizerTest, GarbageFailsNamingTheFileAndTheField) {
  const std::string file = (dir.path() / "tokenizer.json").string();
  // 2147483647 still fits a 32-bit int, so it is the upper limit of 16777215 that rejects it. The
  // broken JSON is 25 characters long, so column 26 is the point just past its end.
  const struct {
    const char* name;
    std::string json;
    std::string description;
  } cases[] = {
      {"id 2^31-1", tokenizerJson(R"({"a":2147483647})", "[]"),
       "Invalid JSON: " + file +
           ": model.vocab: the id of \"a\" is 2147483647, outside 0 to 16777215"},
      {"id -1", tokenizerJson(R"({"a":-1})", "[]"),
       "Invalid JSON: " + file + ": model.vocab: the id of \"a\" is -1, outside 0 to 16777215"},
      {"added id -1", tokenizerJson(R"({"a":0})", "[]", R"([{"content":"<unk>","id":-1}])"),
       "Invalid JSON: " + file +
           ": added_tokens: the id of \"<unk>\" is -1, outside 0 to 16777215"},
      {"not JSON", R"({"model": {"type": "BPE",)",
       "The data couldn\u2019t be read because it isn\u2019t in the correct format. (" + file +
           ": The given data was not valid JSON. [json.exception.parse_error.101] parse error at "
           "line 1, column 26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(dir.path() / "tokenizer.json", c.json);
    try {
      BpeTokenizer::load(dir.path());
      ADD_FAILURE() << "loaded";
    } catch (const platform::Error& error) {
      // Only the start is compared, since the parser's own message goes on after the position.
      EXPECT_TRUE(error.description().starts_with(c.description)) << error.description();
    }
    // Reads the file back to show that a failed load leaves its content untouched.
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.json);
  }
}

TEST_F(BpeTokenizerTest, CtcTokenizerWrapsLoadingAndEncodesVariants) {
  try {
    CtcTokenizer::load(dir.path());
    ADD_FAILURE();
  } catch (const CtcTokenizer::Error& error) {
    EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::tokenizerNotFound);
    // This message names the directory, while BpeTokenizer's names the file inside it.
    EXPECT_EQ(error.description(), "tokenizer.json not found at " + dir.path().string());
  }
  writeText(dir.path() / "tokenizer.json", "{not json");
  try {
    CtcTokenizer::load(dir.path());
    ADD_FAILURE();
  } catch (const CtcTokenizer::Error& error) {
    EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::initializationFailed);
    // rfind with position 0 can only match at the start, so this tests a prefix; the rest of the
    // text is left open.
    EXPECT_EQ(error.description().rfind("Failed to initialize HuggingFace tokenizer: ", 0), 0u);
  }

  // "▁c" and "c" share an id, so the mark makes no difference to "c".
  writeText(dir.path() / "tokenizer.json",
            tokenizerJson(R"({"▁":1,"a":2,"b":3,"▁a":4,"c":5,"▁c":5})", R"(["▁ a", "▁ c"])"));
  auto tokenizer = CtcTokenizer::load(dir.path());
  // Empty text with a boundary is still the mark itself, id 1; without a boundary nothing is left
  // to encode.
  EXPECT_EQ(tokenizer.encode(""), std::vector<int>{1});
  EXPECT_TRUE(tokenizer.encodeWithoutBoundary("").empty());
  // The marked variant comes first. For "a" a merge joins the mark and the letter into id 4; "b"
  // has no such merge, so its mark stays a separate id 1. Equal variants, as for "c", are returned
  // once.
  EXPECT_EQ(tokenizer.encodeVariants("a"), (std::vector<std::vector<int>>{{4}, {2}}));
  EXPECT_EQ(tokenizer.encodeVariants("b"), (std::vector<std::vector<int>>{{1, 3}, {3}}));
  EXPECT_EQ(tokenizer.encodeVariants("c"), (std::vector<std::vector<int>>{{5}}));

  const auto base = CtcTokenizer::defaultModelDirectory();
  // Only the last three path components are pinned, not the base directory above them.
  EXPECT_EQ(base.filename(), "parakeet-ctc-110m-coreml");
  EXPECT_EQ(base.parent_path().filename(), "Models");
  EXPECT_EQ(base.parent_path().parent_path().filename(), "DrovanAudio");
}

}  // namespace
}  // namespace drovan
