#pragma once

#include <filesystem>

// Tiny compiled models with the feature names, types and shapes of the diarizers' models,
// written with the test model writer. Both chunked-diarizer models measure, per segmentation
// frame of 270 samples, the energy of two bands: near 400 Hz (speaker A) and near 2000 Hz
// (speaker B). A sine of amplitude 0.5 has an energy of about 0.25 in its band.
namespace diarizertest {

inline constexpr double kToneA = 400.0;
inline constexpr double kToneB = 2000.0;
inline constexpr int kFrames = 589;

enum class OutputFault {
  none,
  float16,      // the output is cast to float16
  wrongRank,    // "segments" as [frames, 7]
  tooShort,     // "embedding" rows of 100 values
  unknownClass  // "segments" with an eighth class that always wins
};

// "audio" [1, 1, 160000] → "segments" [1, 589, 7]: powerset logits with class 1 following
// A's energy, class 2 B's, class 4 (both) their sum, class 0 a constant silence score.
void writeSegmentation(const std::filesystem::path& folder, OutputFault fault = OutputFault::none);

// "waveform" [3, 160000] and "mask" [3, 589] → "embedding" [3, 256]: per row, the band
// energies summed over the masked frames, spread as A's total over the first 128 values and
// B's over the last 128.
void writeEmbedding(const std::filesystem::path& folder, OutputFault fault = OutputFault::none);

// CAM++ stand-ins. The preprocessor turns "waveform" [1, n] (n a multiple of 80) into
// "features" [1, n / 80, 80], the samples in rows of 80 (float16 or [1, n] with a fault).
void writeCampPreprocessor(const std::filesystem::path& folder,
                           OutputFault fault = OutputFault::none);
// "feats" [1, T, 80] → "embedding": with `flatten` the features themselves [1, T·80];
// otherwise [mean square of the features, 1].
void writeCampNetwork(const std::filesystem::path& folder, bool flatten);

// PLDA stand-in: "embeddings" [B, 256] (B 1–32) → "rho" [B, 128] = 2 × the first 128 values
// (float16 with the fault).
void writePldaRho(const std::filesystem::path& folder, OutputFault fault = OutputFault::none);

enum class OfflineFault { none, float16, rank4, firstWindowOnly, nineClasses };

// Offline segmentation stand-in: "audio" [B, 1, window] (B 1–32) → "segments"
// [B, frames, 7]: frames of window / frames samples, A's band on class 1, B's on class 2.
// With nineClasses an always-winning class 8 is added.
void writeOfflineSegmentation(const std::filesystem::path& folder, int window, int frames,
                              OfflineFault fault = OfflineFault::none);

// Offline front-end stand-in: "audio" [1, samples] → "fbank_features" [1, 1, samples / 5, 5],
// the samples laid out as bins × 5 frames.
void writeOfflineFbank(const std::filesystem::path& folder, int samples);
// Offline embedding stand-in: "fbank_features" [1, 1, bins, 5] and "weights" [1, frames] →
// "embedding" [1, 256], every value the sum of the weights plus `featureScale` times the sum
// of the features. Without `withWeights` the "weights" input is missing.
void writeOfflineEmbedding(const std::filesystem::path& folder, int bins, int frames,
                           bool withWeights = true, float featureScale = 0.0f);

// Offline stand-ins that tell the two tones apart, every input batch-flexible (B 1–32).
// Front end: "audio" [B, window] → "fbank_features" [B, frames, 2], the band energies of
// frames of window / frames samples.
void writeOfflineBandFbank(const std::filesystem::path& folder, int window, int frames);
// "fbank_features" [B, frames, 2] and "weights" [B, frames] → "embedding" [B, 256]: the
// weighted mean energy of each band times `scale`, A's on the even and B's on the odd
// positions of the first 128 values (what the PLDA stand-in keeps), zeros after them.
void writeOfflineBandEmbedding(const std::filesystem::path& folder, int frames, float scale = 6.0f);

}  // namespace diarizertest
