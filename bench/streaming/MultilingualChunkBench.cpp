// The multilingual recognizer's own work per encoder frame outside model predictions: copying
// the frame out of a strided "encoded" [1, 1024, T], choosing the token from 16,385 logits, and
// with custom vocabulary, asking the bias for its candidates and feeding it the emitted token
// (one token every third frame). Without a bias, and with 500 terms from /usr/share/dict/words
// (Debian's wamerican) over a 16,384-piece vocabulary made from the same list. Greedy: one
// frame of "encoded" and one logits row per frame. Speculative (windows of 8): one float16
// row of "encoder_proj" into the window buffer, one row of the batched logits, and an eighth of
// the window's "decoder_out" copy per frame:
//
//   build/bench/drovan_streaming_bench --benchmark_filter=Multilingual
//
// The aim is under 20 µs per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ASR/Streaming/NemotronMultilingual/NemotronVocabularyBias.h"
#include "ASR/Streaming/NemotronMultilingual/StreamingNemotronMultilingualAsrManager.h"
#include "coreml/MLMultiArray.h"

namespace {

using namespace drovan;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Manager = StreamingNemotronMultilingualAsrManager;

constexpr std::int64_t kVocabulary = 16384;
constexpr std::int64_t kDim = 1024;
constexpr std::int64_t kFrames = 14;
constexpr std::int64_t kWindow = 8;
constexpr std::int64_t kProjected = 640;

std::vector<std::string> dictionaryWords() {
  std::vector<std::string> words;
  std::ifstream in("/usr/share/dict/words");
  for (std::string line; std::getline(in, line);) {
    if (line.size() >= 3 && line.find('\'') == std::string::npos) words.push_back(line);
  }
  return words;
}

// A [1, …] view of `count` values at `offset` of a dense float32 array.
std::shared_ptr<MLMultiArray> rowView(const std::shared_ptr<MLMultiArray>& array,
                                      std::int64_t offset, std::vector<std::int64_t> shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  for (std::size_t i = shape.size() - 1; i > 0; --i) strides[i - 1] = strides[i] * shape[i];
  return MLMultiArray::make(static_cast<float*>(array->dataPointer()) + offset, shape,
                            MLMultiArrayDataType::float32, strides, [keep = array](void*) {});
}

struct Fixture {
  std::shared_ptr<MLMultiArray> encoded, logits, step;
  std::shared_ptr<MLMultiArray> projected, window, batchedLogits, decoderOut;
  std::vector<std::shared_ptr<MLMultiArray>> windowRows, logitRows;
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
    projected = MLMultiArray::make({1, kFrames, kProjected}, MLMultiArrayDataType::float16);
    for (std::int64_t i = 0; i < projected->count(); ++i) projected->setNumber(i, (i % 89) * 0.01);
    window = MLMultiArray::make({1, kWindow, kProjected}, MLMultiArrayDataType::float32);
    batchedLogits =
        MLMultiArray::make({1, kWindow, 1, kVocabulary + 1}, MLMultiArrayDataType::float32);
    for (std::int64_t r = 0; r < kWindow; ++r) {
      std::copy_n(static_cast<const float*>(logits->dataPointer()), kVocabulary + 1,
                  static_cast<float*>(batchedLogits->dataPointer()) + r * (kVocabulary + 1));
      windowRows.push_back(rowView(window, r * kProjected, {1, 1, kProjected}));
      logitRows.push_back(
          rowView(batchedLogits, r * (kVocabulary + 1), {1, 1, 1, kVocabulary + 1}));
    }
    decoderOut = MLMultiArray::make({1, kProjected, 1}, MLMultiArrayDataType::float32);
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

void frameWork(benchmark::State& state, int terms, bool speculative) {
  Fixture f(terms);
  if (terms && !f.bias) {
    state.SkipWithError("no word list at /usr/share/dict/words");
    return;
  }
  std::int64_t frame = 0;
  std::int64_t chosen = 0;
  for (auto _ : state) {
    const auto row = frame % kWindow;
    const MLMultiArray* logits = f.logits.get();
    if (speculative) {
      if (row == 0) benchmark::DoNotOptimize(Manager::makeDecoderOutputStep(*f.decoderOut, "d"));
      Manager::copyProjectedFrame(*f.projected, frame % kFrames, *f.windowRows[row], "p");
      logits = f.logitRows[row].get();
    } else {
      Manager::copyEncoderFrame(*f.encoded, frame % kFrames, *f.step, "encoded");
    }
    auto token = Manager::argmaxIndex(*logits, "logits");
    if (f.bias) {
      const float* values = static_cast<const float*>(logits->dataPointer());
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

void BM_MultilingualFrameGreedy(benchmark::State& state) { frameWork(state, 0, false); }
void BM_MultilingualFrameBiased500(benchmark::State& state) { frameWork(state, 500, false); }
void BM_MultilingualFrameSpeculative(benchmark::State& state) { frameWork(state, 0, true); }
void BM_MultilingualFrameSpeculativeBiased500(benchmark::State& state) {
  frameWork(state, 500, true);
}

}  // namespace

BENCHMARK(BM_MultilingualFrameGreedy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultilingualFrameBiased500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultilingualFrameSpeculative)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultilingualFrameSpeculativeBiased500)->Unit(benchmark::kMicrosecond);
