#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace drovan::testing {

// Tiny CTC bundles for the spotter: the front end frames a 240 000-sample window into 188
// frames of 1 280 samples (zero-padded) and gives each frame's energy as its one "mel" value;
// the encoder's logits follow that energy: token 1 rises with it (and drops far when the
// encoder is told a "mel_length" other than 188), token 0 and token 2 stay at 0, the blank
// (id 3, the vocabulary's size) stays at 2. A tone burst therefore reads as token 1 and
// silence as blank.
struct CtcTestModelOptions {
  bool float16Audio = false;
  bool melRank4 = false;  // features [1, 1, 188, 1] (with a misleading "mel_length")
  bool melLengthOutput = true;
  std::string melFeatureName = "melspectrogram_features";
  int ctcRank = 3;  // 3: [1, 188, 4]; 4: [1, 4, 1, 188]; 2 or 5 for errors
  bool float16Output = false;
  bool softmaxOutput = false;  // "ctc_head_output" instead of "ctc_head_raw_output"
  bool omitCtcOutput = false;
};

inline constexpr int kCtcTestBlankId = 3;
inline constexpr std::int64_t kCtcTestFrames = 188;

void writeCtcTestBundle(const std::filesystem::path& folder,
                        const CtcTestModelOptions& options = {}, int vocabularySize = 3);

// Silence with tone bursts of amplitude 0.5 over the given [start, end) seconds.
std::vector<float> toneBursts(std::int64_t samples,
                              const std::vector<std::pair<double, double>>& bursts);

}  // namespace drovan::testing
