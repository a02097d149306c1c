// Model fetcher throughput: one variant of a few files cut into 8 MiB parts, fetched from a
// loopback mirror into a fresh folder (manifest, three transfers at once, digest of every part,
// assembly). The figure to watch is bytes per second against the loopback server's own rate
// (`urlsession_stream_bench`); hashing and assembly read every byte twice more.
//
//   model_fetcher_bench [--benchmark_...]
//
// On the shared 8-core build machine (load average about 35): 512 MiB in 1.96 s (261 MB/s) with
// the folder on tmpfs (TMPDIR=/dev/shm) and 7.4 s (70 MB/s) on its virtual disk, which takes
// every byte twice (the parts, then the assembled files); the same loopback server streams to a
// URL session at about 530 MiB/s.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "Fetcher/ModelFetcher.h"
#include "cryptokit/SHA256.h"
#include "foundation/JsonValue.h"
#include "foundation/TemporaryDirectory.h"
#include "http/LoopbackHttpServer.h"

namespace {

using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;

constexpr std::int64_t kPart = 8 * 1024 * 1024;

void BM_FetchVariant(benchmark::State& state) {
  const std::int64_t totalMiB = state.range(0);
  const std::int64_t fileCount = 4;
  const std::int64_t fileSize = totalMiB * 1024 * 1024 / fileCount;

  // Every part is the loopback server's generated pattern from offset 0, so all full parts
  // share one digest.
  std::string full(static_cast<std::size_t>(kPart), '\0');
  for (std::int64_t i = 0; i < kPart; ++i) {
    full[static_cast<std::size_t>(i)] = static_cast<char>(ScriptedResponse::generatedByte(i));
  }
  LoopbackHttpServer server;
  foundation::Json files = foundation::Json::array();
  for (std::int64_t f = 0; f < fileCount; ++f) {
    foundation::Json parts = foundation::Json::array();
    for (std::int64_t offset = 0, p = 0; offset < fileSize; offset += kPart, ++p) {
      const std::int64_t size = std::min(kPart, fileSize - offset);
      std::string key = "f";
      key += std::to_string(f);
      key += "/p";
      key += std::to_string(p);
      parts.push_back({{"key", key},
                       {"size", size},
                       {"sha256", cryptokit::SHA256::hash(std::string_view(full).substr(
                                      0, static_cast<std::size_t>(size)))}});
      server.route("/m/bench/" + key,
                   ScriptedResponse::generated(static_cast<std::uint64_t>(size)));
    }
    std::string path = "model-";
    path += std::to_string(f);
    path += ".bin";
    files.push_back({{"path", path}, {"size", fileSize}, {"sha256", ""}, {"parts", parts}});
  }
  const std::string manifest = foundation::Json{
      {"variant", "bench"},
      {"bytes", fileSize * fileCount},
      {"files", files}}.dump();
  server.route("/m/bench/manifest.json", ScriptedResponse::file(manifest));

  parlune::ModelFetcher::Options options;
  options.proxies = urlsession::ProxySettings::direct();
  parlune::ModelFetcher fetcher({*urlsession::URL::fromString(server.url("/m/"))}, {}, options);
  foundation::TemporaryDirectory temp("model-fetcher-bench");
  const auto folder = temp.path() / "bench";
  for (auto _ : state) {
    fetcher.fetch("bench", folder);
    state.PauseTiming();
    std::filesystem::remove_all(folder);  // not part of the fetch
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * fileSize * fileCount);
}

}  // namespace

BENCHMARK(BM_FetchVariant)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
