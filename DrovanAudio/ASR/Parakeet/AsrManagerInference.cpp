// The model inference run of one window and the empty-decode recovery around it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ASR/ASRConstants.h"
#include "ML/MLArrayCache.h"
#include "Parakeet/AsrManager.h"
#include "TDT/TdtDecoderV3.h"
#include "Types/ASRError.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "dispatch/Task.h"

namespace drovan {

using coreml::MLFeatureProvider;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

constexpr int samplesPerFrame = ASRConstants::samplesPerEncoderFrame;
constexpr int tailTrimSamples = 3200;
constexpr int minRecoverySamples = 32000;
constexpr double minRecoveryRms = 0.003;
constexpr float minRecoveryConfidence = 0.7f;

int framesFor(std::int64_t samples) {
  return static_cast<int>((samples + samplesPerFrame - 1) / samplesPerFrame);
}

std::shared_ptr<MLMultiArray> arrayFeature(const MLFeatureProvider& provider,
                                           const std::string& name) {
  auto value = provider.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

std::map<std::string, std::shared_ptr<coreml::MLFeatureValue>> allFeatures(
    const MLFeatureProvider& provider) {
  std::map<std::string, std::shared_ptr<coreml::MLFeatureValue>> features;
  for (const auto& name : provider.featureNames())
    if (auto value = provider.featureValue(name)) features[name] = value;
  return features;
}

std::string joinedSorted(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (k) out += ", ";
    out += std::to_string(shape[k]);
  }
  return out + "]";
}

std::string versionName(AsrModelVersion v) {
  switch (v) {
    case AsrModelVersion::v2:
      return "v2";
    case AsrModelVersion::v3:
      return "v3";
    case AsrModelVersion::covel:
      return "covel";
    case AsrModelVersion::vantra:
      return "vantra";
    case AsrModelVersion::veltis2:
      return "veltis2";
    case AsrModelVersion::veltis25:
      return "veltis25";
    case AsrModelVersion::tolvek3:
      return "tolvek3";
    case AsrModelVersion::tolvek3Clean:
      return "tolvek3Clean";
    case AsrModelVersion::tdtCtc110m:
      return "tdtCtc110m";
    case AsrModelVersion::tdtJa:
      return "tdtJa";
  }
  return "unknown";
}

// A copy built through the initializer, so that its clamps hold again.
ASRConfig copyWith(const ASRConfig& c, TdtConfig tdt, int encoderHiddenSize) {
  return ASRConfig(c.sampleRate, std::move(tdt), encoderHiddenSize, c.parallelChunkConcurrency,
                   c.streamingEnabled, c.streamingThreshold, c.melChunkContextOverride,
                   c.dualDecodeArbitration, c.seamGapRepair, c.seamGapRepairMinGapSeconds,
                   c.seamTimingRealignment);
}

// Hands the pooled "audio_signal" array back to the cache however the run ends.
struct ReturnToCache {
  std::shared_ptr<MLMultiArray> array;
  ~ReturnToCache() {
    if (array) MLArrayCache::shared().returnArray(std::move(array));
  }
};

}  // namespace

const std::vector<AsrManager::InferenceLengthPolicy>&
AsrManager::InferenceLengthPolicy::recoveryOrder() {
  static const std::vector<InferenceLengthPolicy> order{
      encoderFull(), preprocessorFull(), trimmedTail(), encoderFull() | trimmedTail(),
      preprocessorFull() | trimmedTail()};
  return order;
}

std::string AsrManager::InferenceLengthPolicy::description() const {
  std::string out;
  auto add = [&](InferenceLengthPolicy member, const char* name) {
    if (!contains(member)) return;
    if (!out.empty()) out += '+';
    out += name;
  };
  add(encoderFull(), "encoderFull");
  add(preprocessorFull(), "preprocessorFull");
  add(trimmedTail(), "trimmedTail");
  return out.empty() ? "actual" : out;
}

bool AsrManager::hasRecoverableSpeech(std::span<const float> samples, std::int64_t actualLength) {
  const std::int64_t m =
      std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), actualLength);
  if (m < minRecoverySamples) return false;
  double sum = 0;
  for (std::int64_t i = 0; i < m; ++i)
    sum += static_cast<double>(samples[static_cast<std::size_t>(i)]) *
           samples[static_cast<std::size_t>(i)];
  return std::sqrt(sum / static_cast<double>(m)) >= minRecoveryRms;
}

bool AsrManager::isAcceptableRecovery(const TdtHypothesis& hypothesis) {
  if (hypothesis.ySequence.size() <= 1 || hypothesis.tokenConfidences.empty()) return false;
  float sum = 0;
  for (float c : hypothesis.tokenConfidences) sum += c;
  return sum / static_cast<float>(hypothesis.tokenConfidences.size()) >= minRecoveryConfidence;
}

std::pair<std::vector<float>, int> AsrManager::padToEncoderFrames(std::vector<float> samples,
                                                                  bool enabled) {
  const auto n = static_cast<std::int64_t>(samples.size());
  if (enabled) {
    const std::int64_t c = (n + samplesPerFrame - 1) / samplesPerFrame;
    const std::int64_t d = c * samplesPerFrame;
    if (n < d && c < 188) {
      samples.resize(static_cast<std::size_t>(d), 0.0f);
      return {std::move(samples), static_cast<int>(d)};
    }
  }
  return {std::move(samples), static_cast<int>(n)};
}

std::shared_ptr<MLFeatureProvider> AsrManager::makeEncoderInput(
    const coreml::MLModel& encoder, const std::shared_ptr<MLFeatureProvider>& preprocessorOutput,
    const std::shared_ptr<MLFeatureProvider>& preprocessorInput) {
  const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
  const auto outputNames = preprocessorOutput->featureNames();
  bool allPresent = true;
  for (const auto& [name, description] : inputs)
    if (!outputNames.count(name)) allPresent = false;
  if (allPresent) return preprocessorOutput;
  std::map<std::string, std::shared_ptr<coreml::MLFeatureValue>> features;
  for (const auto& [name, description] : inputs) {
    auto value = preprocessorOutput->featureValue(name);
    if (!value) value = preprocessorInput->featureValue(name);
    if (!value)
      throw ASRError::processingFailed(
          "Missing required encoder input: " + name +
          ". Available inputs: " + joinedSorted(outputNames) + ", " +
          "fallback inputs: " + joinedSorted(preprocessorInput->featureNames()));
    features[name] = value;
  }
  return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(features));
}

std::shared_ptr<MLFeatureProvider> AsrManager::sliceMel(
    const std::shared_ptr<MLFeatureProvider>& input, int frames) {
  auto mel = arrayFeature(*input, "mel");
  if (!mel || mel->shape().size() != 3 || mel->shape()[2] == frames) return input;
  const auto& shape = mel->shape();
  if (shape[0] != 1 || shape[2] < frames || frames < 0 ||
      mel->dataType() != MLMultiArrayDataType::float32)
    throw ASRError::processingFailed("Cannot slice mel " + shapeText(shape) + " of type " +
                                     std::to_string(static_cast<long>(mel->dataType())) + " to " +
                                     std::to_string(frames) + " frames");
  const std::int64_t bins = shape[1];
  auto cut = MLMultiArray::make({1, bins, frames}, MLMultiArrayDataType::float32);
  const auto& from = mel->strides();
  const auto& to = cut->strides();
  const auto* source = static_cast<const float*>(mel->dataPointer());
  auto* destination = static_cast<float*>(cut->dataPointer());
  for (std::int64_t b = 0; b < bins; ++b) {
    const float* row = source + b * from[1];
    float* out = destination + b * to[1];
    if (from[2] == 1 && to[2] == 1) {
      std::memcpy(out, row, static_cast<std::size_t>(frames) * sizeof(float));
    } else {
      for (int f = 0; f < frames; ++f) out[f * to[2]] = row[f * from[2]];
    }
  }
  auto features = allFeatures(*input);
  features["mel"] = coreml::MLFeatureValue::make(cut);
  return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(features));
}

std::shared_ptr<MLFeatureProvider> AsrManager::withFullMelLength(
    const std::shared_ptr<MLFeatureProvider>& input) {
  auto mel = arrayFeature(*input, "mel");
  auto melLength = arrayFeature(*input, "mel_length");
  if (!mel || !melLength || mel->shape().size() != 3) return input;
  auto full = MLMultiArray::make(melLength->shape(), melLength->dataType());
  if (full->count() > 0) full->setNumber(0, static_cast<double>(mel->shape()[2]));
  auto features = allFeatures(*input);
  features["mel_length"] = coreml::MLFeatureValue::make(full);
  return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(features));
}

AsrManager::InferenceResult AsrManager::runInference(
    std::span<const float> samples, std::optional<int> actualLength,
    std::optional<int> actualFrames, InferenceLengthPolicy lengthPolicy,
    TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk,
    int globalFrameOffset, std::optional<Language> language, std::optional<int> emitFromFrame,
    std::optional<int> startFrameOverride) {
  std::lock_guard lock(mutex_);
  return runInferenceLocked(samples, actualLength, actualFrames, lengthPolicy, decoderState,
                            contextFrameAdjustment, isLastChunk, globalFrameOffset, language,
                            emitFromFrame, startFrameOverride);
}

AsrManager::InferenceResult AsrManager::runInferenceLocked(
    std::span<const float> samples, std::optional<int> actualLength,
    std::optional<int> actualFrames, InferenceLengthPolicy lengthPolicy,
    TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk,
    int globalFrameOffset, std::optional<Language> language, std::optional<int> emitFromFrame,
    std::optional<int> startFrameOverride) {
  const auto count = static_cast<std::int64_t>(samples.size());
  const std::int64_t valid = actualLength.value_or(static_cast<int>(count));
  std::int64_t runLength = valid;
  std::vector<float> trimmed;
  const bool trimTail = lengthPolicy.contains(InferenceLengthPolicy::trimmedTail());
  if (trimTail) {
    const std::int64_t d =
        (std::max<std::int64_t>(valid - tailTrimSamples, minRecoverySamples) / samplesPerFrame) *
        samplesPerFrame;
    if (d < count) {
      trimmed.assign(samples.begin(), samples.end());
      const std::int64_t e = std::min(valid, count);
      for (std::int64_t i = d; i < e; ++i) trimmed[static_cast<std::size_t>(i)] = 0.0f;
      samples = trimmed;
    }
    runLength = d;
  }

  auto preprocessorInput = preparePreprocessorInput(
      samples, static_cast<int>(lengthPolicy.contains(InferenceLengthPolicy::preprocessorFull())
                                    ? count
                                    : runLength));
  ReturnToCache pooled{arrayFeature(*preprocessorInput, "audio_signal")};

  if (!preprocessorModel_) throw ASRError::notInitialized();
  dispatch::Task::checkCancellation();
  std::shared_ptr<MLFeatureProvider> encoderOutput =
      preprocessorModel_->prediction(*preprocessorInput, predictionOptions_);

  if (encoderModel_) {
    std::int64_t melLength = std::numeric_limits<std::int64_t>::max();
    if (auto lengths = arrayFeature(*encoderOutput, "mel_length"); lengths && lengths->count() > 0)
      melLength = static_cast<std::int64_t>(lengths->number(0));
    std::shared_ptr<coreml::MLModel> encoder = encoderModel_;
    std::optional<int> ladderFrames;
    for (const auto& function : encoderLadder_) {
      if (function.model && function.melFrames >= melLength) {
        encoder = function.model;
        ladderFrames = function.melFrames;
        break;
      }
    }
    auto input = makeEncoderInput(*encoder, encoderOutput, preprocessorInput);
    if (ladderFrames) input = sliceMel(input, *ladderFrames);
    if (lengthPolicy.contains(InferenceLengthPolicy::encoderFull()))
      input = withFullMelLength(input);
    dispatch::Task::checkCancellation();
    encoderOutput = encoder->prediction(*input, predictionOptions_);
  }

  auto encoded = arrayFeature(*encoderOutput, "encoder");
  if (!encoded) throw ASRError::processingFailed("Invalid encoder output");
  auto encodedLength = arrayFeature(*encoderOutput, "encoder_length");
  if (!encodedLength || encodedLength->count() < 1)
    throw ASRError::processingFailed("Invalid encoder output length");
  const int encoderSequenceLength = static_cast<int>(encodedLength->number(0));

  const int frames = trimTail ? framesFor(runLength) : actualFrames.value_or(framesFor(valid));

  if (!asrModels_ || !decoderModel_ || !jointModel_) throw ASRError::notInitialized();
  const AsrModelVersion version = asrModels_->version;
  ASRConfig decoderConfig = config_;
  if (decoderConfig.tdtConfig.blankId != AsrModelVersions::blankId(version)) {
    TdtConfig tdt = decoderConfig.tdtConfig;
    tdt.blankId = AsrModelVersions::blankId(version);
    decoderConfig = copyWith(decoderConfig, tdt, decoderConfig.encoderHiddenSize);
  }
  if (decoderConfig.encoderHiddenSize != AsrModelVersions::encoderHiddenSize(version))
    decoderConfig = copyWith(decoderConfig, decoderConfig.tdtConfig,
                             AsrModelVersions::encoderHiddenSize(version));
  std::optional<Language> decoderLanguage;
  const Vocabulary* decoderVocabulary = nullptr;
  if (AsrModelVersions::isV3Family(version)) {
    decoderLanguage = language;
    decoderVocabulary = &vocabulary_;
  } else if (version == AsrModelVersion::tdtJa) {
    if (language)
      logger_.debug(
          "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
          "Latin/Cyrillic only; Japanese output is always kept.");
  } else {
    if (language)
      logger_.debug(
          "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model "
          "is " +
          versionName(version) + ".");
    decoderConfig = decoderConfig.withTdtBlankId(1024);
  }

  TdtDecoderV3 decoder(decoderConfig, TdtModelInference{});
  TdtHypothesis hypothesis = decoder.decode(
      encoded, encoderSequenceLength, frames, *decoderModel_, *jointModel_, decoderState,
      contextFrameAdjustment, isLastChunk, globalFrameOffset, decoderLanguage, decoderVocabulary,
      &punctuationTokenIds_, emitFromFrame, startFrameOverride);
  return {std::move(hypothesis), encoderSequenceLength};
}

AsrManager::InferenceResult AsrManager::runInferenceRecoveringEmptyDecode(
    std::span<const float> samples, std::optional<int> actualLength,
    std::optional<int> actualFrames, TdtDecoderState& decoderState, int contextFrameAdjustment,
    bool isLastChunk, int globalFrameOffset, std::optional<Language> language,
    std::optional<int> emitFromFrame, std::optional<int> startFrameOverride) {
  std::lock_guard lock(mutex_);
  return recoverEmptyDecodeLocked(samples, actualLength, actualFrames, decoderState,
                                  contextFrameAdjustment, isLastChunk, globalFrameOffset, language,
                                  emitFromFrame, startFrameOverride);
}

AsrManager::InferenceResult AsrManager::recoverEmptyDecodeLocked(
    std::span<const float> samples, std::optional<int> actualLength,
    std::optional<int> actualFrames, TdtDecoderState& decoderState, int contextFrameAdjustment,
    bool isLastChunk, int globalFrameOffset, std::optional<Language> language,
    std::optional<int> emitFromFrame, std::optional<int> startFrameOverride) {
  const std::int64_t valid = actualLength.value_or(static_cast<int>(samples.size()));
  std::optional<TdtDecoderState> snapshot;
  if (asrModels_ && AsrModelVersions::isV3Family(asrModels_->version) &&
      hasRecoverableSpeech(samples, valid))
    snapshot = TdtDecoderState::copying(decoderState);

  InferenceResult first =
      runInferenceLocked(samples, actualLength, actualFrames, InferenceLengthPolicy{}, decoderState,
                         contextFrameAdjustment, isLastChunk, globalFrameOffset, language,
                         emitFromFrame, startFrameOverride);
  const bool empty =
      first.hypothesis.ySequence.empty() && first.hypothesis.suppressedTokens.empty();
  if (!empty || !snapshot) return first;

  for (const auto& policy : InferenceLengthPolicy::recoveryOrder()) {
    TdtDecoderState attemptState = TdtDecoderState::copying(*snapshot);
    InferenceResult attempt = runInferenceLocked(
        samples, actualLength, actualFrames, policy, attemptState, contextFrameAdjustment,
        isLastChunk, globalFrameOffset, language, emitFromFrame, startFrameOverride);
    if (!isAcceptableRecovery(attempt.hypothesis)) continue;
    decoderState = std::move(attemptState);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(valid) / 16000.0);
    logger_.info("Empty decode of " + std::string(seconds) + " s of speech recovered with the " +
                 policy.description() + " length policy: " +
                 std::to_string(attempt.hypothesis.ySequence.size()) + " tokens");
    return attempt;
  }
  return first;
}

}  // namespace drovan
