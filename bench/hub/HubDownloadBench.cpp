// Model repository download throughput: a repository of 8 files (1 GiB in all by default)
// served from the loopback server, fetched by the hub client (the repository download, one
// file after another, and the sub-folder download, up to 4 files at once; both resumable,
// stall-watched and verified by SHA-256), against `curl -s -o` fetching the same 8 files one
// after another in the same run. A second repository without content identifiers shows the
// transfers alone, without the digest check.
//
//   hub_download_bench [--benchmark_...] [--total-mib=1024] [--out-dir=DIR]

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelRegistry.h"
#include "cryptokit/Hasher.h"
#include "http/LoopbackHttpServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::ScriptedResponse;

// Serves three generated repositories from a loopback server in this process and times how long
// curl and the hub client take to fetch one of them into an empty folder. main reads the sizes
// first, then starts the server, points the model registry at it and registers the routes, and
// only then runs the benchmarks. These reach the server, the file size and the output folder
// through the globals below, so that order matters. Each benchmark passes its transfer to timed,
// which clears the folder and keeps the clock.
constexpr int kFiles = 8;
// 128 MiB by default. main may change it, but only before serveRepository, which builds the sizes,
// digests and bodies from it.
std::uint64_t fileBytes = (1024ull << 20) / kFiles;
// Points to a local of main, which outlives the benchmark runs.
testsupport::LoopbackHttpServer* server = nullptr;
fs::path outDir;

std::string fileName(int i) { return "f" + std::to_string(i) + ".bin"; }

// The SHA-256 of the generated body the server sends for a file.
std::string generatedDigest(std::uint64_t length) {
  cryptokit::Hasher hasher(cryptokit::Hasher::Algorithm::sha256);
  std::vector<std::uint8_t> block(1 << 20);
  for (std::uint64_t at = 0; at < length; at += block.size()) {
    const std::uint64_t n = std::min<std::uint64_t>(block.size(), length - at);
    // The pattern depends on the offset within the file, so at + k continues it across blocks;
    // restarting at 0 for each block could give another digest.
    for (std::uint64_t k = 0; k < n; ++k) block[k] = ScriptedResponse::generatedByte(at + k);
    hasher.update(std::span<const std::uint8_t>(block.data(), n));
  }
  return hasher.finalizeHex();
}

void serveRepository() {
  // All files have the same length and the same generated body, so one digest serves every entry.
  const std::string digest = generatedDigest(fileBytes);
  std::string top = "[", sub = "[";
  for (int i = 0; i < kFiles; ++i) {
    // The tail of a listing entry. Its last two braces close the lfs object and the file object
    // that the lines below open.
    const std::string entry =
        "\"size\":" + std::to_string(fileBytes) + ",\"lfs\":{\"oid\":\"" + digest + "\"}}";
    top +=
        std::string(i ? "," : "") + "{\"type\":\"file\",\"path\":\"" + fileName(i) + "\"," + entry;
    // Paths in the sub-folder listing are given from the repository root, hence the bench/ prefix,
    // which the matching route has too.
    sub += std::string(i ? "," : "") + "{\"type\":\"file\",\"path\":\"bench/" + fileName(i) +
           "\"," + entry;
    server->route("/DrovanInference/diar-streaming-sortformer-coreml/resolve/main/" + fileName(i),
                  ScriptedResponse::generated(fileBytes));
    server->route("/DrovanInference/kokoro-82m-coreml/resolve/main/bench/" + fileName(i),
                  ScriptedResponse::generated(fileBytes));
  }
  server->route("/api/models/DrovanInference/diar-streaming-sortformer-coreml/tree/main",
                ScriptedResponse::file(top + "]"));
  // The same repository without content identifiers: the transfers alone, no digest check.
  std::string plain = "[";
  for (int i = 0; i < kFiles; ++i) {
    plain += std::string(i ? "," : "") + "{\"type\":\"file\",\"path\":\"" + fileName(i) +
             "\",\"size\":" + std::to_string(fileBytes) + "}";
    server->route("/DrovanInference/nemotron-3-diarization-coreml/resolve/main/" + fileName(i),
                  ScriptedResponse::generated(fileBytes));
  }
  server->route("/api/models/DrovanInference/nemotron-3-diarization-coreml/tree/main",
                ScriptedResponse::file(plain + "]"));
  server->route("/api/models/DrovanInference/kokoro-82m-coreml/tree/main/bench",
                ScriptedResponse::file(sub + "]"));
}

// Runs body once per iteration and reports its wall time. The time is set by hand, so a benchmark
// that uses this must be registered with UseManualTime.
template <class F>
void timed(benchmark::State& state, F&& body) {
  for (auto _ : state) {
    // Done before the clock starts. Without it, later iterations would find the files of the
    // previous one, and a resumable download could have little left to fetch.
    fs::remove_all(outDir / "models");
    const auto start = Clock::now();
    body();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // Every iteration moves the whole repository, which turns the time into bytes per second
  // comparable between the four benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles *
                          static_cast<std::int64_t>(fileBytes));
}

void BM_CurlOneAfterAnother(benchmark::State& state) {
  timed(state, [] {
    fs::create_directories(outDir / "models");
    for (int i = 0; i < kFiles; ++i) {
      const std::string url = server->url(
          "/DrovanInference/diar-streaming-sortformer-coreml/resolve/main/" + fileName(i));
      // Both strings are built before the fork, so the child does nothing but exec or exit. That
      // matters because the server may have other threads running, whose locks a forked child
      // could inherit in a held state.
      const std::string target = (outDir / "models" / fileName(i)).string();
      const pid_t pid = fork();
      if (pid == 0) {
        execlp("curl", "curl", "-s", "-o", target.c_str(), url.c_str(),
               static_cast<char*>(nullptr));
        // Reached only if curl could not be started. _exit leaves without running the parent's
        // exit handlers or flushing its copied buffers.
        _exit(127);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      // A failed transfer ends the whole program, since its time would give a false baseline.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    }
  });
}

void BM_HubRepositoryDownload(benchmark::State& state) {
  std::set<std::string> names;
  // Starts at 1 because file 0 is passed to download as an argument of its own; together they
  // cover all eight files.
  for (int i = 1; i < kFiles; ++i) names.insert(fileName(i));
  timed(state, [&] {
    drovan::ModelHub::download(drovan::Repo::sortformer, outDir / "models", fileName(0), names);
  });
}

void BM_HubRepositoryDownloadNoDigest(benchmark::State& state) {
  std::set<std::string> names;
  for (int i = 1; i < kFiles; ++i) names.insert(fileName(i));
  timed(state, [&] {
    drovan::ModelHub::download(drovan::Repo::nemotron3Diarization, outDir / "models", fileName(0),
                               names);
  });
}

void BM_HubSubfolderDownload4(benchmark::State& state) {
  timed(state, [] {
    drovan::ModelHub::download(drovan::Repo::kokoro, "bench", outDir / "models",
                               drovan::DownloadConfig::defaultConfig());
  });
}

BENCHMARK(BM_CurlOneAfterAnother)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HubRepositoryDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HubRepositoryDownloadNoDigest)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_HubSubfolderDownload4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  outDir = fs::temp_directory_path() / ("hub-bench-" + std::to_string(getpid()));
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--total-mib=", 12) == 0) {
      // The total is given in MiB and split evenly: --total-mib=64 makes eight files of 8 MiB.
      fileBytes = (std::stoull(argv[i] + 12) << 20) / kFiles;
    } else if (std::strncmp(argv[i], "--out-dir=", 10) == 0) {
      outDir = argv[i] + 10;
    } else {
      // Keeps the program name and the options not handled here, which go on to the benchmark
      // library.
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  testsupport::LoopbackHttpServer loopback;
  server = &loopback;
  // Must come before any download, so that the hub client asks the loopback server and not the
  // public hub.
  drovan::ModelRegistry::setBaseURL(loopback.baseURL());
  serveRepository();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(outDir);
  return 0;
}
