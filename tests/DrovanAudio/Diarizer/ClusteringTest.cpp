/*
 * Checks the clustering stages of the speaker diarizer, from the agglomerative first pass through
 * VBx and k-means to the one-to-one assignment, and then the configuration that feeds them. Some
 * tests use small inputs whose answer can be worked out by hand. The k-means and VBx reference
 * tests stream a text fixture, where a header line gives the sizes and each following line is one
 * vector, so the reads must follow the file's order exactly. Warnings are looked up in captured
 * log lines, and refusals are checked by error case and message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "ASR/Types/ASRError.h"
#include "Diarizer/Chunked/DiarizerError.h"
#include "Diarizer/Clustering/AHCClustering.h"
#include "Diarizer/Clustering/ChunkAssignment.h"
#include "Diarizer/Clustering/KMeansClustering.h"
#include "Diarizer/Clustering/SpeakerCountConstraints.h"
#include "Diarizer/Clustering/VBxClustering.h"
#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Diarizer/Offline/OfflineDiarizerConfig.h"
#include "LogLines.h"

namespace clustering_test {
namespace {

using diarizertest::LogLines;
using drovan::AHCClustering;
using drovan::KMeansClustering;
using drovan::OfflineDiarizationError;
using drovan::OfflineDiarizerConfig;
using drovan::SpeakerCountConstraints;
using drovan::VBxClustering;
using drovan::VBxOutput;
using Rows = std::vector<std::vector<double>>;

// Consumes exactly one line, however many numbers it holds, which keeps the fixture readers in
// step. A blank line or the end of the file gives an empty row, and parsing stops at the first
// token that is not a number.
std::vector<double> readRow(std::istream& in) {
  std::string line;
  std::getline(in, line);
  std::istringstream values(line);
  std::vector<double> row;
  for (double v; values >> v;) row.push_back(v);
  return row;
}

// A file that cannot be opened gives a stream in a failed state, not an exception, so callers must
// test the stream before reading.
std::ifstream fixture(const std::string& name) {
  return std::ifstream(std::string(DROVAN_SOURCE_DIR) + "/tests/fixtures/diarizer/" + name);
}

// ---- Agglomerative warm start ----

TEST(AHCClusteringTest, CutsAndDegenerateInputs) {
  LogLines log;
  const AHCClustering ahc;
  EXPECT_TRUE(ahc.cluster({}, 0.6).empty());
  // Rows without values are not an error as long as all of them are empty: they share cluster 0.
  EXPECT_EQ(ahc.cluster({{}, {}}, 0.6), (std::vector<int>{0, 0}));
  EXPECT_EQ(ahc.cluster({{1, 2}}, 0.6), (std::vector<int>{0}));
  // The cut is inclusive: identical rows are at distance 0 and still merge at threshold 0.
  EXPECT_EQ(ahc.cluster({{1, 0}, {1, 0}}, 0), (std::vector<int>{0, 0}));
  // Unit vectors at right angles are sqrt(2), about 1.414, apart in Euclidean distance, so a cut
  // at 1.0 keeps them separate.
  EXPECT_EQ(ahc.cluster({{1, 0}, {0, 1}}, 1.0), (std::vector<int>{0, 1}));
  // Two tight groups, interleaved: labels by first appearance.
  const Rows groups = {{1, 0.05}, {0.05, 1}, {1, 0}, {0, 1}, {0.98, 0.1}};
  // Rows 0, 2 and 4 lie near the x axis, rows 1 and 3 near the y axis. Neighbours within a group
  // are about 0.1 apart or less and the groups more than 1.2, so a cut at 0.5 falls well between.
  EXPECT_EQ(ahc.cluster(groups, 0.5), (std::vector<int>{0, 1, 0, 1, 0}));
  // An all-zero row is packed as zeros; NaN fails the linkage: every row alone.
  EXPECT_EQ(ahc.cluster({{0, 0}, {1, 0}, {1, 0}}, 0.5).size(), 3u);
  // Rows 0 and 2 are identical and would share a label without the NaN. One bad value therefore
  // costs the merging of the whole input, not just of its own row.
  EXPECT_EQ(ahc.cluster({{1, 0}, {std::nan(""), 0}, {1, 0}}, 0.5), (std::vector<int>{0, 1, 2}));
  // The failure does not reach the caller as an exception; the log line is what tells this result
  // from a real three-way split.
  EXPECT_TRUE(log.contains("OfflineAHC", "fastcluster failed with status 5"));
  // Thresholds outside [0, 2] are clamped; NaN merges only identical vectors.
  EXPECT_EQ(ahc.cluster(groups, 2.5), std::vector<int>(5, 0));
  // 2 is the largest distance two unit vectors can have, so the clamped threshold joins all five
  // rows.
  EXPECT_TRUE(log.contains("OfflineAHC", "Clustering threshold 2.5 outside [0, 2]; clamping"));
  EXPECT_EQ(ahc.cluster({{1, 0}, {1, 0}, {0, 1}}, std::nan("")), (std::vector<int>{0, 0, 1}));
  EXPECT_TRUE(log.contains("OfflineAHC", "Clustering threshold is NaN; disabling AHC merging"));
}

TEST(AHCClusteringTest, RowsOfUnequalLengthAreRefused) {
  const AHCClustering ahc;
  // Row 0 sets the expected length, and row 1 is the first to differ in each input. The last input
  // shows that an empty first row is refused once a later row holds values, unlike the all-empty
  // input accepted above.
  for (const Rows& rows :
       {Rows{{1, 0, 0, 0}, {1}, {0, 1, 0, 0}}, Rows{{1, 0}, {1, 0, 0}}, Rows{{}, {1}}}) {
    try {
      ahc.cluster(rows, 0.5);
      // Reached only when cluster returns normally; without it, a missing exception would let the
      // test pass.
      ADD_FAILURE() << "rows of unequal length were clustered";
    } catch (const drovan::DiarizerError& e) {
      EXPECT_EQ(e.errorCase(), drovan::DiarizerError::Case::processingFailed);
      // The numbers come from the rows themselves: the first input must report 1 value where 4
      // were expected, although row 2 has the right length again.
      EXPECT_NE(e.description().find("AHC embedding 1 holds " + std::to_string(rows[1].size()) +
                                     " values, expected " + std::to_string(rows[0].size())),
                std::string::npos)
          << e.description();
    }
  }
}

// ---- Speaker counts ----

TEST(SpeakerCountConstraintsTest, Resolution) {
  LogLines log;
  // A minimum of 4 above a maximum of 2 gives way to the maximum. Both bounds are then 2, and
  // equal bounds also fill in the exact count.
  EXPECT_EQ(SpeakerCountConstraints::resolve(5, std::nullopt, 4, 2),
            (SpeakerCountConstraints{2, 2, 2}));
  EXPECT_TRUE(log.contains("SpeakerCountConstraints",
                           "minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2"));
  // Without a maximum, the first argument, 10, becomes the upper bound. The bounds differ, so no
  // exact count is set.
  EXPECT_EQ(SpeakerCountConstraints::resolve(10, std::nullopt, 2, std::nullopt),
            (SpeakerCountConstraints{std::nullopt, 2, 10}));
  // An exact request for 5 is cut to the first argument, 3, and replaces both bounds.
  EXPECT_EQ(SpeakerCountConstraints::resolve(3, 5, std::nullopt, std::nullopt),
            (SpeakerCountConstraints{3, 3, 3}));
  // A minimum of 0 is raised to 1, which equals the maximum and so fixes the count at 1.
  EXPECT_EQ(SpeakerCountConstraints::resolve(10, std::nullopt, 0, 1),
            (SpeakerCountConstraints{1, 1, 1}));
}

TEST(SpeakerCountConstraintsTest, AdjustmentReclustersOutsideTheBounds) {
  LogLines log;
  const Rows embeddings = {{1, 0}, {0.9, 0.1}, {0, 1}, {0.1, 0.9}};
  VBxOutput one;
  // A hand-made result with everything in one cluster. gamma has a row per embedding and a column
  // per cluster, so its width, the length of pi and numClusters must agree.
  one.gamma = Rows(4, {1.0});
  one.pi = {1.0};
  one.hardClusters = {{0, 0, 0, 0}};
  one.numClusters = 1;
  // Without constraints there is nothing to enforce, and the result passes through.
  EXPECT_FALSE(VBxClustering::adjustForConstraints(one, embeddings, std::nullopt).wasAdjusted);
  // One cluster is below the minimum of 2, so the embeddings are split again into the nearest
  // allowed count, 2 and not 3.
  const auto adjusted =
      VBxClustering::adjustForConstraints(one, embeddings, SpeakerCountConstraints{2, 2, 3});
  EXPECT_TRUE(adjusted.wasAdjusted);
  EXPECT_EQ(adjusted.originalClusterCount, 1);
  EXPECT_EQ(adjusted.numClusters, 2);
  ASSERT_EQ(adjusted.hardClusters.size(), 1u);
  const auto& labels = adjusted.hardClusters[0];
  // Labels are compared with each other because the grouping is what matters, not which group is
  // numbered first.
  EXPECT_EQ(labels[0], labels[1]);
  EXPECT_EQ(labels[2], labels[3]);
  EXPECT_NE(labels[0], labels[2]);
  EXPECT_EQ(adjusted.centroids.size(), 2u);
  EXPECT_TRUE(
      log.contains("OfflineVBx", "Speaker count 1 outside bounds [2, 3]; re-clustering to 2"));
  // Within the bounds: unchanged.
  EXPECT_FALSE(
      VBxClustering::adjustForConstraints(one, embeddings, SpeakerCountConstraints{1, 1, 3})
          .wasAdjusted);
}

// ---- k-means ----

TEST(KMeansClusteringTest, GeneratorAndTrivialCases) {
  // The generator multiplies its state by a constant and adds another, modulo 2^64. From seed 0
  // the product vanishes, so the first output is the increment alone and the second shows the
  // multiplier.
  drovan::SeededGenerator g(0);
  EXPECT_EQ(g.next(), 1442695040888963407ull);
  // Unsigned arithmetic wraps modulo 2^64, so this expression overflows in the same defined way as
  // the generator.
  EXPECT_EQ(g.next(), 1442695040888963407ull * 6364136223846793005ull + 1442695040888963407ull);
  EXPECT_TRUE(KMeansClustering::cluster({}, 2, 10, 0).labels.empty());
  // Zero clusters requested still yields a label for each point, all of them 0.
  EXPECT_EQ(KMeansClustering::cluster({{1}, {2}}, 0, 10, 0).labels, (std::vector<int>{0, 0}));
  // With as many clusters as points, each point becomes its own centroid in input order. Scaling
  // to unit length would have turned {3, 4} into {0.6, 0.8}.
  const auto all = KMeansClustering::cluster({{3, 4}, {0, 2}}, 2, 10, 0);
  EXPECT_EQ(all.labels, (std::vector<int>{0, 1}));
  EXPECT_EQ(all.centroids, (Rows{{3, 4}, {0, 2}}));  // unscaled
  // With no iterations allowed, no point is ever moved off the starting label 0.
  EXPECT_EQ(KMeansClustering::cluster({{1, 0}, {0, 1}, {1, 1}}, 2, 0, 0).labels,
            (std::vector<int>{0, 0, 0}));
}

// Golden labels and centroids of a Python version of the seeded k-means;
// tests/fixtures/diarizer/make_clustering.py wrote them.
TEST(KMeansClusteringTest, MatchesTheReferenceScript) {
  auto in = fixture("kmeans.txt");
  ASSERT_TRUE(in);
  std::string line;
  int cases = 0;
  // Each case is a header, n point rows, one row of labels and k centroid rows. A stray blank line
  // between cases would be read as a header and upset the count at the end.
  while (std::getline(in, line)) {
    std::istringstream header(line);
    std::string word;
    int n = 0, d = 0, k = 0, iterations = 0;
    std::int64_t seed = 0;
    // The seed is part of the case: the starting centroids depend on it, so labels match the
    // reference only when both sides draw the same sequence.
    header >> word >> n >> d >> k >> iterations >> seed;
    Rows points;
    for (int i = 0; i < n; ++i) points.push_back(readRow(in));
    const auto labelsRow = readRow(in);
    Rows centroids;
    for (int c = 0; c < k; ++c) centroids.push_back(readRow(in));
    const auto result = KMeansClustering::cluster(points, k, iterations, seed);
    // Fatal on a mismatch, because the loop below indexes the result by the fixture's length.
    ASSERT_EQ(result.labels.size(), labelsRow.size());
    for (std::size_t i = 0; i < labelsRow.size(); ++i) {
      EXPECT_EQ(result.labels[i], static_cast<int>(labelsRow[i])) << "case " << cases;
    }
    ASSERT_EQ(result.centroids.size(), centroids.size());
    for (std::size_t c = 0; c < centroids.size(); ++c) {
      for (std::size_t j = 0; j < centroids[c].size(); ++j) {
        EXPECT_NEAR(result.centroids[c][j], centroids[c][j], 1e-12) << "case " << cases;
      }
    }
    ++cases;
  }
  // Guards against a truncated or empty fixture, with which the loop would run too few cases and
  // still pass.
  EXPECT_EQ(cases, 4);
}

// ---- One-to-one assignment ----

TEST(ChunkAssignmentTest, OneClusterPerLocalSpeaker) {
  // Three local speakers of one window, two clusters: the best two pairs win.
  const Rows similarities = {{0.9, 0.1}, {0.8, 0.7}, {0.2, 0.3}, {0.1, 0.9}};
  // In window 0, rows 0 and 1 on clusters 0 and 1 total 0.9 + 0.7 = 1.6; bringing in row 2 reaches
  // at most 0.9 + 0.3 = 1.2, so row 2 is left over and marked -2. Row 1 prefers cluster 0 but
  // yields it. Row 3 is alone in window 1 and may take cluster 1 again, since windows are solved
  // separately.
  EXPECT_EQ(drovan::assignPerChunk(similarities, {0, 0, 0, 1}), (std::vector<int>{0, 1, -2, 1}));
  // A NaN counts below every finite similarity.
  EXPECT_EQ(drovan::assignOneToOne({{std::nan(""), 0.0}, {0.5, 0.4}}), (std::vector<int>{1, 0}));
  EXPECT_TRUE(drovan::assignOneToOne({}).empty());
  // With no clusters to choose from, a row gets -1, not the -2 that assignPerChunk uses for a
  // leftover.
  EXPECT_EQ(drovan::assignOneToOne({{}, {}}), (std::vector<int>{-1, -1}));
}

// ---- VBx ----

TEST(VBxClusteringTest, MatchesTheReferenceScript) {
  auto in = fixture("vbx.txt");
  ASSERT_TRUE(in);
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    std::istringstream header(line);
    std::string word;
    int N = 0, D = 0, iterations = 0;
    double tolerance = 0, Fa = 0, Fb = 0;
    header >> word >> N >> D >> iterations >> tolerance >> Fa >> Fb;
    Rows X;
    for (int i = 0; i < N; ++i) X.push_back(readRow(in));
    VBxClustering vbx;
    // After the N feature rows come psi, the starting labels, N gamma rows, pi and the ELBO
    // values. Moving any of these reads would silently shift all later ones.
    vbx.psi = readRow(in);
    std::vector<int> labels;
    for (double l : readRow(in)) labels.push_back(static_cast<int>(l));
    Rows gamma;
    for (int i = 0; i < N; ++i) gamma.push_back(readRow(in));
    const auto pi = readRow(in);
    const auto elbos = readRow(in);
    // The limits and the Fa and Fb factors differ from case to case, so they are set before the
    // run, on a fresh object each time.
    vbx.config.vbx.maxIterations = iterations;
    vbx.config.vbx.convergenceTolerance = tolerance;
    vbx.config.clustering.warmStartFa = Fa;
    vbx.config.clustering.warmStartFb = Fb;
    const auto out = vbx.cluster(X, labels);
    ASSERT_EQ(out.gamma.size(), gamma.size());
    for (std::size_t i = 0; i < gamma.size(); ++i) {
      for (std::size_t k = 0; k < gamma[i].size(); ++k) {
        EXPECT_NEAR(out.gamma[i][k], gamma[i][k], 1e-9) << "case " << cases;
      }
    }
    ASSERT_EQ(out.pi.size(), pi.size());
    for (std::size_t k = 0; k < pi.size(); ++k) EXPECT_NEAR(out.pi[k], pi[k], 1e-9);
    // The length is a check of its own: a run that stops at a different iteration from the
    // reference gives a list of another length, even if its posteriors are close.
    ASSERT_EQ(out.elbos.size(), elbos.size()) << "case " << cases;
    for (std::size_t i = 0; i < elbos.size(); ++i) {
      // The tolerance grows with the value but never drops below 1e-7: an ELBO of -5000 may be off
      // by 5e-4, one of 0.01 by 1e-7.
      EXPECT_NEAR(out.elbos[i], elbos[i], 1e-7 * std::max(1.0, std::abs(elbos[i])));
    }
    EXPECT_EQ(out.numClusters, static_cast<int>(pi.size()));
    ++cases;
  }
  EXPECT_EQ(cases, 4);
}

TEST(VBxClusteringTest, EdgeCases) {
  LogLines log;
  VBxClustering vbx;
  vbx.psi = {1.0};
  auto out = vbx.cluster({{0.5}}, {0});
  // With a single cluster the posterior has nothing to share, so gamma and pi are exactly 1.
  EXPECT_EQ(out.gamma, (Rows{{1.0}}));
  EXPECT_EQ(out.pi, (std::vector<double>{1.0}));
  EXPECT_EQ(out.hardClusters, (std::vector<std::vector<int>>{{0}}));
  // Labels 5, 5, 7: two clusters, every row starts on clamp(label, 0, 1) = 1.
  vbx.config.vbx.maxIterations = 0;
  vbx.psi = {1.0, 1.0};
  out = vbx.cluster({{1, 0}, {0, 1}, {1, 1}}, {5, 5, 7});
  // The count comes from the distinct labels, 5 and 7, not from the largest label, which would
  // give 8.
  EXPECT_EQ(out.numClusters, 2);
  EXPECT_EQ(out.hardClusters[0], (std::vector<int>{1, 1, 1}));
  // One iteration limit of 0 leaves just the starting state, so no ELBO is recorded.
  EXPECT_TRUE(out.elbos.empty());
  // The starting posterior is a softmax with 7 on the row's own cluster and 0 on the other: e^7 /
  // (e^7 + 1), about 0.99909.
  EXPECT_NEAR(out.gamma[0][1], std::exp(7.0) / (std::exp(7.0) + 1), 1e-12);
  // psi of the wrong length: unit variances with a warning.
  vbx.psi = std::vector<double>(127, 2.0);
  // A psi one value short does not stop the run; the warning is the only sign that it was not
  // used.
  vbx.cluster(Rows(2, std::vector<double>(128, 0.1)), {0, 0});
  EXPECT_TRUE(log.contains("OfflineVBx",
                           "PLDA psi dimension (127) mismatches rho dimension (128); falling back "
                           "to identity"));
  EXPECT_TRUE(vbx.cluster({}, {}).gamma.empty());
  // One row without values is not the same as no rows: it also logs a warning, and it yields zero
  // clusters despite the label given.
  EXPECT_EQ(vbx.cluster({{}}, {0}).numClusters, 0);
  EXPECT_TRUE(log.contains("OfflineVBx", "VBx received empty feature vectors"));
}

TEST(VBxClusteringTest, SizesBeyondTheMatrixRoutinesAreRecognitionErrors) {
  // The sizes are checked before any row is read, so nothing of that size is needed.
  const std::size_t tooMany = static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1;
  // Inputs with several oversized values pin the order of the checks: frames first, then speakers,
  // then the feature dimension. With D and K both too large, the speaker message wins.
  const struct {
    std::size_t N, D, K;
    const char* description;
  } cases[] = {
      {tooMany, 1, 1, "ASR processing failed: VBx frame count exceeds supported range"},
      {tooMany, tooMany, tooMany, "ASR processing failed: VBx frame count exceeds supported range"},
      {1, 1, tooMany, "ASR processing failed: VBx speaker count exceeds supported range"},
      {1, tooMany, tooMany, "ASR processing failed: VBx speaker count exceeds supported range"},
      {1, tooMany, 1, "ASR processing failed: VBx feature dimension exceeds supported range"},
  };
  for (const auto& c : cases) {
    try {
      // The data arguments are empty while the sizes claim otherwise, so this call is valid only
      // because it throws before touching them.
      VBxClustering::refine({}, c.N, c.D, {}, {}, c.K, 1, 1e-4, 0.07, 0.8, 7.0);
      ADD_FAILURE() << c.description;
    } catch (const drovan::ASRError& e) {
      EXPECT_EQ(e.errorCase(), drovan::ASRError::Case::processingFailed);
      EXPECT_EQ(e.description(), c.description);
    }
  }
}

// ---- Records and configuration ----

TEST(VBxOutputTest, ClusterCounts) {
  VBxOutput out;
  out.numClusters = 4;
  // While pi and gamma are empty, both counts fall back to numClusters.
  EXPECT_EQ(out.activeClusterCount(), 4);
  EXPECT_EQ(out.assignedClusterCount(), 4);
  out.pi = {0.7, 0.3, 0.0000001};
  // A weight of 1e-7 is too small to count as active, so two of the three remain.
  EXPECT_EQ(out.activeClusterCount(), 2);
  out.gamma = {{0.5, 0.5}, {0.2, 0.8}};
  // Counts the distinct columns that are the largest in some row. The tie in row 0 goes to the
  // first column and row 1 picks the second, giving 2; resolving the tie the other way would give
  // 1.
  EXPECT_EQ(out.assignedClusterCount(), 2);
  out.gamma = {{0.1, 0.8, 0.1}, {0.2, 0.7, 0.1}};
  // Both rows peak in the middle column, so one cluster is assigned although gamma has three
  // columns.
  EXPECT_EQ(out.assignedClusterCount(), 1);
}

TEST(OfflineDiarizerConfigTest, ValidationRulesInOrder) {
  using Case = OfflineDiarizationError::Case;
  // No error means the changed configuration must pass. A null description means that only the
  // error case is compared, not the text.
  struct Row {
    std::function<void(OfflineDiarizerConfig&)> change;
    std::optional<Case> error;
    const char* description;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {[](auto&) {}, std::nullopt, ""},
      {[](auto& c) { c.clustering.threshold = 2; }, std::nullopt, ""},
      {[](auto& c) { c.clustering.threshold = 0; }, Case::invalidConfiguration,
       "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0"},
      {[&](auto& c) { c.clustering.threshold = nan; }, Case::invalidConfiguration,
       "Invalid configuration: clustering.threshold must be within (0, 2], got nan"},
      {[](auto& c) {
         // Two fields are bad at once; the expected message shows that the threshold is checked
         // before the batch size.
         c.clustering.threshold = -1;
         c.embedding.batchSize = 0;
       },
       Case::invalidConfiguration,
       "Invalid configuration: clustering.threshold must be within (0, 2], got -1.0"},
      {[](auto& c) { c.clustering.warmStartFb = 0; }, Case::invalidConfiguration,
       "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=0.0)"},
      {[](auto& c) { c.segmentation.stepRatio = 1; }, std::nullopt, ""},
      {[](auto& c) { c.segmentation.stepRatio = 0; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 0.0"},
      {[](auto& c) { c.segmentation.batchSize = 33; }, Case::invalidBatchSize,
       "Invalid batch size: segmentation.batchSize must be within 1...32 (the segmentation "
       "model's batch range), got 33"},
      {[](auto& c) { c.embedding.batchSize = 0; }, Case::invalidBatchSize,
       "Invalid batch size: embeddingBatchSize must be > 0"},
      {[](auto& c) { c.embedding.batchSize = 33; }, Case::invalidBatchSize,
       "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
      {[](auto& c) { c.vbx.maxIterations = 0; }, Case::invalidConfiguration,
       "Invalid configuration: maxVBxIterations must be > 0, got 0"},
      {[](auto& c) { c.segmentation.speechOffsetThreshold = 0.6f; }, Case::invalidConfiguration,
       "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], "
       "got 0.6"},
      {[](auto& c) {
         // Both thresholds are out of range here, and the onset has to be reported first, because
         // the offset's own limit is defined by it.
         c.segmentation.speechOnsetThreshold = 1.5f;
         c.segmentation.speechOffsetThreshold = 2;
       },
       Case::invalidConfiguration,
       "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
      {[](auto& c) { c.segmentation.windowDurationSeconds = 1e300; }, Case::invalidConfiguration,
       nullptr},
      {[](auto& c) { c.segmentation.sampleRate = 0; }, Case::invalidConfiguration,
       "Invalid configuration: sampleRate must be positive"},
  };
  for (const auto& row : rows) {
    // Starts from the defaults for each row, so one row's change cannot carry over into the next.
    auto config = OfflineDiarizerConfig::defaultConfig();
    row.change(config);
    if (!row.error) {
      EXPECT_NO_THROW(config.validate());
      continue;
    }
    try {
      config.validate();
      ADD_FAILURE() << "accepted: " << (row.description ? row.description : "");
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.errorCase(), *row.error);
      if (row.description) {
        EXPECT_EQ(e.description(), row.description);
      }
    }
  }
}

TEST(OfflineDiarizerConfigTest, CountsAndSpeakers) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  EXPECT_EQ(config.samplesPerWindow(), 160000);
  EXPECT_EQ(config.samplesPerStep(), 32000);
  // This window is shorter than a single sample at the default rate, and a tenth of it would round
  // to a step of 0. The step is held at 1 so that the windows still advance.
  config.segmentation.windowDurationSeconds = 0.00001;
  config.segmentation.stepRatio = 0.1;
  EXPECT_EQ(config.samplesPerStep(), 1);
  auto ranged = OfflineDiarizerConfig::defaultConfig().withSpeakers(2, 5);
  // An exact count and a range exclude each other: setting one clears the other, so neither the 2
  // nor the 5 survives.
  const auto exact = ranged.withSpeakers(3);
  EXPECT_EQ(exact.clustering.numSpeakers, 3);
  EXPECT_FALSE(exact.clustering.minSpeakers);
  EXPECT_FALSE(exact.clustering.maxSpeakers);
  // The way back: giving only a minimum drops the exact count of 3 and leaves the maximum open.
  const auto minOnly = exact.withSpeakers(2, std::nullopt);
  EXPECT_FALSE(minOnly.clustering.numSpeakers);
  EXPECT_FALSE(minOnly.clustering.maxSpeakers);
  EXPECT_EQ(minOnly.clustering.minSpeakers, 2);
  EXPECT_EQ(OfflineDiarizationError::modelNotLoaded("FBank").description(),
            "Model not loaded: FBank");
  EXPECT_EQ(OfflineDiarizationError::noSpeechDetected().description(),
            "No speech detected in audio");
}

}  // namespace
}  // namespace clustering_test
