#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "Diarizer/Clustering/Signposter.h"
#include "Diarizer/Clustering/SpeakerCountConstraints.h"
#include "Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/VBxOutput.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

// Variational-Bayes refinement of the agglomerative warm start over PLDA features: a mixture
// of speakers with diagonal between-speaker variances `psi`, identity within-speaker
// covariance and weights pi. VBx never adds speakers; it can only empty some.
struct VBxClustering {
  // Fa, Fb, the iteration limit and the tolerance.
  OfflineDiarizerConfig config;
  // Between-speaker variance of every feature dimension (the PLDA transform's psi).
  std::vector<double> psi;
  AppLogger logger{"OfflineVBx"};
  Signposter signposter = Signposter::diarization();

  static constexpr double smoothingFactor = 7.0;

  struct Refined {
    std::vector<double> gamma;  // N × K
    std::vector<double> pi;
    std::vector<double> elbos;
  };

  // Never throws: a failed inference is logged and replaced by the warm start.
  VBxOutput cluster(const std::vector<std::vector<double>>& features,
                    const std::vector<int>& warmStartLabels) const;

  // The inference on flat row-major arrays. Throws ASRError.processingFailed when N, K or D
  // does not fit a signed 32-bit integer.
  static Refined refine(const std::vector<double>& X, std::size_t N, std::size_t D,
                        const std::vector<double>& psi, std::vector<double> gamma, std::size_t K,
                        int maxIterations, double tolerance, double Fa, double Fb,
                        double smoothing);

  // Re-clusters with seeded k-means when the speaker count falls outside the constraints.
  static VBxOutput adjustForConstraints(const VBxOutput& output,
                                        const std::vector<std::vector<double>>& embeddings,
                                        const std::optional<SpeakerCountConstraints>& constraints);
};

}  // namespace drovan
