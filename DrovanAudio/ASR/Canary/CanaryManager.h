#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ASR/Canary/CanaryConfig.h"
#include "ASR/Canary/CanaryModels.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "Shared/VoiceActivity/VadSegment.h"
#include "Shared/VoiceActivity/VadSegmentationConfig.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

class VadManager;

// Transcribes (or translates) 16 kHz mono speech with the Canary encoder-decoder models.
//
//   auto canary = CanaryManager::load(CanaryPrecision::int8, CanaryLanguage::german,
//                                     CanaryLanguage::english, true);
//   std::string text = canary->transcribe(samples);
//
// Up to 15 s is one model window. Longer audio is either cut into 15 s windows overlapping
// by 3 s whose tokens are merged at the seams (transcribe(audio)), or split at pauses into
// groups of speech of at most 15 s recognized one by one (the speech-segment and
// voice-activity routes, which suit translation better). Decoding is greedy: the decoder is
// primed with the prompt and re-run over the whole token sequence for every new token.
//
// Threading: calls on one manager are serialized; managers share only their models.
// Errors: every malformed model output (missing, of another rank or extent) is
// ASRError.processingFailed naming it; Core ML, audio-conversion and voice-activity errors
// reach the caller unchanged. A failure abandons the whole call.
class CanaryManager {
 public:
  using path = std::filesystem::path;

  // Throws ASRError.processingFailed for an empty prompt: nothing would prime the decoder.
  CanaryManager(CanaryModels models,
                std::vector<std::int32_t> prompt = {CanaryConfig::promptEnTranscribePnc.begin(),
                                                    CanaryConfig::promptEnTranscribePnc.end()});
  // The prompt of CanaryConfig::makePrompt; a refused language pair is thrown.
  CanaryManager(CanaryModels models, CanaryLanguage source, CanaryLanguage target, bool pnc);

  // Downloads (when missing) and loads the models of `precision`, English transcription with
  // punctuation.
  static std::unique_ptr<CanaryManager> load(
      CanaryPrecision precision, const DownloadProgressHandler& progressHandler = {},
      const std::optional<path>& modelsFolder = std::nullopt);
  // The same with the prompt of the language pair; a refused pair is thrown after loading.
  static std::unique_ptr<CanaryManager> load(
      CanaryPrecision precision, CanaryLanguage source, CanaryLanguage target, bool pnc,
      const DownloadProgressHandler& progressHandler = {},
      const std::optional<path>& modelsFolder = std::nullopt);

  std::string transcribe(const path& audioURL);
  std::string transcribe(std::span<const float> audio);
  // The speech of `speechSegments` (seconds), grouped into windows of at most 15 s, joined
  // by single spaces; the empty string when no segment holds speech.
  std::string transcribe(std::span<const float> audio, std::span<const VadSegment> speechSegments);
  // The same over the segments `vad` finds with `segmentation` (CanaryConfig::vadSegmentation
  // gives a preset); the detector runs before this manager is entered.
  //
  //   auto text = canary->transcribe(samples, vad, CanaryConfig::vadSegmentation(0.5));
  std::string transcribe(std::span<const float> audio, VadManager& vad,
                         const VadSegmentationConfig& segmentation);
  // The file converted to 16 kHz mono first, as transcribe(audioURL) does.
  std::string transcribe(const path& audioURL, VadManager& vad,
                         const VadSegmentationConfig& segmentation);

  // The generated token ids of the whole audio (windows merged at the seams).
  std::vector<std::int32_t> decodeTokenIds(std::span<const float> audio);

  const std::vector<std::int32_t>& prompt() const noexcept { return prompt_; }
  const CanaryModels& models() const noexcept { return models_; }

  // ---- Steps, public for tests ----

  // Token ids to text: pieces joined, "▁" as spaces, spaces and tabs trimmed, every
  // "<|…|>" special token removed, trimmed again.
  static std::string detokenize(const Tokenizer& tokenizer, std::span<const std::int32_t> ids);
  // Index of the largest element in storage order: ties keep the first, NaN never wins, 0
  // when nothing beats the most negative finite float.
  static std::int64_t argmax(const coreml::MLMultiArray& logits);
  // The decoder's sequence length: the last declared dimension of its "input_ids" input,
  // else CanaryConfig::maxDecoderSteps.
  static std::int64_t decoderSequenceLength(const coreml::MLModel& decoder);

  // "encoder_embeddings" [1, 188, 1024] (frames first) and "encoder_mask" [1, 188] from the
  // encoder's channels-first [1, 1024, 188] output of any strides. Throws
  // ASRError.processingFailed naming "encoder" when its shape is not that.
  struct DecoderCrossInputs {
    std::shared_ptr<coreml::MLMultiArray> embeddings;
    std::shared_ptr<coreml::MLMultiArray> mask;
  };
  static DecoderCrossInputs crossInputs(const coreml::MLMultiArray& encoder,
                                        std::int64_t encoderLength);
  // Row `row` of the decoder's [1, L, 1024] output into `hidden` ([1, 1024] float32); throws
  // ASRError.processingFailed naming "decoder" when it has another rank, fewer than
  // `sequenceLength` rows or another width.
  static void copyHiddenRow(const coreml::MLMultiArray& decoder, std::int64_t row,
                            std::int64_t sequenceLength, coreml::MLMultiArray& hidden);

 private:
  std::vector<std::int32_t> recognizeWindow(std::span<const float> samples);
  std::vector<std::int32_t> decodeTokensLocked(std::span<const float> audio);
  std::string transcribeSegmentsLocked(std::span<const float> audio,
                                       std::span<const VadSegment> segments);

  struct Preprocessed {
    std::shared_ptr<coreml::MLMultiArray> processed;
    std::int32_t length = 0;
  };
  Preprocessed preprocess(std::span<const float> samples);
  std::pair<std::shared_ptr<coreml::MLMultiArray>, std::int64_t> encode(
      const Preprocessed& features);
  std::vector<std::int32_t> greedyDecode(const DecoderCrossInputs& cross);

  CanaryModels models_;
  std::vector<std::int32_t> prompt_;
  std::mutex mutex_;
  AppLogger logger_{"CanaryManager"};
};

}  // namespace drovan
