#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Transcript/WordAssembler.h"
#include "coreml/MLModel.h"
#include "platform/CancellationToken.h"

namespace parlune {

// Whole-file recognition with one model that returns a token id per 80 ms output frame. The
// engine computes its own log-mel features, cuts long input into overlapping windows, stitches
// the windows' ids and turns them into timed tokens, joining byte-fallback tokens into UTF-8.
class GraniteCTC {
 public:
  using Progress = std::function<void(double)>;

  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t hop = 160;
  static constexpr std::int64_t fftSize = 512;
  static constexpr std::int64_t bins = fftSize / 2 + 1;
  static constexpr std::int64_t bands = 80;
  static constexpr std::int64_t frameWidth = 2 * bands;  // log-mel values, then their deltas
  static constexpr std::int64_t rowWidth = 2 * frameWidth;
  static constexpr std::int64_t maxRows = 16384;
  static constexpr std::int64_t coreSamples = 4587520;
  static constexpr std::int64_t contextSamples = 327680;
  static constexpr std::int64_t samplesPerOutputFrame = 1280;
  static constexpr double outputFrameSeconds = 0.08;
  // Tokenizers declare ids below this bound; the vocabulary list is sized by the largest id.
  static constexpr std::int64_t tokenIdLimit = 1 << 20;

  // Loads "GraniteSpeech.mlmodelc" from the folder, compiling "GraniteSpeech.mlpackage" into
  // it first when it is absent, and reads "tokenizer.json". Throws the compile, move, load,
  // read and parse errors as they are, and ParluneError "bad-tokenizer" for a tokenizer of
  // another structure or with an id outside 0 … tokenIdLimit − 1.
  explicit GraniteCTC(const std::filesystem::path& directory);

  // The whole file; `progress` gets the share of samples done after each window. Throws
  // CancellationError (checked before each window), the Core ML errors, and EngineError for
  // outputs of a type the engine cannot read.
  std::vector<TextToken> transcribe(
      std::span<const float> samples, const Progress& progress,
      const platform::CancellationToken& cancel = platform::CancellationToken()) const;

  // The file's output-frame ids, window by window: index i is output frame i of the file.
  std::vector<std::int32_t> frameIds(
      std::span<const float> samples, const Progress& progress,
      const platform::CancellationToken& cancel = platform::CancellationToken()) const;

  struct Features {
    std::vector<float> values;  // frames × frameWidth
    std::int64_t frames = 0;
    std::int64_t rows = 0;  // model rows: two frames each
  };
  Features logMelFeatures(std::span<const float> samples) const;

  const std::vector<std::string>& vocab() const noexcept { return vocab_; }
  const std::vector<float>& window() const noexcept { return window_; }
  // bins × bands, bin-major.
  const std::vector<float>& mel() const noexcept { return mel_; }

  static std::vector<std::string> parseTokenizer(const std::string& text);
  // Greedy collapse of the ids into timed tokens (seconds from the first sample).
  static std::vector<TextToken> assembleTokens(const std::vector<std::int32_t>& ids,
                                               const std::vector<std::string>& vocab);

 private:
  // One model run over a run of samples.
  std::vector<std::int32_t> runModel(std::span<const float> samples) const;

  std::shared_ptr<coreml::MLModel> model_;
  std::vector<std::string> vocab_;
  std::vector<float> window_;
  std::vector<float> mel_;
};

}  // namespace parlune
