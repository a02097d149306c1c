// The multilingual recognizer's own work per encoder frame outside model predictions: copying
// the frame out of a strided "encoded" [1, 1024, T], choosing the token from 16,385 logits, and
// with custom vocabulary, asking the bias for its candidates and feeding it the emitted token
// (one token every third frame). Without a bias, and with 500 terms from /usr/share/dict/words
// (Debian's wamerican) over a 16,384-piece vocabulary made from the same list:
//
//   build/bench/drovan_streaming_bench --benchmark_filter=Multilingual
//
// The aim is under 20 µs per frame.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Streaming/NemotronVocabularyBias.h"
#include "Streaming/StreamingNemotronMultilingualAsrManager.h"
#include "coreml/MLMultiArray.h"

namespace {

using namespace drovan;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Manager = StreamingNemotronMultilingualAsrManager;

constexpr std::int64_t kVocabulary = 16384;
constexpr std::int64_t kDim = 1024;
constexpr std::int64_t kFrames = 14;

std::vector<std::string> dictionaryWords() {
  std::vector<std::string> words;
  std::ifstream in("/usr/share/dict/words");
  for (std::string line; std::getline(in, line);) {
    if (line.size() >= 3 && line.find('\'') == std::string::npos) words.push_back(line);
  }
  return words;
}

struct Fixture {
  std::shared_ptr<MLMultiArray> encoded, logits, step;
  std::unique_ptr<NemotronVocabularyBias> bias;

  explicit Fixture(int terms) {
    // "encoded" as the runtime may hand it over: time-major storage behind a [1, D, T] shape.
    encoded = MLMultiArray::make({1, kFrames, kDim}, MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < encoded->count(); ++i) {
      static_cast<float*>(encoded->dataPointer())[i] = static_cast<float>(i % 97) * 0.01f;
    }
    encoded = MLMultiArray::make(encoded->dataPointer(), {1, kDim, kFrames},
                                 MLMultiArrayDataType::float32, {kDim * kFrames, 1, kDim},
                                 [keep = encoded](void*) {});
    logits = MLMultiArray::make({1, 1, 1, kVocabulary + 1}, MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i <= kVocabulary; ++i) {
      static_cast<float*>(logits->dataPointer())[i] =
          static_cast<float>((i * 7919) % 1000) * 0.001f;
    }
    step = MLMultiArray::make({1, kDim, 1}, MLMultiArrayDataType::float32);
    if (terms == 0) return;
    const auto words = dictionaryWords();
    if (words.size() < 2000) return;
    std::map<std::int64_t, std::string> vocabulary;
    for (std::int64_t id = 0; id < kVocabulary; ++id) {
      const auto& word = words[static_cast<std::size_t>(id) * words.size() / kVocabulary];
      vocabulary[id] = (id % 2 ? "\u2581" : "") + word.substr(0, 2 + id % 4);
    }
    std::vector<CustomVocabularyTerm> list;
    for (int t = 0; t < terms; ++t) {
      list.emplace_back(words[static_cast<std::size_t>(t) * words.size() / terms]);
    }
    bias = NemotronVocabularyBias::make(list, vocabulary);
  }
};

void frameWork(benchmark::State& state, int terms) {
  Fixture f(terms);
  if (terms && !f.bias) {
    state.SkipWithError("no word list at /usr/share/dict/words");
    return;
  }
  std::int64_t frame = 0;
  std::int64_t chosen = 0;
  for (auto _ : state) {
    Manager::copyEncoderFrame(*f.encoded, frame % kFrames, *f.step, "encoded");
    auto token = Manager::argmaxIndex(*f.logits, "logits");
    if (f.bias) {
      const float* values = static_cast<const float*>(f.logits->dataPointer());
      float best = values[token];
      for (const auto& c : f.bias->currentCandidates()) {
        if (values[c.tokenId] + c.boost > best) {
          best = values[c.tokenId] + c.boost;
          token = c.tokenId;
        }
      }
      if (frame % 3 == 0) f.bias->observe((frame * 104729) % kVocabulary);
    }
    chosen += token;
    ++frame;
  }
  benchmark::DoNotOptimize(chosen);
  state.SetLabel(terms ? std::to_string(terms) + " terms" : "no bias");
}

void BM_MultilingualFrameGreedy(benchmark::State& state) { frameWork(state, 0); }
void BM_MultilingualFrameBiased500(benchmark::State& state) { frameWork(state, 500); }

}  // namespace

BENCHMARK(BM_MultilingualFrameGreedy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultilingualFrameBiased500)->Unit(benchmark::kMicrosecond);
