// Streaming transfer throughput and memory: a URL session streaming a large body from a
// loopback server to a file, against `curl -o` fetching the same body from the same server.
//
// Both clients run as child processes of this program (the server runs in it), so each one's
// wall time and peak resident size are measured the same way; they take turns, so that both
// see the same machine load. Sizes are in MiB (default 64 and 1024); the summary at the end
// gives, per size, each client's best throughput, its peak resident size and the ratio.
//
//   urlsession_stream_bench [--benchmark_...] [--sizes=64,1024] [--out-dir=DIR]
//   urlsession_stream_bench --client URL FILE   (the child side; not for direct use)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/LoopbackHttpServer.h"
#include "urlsession/URLSession.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  long peakRssKiB = 0;
  bool ok = false;
};

testsupport::LoopbackHttpServer* server = nullptr;
std::filesystem::path outDir;
std::map<std::pair<std::string, long>, std::vector<Run>> results;

// Writes every chunk to the file as it arrives; nothing is kept in memory.
class FileWriter : public urlsession::URLSessionDataDelegate {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  void didReceiveData(urlsession::URLSessionDataTask& task,
                      std::span<const std::uint8_t> data) override {
    const std::uint8_t* bytes = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, bytes, left);
      if (n <= 0) {
        failed = true;
        task.cancel();
        return;
      }
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  bool failed = false;

 private:
  int fd_;
};

int runClient(const char* url, const char* file) {
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 2;
  auto configuration = urlsession::URLSessionConfiguration::defaultConfiguration();
  configuration.connectionProxyDictionary = urlsession::ProxySettings::direct();
  urlsession::URLSession session(configuration);
  auto writer = std::make_shared<FileWriter>(fd);
  auto error = session.stream(urlsession::URLRequest(*urlsession::URL::fromString(url)), writer);
  ::close(fd);
  if (error) std::fprintf(stderr, "client: %s\n", error->description().c_str());
  return error || writer->failed ? 1 : 0;
}

Run spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  Run run;
  if (pid < 0) return run;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  run.peakRssKiB = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

bool transfer(const std::string& client, const std::string& url, const std::string& file, long mib,
              Run& run) {
  std::vector<std::string> argv;
  if (client == "curl") {
    argv = {"curl", "-s", "-S", "--noproxy", "*", "-o", file, url};
  } else {
    argv = {"/proc/self/exe", "--client", url, file};
  }
  run = spawn(argv);
  std::error_code ec;
  const bool ok = run.ok && std::filesystem::file_size(file, ec) == static_cast<std::uintmax_t>(mib)
                                                                        << 20;
  std::filesystem::remove(file, ec);
  if (ok) results[{client, mib}].push_back(run);
  return ok;
}

// Each iteration runs `curl -o` and then the session on the same body, so that both see the
// same machine load; the reported time is the session's, the counters compare the two.
void curlThenURLSession(benchmark::State& state) {
  const long mib = state.range(0);
  const std::string url = server->url("/body-" + std::to_string(mib));
  const std::string curlFile = (outDir / "urlsession-bench-curl.bin").string();
  const std::string ourFile = (outDir / "urlsession-bench-session.bin").string();
  Run curl;
  Run ours;
  for (auto _ : state) {
    if (!transfer("curl", url, curlFile, mib, curl) ||
        !transfer("urlsession", url, ourFile, mib, ours)) {
      state.SkipWithError("transfer failed");
      break;
    }
    state.SetIterationTime(ours.seconds);
  }
  state.SetBytesProcessed(state.iterations() * (mib << 20));
  state.counters["curl_MiB_per_s"] = static_cast<double>(mib) / curl.seconds;
  state.counters["session_MiB_per_s"] = static_cast<double>(mib) / ours.seconds;
  state.counters["curl_peak_rss_MiB"] = static_cast<double>(curl.peakRssKiB) / 1024.0;
  state.counters["session_peak_rss_MiB"] = static_cast<double>(ours.peakRssKiB) / 1024.0;
}

double bestThroughput(const std::vector<Run>& runs, long mib) {
  double best = 0;
  for (const auto& run : runs) best = std::max(best, static_cast<double>(mib) / run.seconds);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--client") == 0) return runClient(argv[2], argv[3]);

  std::vector<long> sizes = {64, 1024};
  outDir = std::filesystem::temp_directory_path();
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
      sizes.clear();
      for (char* p = argv[i] + 8; *p != '\0';) {
        sizes.push_back(std::strtol(p, &p, 10));
        if (*p == ',') ++p;
      }
    } else if (std::strncmp(argv[i], "--out-dir=", 10) == 0) {
      outDir = argv[i] + 10;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());

  testsupport::LoopbackHttpServer loopback;
  server = &loopback;
  for (long mib : sizes) {
    auto body = testsupport::ScriptedResponse::generated(static_cast<std::uint64_t>(mib) << 20);
    body.chunkSize = 1 << 20;
    loopback.route("/body-" + std::to_string(mib), body);
  }
  auto* bench = benchmark::RegisterBenchmark("curl -o, then URLSession stream", curlThenURLSession);
  for (long mib : sizes) bench->Arg(mib);
  bench->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (long mib : sizes) {
    const auto& curl = results[{"curl", mib}];
    const auto& ours = results[{"urlsession", mib}];
    if (curl.empty() || ours.empty()) continue;
    const double curlRate = bestThroughput(curl, mib);
    const double ourRate = bestThroughput(ours, mib);
    long ourPeak = 0;
    long curlPeak = 0;
    for (const auto& run : ours) ourPeak = std::max(ourPeak, run.peakRssKiB);
    for (const auto& run : curl) curlPeak = std::max(curlPeak, run.peakRssKiB);
    std::printf(
        "%ld MiB, best of %zu: curl -o %.0f MiB/s (peak RSS %.1f MiB), URLSession %.0f MiB/s "
        "(peak RSS %.1f MiB), ratio %.2f (at least 0.80 wanted)\n",
        mib, ours.size(), curlRate, curlPeak / 1024.0, ourRate, ourPeak / 1024.0,
        ourRate / curlRate);
  }
  return 0;
}
