// Times the speech encoder of EncoderModel.h through MLModel for encoder_vs_onnxruntime.py:
//
//   coreml_encoder_bench write FOLDER [LAYERS [WEIGHTS]]  writes the compiled folder
//   coreml_encoder_bench run FOLDER THREADS RUNS OUT [whole-teams]
//                                                         loads it, predicts, writes the output
//   coreml_encoder_bench forms SCRATCH [LAYERS [THREADS,… [ROUNDS [BEFORE]]]]
//                                                         compares the weight formats
//   coreml_encoder_bench reload FOLDER THREADS ROUNDS [whole-teams]
//                                                         times a second load beside a first
//
// LAYERS defaults to 4; WEIGHTS is fp32 (the default), fp16, palettized4 (per-group palettes,
// the ios18 form), palettized4-ios16 (one palette per matrix over uint8 index bytes),
// int4-blockwise, int8-blockwise or int8-affine-ios16 (constexpr_affine_dequantize, a scale
// per row). With `whole-teams` (`run`, `reload`) every team has THREADS threads, however busy
// the machine.
// `run` prints one JSON line: load, first, median and best warm prediction times in ms, the CPU
// time of the warm predictions per prediction, the CPU time spent in the half second after
// them (the idle team's waiting), and the process's peak resident memory in MiB
// (after the load, at the end, and from the end of the load on); OUT receives the output as
// raw float32.
//
// `forms` writes the same encoder in every format under SCRATCH and runs each at every thread
// count of the comma-separated THREADS (default 1), ROUNDS times (default 1), in child
// processes as `run … 1 … whole-teams` (one warm prediction): per thread count a table of
// each format's weight file, peak resident memory, median warm prediction and load time
// (medians over the rounds), each with its ratio to fp32's in the same run, and how far its
// output is from fp32's (of the largest fp32 magnitude). BEFORE, another build of this
// benchmark (over an earlier runtime), runs the same folders in processes alternating with
// this one's, the side that goes first changing every round; its figures and the ratios
// this / before are printed beside.
//
// `reload` loads the folder twice, the first model kept, ROUNDS times: the second load compares
// the weights in the file with the first load's strips before it shares them. Prints the median
// and the times of the first and of the second loads, and the median CPU time of each, in ms.
//
// COREML_PRODUCT_UNIT=library|avx2|avx512 in the environment (children inherit it) runs the
// blocks of the products on that unit instead of the one the processor takes by default.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
#include "mil/TeamProduct.h"

namespace {

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double peakMib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The process's peak resident memory since the last resetPeak() (VmHWM), in MiB.
double peakSinceResetMib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// Starts the peak of peakSinceResetMib() again from what is resident now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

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
  resetPeak();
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
      "{\"load_ms\": %.1f, \"first_ms\": %.1f, \"median_ms\": %.2f, \"best_ms\": %.2f, "
      "\"cpu_ms\": %.1f, "
      "\"idle_cpu_ms\": %.1f, \"load_peak_mib\": %.0f, \"peak_mib\": %.0f, "
      "\"prediction_peak_mib\": %.1f, \"threads\": %d}\n",
      loadMs, firstMs, median, times.empty() ? firstMs : times.front(), cpuPerRun, idleCpuMs,
      loadPeakMib, peakMib(), peakSinceResetMib(), threads);
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Prints `name`'s median and times in ms, and the median CPU time of the process in them.
void printTimes(const char* name, const std::vector<double>& ms, const std::vector<double>& cpu) {
  std::printf("%s median %.1f ms of", name, median(ms));
  for (double t : ms) std::printf(" %.1f", t);
  std::printf(" (CPU median %.1f ms)\n", median(cpu));
}

int reload(const std::filesystem::path& folder, int threads, int rounds) {
  using Clock = std::chrono::steady_clock;
  coreml::setCpuThreadCount(threads);
  std::vector<double> firstMs, secondMs, firstCpu, secondCpu;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    double cpu0 = cpuMs();
    auto first = coreml::MLModel::load(folder);
    firstMs.push_back(msSince(t0));
    firstCpu.push_back(cpuMs() - cpu0);
    t0 = Clock::now();
    cpu0 = cpuMs();
    auto second = coreml::MLModel::load(folder);
    secondMs.push_back(msSince(t0));
    secondCpu.push_back(cpuMs() - cpu0);
  }
  printTimes("first load", firstMs, firstCpu);
  printTimes("second load", secondMs, secondCpu);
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

// The load averages (1, 5 and 15 minutes) from /proc/loadavg.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + "/" + five + "/" + fifteen;
}

struct FormFigures {
  std::vector<double> loadMs, loadPeakMib, peakMib, predictionPeakMib, medianMs;
  std::vector<float> output;
};

// One side of the comparison: a build of this benchmark, and its figures per format and
// thread count.
struct Side {
  std::string name, program;
  std::map<std::pair<coreml_bench::WeightFormat, int>, FormFigures> figures;
};

std::vector<int> threadList(const std::string& text) {
  std::vector<int> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    out.push_back(std::stoi(text.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

// Runs `side` on one folder in a child process; returns the loadavg seen before it.
std::string runChild(Side& side, const std::filesystem::path& scratch,
                     coreml_bench::WeightFormat format, int threads, int runs) {
  const std::string name = coreml_bench::weightFormatName(format);
  const std::filesystem::path out = scratch / (name + "." + side.name + ".out");
  const std::string load = loadAverage();
  const std::string command =
      "'" + side.program + "' run '" + (scratch / (name + ".mlmodelc")).string() + "' " +
      std::to_string(threads) + " " + std::to_string(runs) + " '" + out.string() + "' whole-teams";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string line;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get())) line += buffer.data();
  if (::pclose(pipe.release()) != 0) throw std::runtime_error(name + " failed: " + line);
  FormFigures& f = side.figures[{format, threads}];
  f.loadMs.push_back(field(line, "load_ms"));
  f.loadPeakMib.push_back(field(line, "load_peak_mib"));
  f.peakMib.push_back(field(line, "peak_mib"));
  f.predictionPeakMib.push_back(field(line, "prediction_peak_mib"));
  f.medianMs.push_back(field(line, "median_ms"));
  f.output = readFloats(out);
  return load;
}

// How far `got` is from `reference`, of the reference's largest magnitude.
double outputError(const std::vector<float>& got, const std::vector<float>& reference) {
  float largest = 0, worst = 0;
  for (float v : reference) largest = std::max(largest, std::fabs(v));
  for (std::size_t k = 0; k < got.size() && k < reference.size(); ++k) {
    worst = std::max(worst, std::fabs(got[k] - reference[k]));
  }
  return largest > 0 ? worst / largest : 0;
}

int forms(const std::filesystem::path& scratch, int layers, const std::vector<int>& threadCounts,
          int rounds, const std::string& before) {
  namespace fs = std::filesystem;
  std::vector<Side> sides;
  sides.push_back({"this", fs::read_symlink("/proc/self/exe").string(), {}});
  if (!before.empty()) sides.push_back({"before", fs::canonical(before).string(), {}});
  std::map<coreml_bench::WeightFormat, double> fileMib;
  fs::create_directories(scratch);
  for (auto format : coreml_bench::allWeightFormats()) {
    coreml_bench::EncoderShape shape;
    shape.layers = layers;
    shape.weights = format;
    const fs::path folder =
        scratch / (std::string(coreml_bench::weightFormatName(format)) + ".mlmodelc");
    coreml_bench::writeEncoderModel(shape, folder);
    fileMib[format] =
        static_cast<double>(fs::file_size(folder / "weights" / "weight.bin")) / (1 << 20);
  }
  // Load averages seen before each child, per thread count.
  std::map<int, std::vector<std::string>> loads;
  for (int round = 0; round < rounds; ++round) {
    for (int threads : threadCounts) {
      for (auto format : coreml_bench::allWeightFormats()) {
        // Alternating processes: which side goes first changes every round.
        for (std::size_t k = 0; k < sides.size(); ++k) {
          Side& side = sides[(k + static_cast<std::size_t>(round)) % sides.size()];
          loads[threads].push_back(runChild(side, scratch, format, threads, 1));
        }
      }
    }
  }
  using coreml_bench::WeightFormat;
  for (int threads : threadCounts) {
    const auto& seen = loads[threads];
    std::printf(
        "\n%d layers, %d threads, whole teams, %d rounds (medians; one warm prediction each), "
        "load average %s … %s\n",
        layers, threads, rounds, seen.front().c_str(), seen.back().c_str());
    std::printf("| weights | file MiB | ×fp32 |");
    for (const Side& side : sides) {
      std::printf(" %s: peak MiB | ×fp32 | ms | ×fp32 | load ms | output error |",
                  side.name.c_str());
    }
    if (sides.size() > 1) std::printf(" peak this/before | ms this/before |");
    std::printf("\n|---|---|---|");
    for (std::size_t k = 0; k < sides.size(); ++k) std::printf("---|---|---|---|---|---|");
    if (sides.size() > 1) std::printf("---|---|");
    std::printf("\n");
    for (auto format : coreml_bench::allWeightFormats()) {
      std::printf("| %s | %.1f | %.3f |", coreml_bench::weightFormatName(format), fileMib[format],
                  fileMib[format] / fileMib[WeightFormat::fp32]);
      for (Side& side : sides) {
        const FormFigures& f = side.figures[{format, threads}];
        const FormFigures& base = side.figures[{WeightFormat::fp32, threads}];
        std::printf(" %.0f | %.3f | %.1f | %.3f | %.0f | %.2g |", median(f.peakMib),
                    median(f.peakMib) / median(base.peakMib), median(f.medianMs),
                    median(f.medianMs) / median(base.medianMs), median(f.loadMs),
                    outputError(f.output, base.output));
      }
      if (sides.size() > 1) {
        const FormFigures& now = sides[0].figures[{format, threads}];
        const FormFigures& then = sides[1].figures[{format, threads}];
        std::printf(" %.3f | %.3f |", median(now.peakMib) / median(then.peakMib),
                    median(now.medianMs) / median(then.medianMs));
      }
      std::printf("\n");
    }
  }
  // Each form's peak against what the fp32 run holds besides its weights while it predicts:
  // the goal is the form's file and that, plus a tenth.
  std::printf(
      "\nPeak MiB (this%s) against (file + fp32's peak while predicting − its file) × 1.1\n",
      sides.size() > 1 ? " / before" : "");
  std::printf("| weights | file MiB |");
  for (int threads : threadCounts) std::printf(" %d threads | fp32's rest | goal |", threads);
  std::printf("\n|---|---|");
  for (std::size_t k = 0; k < threadCounts.size(); ++k) std::printf("---|---|---|");
  std::printf("\n");
  for (auto format : coreml_bench::allWeightFormats()) {
    if (format == WeightFormat::fp32) continue;
    std::printf("| %s | %.1f |", coreml_bench::weightFormatName(format), fileMib[format]);
    for (int threads : threadCounts) {
      const double rest =
          median(sides[0].figures[{WeightFormat::fp32, threads}].predictionPeakMib) -
          fileMib[WeightFormat::fp32];
      std::printf(" %.1f", median(sides[0].figures[{format, threads}].peakMib));
      if (sides.size() > 1) {
        std::printf(" / %.1f", median(sides[1].figures[{format, threads}].peakMib));
      }
      std::printf(" | %.1f | %.1f |", rest, (fileMib[format] + rest) * 1.1);
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* unit = std::getenv("COREML_PRODUCT_UNIT")) {
    const std::map<std::string, coreml::mil::TeamProductUnit> units = {
        {"library", coreml::mil::TeamProductUnit::library},
        {"avx2", coreml::mil::TeamProductUnit::avx2},
        {"avx512", coreml::mil::TeamProductUnit::avx512},
        {"automatic", coreml::mil::TeamProductUnit::automatic}};
    const auto chosen = units.find(unit);
    if (chosen == units.end()) {
      std::cerr << "coreml_encoder_bench: unknown COREML_PRODUCT_UNIT " << unit << "\n";
      return 2;
    }
    coreml::mil::chooseTeamProductUnit(chosen->second);
  }
  // `whole-teams` keeps every team at the thread count asked for, however busy the machine
  // (what each thread holds shows only then); the spin is the one programs get.
  const std::string modeArg = argc > 1 ? argv[1] : "";
  const bool wholeTeams = ((modeArg == "run" && argc == 7) || (modeArg == "reload" && argc == 6)) &&
                          std::string(argv[argc - 1]) == "whole-teams";
  if (!wholeTeams) {
    coreml::settleThreadWaitPolicy(argv);
  } else if (std::getenv("OMP_WAIT_POLICY") == nullptr &&
             std::getenv("GOMP_SPINCOUNT") == nullptr &&
             setenv("GOMP_SPINCOUNT", "300000", 1) == 0) {
    execv("/proc/self/exe", argv);
  }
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
    if (mode == "forms" && argc >= 3 && argc <= 7) {
      return forms(argv[2], argc > 3 ? std::stoi(argv[3]) : 4, threadList(argc > 4 ? argv[4] : "1"),
                   argc > 5 ? std::stoi(argv[5]) : 1, argc > 6 ? argv[6] : "");
    }
    if (mode == "reload" && (argc == 5 || wholeTeams)) {
      return reload(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
    }
    if (mode == "run" && (argc == 6 || wholeTeams)) {
      return run(argv[2], std::stoi(argv[3]), std::stoi(argv[4]), argv[5]);
    }
    std::cerr << "usage: coreml_encoder_bench write FOLDER [LAYERS [WEIGHTS]] | run FOLDER THREADS "
                 "RUNS OUT [whole-teams] | forms SCRATCH [LAYERS [THREADS,… [ROUNDS [BEFORE]]]] | "
                 "reload FOLDER THREADS ROUNDS [whole-teams]\n";
    return 2;
  } catch (const coreml::MLModelError& e) {
    std::cerr << "coreml_encoder_bench: " << e.description() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "coreml_encoder_bench: " << e.what() << "\n";
  }
  return 1;
}
