// JapaneseTokenizer::tokenize per character on a 100,000-character mixed text and on one
// 20,000-character katakana run (a single unknown-word group), over the small test dictionary
// grown by 5,000 generated words. The run's figure should stay near the mixed text's: the
// same-category run length is not recounted at every position. Run on one core:
//   taskset -c 2 build/bench/japanese_tokenizer_benchmark
#include <benchmark/benchmark.h>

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

void tokenizeText(benchmark::State& state, const std::string& text, std::size_t characters) {
  foundation::TemporaryDirectory folder;
  benchmarkDictionary().write(folder.path());
  const drovan::JapaneseTokenizer tokenizer(
      std::make_shared<const drovan::JapaneseMecabDictionary>(folder.path()));
  std::size_t words = 0;
  for (auto _ : state) {
    const auto result = tokenizer.tokenize(text);
    words = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["words"] = double(words);
  // items_per_second is characters per second.
  state.SetItemsProcessed(std::int64_t(characters) * std::int64_t(state.iterations()));
}

void BM_TokenizeMixedText(benchmark::State& state) {
  const std::u32string sentence =
      U"東京都に行く。私はコーヒーを飲みます、さくらの学校です。日本の記号「テレビ」は"
      U"ABC 2024年の一二三四五六七八九十、ひらがなのながいぶんしょうもあります。";
  tokenizeText(state, repeatToLength(sentence, 100000), 100000);
}

void BM_TokenizeKatakanaRun(benchmark::State& state) {
  tokenizeText(state, repeatToLength(U"アイウエオカキクケコサシスセソタチツテトナニヌネノ", 20000),
               20000);
}

BENCHMARK(BM_TokenizeMixedText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeKatakanaRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
