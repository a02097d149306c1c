// Times the speech encoder of EncoderModel.h through MLModel for encoder_vs_onnxruntime.py:
//
//   coreml_encoder_bench write FOLDER [LAYERS [WEIGHTS]]  writes the compiled folder
//   coreml_encoder_bench run FOLDER THREADS RUNS OUT      loads it, predicts, writes the output
//   coreml_encoder_bench forms SCRATCH [LAYERS [THREADS [ROUNDS]]]
//                                                         compares the weight formats
//
// LAYERS defaults to 4; WEIGHTS is fp32 (the default), fp16, palettized4 (per-group palettes,
// the ios18 form), palettized4-ios16 (one palette per matrix over uint8 index bytes),
// int4-blockwise or int8-blockwise.
// `run` prints one JSON line: load, first and median warm prediction times in ms, the CPU
// time of the warm predictions per prediction, the CPU time spent in the half second after
// them (the idle team's waiting), and the process's peak resident memory in MiB
// (after the load and at the end); OUT receives the output as raw float32.
//
// `forms` writes the same encoder in every format under SCRATCH and runs each, ROUNDS times
// (default 1) in alternating child processes, as `run … 1` (one warm prediction): a table of
// each format's weight file, peak resident memory after the load and at the end, and load
// time (medians over the rounds), each with its ratio to fp32's in the same run, and how far
// its output is from fp32's (of the largest fp32 magnitude).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

std::vector<float> readFloats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v(std::filesystem::file_size(path) / sizeof(float));
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  return v;
}

// The number after "key": in one of run's JSON lines.
double field(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\": ");
  if (at == std::string::npos) throw std::runtime_error("no " + key + " in: " + line);
  return std::stod(line.substr(at + key.size() + 4));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct FormFigures {
  double fileMib = 0;
  std::vector<double> loadMs, loadPeakMib, peakMib;
  double outputError = 0;
};

int forms(const std::filesystem::path& scratch, int layers, int threads, int rounds) {
  namespace fs = std::filesystem;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::map<coreml_bench::WeightFormat, FormFigures> figures;
  fs::create_directories(scratch);
  for (auto format : coreml_bench::allWeightFormats()) {
    coreml_bench::EncoderShape shape;
    shape.layers = layers;
    shape.weights = format;
    const fs::path folder =
        scratch / (std::string(coreml_bench::weightFormatName(format)) + ".mlmodelc");
    coreml_bench::writeEncoderModel(shape, folder);
    figures[format].fileMib =
        static_cast<double>(fs::file_size(folder / "weights" / "weight.bin")) / (1 << 20);
  }
  std::map<coreml_bench::WeightFormat, std::vector<float>> outputs;
  for (int round = 0; round < rounds; ++round) {
    for (auto format : coreml_bench::allWeightFormats()) {
      const std::string name = coreml_bench::weightFormatName(format);
      const fs::path out = scratch / (name + ".out");
      const std::string command = "'" + self + "' run '" +
                                  (scratch / (name + ".mlmodelc")).string() + "' " +
                                  std::to_string(threads) + " 1 '" + out.string() + "'";
      std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
      if (!pipe) throw std::runtime_error("cannot run " + command);
      std::string line;
      std::array<char, 512> buffer{};
      while (std::fgets(buffer.data(), buffer.size(), pipe.get())) line += buffer.data();
      if (::pclose(pipe.release()) != 0) throw std::runtime_error(name + " failed: " + line);
      FormFigures& f = figures[format];
      f.loadMs.push_back(field(line, "load_ms"));
      f.loadPeakMib.push_back(field(line, "load_peak_mib"));
      f.peakMib.push_back(field(line, "peak_mib"));
      outputs[format] = readFloats(out);
    }
  }
  const auto& reference = outputs[coreml_bench::WeightFormat::fp32];
  float largest = 0;
  for (float v : reference) largest = std::max(largest, std::fabs(v));
  for (auto& [format, f] : figures) {
    float worst = 0;
    const auto& got = outputs[format];
    for (std::size_t k = 0; k < got.size() && k < reference.size(); ++k) {
      worst = std::max(worst, std::fabs(got[k] - reference[k]));
    }
    f.outputError = largest > 0 ? worst / largest : 0;
  }
  const FormFigures& base = figures[coreml_bench::WeightFormat::fp32];
  std::printf(
      "%d layers, %d threads, %d rounds (medians)\n"
      "| weights | file MiB | ×fp32 | peak after load MiB | ×fp32 | peak MiB | ×fp32 | load ms | "
      "×fp32 | output error |\n| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n",
      layers, threads, rounds);
  for (auto format : coreml_bench::allWeightFormats()) {
    const FormFigures& f = figures[format];
    std::printf("| %s | %.1f | %.3f | %.0f | %.3f | %.0f | %.3f | %.0f | %.3f | %.2g |\n",
                coreml_bench::weightFormatName(format), f.fileMib, f.fileMib / base.fileMib,
                median(f.loadPeakMib), median(f.loadPeakMib) / median(base.loadPeakMib),
                median(f.peakMib), median(f.peakMib) / median(base.peakMib), median(f.loadMs),
                median(f.loadMs) / median(base.loadMs), f.outputError);
  }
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
    if (mode == "forms" && argc >= 3 && argc <= 6) {
      return forms(argv[2], argc > 3 ? std::stoi(argv[3]) : 4, argc > 4 ? std::stoi(argv[4]) : 1,
                   argc > 5 ? std::stoi(argv[5]) : 1);
    }
    if (mode == "run" && argc == 6) {
      return run(argv[2], std::stoi(argv[3]), std::stoi(argv[4]), argv[5]);
    }
    std::cerr << "usage: coreml_encoder_bench write FOLDER [LAYERS [WEIGHTS]] | run FOLDER THREADS "
                 "RUNS OUT | forms SCRATCH [LAYERS [THREADS [ROUNDS]]]\n";
    return 2;
  } catch (const coreml::MLModelError& e) {
    std::cerr << "coreml_encoder_bench: " << e.description() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "coreml_encoder_bench: " << e.what() << "\n";
  }
  return 1;
}
