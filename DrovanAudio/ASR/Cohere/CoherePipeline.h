#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ASR/Cohere/CohereAsrConfig.h"
#include "ASR/Cohere/CohereLogMel.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLModelDescription.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

// The Cohere speech recognizer: an audio encoder over 35 s of normalized log-mel features and
// a text decoder whose per-layer key/value caches the pipeline keeps and hands back at every
// step. Decoding is greedy after a repetition penalty and a no-repeat n-gram ban, primed with
// the language's 10-token prompt.
//
//   auto models = CoherePipeline::loadModels(encoderDir, decoderDir, vocabDir);
//   CoherePipeline pipeline(CohereMelSpectrogram(config));
//   auto result = pipeline.transcribeLong(samples, models, CohereAsrConfig::Language::english,
//                                         std::nullopt, 1.1f, 3);
//
// The pipeline holds only its immutable front end, so calls may run from several threads;
// loaded models are shared read-only. Errors are CohereAsrError (texts in the operations
// below) and the Core ML runtime's and file readers' errors, unchanged; a failed window fails
// the whole call. Nothing is downloaded: the caller names the model folders.
class CoherePipeline {
 public:
  using path = std::filesystem::path;
  using Vocabulary = std::unordered_map<std::int64_t, std::string>;
  using Language = CohereAsrConfig::Language;

  // The decoder exports: v2 and v3 take a self-attention mask as long as the cache, v1 one
  // that grows with the position.
  enum class DecoderVariant { v3, v2, v1 };
  static std::string compiledFileName(DecoderVariant variant);
  static bool usesStaticSelfMask(DecoderVariant variant) noexcept;
  static std::string_view variantName(DecoderVariant variant) noexcept;

  struct LoadedModels {
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;
    Vocabulary vocabulary;
    DecoderVariant decoderVariant = DecoderVariant::v3;
    // Slots of every key/value cache, read from the decoder's "k_cache_0".
    std::int64_t cacheLength = 0;
    coreml::MLMultiArrayDataType cacheDataType = coreml::MLMultiArrayDataType::float16;
    coreml::MLComputeUnits encoderComputeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    coreml::MLComputeUnits decoderComputeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
  };

  static constexpr coreml::MLComputeUnits defaultEncoderComputeUnits =
      coreml::MLComputeUnits::cpuAndNeuralEngine;
  static constexpr coreml::MLComputeUnits defaultDecoderComputeUnits =
      coreml::MLComputeUnits::cpuAndNeuralEngine;

  struct TranscriptionResult {
    std::string text;
    std::vector<int> tokenIds;
    double encoderSeconds = 0;
    double decoderSeconds = 0;
    double totalSeconds = 0;
    int cappedWindows = 0;
  };

  explicit CoherePipeline(CohereMelSpectrogram mel) : melExtractor_(std::move(mel)) {}
  const CohereMelSpectrogram& melExtractor() const noexcept { return melExtractor_; }

  // ---- Loading ----

  // "cohere_encoder.mlmodelc" from `encoderDir`, the variant's decoder from `decoderDir` and
  // "vocab.json" from `vocabDir`. Units: `computeUnits` (CPU and Neural Engine when absent)
  // unless a per-model value is given. A missing decoder is modelNotFound before anything
  // loads; a decoder without a rank-4 "k_cache_0", with an empty cache or (v2, v3) without an
  // "attention_mask" as long as the cache is decodingFailed; a vocabulary that is not an
  // object of strings is modelNotFound("Invalid vocab.json format").
  static LoadedModels loadModels(
      const path& encoderDir, const path& decoderDir, const path& vocabDir,
      DecoderVariant decoderVariant = DecoderVariant::v3,
      std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt,
      std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
      std::optional<coreml::MLComputeUnits> decoderComputeUnits = std::nullopt);
  // "cpu-only", "cpu-gpu", "all", "cpu-ane", else "unknown".
  static std::string describe(coreml::MLComputeUnits units);
  // Decimal keys (optional sign) to texts; other keys are skipped.
  static Vocabulary parseVocabulary(const std::string& json);
  // The largest size dimension `index` may take under the constraint: the largest enumerated
  // value, the upper end of a bounded range, else the declared one; 0 outside the shape.
  static std::int64_t staticDimension(const coreml::MLMultiArrayConstraint& constraint,
                                      std::size_t index);

  // ---- One window ----

  struct Encoded {
    std::shared_ptr<coreml::MLMultiArray> hiddenStates;
    std::int64_t validFrames = 0;
  };
  // Runs the encoder on the first 3500 values of mel rows 0 … 127. Fewer rows or shorter rows
  // are encodingFailed, and so is an output without a rank-2 or higher "hidden_states".
  static Encoded encode(const std::vector<std::vector<float>>& mel, std::int64_t featureLength,
                        const LoadedModels& models);
  // max(1, min(encoderSeqLen, ceil(featureLength × encoderFrames / melFrames))).
  static std::int64_t encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen,
                                         std::int64_t melFrames, std::int64_t encoderFrames);

  struct Generated {
    std::vector<int> tokens;
    // Stopped for lack of steps rather than at the end token.
    bool capped = false;
  };
  // At most `maxNewTokens` tokens after the forced prompt; the decoder runs at most
  // min(cacheLength, 9 + maxNewTokens) times.
  static Generated generate(const Encoded& encoded, const LoadedModels& models, Language language,
                            std::int64_t maxNewTokens, float repetitionPenalty, int noRepeatNgram);

  // ---- Whole calls ----

  // The first 35 s of `audio`. Audio shorter than one hop is invalidInput("Audio too short to
  // extract mel features").
  TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                 Language language, std::optional<std::int64_t> maxNewTokens,
                                 float repetitionPenalty, int noRepeatNgram) const;
  // Any length: 35 s windows every 30 s, their tokens joined where they overlap.
  TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                     Language language, std::optional<std::int64_t> maxNewTokens,
                                     float repetitionPenalty, int noRepeatNgram) const;

  // ---- Building blocks, public for tests ----

  struct SampleRange {
    std::int64_t start = 0, end = 0;
    bool operator==(const SampleRange&) const = default;
  };
  // Windows of transcribeLong: [480000 k, min(n, 480000 k + 560000)).
  static std::vector<SampleRange> windowPlan(std::int64_t sampleCount);
  // New tokens a window may produce: the cache's C − 9 (0 when negative), limited by a given
  // budget; a negative budget is 0.
  static std::int64_t tokenBudget(std::optional<std::int64_t> maxNewTokens,
                                  std::int64_t cacheLength);
  static std::string detokenize(std::span<const int> ids, const Vocabulary& vocabulary);
  static std::vector<int> mergeOverlappingTokens(const std::vector<int>& previous,
                                                 const std::vector<int>& next,
                                                 std::size_t window = 48, std::size_t minMatch = 4);

  static void zeroFill(coreml::MLMultiArray& array);
  static std::shared_ptr<coreml::MLMultiArray> makeCrossAttentionMask(
      std::int64_t encoderLength, std::int64_t validLength, coreml::MLMultiArrayDataType dataType);
  static std::shared_ptr<coreml::MLMultiArray> makeSelfAttentionMask(
      std::int64_t position, std::int64_t cacheLength, bool isStatic,
      coreml::MLMultiArrayDataType dataType);
  static std::vector<float> floatScores(const coreml::MLMultiArray& logits);
  static void applyRepetitionPenalty(std::vector<float>& scores, std::span<const int> history,
                                     float penalty);
  static void applyNoRepeatNgram(std::vector<float>& scores, std::span<const int> history,
                                 int size);
  // Index of the largest score: the first on ties, never a NaN; 0 when none is larger than
  // minus infinity.
  static std::int64_t argmax(std::span<const float> scores);

  static constexpr std::int64_t encoderMelFrames = 3500;
  static constexpr std::int64_t encoderFrames = 438;
  static constexpr float maskedValue = -10000.0f;

 private:
  struct WindowResult {
    std::vector<int> tokens;
    double encoderSeconds = 0, decoderSeconds = 0;
    bool capped = false;
  };
  WindowResult runWindow(std::span<const float> audio, const LoadedModels& models,
                         Language language, std::optional<std::int64_t> maxNewTokens,
                         float repetitionPenalty, int noRepeatNgram) const;

  CohereMelSpectrogram melExtractor_;
};

}  // namespace drovan
