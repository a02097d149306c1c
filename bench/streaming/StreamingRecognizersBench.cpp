// The live recognizers' own time (everything but model predictions) per second of audio, over a
// thirty-minute stream with tiny models, for the 160 ms end-of-utterance and the 560 ms Nemotron
// variants, and the unified 320 ms variant's window front end:
//
//   build/bench/drovan_streaming_bench --benchmark_counters_tabular=true
//
// The stream arrives in 160 ms buffers of 16 kHz mono samples; each is appended and the buffered
// audio processed, as a capture loop does. A token is said on every fourth encoder frame, and
// the transcript handed to the partial callback is the whole text since the start, so any cost
// that grows with the stream shows as a last minute slower than the first. Times are the
// recognizing thread's CPU time. Counters: the own time of the first, the last and the worst
// minute as a percentage of real time, and the model time of the whole stream as a fraction of
// real time.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <memory>
#include <vector>

#include "ASR/Streaming/Eou/StreamingEouAsrManager.h"
#include "ASR/Streaming/ModelPredictor.h"
#include "ASR/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "ASR/Streaming/Unified/StreamingUnifiedAsrManager.h"
#include "ASR/Streaming/Unified/UnifiedMelExtractor.h"
#include "asrmodels/TinyStreamingModels.h"
#include "avf/AVAudioFormat.h"
#include "avf/AVAudioPCMBuffer.h"
#include "coreml/CpuThreads.h"
#include "coreml/MLMultiArray.h"
#include "foundation/TemporaryDirectory.h"

namespace {

using namespace drovan;
namespace tiny = test_support::asrmodels;

// CPU time of the calling thread: predictions run on it (one kernel thread), and on a shared
// machine wall time would count the time others hold the cores.
double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

constexpr int kMinutes = 30;
constexpr int kBufferSamples = 2560;
constexpr int kBuffersPerMinute = 60 * 16000 / kBufferSamples;

// Runs predictions and adds up the time they take.
class TimingPredictor : public ModelPredictor {
 public:
  std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model,
                                                     const coreml::MLFeatureProvider& input,
                                                     std::string_view role) override {
    const double start = threadSeconds();
    auto output = ModelPredictor::predict(model, input, role);
    seconds += threadSeconds() - start;
    return output;
  }
  double seconds = 0;
};

tiny::FrameScript everyFourthFrame() {
  tiny::FrameScript script;
  script.period = 4000;
  for (int frame = 0; frame < script.period; frame += 4) script.first[frame] = frame % 1000;
  return script;
}

std::unique_ptr<avf::AVAudioPCMBuffer> buffer(int index) {
  auto made = avf::AVAudioPCMBuffer::make(avf::AVAudioFormat(16000, 1), kBufferSamples);
  float* samples = made->floatChannelData()[0];
  for (int i = 0; i < kBufferSamples; ++i) {
    samples[i] = 0.1f * std::sin(0.05f * static_cast<float>(index * kBufferSamples + i));
  }
  made->setFrameLength(kBufferSamples);
  return made;
}

// Feeds the stream; returns the own time of every minute in seconds.
template <class Manager>
std::vector<double> stream(Manager& manager, TimingPredictor& predictor, std::size_t& tokens) {
  std::vector<double> ownPerMinute;
  std::size_t lastLength = 0;
  manager.setPartialTranscriptCallback([&](const std::string& text) { lastLength = text.size(); });
  for (int minute = 0; minute < kMinutes; ++minute) {
    const double modelBefore = predictor.seconds;
    double total = 0;
    for (int i = 0; i < kBuffersPerMinute; ++i) {
      auto next = buffer(minute * kBuffersPerMinute + i);
      const double start = threadSeconds();
      manager.appendAudio(*next);
      manager.processBufferedAudio();
      total += threadSeconds() - start;
    }
    ownPerMinute.push_back(total - (predictor.seconds - modelBefore));
  }
  tokens = lastLength;
  return ownPerMinute;
}

void report(benchmark::State& state, const std::vector<double>& own, double modelSeconds,
            std::size_t transcriptBytes) {
  state.counters["first_min_own_pct"] = own.front() / 60.0 * 100.0;
  state.counters["last_min_own_pct"] = own.back() / 60.0 * 100.0;
  double worst = 0;
  for (double minute : own) worst = std::max(worst, minute);
  state.counters["worst_min_own_pct"] = worst / 60.0 * 100.0;
  state.counters["model_rtf"] = modelSeconds / (kMinutes * 60.0);
  state.counters["transcript_bytes"] = static_cast<double>(transcriptBytes);
}

void BM_EndOfUtterance160ms(benchmark::State& state) {
  coreml::setCpuThreadCount(1);
  foundation::TemporaryDirectory dir;
  tiny::EouModelOptions options;
  options.script = everyFourthFrame();
  tiny::writeEouStreamingFolder(dir.path(), options);
  for (auto _ : state) {
    StreamingEouAsrManager manager(nullptr, StreamingChunkSize::ms160);
    auto predictor = std::make_shared<TimingPredictor>();
    manager.setModelPredictor(predictor);
    manager.loadModels(dir.path());
    std::size_t transcript = 0;
    const auto own = stream(manager, *predictor, transcript);
    report(state, own, predictor->seconds, transcript);
  }
}

void BM_Nemotron560ms(benchmark::State& state) {
  coreml::setCpuThreadCount(1);
  foundation::TemporaryDirectory dir;
  tiny::NemotronModelOptions options;
  options.totalMelFrames = 65;
  options.encoderFrames = 7;
  options.script = everyFourthFrame();
  options.metadataJson =
      R"({"chunk_mel_frames": 56, "chunk_ms": 560, "total_mel_frames": 65, "pre_encode_cache": 9})";
  tiny::writeNemotronStreamingFolder(dir.path(), options);
  for (auto _ : state) {
    StreamingNemotronAsrManager manager(nullptr, NemotronChunkSize::ms560);
    auto predictor = std::make_shared<TimingPredictor>();
    manager.setModelPredictor(predictor);
    manager.loadModels(dir.path());
    std::size_t transcript = 0;
    const auto own = stream(manager, *predictor, transcript);
    report(state, own, predictor->seconds, transcript);
  }
}

// The unified 320 ms variant's front end: every 160 ms of audio the streaming recognizer turns
// a whole window of 70 + 2 + 2 frames (94 720 samples, 5.92 s) into normalized log-mel
// features. Counter: that time as a percentage of the 160 ms of audio it serves.
void BM_Unified320msWindowFrontEnd(benchmark::State& state) {
  const std::int64_t samples = UnifiedConfig::parakeetEnglish(2, 2).windowSamples();
  const UnifiedMelExtractor extractor(128, samples);
  std::vector<float> window(static_cast<std::size_t>(samples));
  for (std::size_t i = 0; i < window.size(); ++i) {
    window[i] =
        0.1f * std::sin(0.031f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i));
  }
  double own = 0;
  std::int64_t windows = 0;
  for (auto _ : state) {
    const double start = threadSeconds();
    auto features = extractor.extract(window, samples);
    benchmark::DoNotOptimize(features.mel->dataPointer());
    own += threadSeconds() - start;
    ++windows;
  }
  state.counters["own_pct_rt"] = 100.0 * own / (0.16 * static_cast<double>(windows));
}

// The 320 ms streaming unified recognizer over five minutes of audio in 160 ms buffers, with
// tiny models whose joint says a token on every frame: every buffer completes one window
// (74 frames, 94 720 samples) whose mel, normalization, copies and bookkeeping are the
// recognizer's own time. Counters: that time as a percentage of the audio, and the tiny
// models' time as a real-time factor.
void BM_Unified320msStream(benchmark::State& state) {
  coreml::setCpuThreadCount(1);
  constexpr int minutes = 5;
  const auto config = UnifiedConfig::parakeetEnglish(2, 2);
  foundation::TemporaryDirectory dir;
  tiny::UnifiedModelOptions options;
  options.encoderFile =
      config.family.streamingEncoderFile(UnifiedEncoderPrecision::int8, config.contextSuffix());
  options.melFrames = static_cast<int>(config.windowSamples() / 160 + 1);
  for (int frame = 0; frame < 96; ++frame) options.decoder.script.first[frame] = frame;
  tiny::writeUnifiedModelFolder(dir.path(), options);
  for (auto _ : state) {
    StreamingUnifiedAsrManager manager(nullptr, config, UnifiedEncoderPrecision::int8);
    auto predictor = std::make_shared<TimingPredictor>();
    manager.setModelPredictor(predictor);
    manager.loadModels(dir.path());
    double total = 0;
    for (int i = 0; i < minutes * kBuffersPerMinute; ++i) {
      auto next = buffer(i);
      const double start = threadSeconds();
      manager.appendAudio(*next);
      manager.processBufferedAudio();
      total += threadSeconds() - start;
    }
    const double audioSeconds = minutes * 60.0;
    state.counters["own_pct_rt"] = 100.0 * (total - predictor->seconds) / audioSeconds;
    state.counters["model_rtf"] = predictor->seconds / audioSeconds;
    state.counters["transcript_bytes"] = static_cast<double>(manager.getPartialTranscript().size());
  }
}

BENCHMARK(BM_EndOfUtterance160ms)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Unified320msWindowFrontEnd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unified320msStream)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Nemotron560ms)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
