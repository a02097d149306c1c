// The CPU work between the models for one 256-token StyleTTS2 utterance, with the model
// outputs made up: the reference mel of a 10-second recording, 1,280 noise draws, the style
// blend, duration rounding of [1, 256, 50] logits, the alignment, the expansion of 640
// prosody and 512 text channels to frames, and both one-frame shifts. Reported as the
// fraction of the produced audio's duration (2 · F · 300 samples at 24 kHz), aim under 0.02:
//   taskset -c 2 build/bin/styletts2_glue_benchmark
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "TTS/StyleTTS2/StyleTTS2Glue.h"
#include "TTS/StyleTTS2/StyleTTS2MelExtractor.h"
#include "coreml/MLMultiArray.h"

namespace {

using namespace drovan;

constexpr int kTokens = 256;
constexpr int kLogits = 50;
constexpr int kProsody = 640;
constexpr int kText = 512;

void BM_Utterance256Glue(benchmark::State& state) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> recording(240000);
  for (std::size_t i = 0; i < recording.size(); ++i) {
    recording[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.05f * unit(random);
  }
  // Logits that round to 3 to 7 frames per token.
  std::vector<float> logitValues(kTokens * kLogits, -30.0f);
  for (int i = 0; i < kTokens; ++i) {
    for (int j = 0; j < 3 + i % 5; ++j) logitValues[i * kLogits + j] = 30.0f;
  }
  const auto logits = StyleTTS2MultiArray::makeFloat32(logitValues, {1, kTokens, kLogits});
  std::vector<float> prosody(kTokens * kProsody), text(kText * kTokens), ref(256), pred(256);
  for (auto* values : {&prosody, &text, &ref, &pred}) {
    for (auto& v : *values) v = unit(random);
  }
  const StyleTTS2MelExtractor extractor;

  std::int64_t frames = 0;
  for (auto _ : state) {
    const auto mel = extractor.compute(recording);
    StyleTTS2NoiseSource noise(42);
    const auto draws = noise.nextGaussianArray(256 + 1024);
    const auto style = StyleTTS2GlueOps::blendStyle(pred, ref, 0.3f, 0.7f);
    const auto durations = StyleTTS2GlueOps::roundDurations(*logits);
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
    frames = alignment.totalFrames;
    const auto en = StyleTTS2GlueOps::hifiganShift(
        StyleTTS2GlueOps::matmulAligned(
            StyleTTS2GlueOps::transposeLast2D(prosody, kTokens, kProsody), kProsody, kTokens,
            alignment.matrix, frames),
        kProsody, frames);
    const auto asr = StyleTTS2GlueOps::hifiganShift(
        StyleTTS2GlueOps::matmulAligned(text, kText, kTokens, alignment.matrix, frames), kText,
        frames);
    benchmark::DoNotOptimize(mel.mel.data());
    benchmark::DoNotOptimize(draws.data());
    benchmark::DoNotOptimize(style.s128.data());
    benchmark::DoNotOptimize(en.data());
    benchmark::DoNotOptimize(asr.data());
  }
  const double audioSeconds = 2.0 * static_cast<double>(frames) * 300.0 / 24000.0;
  state.counters["audio_s"] = audioSeconds;
  state.counters["fraction_of_audio"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * audioSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Utterance256Glue)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
