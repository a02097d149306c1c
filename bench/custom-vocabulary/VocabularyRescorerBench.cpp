// Rescoring cost of ctcTokenRescore on a 15 s transcript of 40 words with 188 frames of
// log-probabilities, against vocabularies of 10, 100 and 1 000 terms taken from the system
// word list (/usr/share/dict/american-english). Tokens are letters ("▁", a-z, "'", blank), so
// the matrix is 188 x 29. The figure: the CPU time per call in milliseconds (aim: under 10
// for 100 terms). Run: build/bench/vocabulary_rescorer_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "ASR/CustomVocabulary/VocabularyRescorer.h"
#include "ASR/Types/TokenTiming.h"

namespace {

// Builds a synthetic recogniser result and times one rescoring call on it. Words drawn from the
// system list become both the vocabulary terms and the transcript, and random log-probabilities
// stand in for the acoustic model. The letter ids must agree in three places: letterIds, the
// tokenizer.json that tokenizerFolder writes, and the matrix columns, whose last one is the blank.
// All of this is prepared before the timing loop, so only ctcTokenRescore is measured.
constexpr int kFrames = 188;
constexpr int kBlank = 28;

std::vector<int> letterIds(const std::string& word) {
  // Id 0 is the word-start mark, so "cat" becomes 0, 3, 1, 20.
  std::vector<int> ids{0};
  for (char c : word) ids.push_back(c == '\'' ? 27 : c - 'a' + 1);
  return ids;
}

std::vector<std::string> dictionaryWords() {
  std::ifstream in("/usr/share/dict/american-english");
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);) {
    // Only plain a-z words pass, which keeps the ids of letterIds within the 29 columns and makes
    // the capitalisation by subtraction below valid.
    if (line.size() < 4 || line.size() > 10) continue;
    bool plain = true;
    for (char c : line) plain = plain && c >= 'a' && c <= 'z';
    if (plain) words.push_back(line);
  }
  return words;
}

std::filesystem::path tokenizerFolder() {
  const auto folder = std::filesystem::temp_directory_path() / "vocabulary-rescorer-bench";
  std::filesystem::create_directories(folder);
  std::string vocab = "{\"\u2581\": 0";
  for (char c = 'a'; c <= 'z'; ++c)
    vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(c - 'a' + 1);
  vocab += ", \"'\": 27}";
  std::ofstream(folder / "tokenizer.json")
      << R"({"added_tokens": [], "model": {"type": "BPE", "vocab": )" << vocab
      << R"(, "merges": []}})";
  return folder;
}

void BM_CtcTokenRescore(benchmark::State& state) {
  static const auto dictionary = dictionaryWords();
  // Also guards the range of pick: size() - 1 would wrap around on an empty list.
  if (dictionary.size() < 2000) {
    state.SkipWithError("the word list /usr/share/dict/american-english is missing");
    return;
  }
  // The fixed seed gives the same terms, transcript and matrix on every run with the same word
  // list.
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> pick(0, dictionary.size() - 1);
  drovan::CustomVocabularyContext vocabulary;
  for (int i = 0; i < state.range(0); ++i) {
    const std::string& word = dictionary[pick(random)];
    std::string text = word;
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
    vocabulary.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, letterIds(word));
  }
  // 40 words of 0.375 s; a few of them misspell vocabulary terms.
  std::vector<drovan::TokenTiming> tokens;
  std::string transcript;
  for (int i = 0; i < 40; ++i) {
    std::string word = dictionary[pick(random)];
    if (i % 8 == 0) {
      // Words 0, 8, 16, 24 and 32 are near misses. With 10 terms they come from terms 0, 8, 6, 4
      // and 2; the last letter is replaced by one that surely differs.
      word = vocabulary.terms[static_cast<std::size_t>(i) % vocabulary.terms.size()].textLowercased;
      word.back() = word.back() == 'e' ? 'a' : 'e';
    }
    const double start = 0.375 * i;
    tokens.push_back({"\u2581" + word, i, start, start + 0.35, 0.9f});
    transcript += (i ? " " : "") + word;
  }
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<std::vector<float>> logProbs(kFrames, std::vector<float>(kBlank + 1));
  for (int t = 0; t < kFrames; ++t) {
    float total = 0.0f;
    for (float& v : logProbs[t]) v = std::exp(noise(random));
    // Added before the row is summed, so the blank gets roughly a third of the probability and
    // each row still sums to 1.
    logProbs[t][kBlank] += 20.0f;
    for (float v : logProbs[t]) total += v;
    for (float& v : logProbs[t]) v = std::log(v / total);
  }
  const auto rescorer = drovan::VocabularyRescorer::create(
      drovan::CtcKeywordSpotter(drovan::CtcModels{}, kBlank), vocabulary,
      drovan::VocabularyRescorer::Config::defaultConfig(), tokenizerFolder());
  for (auto _ : state) {
    auto output =
        rescorer.ctcTokenRescore(transcript, tokens, logProbs, 15.0 / kFrames, 4.5f, 0.5, 0.5f);
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_CtcTokenRescore)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
