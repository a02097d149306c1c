/*
 * Tests the loading of ARPA language models and the scores they give. Most tests write a small
 * text to a temporary folder, load it, and compare the entries and the logged warnings with what
 * the text holds. Two real files check that the layouts of different writers lead to the same
 * model. Together the tests draw the line between damage that costs one line, which is skipped,
 * and damage that must end the load with an ARPAError: a failed read, or a file without a single
 * usable entry.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "ASR/CustomVocabulary/ARPALanguageModel.h"
#include "TokenizerFiles.h"
#include "foundation/TemporaryDirectory.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace {

using testing::customVocabularyFixtures;
using testing::writeText;
// The files hold base 10 logarithms and the model natural ones, so expected values are written as
// in the file and multiplied by this: -1.0 becomes -2.3025851.
constexpr float kLn10 = ARPALanguageModel::log10ToNat;

// Binary mode keeps carriage returns and zero bytes, so the text can be compared byte for byte
// with what was written.
std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bigrams are nested by first word, so the size of the outer map would count first words and
// not pairs.
std::size_t bigramCount(const ARPALanguageModel& model) {
  std::size_t n = 0;
  for (const auto& [first, seconds] : model.bigrams) n += seconds.size();
  return n;
}

// The number on the file's "ngram 2=" line.
std::size_t statedBigrams(const std::string& text) {
  // Accepts one or two spaces after "ngram", since the writers differ. The line must be present.
  const auto at =
      text.find("ngram 2=") != std::string::npos ? text.find("ngram 2=") : text.find("ngram  2=");
  return std::stoul(text.substr(text.find('=', at) + 1));
}

class ARPALanguageModelTest : public ::testing::Test {
 protected:
  // Each call overwrites the same file, so a test that loads twice keeps only the last text on
  // disk.
  ARPALanguageModel loadText(const std::string& text) {
    writeText(dir.path() / "lm.arpa", text);
    return ARPALanguageModel::load(dir.path() / "lm.arpa");
  }
  // The capture lasts for the whole test, so the lines of several loads add up. Records of other
  // categories are left out.
  std::vector<std::string> warnings() const {
    std::vector<std::string> lines;
    for (const auto& r : capture.records()) {
      if (r.category == "ARPALanguageModel") lines.push_back(r.message);
    }
    return lines;
  }
  foundation::TemporaryDirectory dir;
  oslog::LogCapture capture;
};

TEST_F(ARPALanguageModelTest, ScoresWithBackoffInNaturalLogs) {
  // An empty model scores any word with the floor for unknown words, -23.026, whether or not a
  // previous word is given.
  EXPECT_FLOAT_EQ(ARPALanguageModel().score("x", std::nullopt), -23.026f);
  EXPECT_FLOAT_EQ(ARPALanguageModel().score("x", "y"), -23.026f);
  auto model = loadText(
      "\\data\\\nngram 1=3\nngram 2=1\n\n\\1-grams:\n-1.0\tthe\t-0.5\n-1\ta\t-0.5\n-2\tb\n"
      "\\2-grams:\n-0.3\ta\tb\n\\end\\\n-5\tlate\n");
  EXPECT_FLOAT_EQ(model.unigrams.at("the").logProb, -2.3025851f);
  EXPECT_FLOAT_EQ(model.unigrams.at("the").backoff, -1.1512926f);
  EXPECT_FLOAT_EQ(model.score("b", "a"), -0.3f * kLn10);
  // No pair "b a" exists and b has no back-off weight, so the score is the plain unigram of a.
  EXPECT_FLOAT_EQ(model.score("a", "b"), -1.0f * kLn10);
  // Unknown word after a known one: the back-off of a is added to the floor, -1.1513 - 23.026 =
  // -24.177.
  EXPECT_FLOAT_EQ(model.score("c", "a"), -0.5f * kLn10 - 23.026f);
  // An unknown previous word adds no back-off, which leaves the unigram of b.
  EXPECT_FLOAT_EQ(model.score("b", "zzz"), -2.0f * kLn10);
  EXPECT_EQ(model.unigrams.count("late"), 0u);  // "\end\" stops the load
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ARPALanguageModelTest, LineRules) {
  auto model = loadText(
      "\\data\\\nngram 1=5\nngram 2=3\nngram 3=1\n"
      "\\1-grams:\r\n-1\tcrlf\t-1\r\nword\tx\n-1x\ty\n-1.0 spaced -0.5\n-1\tbad\tnot-a-number\n"
      "\\3-grams:\n-1\ta\tb\tc\n\\2-grams:\n-1\tonly\n-2\tx y z\t-1\n-3\tlast\tword");
  // The line ends in CR LF, as does its section header; the CR must not end up in the header or
  // the number.
  EXPECT_FLOAT_EQ(model.unigrams.at("crlf").backoff, -kLn10);
  // An unreadable back-off costs only the back-off, which becomes 0. An unreadable probability
  // costs the whole line, as the warnings below show.
  EXPECT_FLOAT_EQ(model.unigrams.at("bad").backoff, 0.0f);
  EXPECT_EQ(model.unigrams.size(), 2u);
  EXPECT_FLOAT_EQ(model.bigrams.at("last").at("word").logProb, -3.0f * kLn10);  // no final LF
  // A word field of three words is no pair: the fields are read in the all-tab layout.
  EXPECT_EQ(model.bigrams.at("x y z").count("-1"), 1u);
  // The pair line "-1\tonly" has too few fields and gives neither an entry nor a warning, so the
  // list below has three lines and not four.
  EXPECT_EQ(bigramCount(model), 2u);
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{"Skipping malformed ARPA line: word\tx",
                                      "Skipping malformed ARPA line: -1x\ty",
                                      "Skipping malformed ARPA line: -1.0 spaced -0.5"}));
}

TEST_F(ARPALanguageModelTest, BigramWordFieldMayHoldBothWords) {
  auto model = loadText(
      "\\data\\\nngram 1=2\nngram 2=3\n\\1-grams:\n-1\ta\t-0.5\n-1\tb\t-0.25\n\\2-grams:\n-0.3\ta "
      "b\t-0.1\n-0.4\tb a\n"
      "-0.5\tb\tb\t-0.2\n");
  // The three lines cover a space between the words with a back-off, a space without one, and tabs
  // throughout.
  ASSERT_EQ(bigramCount(model), 3u);
  EXPECT_FLOAT_EQ(model.bigrams.at("a").at("b").logProb, -0.3f * kLn10);
  EXPECT_FLOAT_EQ(model.bigrams.at("a").at("b").backoff, -0.1f * kLn10);
  EXPECT_FLOAT_EQ(model.bigrams.at("b").at("a").backoff, 0.0f);
  EXPECT_FLOAT_EQ(model.bigrams.at("b").at("b").backoff, -0.2f * kLn10);
  // The word comes first and the previous word second, so this reads the pair "b a" with its -0.4,
  // not "a b".
  EXPECT_FLOAT_EQ(model.score("a", "b"), -0.4f * kLn10);
}

TEST_F(ARPALanguageModelTest, BigramsOfAFirstWordKeepTheirFileOrderWhereverTheyStand) {
  // A first word's pairs in two runs, a repeated pair (the later line holds), a malformed line
  // and a section change inside a run, and the last run of a file that stops without "\end\".
  using Seconds = std::unordered_map<std::string, float>;
  // Copies the probabilities into plain maps so that a whole model can be compared in one step,
  // whatever order its own containers have.
  const auto read = [](const ARPALanguageModel& model) {
    std::map<std::string, Seconds> out;
    for (const auto& [first, seconds] : model.bigrams) {
      for (const auto& [second, entry] : seconds) out[first][second] = entry.logProb;
    }
    return out;
  };
  const std::string head = "\\data\\\nngram 1=2\nngram 2=7\nngram 3=1\n\\1-grams:\n-1\ta\n-1\tb\n";
  // The comparison of the maps is exact, so the expected values go through the same float
  // multiplication as the model's conversion.
  const auto p = [](float log10) { return log10 * kLn10; };
  // The pair "a b" appears with -1 and again with -4, and the later one holds. The pair "b c"
  // stands in a second 2-gram section after the 3-grams and still joins the others of b.
  const std::map<std::string, Seconds> expected = {
      {"a", {{"b", p(-4)}, {"c", p(-2)}, {"d", p(-5)}}}, {"b", {{"a", p(-3)}, {"c", p(-6)}}}};
  for (const std::string& tail : {std::string("\\end\\\n"), std::string()}) {
    const auto model = loadText(head +
                                "\\2-grams:\n-1\ta b\n-2\ta\tc\nnot a line\n-3\tb a\n-4\ta b\n"
                                "-5\ta d\n\\3-grams:\n-1\ta b c\n\\2-grams:\n-6\tb c\n" +
                                tail);
    EXPECT_EQ(read(model), expected) << tail;
  }
}

// One model as irstlm writes it (space between the words, no bigram back-off) and as
// sphinx_lm_convert rewrites it (tabs, a banner line before \data\).
TEST_F(ARPALanguageModelTest, LoadsBigramsOfTwoRealWriters) {
  const auto irstText = readAll(customVocabularyFixtures() / "irstlm-bigram.arpa");
  const auto sphinxText = readAll(customVocabularyFixtures() / "sphinx-bigram.arpa");
  auto irst = ARPALanguageModel::load(customVocabularyFixtures() / "irstlm-bigram.arpa");
  EXPECT_TRUE(warnings().empty());
  auto sphinx = ARPALanguageModel::load(customVocabularyFixtures() / "sphinx-bigram.arpa");
  EXPECT_EQ(warnings().size(), 1u);  // the banner
  // Keeps the comparison from passing on a fixture with next to no pairs.
  ASSERT_GT(statedBigrams(irstText), 200u);
  EXPECT_EQ(bigramCount(irst), statedBigrams(irstText));
  EXPECT_EQ(bigramCount(sphinx), statedBigrams(sphinxText));
  EXPECT_EQ(irst.unigrams.size(), sphinx.unigrams.size());
  // The two files round to 6 and 4 decimals: scores agree to the coarser one.
  const float tolerance = 0.5e-4f * kLn10 + 1e-5f;
  for (const auto& [prev, seconds] : irst.bigrams) {
    for (const auto& [word, entry] : seconds) {
      // Checked before scoring, because a pair missing from one model would quietly be scored by
      // back-off instead.
      ASSERT_TRUE(sphinx.bigrams.count(prev) && sphinx.bigrams.at(prev).count(word)) << prev;
      EXPECT_NEAR(irst.score(word, prev), sphinx.score(word, prev), tolerance) << prev << word;
      // A pair in the file is scored by its own probability, with no back-off added.
      EXPECT_FLOAT_EQ(irst.score(word, prev), entry.logProb);
    }
  }
  for (const auto& [word, entry] : irst.unigrams) {
    // A previous word that forms no pair leads the score to the unigrams, which the loop over the
    // pairs does not reach.
    EXPECT_NEAR(irst.score(word, "nonesuch"), sphinx.score(word, "nonesuch"), tolerance);
  }
}

TEST_F(ARPALanguageModelTest, InvalidUtf8LineIsSkippedNotTheRestOfTheFile) {
  std::string text = readAll(customVocabularyFixtures() / "irstlm-bigram.arpa");
  // Points just past the section header, so the broken line becomes the first unigram and all the
  // good ones come after it.
  const auto unigrams = text.find("\\1-grams:\n") + std::strlen("\\1-grams:\n");
  text.insert(unigrams, "-2.5\tcaf\xe9\t-0.1\n");
  auto model = loadText(text);
  EXPECT_EQ(bigramCount(model), statedBigrams(text));
  EXPECT_EQ(model.unigrams.count("caf\xe9"), 0u);
  // The warning shows the broken byte as the replacement character, so the logged text is itself
  // valid UTF-8.
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"Skipping malformed ARPA line: -2.5\tcaf\uFFFD\t-0.1"});
}

// Hands out its text in pieces no larger than the buffer, then throws where a source at its end
// would return 0. The failure therefore arrives after valid lines have already been read.
class FailingSource : public ARPALanguageModel::ByteSource {
 public:
  explicit FailingSource(std::string head) : head_(std::move(head)) {}
  std::size_t read(std::span<char> buffer) override {
    if (head_.empty()) throw std::runtime_error("Input/output error");
    const std::size_t n = std::min(buffer.size(), head_.size());
    std::memcpy(buffer.data(), head_.data(), n);
    head_.erase(0, n);
    return n;
  }

 private:
  std::string head_;
};

TEST_F(ARPALanguageModelTest, ReadFailuresAreErrorsNeverShorterModels) {
  // Both unigrams are complete, so a loader that took the error for the end of the file would
  // return a believable but shorter model.
  FailingSource source("\\data\\\nngram 1=2\n\\1-grams:\n-1\ta\n-1\tb\n");
  try {
    ARPALanguageModel::load(source, "/models/lm.arpa");
    ADD_FAILURE() << "a failed read returned a model";
  } catch (const ARPAError& error) {
    EXPECT_EQ(error.errorCase(), ARPAError::Case::readFailed);
    EXPECT_EQ(error.description(), "Cannot read ARPA file: /models/lm.arpa: Input/output error");
  }
  // A folder opens but cannot be read.
  try {
    // On POSIX systems a directory can be opened for reading, and the error appears only at the
    // first read, so this is readFailed and not a failure to open.
    ARPALanguageModel::load(dir.path());
    ADD_FAILURE();
  } catch (const ARPAError& error) {
    EXPECT_EQ(error.errorCase(), ARPAError::Case::readFailed);
    EXPECT_NE(error.description().find(dir.path().string()), std::string::npos);
  }
  try {
    ARPALanguageModel::load(dir.path() / "missing.arpa");
    ADD_FAILURE();
  } catch (const ARPAError& error) {
    EXPECT_EQ(error.description(),
              "Cannot open ARPA file: " + (dir.path() / "missing.arpa").string());
  }
}

TEST_F(ARPALanguageModelTest, LongLinesAcrossChunkBoundaries) {
  // The short lines add up to some 349 000 bytes and the last one alone has 70 004, so lines must
  // be put together correctly across reads. One lost or split line would change the count of
  // 20001.
  std::string text = "\\data\\\nngram 1=20001\n\\1-grams:\n";
  for (int i = 0; i < 20000; ++i) text += "-1.5\tw" + std::to_string(i) + "\t-0.25\n";
  text += "-1\t" + std::string(70000, 'x') + "\n";
  auto model = loadText(text);
  EXPECT_EQ(model.unigrams.size(), 20001u);
  EXPECT_FLOAT_EQ(model.unigrams.at("w19999").backoff, -0.25f * kLn10);
}

// Headers are not enforced: counts that do not match their sections, orders beyond two (their
// sections read past), and no "\data\" at all still give the entries the file holds. A bad line
// costs that line alone, with its warning.
TEST_F(ARPALanguageModelTest, LoadsEveryEntryWhateverTheHeaderSays) {
  std::string fifty = "\\data\\\nngram 1=50\n\\1-grams:\n";
  for (int i = 0; i < 50; ++i) {
    fifty +=
        (i == 17 ? std::string("oops") : std::string("-1.5")) + "\tw" + std::to_string(i) + "\n";
  }
  const std::string unigrams = "\\1-grams:\n-1\ta\n-2\tb\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t unigrams;
    std::size_t bigrams;
    std::size_t warnings;
  };
  // The three numbers are the unigrams, the pairs and the new warnings. Wrong counts and unused
  // orders are passed over silently; only lines that cannot be read are reported.
  const Case cases[] = {
      {"one bad line among fifty", fifty, 49, 0, 1},
      {"no header", unigrams, 2, 0, 0},
      {"no counts", "\\data\\\n" + unigrams, 2, 0, 0},
      {"negative count", "\\data\\\nngram 1=-5\n" + unigrams, 2, 0, 0},
      {"huge count", "\\data\\\nngram 1=999999999999999\n" + unigrams, 2, 0, 0},
      {"section cut short", "\\data\\\nngram 1=3\n" + unigrams, 2, 0, 0},
      {"order skipped", "\\data\\\nngram 2=1\n" + unigrams, 2, 0, 0},
      {"order 7",
       "\\data\\\nngram 1=2\nngram 2=1\nngram 7=1\n" + unigrams +
           "\\2-grams:\n-0.5\ta\tb\n\\7-grams:\n-0.1\ta\tb\ta\tb\ta\tb\ta\n\\end\\\n",
       2, 1, 0},
      {"bytes that are no text before the header",
       std::string("\xff\xfe\x01garbage\n") + "\\data\\\nngram 1=2\n" + unigrams, 2, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Warnings pile up over the cases, so each case is judged by the difference.
    const std::size_t before = warnings().size();
    const auto model = loadText(c.text);
    EXPECT_EQ(model.unigrams.size(), c.unigrams);
    EXPECT_EQ(bigramCount(model), c.bigrams);
    EXPECT_EQ(warnings().size() - before, c.warnings);
  }
  // The oldest warning comes from the first case, whose bad line it has to quote.
  EXPECT_EQ(warnings().front(), "Skipping malformed ARPA line: oops\tw17");
}

// A file from which no entry at all can be read fails naming the file, never an empty model
// that scores every word as unknown.
TEST_F(ARPALanguageModelTest, AFileWithoutAnyEntryIsRefused) {
  std::string noise(20000, '\0');
  // A fixed start value makes the noise the same on every run. The unsigned arithmetic wraps at 32
  // bits, and the top byte of each state becomes one character.
  std::uint32_t state = 11;
  for (char& c : noise) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  struct Case {
    const char* name;
    std::string text;
  };
  // In the last case the entry is well formed but stands after "\end\", where loading has stopped,
  // so the file counts as empty.
  const Case cases[] = {
      {"random bytes", noise},
      {"empty", ""},
      {"text only", "hello\nworld\n"},
      {"header only", "\\data\\\n\\end\\\n"},
      {"higher orders only", "\\data\\\nngram 3=1\n\\3-grams:\n-1\ta\tb\tc\n"},
      {"entries after the end", "\\data\\\nngram 1=1\n\\end\\\n\\1-grams:\n-1\ta\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a file of its own name, so the path in the error message shows which file was
    // refused.
    const auto file = dir.path() / (std::string(c.name) + ".arpa");
    writeText(file, c.text);
    try {
      ARPALanguageModel::load(file);
      ADD_FAILURE() << "loaded";
    } catch (const ARPAError& error) {
      EXPECT_EQ(error.errorCase(), ARPAError::Case::malformed);
      EXPECT_EQ(error.description(), "Malformed ARPA file: " + file.string() +
                                         ": no 1-gram or 2-gram entry could be read");
    }
    // A refused file must be left on disk exactly as it was.
    EXPECT_EQ(readAll(file), c.text);
  }
  // A pipe without a writer is refused by its name instead of blocking the load for ever.
  const auto fifo = dir.path() / "lm.fifo";
  // Opening a pipe for reading normally waits for a writer, so the kind of file has to be checked
  // before the open. The ASSERT matters because without the pipe the load would fail with another
  // message.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    ARPALanguageModel::load(fifo);
    ADD_FAILURE() << "loaded";
  } catch (const ARPAError& error) {
    EXPECT_EQ(error.description(),
              "Cannot read ARPA file: " + fifo.string() + ": not a regular file");
  }
}

}  // namespace
}  // namespace drovan
