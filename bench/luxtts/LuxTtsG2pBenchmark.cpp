// The LuxTTS English phonemizer on the shipped resource bundle: building the tables (whole
// load, and its decompression and lexicon parse alone), and phonemize() per word on the GPL-3
// text of base-files, one paragraph per call. Run on one core:
//   taskset -c 2 build/bench/luxtts_g2p_benchmark
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TTS/LuxTTS/LuxTtsG2p.h"
#include "foundation/Compression.h"
#include "foundation/FileManager.h"

namespace {

const std::filesystem::path kBundle = DROVAN_LUXTTS_G2P_BUNDLE;
const std::filesystem::path kLexicon = kBundle / "luxtts_en_us_lexicon.tsv.zz";
const std::filesystem::path kAux = kBundle / "luxtts_en_us_g2p_aux.json";
const std::filesystem::path kText = "/usr/share/common-licenses/GPL-3";

void BM_Load(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(drovan::LuxTtsG2p::load(kLexicon, kAux));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DecompressLexicon(benchmark::State& state) {
  const std::string compressed = foundation::FileManager::readFile(kLexicon);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        foundation::decompress(compressed, foundation::CompressionFormat::rawDeflate));
}
BENCHMARK(BM_DecompressLexicon)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ParseLexicon(benchmark::State& state) {
  const std::string text = foundation::decompress(foundation::FileManager::readFile(kLexicon),
                                                  foundation::CompressionFormat::rawDeflate);
  for (auto _ : state) benchmark::DoNotOptimize(drovan::LuxTtsG2p::parseLexicon(text));
}
BENCHMARK(BM_ParseLexicon)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The text's paragraphs (split at empty lines) and its number of words (runs of
// non-space characters holding a letter).
std::vector<std::string> paragraphs(std::size_t& words) {
  const std::string text = foundation::FileManager::readFile(kText);
  std::vector<std::string> out;
  std::string current;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current += current.empty() ? "" : " ";
      current += line;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  words = 0;
  for (const auto& p : out) {
    bool inWord = false, hasLetter = false;
    for (char c : p + " ") {
      if (c == ' ' || c == '\t') {
        if (inWord && hasLetter) ++words;
        inWord = hasLetter = false;
      } else {
        inWord = true;
        hasLetter = hasLetter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      }
    }
  }
  return out;
}

void BM_PhonemizePerWord(benchmark::State& state) {
  const auto g2p = drovan::LuxTtsG2p::load(kLexicon, kAux);
  std::size_t words = 0;
  const auto text = paragraphs(words);
  try {
    for (const auto& p : text) benchmark::DoNotOptimize(g2p.phonemize(p));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state)
    for (const auto& p : text) benchmark::DoNotOptimize(g2p.phonemize(p));
  state.counters["words"] = static_cast<double>(words);
  // Seconds per word, shown in the time unit of the counter (µs with --benchmark_counters_tabular
  // as "per_word").
  state.counters["per_word"] =
      benchmark::Counter(static_cast<double>(words), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_PhonemizePerWord)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
