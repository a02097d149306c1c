// Times the speech encoder of EncoderModel.h through MLModel for encoder_vs_onnxruntime.py:
//
//   coreml_encoder_bench write FOLDER [LAYERS [WEIGHTS]]  writes the compiled folder
//   coreml_encoder_bench run FOLDER THREADS RUNS OUT      loads it, predicts, writes the output
//
// LAYERS defaults to 4; WEIGHTS is fp32 (the default), fp16, palettized4 or int4-blockwise.
// `run` prints one JSON line: load, first and median warm prediction times in ms, the CPU
// time of the warm predictions per prediction, the CPU time spent in the half second after
// them (the idle team's waiting), and the process's peak resident memory in MiB
// (after the load and at the end); OUT receives the output as raw float32.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "EncoderModel.h"
#include "coreml/CpuThreads.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelError.h"

namespace {

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double peakMib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

int run(const std::string& folder, int threads, int runs, const std::string& outPath) {
  using Clock = std::chrono::steady_clock;
  coreml_bench::EncoderShape shape;
  coreml::setCpuThreadCount(threads);
  auto t0 = Clock::now();
  auto model = coreml::MLModel::load(folder);
  const double loadMs = msSince(t0);
  const double loadPeakMib = peakMib();
  auto input = coreml::MLMultiArray::make({1, shape.frames, shape.mels},
                                          coreml::MLMultiArrayDataType::float32);
  input->copyFromFloats(coreml_bench::encoderInput(shape).data());
  coreml::MLDictionaryFeatureProvider provider({{"mel", input}});
  t0 = Clock::now();
  auto result = model->prediction(provider);
  const double firstMs = msSince(t0);
  std::vector<double> times;
  const double cpu0 = cpuMs();
  for (int r = 0; r < runs; ++r) {
    t0 = Clock::now();
    result = model->prediction(provider);
    times.push_back(msSince(t0));
  }
  const double cpuPerRun = runs > 0 ? (cpuMs() - cpu0) / runs : 0.0;
  // What the idle team costs between predictions: CPU time while the process sleeps.
  const double idle0 = cpuMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double idleCpuMs = cpuMs() - idle0;
  std::sort(times.begin(), times.end());
  const double median = times.empty() ? firstMs : times[times.size() / 2];
  auto out = result->featureValue("encoded")->multiArrayValue()->toFloats();
  std::ofstream(outPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()),
             static_cast<std::streamsize>(out.size() * sizeof(float)));
  std::printf(
      "{\"load_ms\": %.1f, \"first_ms\": %.1f, \"median_ms\": %.2f, \"cpu_ms\": %.1f, "
      "\"idle_cpu_ms\": %.1f, \"load_peak_mib\": %.0f, \"peak_mib\": %.0f, \"threads\": %d}\n",
      loadMs, firstMs, median, cpuPerRun, idleCpuMs, loadPeakMib, peakMib(), threads);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  coreml::settleThreadWaitPolicy(argv);
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc >= 3 && argc <= 5) {
      coreml_bench::EncoderShape shape;
      if (argc > 3) shape.layers = std::stoi(argv[3]);
      if (argc > 4 && !coreml_bench::parseWeightFormat(argv[4], shape.weights)) {
        std::cerr << "coreml_encoder_bench: unknown weight format " << argv[4] << "\n";
        return 2;
      }
      coreml_bench::writeEncoderModel(shape, argv[2]);
      return 0;
    }
    if (mode == "run" && argc == 6) {
      return run(argv[2], std::stoi(argv[3]), std::stoi(argv[4]), argv[5]);
    }
    std::cerr << "usage: coreml_encoder_bench write FOLDER [LAYERS [WEIGHTS]] | run FOLDER THREADS "
                 "RUNS OUT\n";
    return 2;
  } catch (const coreml::MLModelError& e) {
    std::cerr << "coreml_encoder_bench: " << e.description() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "coreml_encoder_bench: " << e.what() << "\n";
  }
  return 1;
}
