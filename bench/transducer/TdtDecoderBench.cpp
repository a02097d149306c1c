// Decoder overhead per encoder frame, with the time of the model predictions taken out.
//
// Each iteration decodes one 15 s window (188 frames) on the scripted tiny models (a token
// every fourth frame, blanks between), then replays exactly the predictions that decode
// made (one joint call per frame, one prediction-network call per fed token) straight on the
// models. The difference is what the decoder itself spends: buffers, checks, frame copies,
// bookkeeping. Times are the thread's CPU time. Run: build/bench/tdt_decoder_bench
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "ASR/TDT/ReusableJointInputProvider.h"
#include "ASR/TDT/TdtDecoderV3.h"
#include "TdtTestModels.h"
#include "coreml/MLDictionaryFeatureProvider.h"

namespace {

// Thread CPU time: the machine is shared, and wall time would charge other processes'
// work to whichever half of the iteration they happened to interrupt.
double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using drovan::testing::ScriptedFrame;
constexpr int kBlank = 8192;
constexpr int kFrames = 188;

void BM_DecoderOverheadPerFrame(benchmark::State& state) {
  auto folder =
      std::filesystem::temp_directory_path() / ("tdt-bench-" + std::to_string(::getpid()));
  auto models = drovan::testing::TdtTestModels::make(folder, 2);
  std::vector<ScriptedFrame> frames;
  int tokens = 0;
  for (int f = 0; f < kFrames; ++f) {
    bool token = f % 4 == 3 && f < kFrames - 1;
    frames.push_back(token ? ScriptedFrame{100 + f, 1} : ScriptedFrame{kBlank, 1});
    tokens += token;
  }
  auto encoder = drovan::testing::encoderOutput(frames, kBlank);
  drovan::TdtDecoderV3 decoder(drovan::ASRConfig(16000, drovan::TdtConfig::defaultConfig(), 4));

  // Inputs for the replayed predictions.
  auto decoderState = drovan::TdtDecoderState::make(2);
  auto targets = coreml::MLMultiArray::make({1, 1}, coreml::MLMultiArrayDataType::int32);
  auto length = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
  coreml::MLDictionaryFeatureProvider predictorInput(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
          {"targets", targets},
          {"target_length", length},
          {"h_in", decoderState.hiddenState},
          {"c_in", decoderState.cellState}});
  auto encStep = coreml::MLMultiArray::make({1, 4, 1}, coreml::MLMultiArrayDataType::float32);
  auto decStep = coreml::MLMultiArray::make({1, 640, 1}, coreml::MLMultiArrayDataType::float32);
  drovan::ReusableJointInputProvider jointInput(encStep, decStep);

  double decodeSeconds = 0, modelSeconds = 0;
  std::int64_t framesDone = 0;
  for (auto _ : state) {
    auto s = drovan::TdtDecoderState::make(2);
    double t0 = threadSeconds();
    auto h = decoder.decode(encoder, kFrames, kFrames, *models.decoder, *models.joint, s, 0, false,
                            0, std::nullopt, nullptr, nullptr, std::nullopt, 0);
    double t1 = threadSeconds();
    benchmark::DoNotOptimize(h);
    if (static_cast<int>(h.ySequence.size()) != tokens) state.SkipWithError("unexpected tokens");
    for (int i = 0; i < 1 + tokens; ++i)
      benchmark::DoNotOptimize(models.decoder->prediction(predictorInput));
    for (int f = 0; f < kFrames; ++f)
      benchmark::DoNotOptimize(models.joint->prediction(jointInput));
    double t2 = threadSeconds();
    decodeSeconds += t1 - t0;
    modelSeconds += t2 - t1;
    framesDone += kFrames;
  }
  state.counters["decode_us_per_frame"] = decodeSeconds * 1e6 / static_cast<double>(framesDone);
  state.counters["model_us_per_frame"] = modelSeconds * 1e6 / static_cast<double>(framesDone);
  state.counters["overhead_us_per_frame"] =
      (decodeSeconds - modelSeconds) * 1e6 / static_cast<double>(framesDone);
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(framesDone), benchmark::Counter::kIsRate);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DecoderOverheadPerFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
