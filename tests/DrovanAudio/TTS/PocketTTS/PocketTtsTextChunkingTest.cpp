/*
 * Checks the steps that turn text into chunks a speech model can take: the token budget a voice
 * leaves, text preparation, sentence and clause splitting, and the chunker itself. The small steps
 * are compared with written-out results. The chunker and the word splitter are checked by
 * properties instead: pieces of several words fit, and the text comes back in order. FitLimits
 * repeats the tokenizer, budget, voice position and language given to chunkText, so fits() judges
 * a chunk by the limits it was cut for.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "PocketTtsTestFiles.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsTextChunking.h"
#include "TTS/Subword/SubwordTokenizer.h"
#include "coreml/MLMultiArray.h"
#include "foundation/FileManager.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace pocket_text_chunking_test {
namespace {

namespace S = PocketTtsSynthesizer;
using Lang = PocketTtsLanguage;

// Built on the first call and kept until the program ends, so the pointers that FitLimits holds
// stay valid.
const SentencePieceTokenizer& tokenizer() {
  static const SentencePieceTokenizer instance(pockettest::tinyTokenizerModel());
  return instance;
}

// Cuts at the space character alone and skips empty runs, so double or trailing spaces add no
// words. An empty text takes one pass, pushes nothing and ends with start at 1.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

TEST(PocketTtsTextChunkingTest, BudgetAndVoicePosition) {
  // One cache position is kept back besides the voice: 512 - 126 - 1 = 385. In the next call 511
  // would be left, so the smaller maximum of 50 wins.
  EXPECT_EQ(S::chunkTokenBudget(512, 126, 512), 385);
  EXPECT_EQ(S::chunkTokenBudget(50, 0, 512), 50);
  struct Bad {
    std::int64_t maximum, position;
    std::string message;
  };
  // Position 511 leaves 512 - 511 - 1 = 0, which is refused. The second entry is wrong in both
  // numbers and expects the message about the maximum, which fixes the order of the checks.
  for (const auto& bad : std::vector<Bad>{
           {512, 511,
            "PocketTTS voice conditioning uses 511 of 512 cache positions, leaving too "
            "little room for generation"},
           {0, -5, "PocketTTS maxTokensPerChunk must be greater than zero"},
           {512, -1, "PocketTTS voice cache position cannot be negative"}}) {
    try {
      S::chunkTokenBudget(bad.maximum, bad.position, 512);
      // Reached when the call returns normally; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << bad.message;
    } catch (const PocketTTSError& error) {
      EXPECT_EQ(error.errorCase(), PocketTTSError::Kind::processingFailed);
      EXPECT_EQ(error.message(), bad.message);
    }
  }

  PocketTtsVoiceData cloned;
  cloned.promptLength = 125;
  // A voice with just a prompt takes one position more than its length, 125 + 1. With a cache
  // snapshot the largest layer offset counts, so 7, 99 and 12 give 99 and the 125 beside them is
  // ignored. That last number is used when the snapshot has no layers, as with 90.
  EXPECT_EQ(S::voicePosition(cloned), 126);
  EXPECT_EQ(S::voicePosition(PocketTtsVoiceData{}), 0);
  PocketTtsVoiceData shipped;
  shipped.cacheSnapshot = PocketTtsVoiceCacheSnapshot{{{{}, 101}, {{}, 101}}, 125};
  EXPECT_EQ(S::voicePosition(shipped), 101);
  shipped.cacheSnapshot = PocketTtsVoiceCacheSnapshot{{{{}, 7}, {{}, 99}, {{}, 12}}, 125};
  EXPECT_EQ(S::voicePosition(shipped), 99);
  shipped.cacheSnapshot = PocketTtsVoiceCacheSnapshot{{}, 90};
  EXPECT_EQ(S::voicePosition(shipped), 90);
}

TEST(PocketTtsTextChunkingTest, PreparationAndFinalPunctuation) {
  const std::string pad(8, ' ');
  struct Case {
    std::string text;
    bool mid;
    Lang language;
    std::string prepared;
    int frames;
  };
  // Up to four words, a text that does not start mid-sentence gets eight leading spaces and 3
  // frames; from five words on it gets no padding and 1 frame. "SS is a letter." and the last case
  // lie on either side of that limit. Mid-sentence chunks have quotes and white space normalised,
  // but get no capital, full stop or padding, even with two words.
  const std::vector<Case> cases = {
      {"hello world", false, Lang::english, pad + "Hello world.", 3},
      {"and so we went on", true, Lang::english, "and so we went on", 1},
      {"one two three four five six", false, Lang::english, "One two three four five six.", 1},
      {"  multiple   spaces\nand \t lines  ", false, Lang::english,
       pad + "Multiple spaces and lines.", 3},
      {"\u00ABBonjour\u00BB dit-il", false, Lang::french24L, pad + "\"Bonjour\" dit-il.", 3},
      {"\u00ABBonjour\u00BB dit-il", false, Lang::english, pad + "\u00ABBonjour\u00BB dit-il.", 3},
      {"pr\u00EAt\u00A0?", false, Lang::french24L, pad + "Pr\u00EAt ?", 3},
      {"\u00DF is a letter", false, Lang::english, pad + "SS is a letter.", 3},
      {",", false, Lang::english, pad, 3},
      {"", false, Lang::english, pad, 3},
      {"", true, Lang::english, "", 1},
      {"\u2018quoted\u2019 \u201Cwords\u201D", true, Lang::english, "'quoted' \"words\"", 1},
      {"line\u2028break\u0085next", true, Lang::english, "line break next", 1},
      {"\u00E9t\u00E9 one two three four", false, Lang::english,
       "\u00C9t\u00E9 one two three four.", 1},
  };
  for (const auto& c : cases) {
    const auto prepared = S::prepareChunkText(c.text, c.mid, c.language);
    EXPECT_EQ(prepared.text, c.prepared) << c.text;
    EXPECT_EQ(prepared.framesAfterEos, c.frames) << c.text;
  }

  // A weak mark at the end gives way to a full stop, also inside a closing bracket or quote, as in
  // "(wait,)". An ellipsis stays. "- -" strips down to nothing and gets no lone full stop, and the
  // inner dash of "a - b -" survives because it is not at the end.
  const std::vector<std::pair<std::string, std::string>> punctuation = {
      {"(wait,)", "(wait.)"},   {"Hello;", "Hello."},    {"(Really?)", "(Really?)"},
      {"Fine", "Fine."},        {"Yes)", "Yes)."},       {"Stop \u2014", "Stop."},
      {"So\u2026", "So\u2026"}, {"\"Go,\" ", "\"Go.\""}, {"- -", ""},
      {"\")", "\")"},           {"a - b -", "a - b."},
  };
  for (const auto& [text, want] : punctuation) {
    EXPECT_EQ(S::ensureTerminalPunctuation(text), want) << text;
  }
}

TEST(PocketTtsTextChunkingTest, SentencesAndClauses) {
  using List = std::vector<std::string>;
  struct Case {
    std::string text;
    Lang language;
    List sentences;
  };
  // A point inside 3.50, after an initial or after a known abbreviation makes no cut.
  // Abbreviations depend on the language: "Mme." holds for French and is cut for English. Closing
  // brackets and quotes stay with the sentence before them, and a small letter after the mark does
  // not prevent a cut, as "a.m." shows.
  const std::vector<Case> cases = {
      {"Dr. Smith arrived. He sat down.", Lang::english, {"Dr. Smith arrived.", "He sat down."}},
      {"It costs 3.50 today. Fine!", Lang::english, {"It costs 3.50 today.", "Fine!"}},
      {"He said (stop!) then left.", Lang::english, {"He said (stop!)", "then left."}},
      {"J. R. Smith wrote it.", Lang::english, {"J. R. Smith wrote it."}},
      {"Wait... what?! Yes", Lang::english, {"Wait...", "what?!", "Yes"}},
      {"See e.g. the docs. Done", Lang::english, {"See e.g. the docs.", "Done"}},
      {"Mme. Curie est l\u00E0. Oui.", Lang::french24L, {"Mme. Curie est l\u00E0.", "Oui."}},
      {"Mme. Curie est l\u00E0. Oui.", Lang::english, {"Mme.", "Curie est l\u00E0.", "Oui."}},
      {"\"Go!\" she said. 'Now.' Ok", Lang::english, {"\"Go!\"", "she said.", "'Now.'", "Ok"}},
      {"at 5 a.m. sharp.", Lang::english, {"at 5 a.m.", "sharp."}},
      {"   ", Lang::english, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S::splitSentences(c.text, c.language), c.sentences) << c.text;
  }

  using Clauses = std::vector<std::pair<std::string, bool>>;
  // The flag tells whether a space stood before the clause, which is needed to join clauses again:
  // in "a:b" the b has false, and so has a first clause. The comma in 1,000 and the bracket in
  // f(x) make no cut.
  const std::vector<std::pair<std::string, Clauses>> clauses = {
      {"Well, 1,000 people came; others left",
       {{"Well,", false}, {"1,000 people came;", true}, {"others left", true}}},
      {"A (see below) B", {{"A", false}, {"(see below)", true}, {"B", true}}},
      {"well-known \u2014 really", {{"well-known \u2014", false}, {"really", true}}},
      {"x \u2013 y", {{"x \u2013", false}, {"y", true}}},
      {"f(x) is, end,", {{"f(x) is,", false}, {"end,", true}}},
      {"so\u2026 then", {{"so\u2026", false}, {"then", true}}},
      {"a:b", {{"a:", false}, {"b", false}}},
  };
  for (const auto& [text, want] : clauses) {
    EXPECT_EQ(S::splitClauses(text), want) << text;
  }
}

TEST(PocketTtsTextChunkingTest, MeasuresEmbeddingsAndLatentArrays) {
  // Both values agree with 25 frames plus 12.5 for each word, rounded down: three words give 25 +
  // 37.5 = 62.5, so 62.
  EXPECT_EQ(S::maxGenerationFrames("Hello there world"), 62);
  EXPECT_EQ(S::maxGenerationFrames(""), 25);
  EXPECT_EQ(S::estimatedFrames("Hello world."), 38);
  EXPECT_EQ(S::estimatedFrames("        Hi."), 32);
  EXPECT_EQ(S::tokenCount("", tokenizer()), 0);

  PocketTtsConstantsBundle constants{{}, {}, tokenizer(), std::nullopt};
  constants.textEmbedTable.resize(4001 * 1024);
  // Integer division gives the row number, so a row holds its own index 1024 times and a result
  // shows where it was read.
  for (std::size_t i = 0; i < constants.textEmbedTable.size(); ++i) {
    constants.textEmbedTable[i] = static_cast<float>(i / 1024);
  }
  oslog::LogCapture capture;
  // One id below the table, one just past its 4001 rows and one inside: they read rows 0, 4000 and
  // 17.
  const std::vector<std::int64_t> ids = {-1, 4001, 17};
  const auto rows = S::tokenEmbeddings(ids, constants);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], std::vector<float>(1024, 0.0f));
  EXPECT_EQ(rows[1], std::vector<float>(1024, 4000.0f));
  EXPECT_EQ(rows[2], std::vector<float>(1024, 17.0f));
  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    if (record.category == S::logCategory) warnings.push_back(record.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"Token ID -1 out of range [0, 4001), clamping",
                                                "Token ID 4001 out of range [0, 4001), clamping"}));
  EXPECT_TRUE(S::tokenEmbeddings({}, constants).empty());
  constants.textEmbedTable.clear();
  EXPECT_THROW(S::tokenEmbeddings(ids, constants), PocketTTSError);

  // Eight values more than the 32 the arrays take, to show that the surplus is ignored; 31 values
  // are refused at the end.
  std::vector<float> values(40);
  for (int i = 0; i < 40; ++i) values[i] = static_cast<float>(i);
  const auto latent = S::latentSequenceArray(values);
  EXPECT_EQ(latent->shape(), (std::vector<std::int64_t>{1, 1, 32}));
  EXPECT_EQ(latent->dataType(), coreml::MLMultiArrayDataType::float32);
  EXPECT_EQ(latent->toFloats(), std::vector<float>(values.begin(), values.begin() + 32));
  const auto bos = S::bosEmbeddingArray(values);
  EXPECT_EQ(bos->shape(), (std::vector<std::int64_t>{32}));
  EXPECT_FLOAT_EQ(static_cast<float>(bos->number(31)), 31.0f);
  const auto nan = S::nanSequenceArray();
  EXPECT_EQ(nan->shape(), (std::vector<std::int64_t>{1, 1, 32}));
  for (int i = 0; i < 32; ++i) {
    std::uint32_t bits = 0;
    // NaN is unequal to itself, so comparing floats would fail here. The bits are compared with
    // the quiet NaN pattern instead.
    std::memcpy(&bits, static_cast<const float*>(nan->dataPointer()) + i, 4);
    EXPECT_EQ(bits, 0x7FC00000u);
  }
  EXPECT_THROW(S::latentSequenceArray(std::vector<float>(31)), PocketTTSError);
}

TEST(PocketTtsTextChunkingTest, ShortTextsAndTheCapacityTest) {
  // Chunks hold normalised text: white space is collapsed, but capital, padding and full stop come
  // later, from prepareChunkText.
  const auto one = S::chunkText("  hello   there  ", tokenizer(), 512, 50, 0, Lang::english, 512);
  EXPECT_EQ(one, (std::vector<S::TextChunk>{{"hello there", false}}));
  for (const char* blank : {"", " \n\t "}) {
    EXPECT_EQ(S::chunkText(blank, tokenizer(), 512, 50, 100, Lang::english, 512),
              (std::vector<S::TextChunk>{{"", false}}));
  }

  // Ten short sentences: each fits the tokens, but with the voice at 400 not the frames.
  std::string text;
  for (int i = 0; i < 10; ++i) text += "We sat down and we ate the food. ";
  // Without a voice position the frames are not counted against the cache, so the ten sentences
  // stay together.
  const auto free =
      S::chunkText(text, tokenizer(), 512, std::nullopt, std::nullopt, Lang::english, 512);
  EXPECT_EQ(free.size(), 1u);
  const S::FitLimits limits{&tokenizer(), 512, 400, Lang::english, 512};
  const auto tight = S::chunkText(text, tokenizer(), 512, std::nullopt, 400, Lang::english, 512);
  EXPECT_GT(tight.size(), 1u);
  for (const auto& chunk : tight) {
    EXPECT_TRUE(S::fits(chunk.text, limits, chunk.isMidSentence)) << chunk.text;
    const auto prepared = S::prepareChunkText(chunk.text, chunk.isMidSentence, Lang::english).text;
    // The limit written out without fits(): after 400 voice positions, tokens and estimated frames
    // share the remaining 112.
    EXPECT_LE(S::tokenCount(prepared, tokenizer()) + 400 + S::estimatedFrames(prepared), 512);
  }
  EXPECT_FALSE(S::fits(text, limits, false));
}

std::string withoutSpaces(const std::string& text) {
  std::string kept;
  for (char c : text) {
    if (c != ' ') kept += c;
  }
  return kept;
}

// Every chunk of several words fits after preparation, and the chunks give back the text in
// order. A clause cut inside a word (a colon in an address) may leave the halves in
// neighbouring chunks, so the text is compared without its spaces.
void expectSoundChunks(const std::string& text, std::int64_t budget,
                       std::optional<std::int64_t> position, const std::string& label) {
  const auto chunks = S::chunkText(text, tokenizer(), budget, std::min<std::int64_t>(budget, 50),
                                   position, Lang::english, 512);
  const S::FitLimits limits{&tokenizer(), budget, position, Lang::english, 512};
  std::string joined;
  // Has to stop here, since front() on an empty vector is undefined. ASSERT returns from this
  // helper alone; the calling test goes on.
  ASSERT_FALSE(chunks.empty()) << label;
  EXPECT_FALSE(chunks.front().isMidSentence) << label;
  for (const auto& chunk : chunks) {
    if (wordsOf(chunk.text).size() > 1) {
      EXPECT_TRUE(S::fits(chunk.text, limits, chunk.isMidSentence)) << label << ": " << chunk.text;
    }
    EXPECT_FALSE(chunk.text.empty()) << label;
    joined += chunk.text;
  }
  EXPECT_EQ(withoutSpaces(joined), withoutSpaces(S::normalize(text, Lang::english))) << label;
}

TEST(PocketTtsTextChunkingTest, RealProseAndRunOnSentences) {
  // Needs a system with this licence file, at least 12000 bytes long, or the second substr throws.
  const auto gpl = foundation::FileManager::readFile("/usr/share/common-licenses/GPL-3");
  expectSoundChunks(gpl.substr(0, 12000), 120, 126, "GPL-3 with a cloned voice");
  expectSoundChunks(gpl.substr(12000, 8000), 40, std::nullopt, "GPL-3 without a position");

  std::string runOn;
  // There is no punctuation, so sentence and clause cuts cannot help and the text has to be cut
  // between words.
  for (int i = 0; i < 300; ++i) runOn += i % 7 == 0 ? "extraordinarily " : "word ";
  expectSoundChunks(runOn, 30, 126, "run-on sentence");
  const auto pieces = S::chunkText(runOn, tokenizer(), 30, 30, 126, Lang::english, 512);
  ASSERT_GT(pieces.size(), 2u);
  for (std::size_t i = 1; i < pieces.size(); ++i) EXPECT_TRUE(pieces[i].isMidSentence) << i;

  // A word that cannot fit on its own is still a chunk of its own.
  const std::string longWord(400, 'q');
  const auto alone =
      S::chunkText("a " + longWord + " b", tokenizer(), 20, 20, 126, Lang::english, 512);
  std::vector<std::string> texts;
  for (const auto& chunk : alone) texts.push_back(chunk.text);
  // Neither neighbour may be merged into the long word's chunk; where they end up is left open.
  EXPECT_NE(std::find(texts.begin(), texts.end(), longWord), texts.end());
  const S::FitLimits limits{&tokenizer(), 20, 126, Lang::english, 512};
  EXPECT_EQ(S::splitWords(longWord, limits), std::vector<std::string>{longWord});
}

TEST(PocketTtsTextChunkingTest, WordSplitterBalancesAndRepairsTheTail) {
  // Budgets chosen on this tokenizer so that greedy cuts leave uneven pieces.
  std::string sentence = "one two three four five six seven eight nine ten eleven twelve";
  std::size_t cutThreeOrMore = 0;
  // With no voice position the token budget decides, so the 35 budgets move the cuts through the
  // twelve words.
  for (std::int64_t budget = 6; budget <= 40; ++budget) {
    const S::FitLimits limits{&tokenizer(), budget, std::nullopt, Lang::english, 512};
    const auto pieces = S::splitWords(sentence, limits);
    std::vector<std::string> words;
    for (const auto& piece : pieces) {
      const auto pieceWords = wordsOf(piece);
      if (pieceWords.size() > 1) {
        EXPECT_TRUE(S::fits(piece, limits, false)) << budget << piece;
      }
      words.insert(words.end(), pieceWords.begin(), pieceWords.end());
    }
    EXPECT_EQ(words, wordsOf(sentence)) << budget;
    cutThreeOrMore += pieces.size() >= 3;
    // A lone last word is kept only when moving a word to it would not fit.
    if (pieces.size() >= 2 && wordsOf(pieces.back()).size() == 1) {
      auto previous = wordsOf(pieces[pieces.size() - 2]);
      if (previous.size() >= 2) {
        // If the pieces end in "ten eleven" and "twelve", this builds "eleven twelve" and leaves
        // "ten" behind. The check fails when both would fit, since the splitter should then have
        // moved the word itself.
        const auto moved = previous.back() + " " + pieces.back();
        previous.pop_back();
        std::string rest;
        for (const auto& w : previous) rest += (rest.empty() ? "" : " ") + w;
        EXPECT_FALSE(S::fits(rest, limits, false) && S::fits(moved, limits, false)) << budget;
      }
    }
  }
  // Keeps the loop from passing idly: at least six budgets must give three or more pieces.
  EXPECT_GT(cutThreeOrMore, 5u);
}

}  // namespace
}  // namespace pocket_text_chunking_test
}  // namespace drovan
