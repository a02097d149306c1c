// The offline clustering stage without models, on synthetic embeddings of one and three hours
// of audio (10 s windows every 2 s, three local speakers each), and the centroid linkage
// alone on points read from DIARIZER_LINKAGE_POINTS (raw little-endian doubles, 5000 × 256),
// which linkage_vs_scipy.sh also hands to the reference implementation.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "Diarizer/Clustering/CentroidLinkage.h"
#include "Diarizer/Offline/OfflineClusteringStage.h"

namespace {

// Makes repeatable input for the clustering stage and times that stage, then times the linkage
// alone on points from a file. Six random speaker centres are drawn once; each window takes three
// of them, one per local slot, and adds smaller noise to get its embeddings, so the clusters are
// real but not exact copies. The trio moves on by one speaker every 15 windows: window 0 has
// centres 0, 1, 2 and window 15 has 1, 2, 3. Neither benchmark counts its preparation in the
// measured time.
drovan::PreparedDiarization synthetic(int windows) {
  constexpr int kFrames = 589, kSpeakers = 6;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::vector<std::vector<float>> centres(kSpeakers, std::vector<float>(256));
  for (auto& c : centres) {
    // Spread 0.9 against the 0.3 of the noise added per embedding, which keeps the speakers apart.
    for (auto& x : c) x = noise(rng) * 3;
  }
  drovan::PreparedDiarization p;
  auto& s = p.segmentation;
  s.numChunks = windows;
  s.numFrames = kFrames;
  s.frameDuration = 10.0 / kFrames;
  for (int k = 0; k < windows; ++k) {
    s.chunkOffsets.push_back(2.0 * k);
    std::vector<std::vector<float>> rows(kFrames, std::vector<float>(3, 0.0f));
    // One speaker per frame, a third of the window each: frames 0-196 go to slot 0, 197-392 to
    // slot 1 and 393-588 to slot 2.
    for (int f = 0; f < kFrames; ++f)
      rows[static_cast<std::size_t>(f)][static_cast<std::size_t>(f * 3 / kFrames)] = 1;
    s.speakerWeights.push_back(std::move(rows));
    for (int slot = 0; slot < 3; ++slot) {
      const auto& centre = centres[static_cast<std::size_t>((k / 15 + slot) % kSpeakers)];
      drovan::TimedEmbedding t;
      t.chunkIndex = k;
      t.speakerIndex = slot;
      t.endFrame = kFrames / 3 - 1;
      t.startTime = 2.0 * k;
      t.endTime = t.startTime + 10.0 / 3;
      t.embedding256 = centre;
      for (auto& x : t.embedding256) x += noise(rng);
      // Simply the first 128 of the 256 values, not a trained projection.
      t.rho128.assign(t.embedding256.begin(), t.embedding256.begin() + 128);
      p.timedEmbeddings.push_back(std::move(t));
    }
  }
  return p;
}

void BM_ClusteringStage(benchmark::State& state) {
  const auto prepared = synthetic(static_cast<int>(state.range(0)));
  drovan::OfflineClusteringStage stage;
  // Must have as many entries as rho128; equal values favour no dimension.
  stage.psi.assign(128, 1.0);
  for (auto _ : state) benchmark::DoNotOptimize(stage.cluster(prepared));
  state.counters["embeddings"] = static_cast<double>(prepared.timedEmbeddings.size());
}
// 1 800 windows (one hour: 5 400 embeddings) and 5 400 windows (three hours: 16 200).
BENCHMARK(BM_ClusteringStage)->Arg(1800)->Arg(5400)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CentroidLinkage(benchmark::State& state) {
  const char* file = std::getenv("DIARIZER_LINKAGE_POINTS");
  if (!file) {
    state.SkipWithError("DIARIZER_LINKAGE_POINTS is not set");
    return;
  }
  constexpr std::uint64_t n = 5000, dim = 256;
  std::vector<double> points(n * dim);
  std::ifstream(file, std::ios::binary)
      .read(reinterpret_cast<char*>(points.data()),
            static_cast<std::streamsize>(points.size() * sizeof(double)));
  // n points take n - 1 merges to join into one cluster, and each merge is a row of four doubles,
  // 19 996 values here.
  std::vector<double> out(4 * (n - 1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fastcluster_compute_centroid_linkage(points.data(), n, dim, out.data(), out.size()));
  }
}
BENCHMARK(BM_CentroidLinkage)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
