#pragma once

#include <filesystem>
#include <string>

// Tiny compiled models with the exact feature names, types and shapes the detectors and the
// enhancer use, written with the test model writer.
namespace vadtest {

enum class SileroKind {
  // Probability = mean of the 4096 chunk samples (clipped to [0, 1]): a constant chunk of
  // value p scores exactly p.
  level,
  // Probability = e / (e + 1e-4) with e the chunk's mean square: speech near 1, silence 0.
  energy,
};

struct SileroOptions {
  SileroKind kind = SileroKind::level;
  std::string probabilityName = "vad_output";
  std::string hiddenName = "new_hidden_state";
  // The hidden-state output's length (fewer than 128 makes an unusable model).
  int hiddenLength = 128;
  bool hiddenAsFloat16 = false;
};

// new_hidden_state = hidden_state + 1 (so it counts the chunks); new_cell_state = the 64
// context samples followed by the chunk's last 64 samples.
void writeSilero(const std::filesystem::path& folder, const SileroOptions& options = {});

// A detector the size of the real one: a convolutional front end over the 4160 input
// samples, an LSTM of 128 and a sigmoid read-out.
void writeSileroSized(const std::filesystem::path& folder);

// The real detector's network at its real shapes over the 4160 input samples: eight windows
// of 576 samples (64 of context, 512 new), each through a learned short-time transform (258
// filters of 256 samples every 128 after a reflected pad of 64), its magnitudes, four
// convolutions (129→128→64→64→128 channels) and one LSTM step of 128 whose state the next
// window carries, read out by a 1×1 convolution and a sigmoid; "vad_output" is the windows'
// mean probability. Random weights: for timing and shapes, not for detecting speech.
void writeSileroNetwork(const std::filesystem::path& folder);

// Enhancer whose "enhanced" output is "mic" delayed by 256 samples through one state tensor
// "in_delay"/"out_delay" of shape [1, 256]; "mic" and "ref" are [1, samplesPerCall].
void writeDelayEnhancer(const std::filesystem::path& folder, int samplesPerCall);

// FSMN pair: a preprocessor whose 400 features per 10 ms frame all equal the frame's mean
// square (frames = (samples - 400) / 160 + 1 for at least 400 samples) and a scorer over
// [1, bucket, 400] whose class-0 score is exp(-feature * 1e4): quiet frames score near 1,
// loud frames near 0 (speech is a score at or below 0.2). The scorer accepts the four
// frame buckets; `bucket` is its declared default.
// `hop` other than 160 gives more frames than a real front end (too many for the scorer).
void writeFsmnPreprocessor(const std::filesystem::path& folder, int hop = 160,
                           const std::string& outputName = "features");
void writeFsmnScorer(const std::filesystem::path& folder, int bucket);

}  // namespace vadtest
