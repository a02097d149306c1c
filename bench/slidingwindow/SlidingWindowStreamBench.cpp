// The sliding-window recognizer's own time per window over a one-hour stream, with a scripted
// engine whose decodes take no time, so that everything measured is the manager's: audio
// intake, scheduling, retraction, transcript assembly and publication on both streams.
//
//   build/bench/drovan_sliding_window_bench --benchmark_counters_tabular=true
//
// The stream arrives in 300 ms buffers of 16 kHz mono samples, queued faster than real time,
// with a token subscriber and a transcription reader draining their streams. Every window
// says about three words a second of its chunk and takes the last two tokens of the previous
// window back, as the real engine does at a seam. Times are the recognizer thread's CPU time
// between two decodes (the machine is shared), for the default configuration (11 s chunks,
// 2 s contexts). Counters: the mean time per window in the first and in the last ten minutes
// (microseconds) and their ratio, and the two medians; nothing that grows with the stream may make
// the last ten minutes more than twice as slow as the first.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ASR/SlidingWindow/SlidingWindowAsrManager.h"
#include "avf/AVAudioFormat.h"
#include "avf/AVAudioPCMBuffer.h"
#include "slidingwindow/ScriptedSlidingWindowEngine.h"

namespace {

using namespace drovan;
namespace sw = test_support::slidingwindow;

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

constexpr int kMinutes = 60;
constexpr int kBufferSamples = 4800;

std::vector<std::string> pieces() {
  std::vector<std::string> out = {"<unk>"};
  for (int i = 1; i < 200; ++i) out.push_back((i % 3 == 0 ? "ing" : "▁w") + std::to_string(i));
  return out;
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

struct WindowClock {
  std::mutex mutex;
  std::vector<double> callTimes;  // recognizer thread CPU time at each decode
  std::vector<std::int64_t> startFrames;
};

void BM_OneHourStream(benchmark::State& state) {
  for (auto _ : state) {
    auto engine = std::make_shared<sw::ScriptedSlidingWindowEngine>(pieces());
    engine->setRecordsCalls(false);
    WindowClock clock;
    engine->setScript([&clock](const sw::DecodeCall& call, std::size_t index) {
      {
        std::lock_guard lock(clock.mutex);
        clock.callTimes.push_back(threadSeconds());
        clock.startFrames.push_back(call.startFrameOffset);
      }
      sw::DecodeAnswer answer;
      // About three words a second over the window's chunk, the last two of the previous
      // window taken back.
      const int count = static_cast<int>(call.sampleCount / 16000 * 3);
      answer.retractedCount = call.previousTokens.empty() ? 0 : 2;
      for (int i = 0; i < count; ++i) {
        answer.tokens.push_back(1 +
                                static_cast<int>((index * 7 + static_cast<std::size_t>(i)) % 199));
        answer.frames.push_back(i * 4);
        answer.confidences.push_back(0.9f);
      }
      return answer;
    });
    auto manager =
        std::make_unique<SlidingWindowAsrManager>(SlidingWindowAsrConfig::defaultConfig());
    manager->loadEngine(engine);
    auto tokens = manager->tokenUpdates();
    auto updates = manager->transcriptionUpdates();
    std::thread tokenReader([&] {
      try {
        while (tokens.next()) {
        }
      } catch (...) {
      }
    });
    std::thread updateReader([&] {
      while (updates.next()) {
      }
    });
    manager->startStreaming(AudioSource::microphone);

    auto buffer = avf::AVAudioPCMBuffer::make(avf::AVAudioFormat(16000, 1), kBufferSamples);
    for (int i = 0; i < kBufferSamples; ++i) buffer->floatChannelData()[0][i] = (i % 7) * 0.001f;
    buffer->setFrameLength(kBufferSamples);
    std::shared_ptr<const avf::AVAudioPCMBuffer> shared = std::move(buffer);
    const int buffers = kMinutes * 60 * 16000 / kBufferSamples;
    for (int i = 0; i < buffers; ++i) manager->streamAudio(shared);
    manager->finish();
    manager->cancel();
    tokenReader.join();
    updateReader.join();

    // Window i's time runs from its decode to the next one's.
    const double tenMinutesFrames = 10.0 * 60 * 16000 / 1280;
    const double lastStart = (kMinutes - 10) * 60.0 * 16000 / 1280;
    std::vector<double> first, last;
    for (std::size_t i = 0; i + 1 < clock.callTimes.size(); ++i) {
      const double micros = (clock.callTimes[i + 1] - clock.callTimes[i]) * 1e6;
      if (clock.startFrames[i] < tenMinutesFrames) {
        first.push_back(micros);
      } else if (clock.startFrames[i] >= lastStart) {
        last.push_back(micros);
      }
    }
    const double firstMean = mean(first);
    const double lastMean = mean(last);
    state.counters["windows"] = static_cast<double>(clock.callTimes.size());
    state.counters["first10_us_per_window"] = firstMean;
    state.counters["last10_us_per_window"] = lastMean;
    state.counters["last_over_first"] = lastMean / firstMean;
    // The first windows also pay for warming up (the first one several milliseconds), which
    // the medians leave out.
    state.counters["first10_median_us"] = median(first);
    state.counters["last10_median_us"] = median(last);
  }
}
BENCHMARK(BM_OneHourStream)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
