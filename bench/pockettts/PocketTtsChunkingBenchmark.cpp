// chunkText on ordinary prose (the GPL-3 text of base-files) and on one 2 000-word sentence
// without punctuation, which takes the clause and word splitters. The counter "ms/1000 words"
// is the figure to read; the tokenizer is the front end's small test model, so the token
// counts (and the cuts) differ from a real pack's, the amount of work per fit test does not.
//   build/bench/pockettts_chunking_benchmark
#include <benchmark/benchmark.h>

#include <string>

#include "TTS/PocketTTS/PocketTtsTextChunking.h"
#include "TTS/Subword/SubwordTokenizer.h"
#include "foundation/FileManager.h"

namespace {

namespace S = drovan::PocketTtsSynthesizer;

const drovan::SentencePieceTokenizer& tokenizer() {
  static const drovan::SentencePieceTokenizer instance(foundation::FileManager::readFile(
      std::string(DROVAN_SOURCE_DIR) + "/tests/fixtures/tts/tiny-unigram.model"));
  return instance;
}

std::size_t wordCount(const std::string& text) {
  std::size_t words = 0;
  bool inWord = false;
  for (unsigned char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!space && !inWord) ++words;
    inWord = !space;
  }
  return words;
}

void run(benchmark::State& state, const std::string& text) {
  const auto words = static_cast<double>(wordCount(text));
  // A shipped voice at position 126 with the pack's budget, as the synthesizer calls it.
  const auto budget = S::chunkTokenBudget(512, 126, 512);
  std::size_t chunks = 0;
  for (auto _ : state) {
    const auto result = S::chunkText(text, tokenizer(), budget, std::min<std::int64_t>(budget, 50),
                                     126, drovan::PocketTtsLanguage::english, 512);
    chunks = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["words"] = words;
  // Seconds per iteration × 10^6 / words = milliseconds per 1 000 words.
  state.counters["ms/1000 words"] = benchmark::Counter(
      words / 1e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ChunkGpl3(benchmark::State& state) {
  run(state, foundation::FileManager::readFile("/usr/share/common-licenses/GPL-3"));
}

void BM_ChunkRunOnSentence(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += (i % 11 == 0 ? "remarkable " : "word ");
  run(state, text);
}

}  // namespace

BENCHMARK(BM_ChunkGpl3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkRunOnSentence)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
