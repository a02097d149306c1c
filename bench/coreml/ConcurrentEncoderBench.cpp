// Several predictions of one loaded model at once, as the windows of a recording run on a pool
// of threads, against the same predictions one at a time:
//
//   coreml_concurrent_bench [--setting-only] FOLDER [PREDICTIONS [AT_ONCE [ROUNDS]]]
//
// FOLDER is a compiled model with one input "mel" of the encoder's shape (EncoderModel.h;
// `coreml_encoder_bench write FOLDER` writes one). The program keeps the product's thread
// setting and wait policy (settleThreadWaitPolicy, the default thread count). With
// `--setting-only` it does not call settleThreadWaitPolicy, so teams are not lowered to the
// cores other processes leave free (run it with GOMP_SPINCOUNT=300000 for the product's spin):
// on a busy machine that shows how the predictions share the setting. Each round runs,
// in this order, PREDICTIONS (default 16) predictions one after another on a thread of their
// own, then the same number split over AT_ONCE (default 4) threads predicting at once; every
// thread predicts once first, unmeasured, and ends with its phase (libgomp's workers end with
// it). While a phase runs, a sampler looks at the process's threads every 5 ms: how many are
// running or waiting for a core (its own thread left out) and how many exist.
//
// Prints a JSON line per phase and round: predictions per second, CPU ms per prediction,
// the most and the mean of the runnable threads, the most threads, and the load average
// before and after; then one with the medians of the throughput ratio (at once / one at a
// time) and the peak resident memory.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "EncoderModel.h"
#include "coreml/CpuThreads.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelError.h"
#include "platform/UsableCpus.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double peakMib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + "/" + five + "/" + fifteen;
}

// The process's threads: how many are running or runnable, and how many there are.
std::pair<int, int> threadStates() {
  int runnable = 0, all = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    ++all;
    if (line[close + 2] == 'R') ++runnable;
  }
  return {runnable, all};
}

struct Sampled {
  int mostRunnable = 0;
  double meanRunnable = 0;
  int mostThreads = 0;
};

// Samples the process's threads every 5 ms until `done`.
Sampled sample(const std::atomic<bool>& done) {
  Sampled s;
  long samples = 0, total = 0;
  while (!done.load()) {
    auto [runnable, all] = threadStates();
    runnable = std::max(0, runnable - 1);  // the sampler itself
    s.mostRunnable = std::max(s.mostRunnable, runnable);
    s.mostThreads = std::max(s.mostThreads, all - 1);
    total += runnable;
    ++samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  s.meanRunnable = samples ? static_cast<double>(total) / samples : 0;
  return s;
}

struct Phase {
  double perSecond = 0;
  double cpuMsPerPrediction = 0;
  Sampled threads;
};

// `predictions` predictions split over `atOnce` threads, each predicting once first.
Phase runPhase(coreml::MLModel& model, coreml::MLFeatureProvider& input, int predictions,
               int atOnce) {
  std::atomic<int> warmed{0};
  std::atomic<bool> go{false}, done{false};
  std::vector<Clock::time_point> ends(static_cast<std::size_t>(atOnce));
  std::vector<std::thread> threads;
  for (int t = 0; t < atOnce; ++t) {
    const int share = predictions / atOnce + (t < predictions % atOnce ? 1 : 0);
    threads.emplace_back([&, t, share] {
      model.prediction(input);
      ++warmed;
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < share; ++k) model.prediction(input);
      ends[static_cast<std::size_t>(t)] = Clock::now();
    });
  }
  while (warmed.load() < atOnce) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Sampled sampled;
  std::thread sampler([&] { sampled = sample(done); });
  const double cpu0 = cpuMs();
  const auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double cpu = cpuMs() - cpu0;
  done = true;
  sampler.join();
  const auto end = *std::max_element(ends.begin(), ends.end());
  Phase p;
  p.perSecond = predictions / std::chrono::duration<double>(end - t0).count();
  p.cpuMsPerPrediction = cpu / predictions;
  p.threads = sampled;
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print(const char* phase, int round, int atOnce, const Phase& p, const std::string& before) {
  std::printf(
      "{\"phase\": \"%s\", \"round\": %d, \"threads_predicting\": %d, \"cpu_threads\": %d, "
      "\"predictions_per_s\": %.3f, \"cpu_ms_per_prediction\": %.1f, \"most_runnable\": %d, "
      "\"mean_runnable\": %.2f, \"most_threads\": %d, \"load\": \"%s -> %s\"}\n",
      phase, round, atOnce, coreml::cpuThreadCount(), p.perSecond, p.cpuMsPerPrediction,
      p.threads.mostRunnable, p.threads.meanRunnable, p.threads.mostThreads, before.c_str(),
      loadAverage().c_str());
  std::fflush(stdout);
}

int run(const std::string& folder, int predictions, int atOnce, int rounds) {
  coreml_bench::EncoderShape shape;
  auto model = coreml::MLModel::load(folder);
  auto mel = coreml::MLMultiArray::make({1, shape.frames, shape.mels},
                                        coreml::MLMultiArrayDataType::float32);
  mel->copyFromFloats(coreml_bench::encoderInput(shape).data());
  coreml::MLDictionaryFeatureProvider input({{"mel", mel}});
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    std::string load = loadAverage();
    const Phase one = runPhase(*model, input, predictions, 1);
    print("one at a time", round, 1, one, load);
    load = loadAverage();
    const Phase many = runPhase(*model, input, predictions, atOnce);
    print("at once", round, atOnce, many, load);
    ratios.push_back(many.perSecond / one.perSecond);
  }
  std::printf("{\"throughput_ratio_median\": %.3f, \"peak_mib\": %.0f, \"cores\": %u}\n",
              median(ratios), peakMib(), platform::usableCpuCount());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--setting-only") {
    --argc;
    ++argv;
  } else {
    coreml::settleThreadWaitPolicy(argv);
  }
  if (argc < 2 || argc > 5) {
    std::cerr << "usage: coreml_concurrent_bench [--setting-only] FOLDER [PREDICTIONS [AT_ONCE "
                 "[ROUNDS]]]\n";
    return 2;
  }
  try {
    return run(argv[1], argc > 2 ? std::stoi(argv[2]) : 16, argc > 3 ? std::stoi(argv[3]) : 4,
               argc > 4 ? std::stoi(argv[4]) : 1);
  } catch (const coreml::MLModelError& e) {
    std::cerr << "coreml_concurrent_bench: " << e.description() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "coreml_concurrent_bench: " << e.what() << "\n";
  }
  return 1;
}
