/*
 * Checks how text is divided into sentence chunks that fit a token budget. A small deterministic
 * tokenizer stands in for a real one, so token counts can be worked out by hand, and it logs its
 * calls and can fail at a chosen one. The chunker encodes the prepared text, encodes a string of
 * marks to learn which ids end a sentence, and decodes each sentence back to text. Expected chunks
 * are therefore decoded text, with runs of blanks reduced to one.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "TTS/Veltis/VeltisTextChunker.h"

namespace drovan {
namespace {

// A type of its own, so that a test can tell the tokenizer's error from any other runtime error.
struct TokenizerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One id per space-separated word; ".", "!" and "?" at the end of a word are ids 1, 2 and 3 of
// their own. Decoding joins words with spaces and attaches the marks.
class WordTokenizer : public VeltisChunkTokenizer {
 public:
  // The points follow the chunker's call order: the text is encoded first and the marks second, so
  // a change of that order would make these names wrong.
  enum class FailAt { nothing, textEncode, marksEncode, secondDecode };
  explicit WordTokenizer(FailAt failAt = FailAt::nothing) : failAt_(failAt) {}

  std::vector<std::int64_t> encode(std::string_view text) override {
    // Logged before the failure check, so a call that throws is recorded too.
    calls.push_back("encode " + std::string(text));
    if ((failAt_ == FailAt::textEncode && encodes_ == 0) ||
        (failAt_ == FailAt::marksEncode && encodes_ == 1)) {
      throw TokenizerFailure("encode failed");
    }
    ++encodes_;
    std::vector<std::int64_t> ids;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(' ', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view word = text.substr(start, end - start);
      // Counts back over trailing marks. "Really?!" gives one word id followed by 3 and 2, while
      // an empty piece between two blanks gives no id.
      std::size_t marks = word.size();
      while (marks > 0 && markId(word[marks - 1]) != 0) --marks;
      if (marks > 0) ids.push_back(wordId(std::string(word.substr(0, marks))));
      for (char mark : word.substr(marks)) ids.push_back(markId(mark));
      start = end + 1;
    }
    return ids;
  }

  std::string decode(std::span<const std::int64_t> ids) override {
    calls.push_back("decode " + std::to_string(ids.size()));
    // Decodes are counted only in this mode, because the second operand is not evaluated
    // otherwise.
    if (failAt_ == FailAt::secondDecode && ++decodes_ == 2) throw TokenizerFailure("decode failed");
    std::string text;
    for (std::int64_t id : ids) {
      if (id >= 1 && id <= 3) {
        text += ".!?"[id - 1];
      } else {
        if (!text.empty()) text += ' ';
        // Undoes the offset of 100 given by wordId; an id that was never handed out throws here.
        text += words_.at(static_cast<std::size_t>(id - 100));
      }
    }
    return text;
  }

  std::vector<std::string> calls;

 private:
  static std::int64_t markId(char c) { return c == '.' ? 1 : c == '!' ? 2 : c == '?' ? 3 : 0; }
  std::int64_t wordId(const std::string& word) {
    // A known word keeps its id. A new one gets 100 plus the current list size, so the list must
    // grow together with the map for decode to find the word at id - 100.
    auto [it, added] = ids_.try_emplace(word, static_cast<std::int64_t>(words_.size()) + 100);
    if (added) words_.push_back(word);
    return it->second;
  }

  FailAt failAt_;
  int encodes_ = 0;
  int decodes_ = 0;
  std::map<std::string, std::int64_t> ids_;
  std::vector<std::string> words_;
};

// A sentence of `tokens` tokens: tokens − 1 words and a period.
std::string sentence(const std::string& word, int tokens) {
  std::string text;
  for (int i = 0; i < tokens - 1; ++i) text += (i ? " " : "") + word;
  return text + ".";
}

TEST(VeltisTextChunkerTest, PacksWholeSentencesWithinTheBudget) {
  // Each sentence is 20 tokens, so two make 40 and three make 60. The words start in lower case,
  // which shows that only the first letter of the whole prompt is capitalised.
  const std::string a = sentence("alpha", 20), b = sentence("beta", 20), c = sentence("gamma", 20);
  const std::string text = a + " " + b + "   " + c;
  const std::string A = "A" + a.substr(1);  // the prompt capitalises the first letter
  struct Budget {
    std::int64_t maxTokens;
    std::vector<std::string> chunks;
  };
  const Budget budgets[] = {
      {50, {A + " " + b, c}}, {40, {A + " " + b, c}},  // 40 tokens still fit a budget of 40
      {39, {A, b, c}},        {60, {A + " " + b + " " + c}},
      {10, {A, b, c}},  // a sentence is never divided
      {0, {A, b, c}},         {-5, {A, b, c}},
  };
  for (const auto& budget : budgets) {
    // A fresh tokenizer for each budget keeps ids and logged calls from carrying over.
    WordTokenizer tokenizer;
    EXPECT_EQ(VeltisTextChunker::splitIntoBestSentences(text, tokenizer, budget.maxTokens),
              budget.chunks)
        << "budget " << budget.maxTokens;
  }
}

TEST(VeltisTextChunkerTest, SentenceEndsComeFromTheIds) {
  WordTokenizer tokenizer;
  // A run of marks ends one sentence; the prompt adds the final period.
  EXPECT_EQ(VeltisTextChunker::splitIntoBestSentences("really?! yes. no", tokenizer, 0),
            (std::vector<std::string>{"Really?!", "yes.", "no."}));
  // The second call encodes the marks alone to obtain their ids. The sentences are then decoded
  // from 3, 2 and 2 tokens, the first holding one word and two marks.
  EXPECT_EQ(tokenizer.calls, (std::vector<std::string>{"encode Really?! yes. no.", "encode .!...?",
                                                       "decode 3", "decode 2", "decode 2"}));

  // Without a sentence end the whole text is one chunk, however long.
  std::string text;
  for (int i = 0; i < 120; ++i) text += "word ";
  // The closing "-" keeps the prompt from adding a period, which would otherwise create a sentence
  // end. The 121 tokens then stay together despite the budget of 50.
  text += "-";
  WordTokenizer unbroken;
  auto chunks = VeltisTextChunker::splitIntoBestSentences(text, unbroken, 50);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], "W" + text.substr(1));

  WordTokenizer empty;
  EXPECT_TRUE(VeltisTextChunker::splitIntoBestSentences(" \n ", empty, 50).empty());
  EXPECT_TRUE(VeltisTextChunker::chunk("", empty, 50).empty());
}

TEST(VeltisTextChunkerTest, ChunkNormalizesFirst) {
  const std::string text = "the “big” news is 2,500,000 euros. it rained";
  WordTokenizer tokenizer;
  EXPECT_EQ(
      VeltisTextChunker::chunk(text, tokenizer, VeltisTextChunker::maxTokensPerChunk),
      (std::vector<std::string>{"The \"big\" news is 2 million 500 thousand euros. it rained."}));
  // The first sentence has 10 tokens, nine words and a period. It exceeds the budget of 5 but is
  // kept whole, and the next sentence starts a new chunk.
  WordTokenizer small;
  EXPECT_EQ(VeltisTextChunker::chunk(text, small, 5),
            (std::vector<std::string>{"The \"big\" news is 2 million 500 thousand euros.",
                                      "it rained."}));
}

TEST(VeltisTextChunkerTest, TokenizerErrorsReachTheCaller) {
  using FailAt = WordTokenizer::FailAt;
  const std::pair<FailAt, const char*> cases[] = {{FailAt::textEncode, "encode failed"},
                                                  {FailAt::marksEncode, "encode failed"},
                                                  {FailAt::secondDecode, "decode failed"}};
  for (const auto& [failAt, message] : cases) {
    WordTokenizer tokenizer(failAt);
    try {
      // The three sentences have 6 tokens and would fit one chunk, yet the second decode is
      // reached because sentences are decoded one by one before packing.
      VeltisTextChunker::chunk("One. Two. Three.", tokenizer, 50);
      ADD_FAILURE() << "no error for " << message;
    } catch (const TokenizerFailure& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

}  // namespace
}  // namespace drovan
