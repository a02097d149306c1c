/*
 * Owns the loaded Paraformer models and offers recognition as plain text or timed segments, from a
 * file or from samples. File calls convert the audio and pass it to the sample overloads, which
 * both call run and then turn its logits into their own kind of output.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ASR/Paraformer/ParaformerModels.h"
#include "ASR/Paraformer/TimestampedSegment.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

// Non-autoregressive Mandarin recognition: encoder, CIF weights, integrate-and-fire,
// then one decoder pass. Recognitions on one manager run one at a time.
class ParaformerManager {
 public:
  explicit ParaformerManager(ParaformerModels models);

  static std::unique_ptr<ParaformerManager> load(ParaformerPrecision precision,
                                                 const DownloadProgressHandler& progressHandler);

  // Any audio file the platform reads, converted to 16 kHz mono first.
  std::string transcribe(const std::filesystem::path& audioURL);
  // The samples must already be 16 kHz mono in the ±1 range; they are scaled but not resampled or
  // checked.
  std::string transcribe(const std::vector<float>& audio);
  std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioURL);
  std::vector<TimestampedSegment> transcribeWithTimestamps(const std::vector<float>& audio);

  const ParaformerModels& models() const noexcept { return models_; }

 private:
  struct Decoded {
    std::shared_ptr<coreml::MLMultiArray> logits;  // null when no token fired
    // At most decoderMaxTokens, and 0 when the logits are null.
    int tokenCount = 0;
    // One weight per encoder frame kept after truncation.
    std::vector<float> alphas;
  };
  // Doesn't lock by itself; the sample overloads hold mutex_ from here until their output is
  // built.
  Decoded run(const std::vector<float>& audio);
  std::shared_ptr<coreml::MLMultiArray> runPreprocessor(const std::vector<float>& audio);
  std::shared_ptr<coreml::MLMultiArray> runEncoder(const coreml::MLMultiArray& features,
                                                   int frameCount, int bucket);
  std::vector<float> runCifAlphas(const std::shared_ptr<coreml::MLMultiArray>& encoderOutput,
                                  int frameCount);
  std::shared_ptr<coreml::MLMultiArray> runDecoder(
      const std::vector<std::vector<float>>& hidden, int frameCount,
      const std::vector<std::vector<float>>& embeddings, int tokenCount);
  std::string decodeText(const coreml::MLMultiArray& logits, int tokenCount) const;
  std::vector<std::string> pieces(const coreml::MLMultiArray& logits, int tokenCount) const;

  std::mutex mutex_;
  ParaformerModels models_;
};

}  // namespace drovan
