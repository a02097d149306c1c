/*
 * Refines a warm-start clustering with variational Bayes and re-clusters with k-means when the
 * speaker count breaks its bounds. The clustering step packs the features and one-hot labels into
 * flat row-major matrices. Refinement then alternates between updating the speaker models and the
 * frame responsibilities until its objective settles, and each frame takes its most probable
 * speaker. The constraint step works on that finished output and replaces its labels only when a
 * count is out of range.
 */
#include "Diarizer/Clustering/VBxClustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "Diarizer/Clustering/KMeansClustering.h"
#include "Shared/ASR/ASRError.h"
#include "accelerate/Blas.h"
#include "foundation/NumberText.h"

namespace drovan {
namespace {

constexpr double kLog2Pi = 1.8378770664093453;

// Divides a row by its sum when that is finite and positive; otherwise makes it uniform.
void normalizeRow(double* row, std::size_t K) {
  double sum = 0;
  for (std::size_t k = 0; k < K; ++k) sum += row[k];
  if (std::isfinite(sum) && sum > 0) {
    const double inverse = 1.0 / sum;
    for (std::size_t k = 0; k < K; ++k) row[k] *= inverse;
  } else {
    for (std::size_t k = 0; k < K; ++k) row[k] = 1.0 / static_cast<double>(K);
  }
}

// The BLAS calls take int dimensions, so each size is checked before it is narrowed. The
// clustering method catches this error and falls back to the warm start.
void checkRange(std::size_t value, const char* name) {
  if (value > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw ASRError::processingFailed(std::string(name) + " exceeds supported range");
  }
}

}  // namespace

// Expects gamma as N rows of K columns, X as N rows of D, and at least D values in psi. With
// maxIterations at 0 it returns the prepared gamma, uniform weights and no objective values.
VBxClustering::Refined VBxClustering::refine(const std::vector<double>& X, std::size_t N,
                                             std::size_t D, const std::vector<double>& psi,
                                             std::vector<double> gamma, std::size_t K,
                                             int maxIterations, double tolerance, double Fa,
                                             double Fb, double smoothing) {
  checkRange(N, "VBx frame count");
  checkRange(K, "VBx speaker count");
  checkRange(D, "VBx feature dimension");
  const int n = static_cast<int>(N), k = static_cast<int>(K), d = static_cast<int>(D);

  // A softmax softens the one-hot rows so that frames can change speaker. With smoothing 2 and two
  // speakers, the row (1, 0) becomes about (0.88, 0.12). Subtracting the row maximum keeps the
  // exponentials at 1 or below, and a negative factor skips the step.
  if (smoothing >= 0) {
    for (std::size_t row = 0; row < N; ++row) {
      double* g = &gamma[row * K];
      double m = -std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < K; ++c) {
        g[c] *= smoothing;
        m = std::max(m, g[c]);
      }
      for (std::size_t c = 0; c < K; ++c) g[c] = std::exp(g[c] - m);
      normalizeRow(g, K);
    }
  }
  for (std::size_t row = 0; row < N; ++row) normalizeRow(&gamma[row * K], K);

  std::vector<double> pi(K, 1.0 / static_cast<double>(K));
  std::vector<double> Phi(D), rho(N * D), G(N);
  // The floor keeps the square root below real and the denominators of the speaker update positive
  // for non-negative ratios.
  for (std::size_t j = 0; j < D; ++j) Phi[j] = std::max(psi[j], 1e-12);
  for (std::size_t row = 0; row < N; ++row) {
    double squares = 0;
    for (std::size_t j = 0; j < D; ++j) {
      const double x = X[row * D + j];
      squares += x * x;
      rho[row * D + j] = x * std::sqrt(Phi[j]);
    }
    // The part of the Gaussian log-likelihood that is the same for all speakers. It cancels in the
    // responsibilities but still counts in the objective.
    G[row] = -0.5 * (squares + static_cast<double>(D) * kLog2Pi);
  }

  const std::vector<double> ones(N, 1.0);
  std::vector<double> Ns(K), invL(K * D), alpha(K * D), q(K), logP(N * K), lpi(K);
  std::vector<double> elbos;
  const double ratio = Fa / Fb;
  for (int iteration = 0; iteration < maxIterations; ++iteration) {
    // Multiplying the transposed gamma by ones sums its columns, which gives each speaker's soft
    // frame count.
    accelerate::dgemv(true, n, k, 1.0, gamma.data(), k, ones.data(), 0.0, Ns.data());
    for (std::size_t c = 0; c < K; ++c) {
      for (std::size_t j = 0; j < D; ++j) {
        // The posterior variance shrinks as frames accumulate: ratio 0.5, 4 frames and Phi 1 give
        // 1/3. A speaker without frames keeps the prior variance of 1.
        const double denominator = 1 + (ratio * Ns[c]) * Phi[j];
        invL[c * D + j] = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
      }
    }
    // First the responsibility-weighted sums of rho, then scaled in place into posterior means.
    // This needs the invL just computed and the gamma of the previous round.
    accelerate::dgemm(true, false, k, d, n, 1.0, gamma.data(), k, rho.data(), d, 0.0, alpha.data(),
                      d);
    for (std::size_t i = 0; i < K * D; ++i) alpha[i] = ratio * invL[i] * alpha[i];
    for (std::size_t c = 0; c < K; ++c) {
      double sum = 0;
      for (std::size_t j = 0; j < D; ++j) {
        const double a = alpha[c * D + j];
        // The expected square of a speaker's factor is its squared mean plus its variance, here
        // weighted by Phi.
        sum += (a * a + invL[c * D + j]) * Phi[j];
      }
      q[c] = sum;
    }
    accelerate::dgemm(false, true, n, k, d, 1.0, rho.data(), d, alpha.data(), d, 0.0, logP.data(),
                      k);
    // The floor keeps an emptied speaker's log weight finite, at about -18.4.
    for (std::size_t c = 0; c < K; ++c) lpi[c] = std::log(std::max(pi[c], 1e-8));

    double L = 0;
    for (std::size_t row = 0; row < N; ++row) {
      double* g = &gamma[row * K];
      double m = -std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < K; ++c) {
        // Scores can be far too negative to exponentiate directly, so the row maximum is taken out
        // first. Scores -1000 and -1001 give 1 and 0.368, hence responsibilities of 0.731 and
        // 0.269, and L grows by -1000 + 0.313.
        g[c] = Fa * (logP[row * K + c] - 0.5 * q[c] + G[row]) + lpi[c];
        m = std::max(m, g[c]);
      }
      double S = 0;
      for (std::size_t c = 0; c < K; ++c) {
        g[c] = std::exp(g[c] - m);
        S += g[c];
      }
      if (std::isfinite(S) && S > 0) {
        const double inverse = 1.0 / S;
        for (std::size_t c = 0; c < K; ++c) g[c] *= inverse;
        L += m + std::log(S);
      } else {
        for (std::size_t c = 0; c < K; ++c) g[c] = 1.0 / static_cast<double>(K);
        L += m;
      }
    }
    // The new weights are the normalised column sums of the updated gamma and take effect in the
    // next round through lpi.
    accelerate::dgemv(true, n, k, 1.0, gamma.data(), k, ones.data(), 0.0, pi.data());
    normalizeRow(pi.data(), K);

    double logInvL = 0, sumInvL = 0, sumAlpha2 = 0;
    for (std::size_t i = 0; i < K * D; ++i) {
      logInvL += std::log(invL[i]);
      sumInvL += invL[i];
      sumAlpha2 += alpha[i] * alpha[i];
    }
    // The second term charges speakers for moving away from the prior. One without frames has invL
    // 1 and alpha 0, so it adds nothing.
    const double elbo = L + (Fb / 2) * (logInvL - sumInvL - sumAlpha2 + static_cast<double>(K * D));
    elbos.push_back(elbo);
    // Two objective values are needed for a comparison, so the earliest stop is after the second
    // round.
    if (iteration >= 1 && std::abs(elbo - elbos[elbos.size() - 2]) < tolerance) break;
  }
  return {std::move(gamma), std::move(pi), std::move(elbos)};
}

VBxOutput VBxClustering::cluster(const std::vector<std::vector<double>>& features,
                                 const std::vector<int>& warmStartLabels) const {
  VBxOutput output;
  const std::size_t N = features.size();
  if (N == 0) return output;
  const std::size_t D = features.front().size();
  if (D == 0) {
    logger.error("VBx received empty feature vectors");
    return output;
  }
  [[maybe_unused]] const auto interval = signposter.beginInterval("VBx Clustering Algorithm");
  std::vector<double> variances = psi;
  if (variances.size() != D) {
    logger.warning("PLDA psi dimension (" + std::to_string(variances.size()) +
                   ") mismatches rho dimension (" + std::to_string(D) +
                   "); falling back to identity");
    // Refinement reads D variances, so a list of another length is replaced by ones, which weigh
    // all dimensions equally.
    variances.assign(D, 1.0);
  }
  std::map<int, int> histogram;
  for (int label : warmStartLabels) histogram[label] += 1;
  // One speaker per distinct warm-start label, and at least one when there are no labels.
  // Refinement never adds columns to this number.
  const std::size_t K = std::max<std::size_t>(histogram.size(), 1);
  std::string histogramText = "[";
  for (const auto& [label, count] : histogram) {
    histogramText += (histogramText.size() > 1 ? ", " : "") + std::to_string(label) + ": " +
                     std::to_string(count);
  }
  logger.debug("VBx warm start clusters: " + std::to_string(K) + " histogram: " + histogramText +
               "]");

  std::vector<double> X(N * D, 0.0);
  for (std::size_t row = 0; row < N; ++row) {
    // The first row sets D: shorter rows are padded with zeros and longer ones cut.
    std::copy_n(features[row].begin(), std::min(D, features[row].size()), X.begin() + row * D);
  }
  std::vector<double> gamma(N * K, 0.0);
  if (warmStartLabels.empty()) {
    std::fill(gamma.begin(), gamma.end(), 1.0 / static_cast<double>(K));
  } else {
    for (std::size_t j = 0; j < N && j < warmStartLabels.size(); ++j) {
      // Labels are used as column numbers, so they should run from 0 to K - 1. Labels 0 and 5 give
      // K = 2, and 5 lands in column 1. A frame without a label keeps a zero row, which refinement
      // turns uniform.
      const int label = std::clamp(warmStartLabels[j], 0, static_cast<int>(K) - 1);
      gamma[j * K + static_cast<std::size_t>(label)] = 1.0;
    }
  }

  Refined refined;
  try {
    // gamma is passed as a copy because the handler below still needs the warm start.
    refined = refine(X, N, D, variances, gamma, K, config.vbx.maxIterations,
                     config.vbx.convergenceTolerance, config.clustering.warmStartFa,
                     config.clustering.warmStartFb, smoothingFactor);
  } catch (const ASRError& e) {
    logger.error("VBx failed to prepare BLAS arguments: " + e.description());
    refined = {gamma, std::vector<double>(K, 1.0 / static_cast<double>(K)), {}};
  }

  std::vector<int> hard(N, 0);
  output.gamma.resize(N);
  for (std::size_t row = 0; row < N; ++row) {
    output.gamma[row].assign(refined.gamma.begin() + static_cast<std::ptrdiff_t>(row * K),
                             refined.gamma.begin() + static_cast<std::ptrdiff_t>((row + 1) * K));
    std::size_t best = 0;
    for (std::size_t c = 1; c < K; ++c) {
      // Ties go to the lower speaker index.
      if (output.gamma[row][c] > output.gamma[row][best]) best = c;
    }
    hard[row] = static_cast<int>(best);
  }
  if (refined.pi.empty()) {
    logger.debug("VBx mixture weights unavailable");
  } else {
    const auto [lo, hi] = std::minmax_element(refined.pi.begin(), refined.pi.end());
    logger.debug("VBx mixture weights \u2013 min: " + foundation::doubleDescription(*lo) +
                 ", max: " + foundation::doubleDescription(*hi) + ", count: " + std::to_string(K));
  }
  output.pi = std::move(refined.pi);
  output.hardClusters = {std::move(hard)};
  output.numClusters = static_cast<int>(K);
  output.elbos = std::move(refined.elbos);
  return output;
}

// Without constraints, or with counts inside them, the output is returned unchanged. Otherwise the
// target is the bound that was crossed.
VBxOutput VBxClustering::adjustForConstraints(
    const VBxOutput& output, const std::vector<std::vector<double>>& embeddings,
    const std::optional<SpeakerCountConstraints>& constraints) {
  if (!constraints) return output;
  static const AppLogger logger("OfflineVBx");
  const int assigned = output.assignedClusterCount();
  // The assigned count decides if it is out of bounds, otherwise the active count does. With
  // bounds 2 to 4, 5 assigned gives target 4, while 3 assigned but 1 active gives target 2.
  const int observed = (assigned < constraints->minSpeakers || assigned > constraints->maxSpeakers)
                           ? assigned
                           : output.activeClusterCount();
  if (observed >= constraints->minSpeakers && observed <= constraints->maxSpeakers) return output;
  const int target =
      observed < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
  logger.info("Speaker count " + std::to_string(observed) + " outside bounds [" +
              std::to_string(constraints->minSpeakers) + ", " +
              std::to_string(constraints->maxSpeakers) + "]; re-clustering to " +
              std::to_string(target));

  KMeansResult best;
  // K-means depends on its starting points, so ten seeds compete on total squared distance. When
  // the target reaches the number of embeddings, each one is its own cluster and the seed has no
  // effect.
  if (static_cast<std::size_t>(target) < embeddings.size()) {
    double bestInertia = std::numeric_limits<double>::max();
    bool kept = false;
    for (std::int64_t seed = 0; seed < 10; ++seed) {
      auto run = KMeansClustering::cluster(embeddings, target, 100, seed);
      double inertia = 0;
      for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const int label = run.labels[i];
        if (label < 0 || static_cast<std::size_t>(label) >= run.centroids.size()) continue;
        const auto& centroid = run.centroids[static_cast<std::size_t>(label)];
        // The centroids come from scaled points, so each embedding is scaled the same way before
        // it is measured.
        std::vector<double> unit = embeddings[i];
        double s = 0;
        for (double x : unit) s += x * x;
        if (std::sqrt(s) > 1e-10) {
          for (double& x : unit) x /= std::sqrt(s);
        }
        if (unit.size() != centroid.size()) {
          // This pushes the total to at least the starting bound, so the run cannot be chosen. If
          // that happens for all ten seeds, seed 0 is used after the loop.
          inertia += std::numeric_limits<double>::max();
          continue;
        }
        for (std::size_t j = 0; j < unit.size(); ++j) {
          inertia += (unit[j] - centroid[j]) * (unit[j] - centroid[j]);
        }
      }
      // On equal totals the earlier seed stays.
      if (inertia < bestInertia) {
        bestInertia = inertia;
        best = std::move(run);
        kept = true;
      }
    }
    if (!kept) best = KMeansClustering::cluster(embeddings, target, 100, 0);
  } else {
    best = KMeansClustering::cluster(embeddings, target, 100, 0);
  }
  VBxOutput adjusted;
  // gamma, pi and elbos still describe the refinement, so their speaker columns do not correspond
  // to the new labels and centroids.
  adjusted.gamma = output.gamma;
  adjusted.pi = output.pi;
  adjusted.elbos = output.elbos;
  adjusted.hardClusters = {best.labels};
  adjusted.centroids = best.centroids;
  adjusted.numClusters = target;
  adjusted.wasAdjusted = true;
  adjusted.originalClusterCount = observed;
  return adjusted;
}

}  // namespace drovan
