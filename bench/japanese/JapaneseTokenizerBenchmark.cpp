// JapaneseTokenizer::tokenize per character on a 100,000-character mixed text and on one
// 20,000-character katakana run (a single unknown-word group), over the small test dictionary
// grown by 5,000 generated words. The run's figure should stay near the mixed text's: the
// same-category run length is not recounted at every position. With DROVAN_MECAB_NAIST naming a
// real compiled dictionary (tests/support/mecab/prepare-mecab-check.sh), the mixed text is also
// timed over it. "workspace:1" reuses the lattice memory between calls as JapaneseG2P does;
// "workspace:0" takes fresh memory every call. Run on one core:
//   taskset -c 2 build/bench/japanese_tokenizer_benchmark
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "JapaneseTestDictionary.h"
#include "TTS/Japanese/JapaneseTokenizer.h"
#include "foundation/TemporaryDirectory.h"
#include "foundation/Unicode.h"

namespace {

// Deterministic two- and three-character words of kanji and hiragana.
japanesetest::Dictionary benchmarkDictionary() {
  auto dictionary = japanesetest::Dictionary::standard();
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFF;
  };
  for (int i = 0; i < 5000; ++i) {
    std::u32string key;
    const int length = 2 + int(next() % 2);
    for (int k = 0; k < length; ++k) {
      key += next() % 3 == 0 ? char32_t(0x3041 + next() % 80) : char32_t(0x4E00 + next() % 300);
    }
    dictionary.system.push_back(
        {foundation::utf8String(key), 1, 1, int(800 + next() % 800), "名詞,カンジ,カンジ"});
  }
  return dictionary;
}

std::string repeatToLength(const std::u32string& piece, std::size_t characters) {
  std::u32string text;
  while (text.size() < characters) text += piece;
  text.resize(characters);
  return foundation::utf8String(text);
}

void tokenizeText(benchmark::State& state, const std::string& text, std::size_t characters,
                  const char* realDictionary = nullptr) {
  foundation::TemporaryDirectory folder;
  std::filesystem::path dictionaryFolder = folder.path();
  if (realDictionary != nullptr) {
    dictionaryFolder = realDictionary;
  } else {
    benchmarkDictionary().write(folder.path());
  }
  const drovan::JapaneseTokenizer tokenizer(
      std::make_shared<const drovan::JapaneseMecabDictionary>(dictionaryFolder));
  // The first call touches the mapped dictionary pages; that belongs to loading.
  drovan::JapaneseTokenizer::Workspace workspace;
  benchmark::DoNotOptimize(tokenizer.tokenize(text, workspace).size());
  const bool reuse = state.range(0) != 0;
  std::size_t words = 0;
  for (auto _ : state) {
    const auto result = reuse ? tokenizer.tokenize(text, workspace) : tokenizer.tokenize(text);
    words = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["words"] = double(words);
  // items_per_second is characters per second.
  state.SetItemsProcessed(std::int64_t(characters) * std::int64_t(state.iterations()));
}

const std::u32string kMixedSentence =
    U"東京都に行く。私はコーヒーを飲みます、さくらの学校です。日本の記号「テレビ」は"
    U"ABC 2024年の一二三四五六七八九十、ひらがなのながいぶんしょうもあります。";

void BM_TokenizeMixedText(benchmark::State& state) {
  tokenizeText(state, repeatToLength(kMixedSentence, 100000), 100000);
}

void BM_TokenizeMixedTextRealDictionary(benchmark::State& state) {
  const char* folder = std::getenv("DROVAN_MECAB_NAIST");
  if (folder == nullptr) {
    state.SkipWithError("DROVAN_MECAB_NAIST not set");
    return;
  }
  tokenizeText(state, repeatToLength(kMixedSentence, 100000), 100000, folder);
}

void BM_TokenizeKatakanaRunRealDictionary(benchmark::State& state) {
  const char* folder = std::getenv("DROVAN_MECAB_NAIST");
  if (folder == nullptr) {
    state.SkipWithError("DROVAN_MECAB_NAIST not set");
    return;
  }
  tokenizeText(state, repeatToLength(U"アイウエオカキクケコサシスセソタチツテトナニヌネノ", 20000),
               20000, folder);
}

void BM_TokenizeKatakanaRun(benchmark::State& state) {
  tokenizeText(state, repeatToLength(U"アイウエオカキクケコサシスセソタチツテトナニヌネノ", 20000),
               20000);
}

BENCHMARK(BM_TokenizeMixedText)
    ->ArgName("workspace")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeKatakanaRun)
    ->ArgName("workspace")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeMixedTextRealDictionary)
    ->ArgName("workspace")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeKatakanaRunRealDictionary)
    ->ArgName("workspace")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
