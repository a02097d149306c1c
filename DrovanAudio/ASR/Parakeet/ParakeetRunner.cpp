// One window through the preprocessor, the encoder (or its ladder) and the transducer decoder,
// and the empty-decode recovery around it.
#include "ASR/Parakeet/ParakeetRunner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "ASR/Types/ASRError.h"
#include "Shared/ASR/ASRConstants.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/MLArrayCache.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "dispatch/Task.h"

namespace drovan {

using coreml::MLFeatureProvider;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ml::arrayFeature;
using ml::shapeText;

namespace {

// Sample counts are turned into encoder frames with this one factor: rounding up in framesFor and
// padToEncoderFrames, rounding down when decode() trims a tail.
constexpr int samplesPerFrame = ASRConstants::samplesPerEncoderFrame;
// The two sample counts below work together in decode(): a trimmed tail gives up tailTrimSamples,
// but the length before frame rounding does not fall below minRecoverySamples. The latter is also
// the shortest window hasRecoverableSpeech accepts.
constexpr int tailTrimSamples = 3200;
constexpr int minRecoverySamples = 32000;
constexpr double minRecoveryRms = 0.003;
constexpr float minRecoveryConfidence = 0.7f;
// Blank id of the decoders outside the v3 family and tdtJa.
constexpr int legacyBlankId = 1024;

// Rounds up, so a single sample past a frame boundary counts as another frame; zero samples give
// zero frames.
int framesFor(std::int64_t samples) {
  return static_cast<int>((samples + samplesPerFrame - 1) / samplesPerFrame);
}

// The map holds the same value objects as the provider, so a caller can replace one entry and wrap
// the rest in a new provider without changing the original. Names whose value is null are left
// out.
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

// There is no default label, so a compiler can warn when an enumerator has no case; the final
// return serves values outside the enumeration.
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
  // The arguments are positional. A setting added to ASRConfig has to be passed on here too, or
  // copies lose the caller's value.
  return ASRConfig(c.sampleRate, std::move(tdt), encoderHiddenSize, c.parallelChunkConcurrency,
                   c.streamingEnabled, c.streamingThreshold, c.melChunkContextOverride,
                   c.dualDecodeArbitration, c.seamGapRepair, c.seamGapRepairMinGapSeconds,
                   c.seamTimingRealignment);
}

// The manager's configuration with what the version fixes: its blank id and hidden size,
// and the legacy blank id for the decoders outside the v3 family and tdtJa.
ASRConfig decoderConfigFor(const ASRConfig& config, AsrModelVersion version) {
  // The order matters: the legacy id is set last, so it overrides whatever
  // AsrModelVersions::blankId gave for those versions. Moved earlier, it would be overwritten by
  // the first step.
  ASRConfig decoderConfig = config;
  if (decoderConfig.tdtConfig.blankId != AsrModelVersions::blankId(version)) {
    TdtConfig tdt = decoderConfig.tdtConfig;
    tdt.blankId = AsrModelVersions::blankId(version);
    decoderConfig = copyWith(decoderConfig, tdt, decoderConfig.encoderHiddenSize);
  }
  if (decoderConfig.encoderHiddenSize != AsrModelVersions::encoderHiddenSize(version))
    decoderConfig = copyWith(decoderConfig, decoderConfig.tdtConfig,
                             AsrModelVersions::encoderHiddenSize(version));
  if (!AsrModelVersions::isV3Family(version) && version != AsrModelVersion::tdtJa)
    decoderConfig = decoderConfig.withTdtBlankId(legacyBlankId);
  return decoderConfig;
}

// Returns its own argument so that the check can sit inside a constructor's initializer list,
// before anything is derived from the configuration. The reference lives only as long as the
// caller's object.
const ASRConfig& validated(const ASRConfig& config) {
  config.validate();
  return config;
}

// Hands the pooled "audio_signal" array back to the cache however the run ends.
struct ReturnToCache {
  std::shared_ptr<MLMultiArray> array;
  ~ReturnToCache() {
    if (array) MLArrayCache::shared().returnArray(std::move(array));
  }
};

}  // namespace

// Policies with a single change come before the combined ones, and the order decides the result
// because the first acceptable attempt wins. The list is built once, on first use, and the
// reference stays valid afterwards.
const std::vector<InferenceLengthPolicy>& InferenceLengthPolicy::recoveryOrder() {
  static const std::vector<InferenceLengthPolicy> order{
      encoderFull(), preprocessorFull(), trimmedTail(), encoderFull() | trimmedTail(),
      preprocessorFull() | trimmedTail()};
  return order;
}

// Joins the names of the contained flags: encoderFull() | trimmedTail() gives
// "encoderFull+trimmedTail", and a policy with none of the three gives "actual".
std::string InferenceLengthPolicy::description() const {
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

ParakeetRunner::ParakeetRunner(const AsrModels& models, const ASRConfig& config)
    : models_(models),
      vocabulary_(std::make_shared<const ParakeetVocabulary>(models.vocabulary)),
      decoderConfig_(decoderConfigFor(validated(config), models.version)),
      decoderLayerCount_(models.version == AsrModelVersion::tdtCtc110m ? 1 : 2),
      logger_("ASR") {
  // vocabulary_ was built from the constructor's argument, so this member copy is redundant and
  // can be dropped. asrModels() puts the map back for callers.
  models_.vocabulary.clear();
  for (const auto& function : models_.encoderLadder)
    encoderLadderSeconds_.push_back(function.seconds);
}

// Uses the same derivation as the constructor, so a blank id or hidden size set by the caller
// gives way to the one this version's decoder needs.
ASRConfig ParakeetRunner::sessionConfig(const ASRConfig& config) const {
  return decoderConfigFor(validated(config), models_.version);
}

ParakeetSession ParakeetRunner::makeSession(const ASRConfig& config) const {
  return ParakeetSession(sessionConfig(config));
}

// Copies the whole token map on each call, so it is better kept out of per-window work.
AsrModels ParakeetRunner::asrModels() const {
  AsrModels models = models_;
  models.vocabulary = vocabulary_->map();
  return models;
}

bool ParakeetRunner::isComplete() const {
  // tdtCtc110m passes without an encoder because its preprocessor already yields the encoder's
  // output; encode() then returns that output directly.
  if (!models_.decoder || !models_.joint || !models_.preprocessor) return false;
  return models_.version == AsrModelVersion::tdtCtc110m || models_.encoder != nullptr;
}

bool ParakeetRunner::hasRecoverableSpeech(std::span<const float> samples,
                                          std::int64_t actualLength) {
  // Only samples present in the buffer and within the declared length count towards the level, so
  // padding past that length cannot dilute it.
  const std::int64_t m =
      std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), actualLength);
  // Also keeps the division below away from zero. A window of 31999 samples is refused however
  // loud it is; 32000 samples at a constant 0.01 sum to 3.2, give an RMS of 0.01 and pass.
  if (m < minRecoverySamples) return false;
  double sum = 0;
  for (std::int64_t i = 0; i < m; ++i)
    sum += static_cast<double>(samples[static_cast<std::size_t>(i)]) *
           samples[static_cast<std::size_t>(i)];
  return std::sqrt(sum / static_cast<double>(m)) >= minRecoveryRms;
}

bool ParakeetRunner::isAcceptableRecovery(const TdtHypothesis& hypothesis) {
  // A lone token is not enough evidence of a recovery, and the second test prevents a division by
  // zero in the mean.
  if (hypothesis.ySequence.size() <= 1 || hypothesis.tokenConfidences.empty()) return false;
  float sum = 0;
  for (float c : hypothesis.tokenConfidences) sum += c;
  // The mean decides, not the weakest token: confidences of 0.9 and 0.6 average 0.75 and pass,
  // while 0.8 and 0.5 average 0.65 and fail.
  return sum / static_cast<float>(hypothesis.tokenConfidences.size()) >= minRecoveryConfidence;
}

std::pair<std::vector<float>, int> ParakeetRunner::padToEncoderFrames(std::vector<float> samples,
                                                                      bool enabled) {
  // Read before the vector is moved into the result. The returned length equals the returned
  // vector's size, so added zeros count as part of the window.
  const auto n = static_cast<std::int64_t>(samples.size());
  if (enabled) {
    const std::int64_t c = (n + samplesPerFrame - 1) / samplesPerFrame;
    const std::int64_t d = c * samplesPerFrame;
    // Input that already fills whole frames, or is empty, has n == d and stays as it is. So does
    // input needing 188 frames or more: one sample past 186 frames is padded to 187, but one
    // sample past 187 frames is left alone.
    if (n < d && c < 188) {
      samples.resize(static_cast<std::size_t>(d), 0.0f);
      return {std::move(samples), static_cast<int>(d)};
    }
  }
  return {std::move(samples), static_cast<int>(n)};
}

// The audio array comes from the shared cache, and this function does not give it back; decode()
// does so through ReturnToCache. An actualLength below the sample count marks the rest of the
// buffer as padding, and without one the whole buffer counts.
std::shared_ptr<MLFeatureProvider> ParakeetRunner::preprocessorInput(
    std::span<const float> samples, std::optional<int> actualLength) {
  const auto n = static_cast<std::int64_t>(samples.size());
  auto audio = MLArrayCache::shared().getArray({1, n}, MLMultiArrayDataType::float32);
  // Shape [1, n]: the samples lie contiguous along the last axis whatever its padding.
  if (n > 0) std::memcpy(audio->dataPointer(), samples.data(), samples.size() * sizeof(float));
  auto length = ml::int32Scalar(actualLength.value_or(static_cast<int>(n)));
  return std::make_shared<coreml::MLDictionaryFeatureProvider>(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"audio_signal", audio},
                                                                   {"audio_length", length}});
}

std::shared_ptr<MLFeatureProvider> ParakeetRunner::makeEncoderInput(
    const coreml::MLModel& encoder, const std::shared_ptr<MLFeatureProvider>& preprocessorOutput,
    const std::shared_ptr<MLFeatureProvider>& preprocessorInput) {
  const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
  const auto outputNames = preprocessorOutput->featureNames();
  // When the preprocessor supplies every input the encoder declares, its output is passed on as it
  // is and no new provider is built.
  bool allPresent = true;
  for (const auto& [name, description] : inputs)
    if (!outputNames.count(name)) allPresent = false;
  if (allPresent) return preprocessorOutput;
  std::map<std::string, std::shared_ptr<coreml::MLFeatureValue>> features;
  for (const auto& [name, description] : inputs) {
    // The preprocessor's output takes precedence, and the original input is consulted only for
    // names it lacks. Swapping the two would change which value wins when both carry the same
    // name.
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

std::shared_ptr<MLFeatureProvider> ParakeetRunner::sliceMel(
    const std::shared_ptr<MLFeatureProvider>& input, int frames) {
  auto mel = arrayFeature(*input, "mel");
  // Input without a three-axis mel, or already at the requested length, passes through unchanged,
  // so callers need not test first.
  if (!mel || mel->shape().size() != 3 || mel->shape()[2] == frames) return input;
  const auto& shape = mel->shape();
  // Asking for more frames than exist would read past the source rows, and the copy below handles
  // only one batch of float32 values.
  if (shape[0] != 1 || shape[2] < frames || frames < 0 ||
      mel->dataType() != MLMultiArrayDataType::float32)
    throw ASRError::processingFailed("Cannot slice mel " + shapeText(shape) + " of type " +
                                     std::to_string(static_cast<long>(mel->dataType())) + " to " +
                                     std::to_string(frames) + " frames");
  const std::int64_t bins = shape[1];
  auto cut = MLMultiArray::make({1, bins, frames}, MLMultiArrayDataType::float32);
  // Strides are in elements and may differ between the arrays, since rows can carry padding. Bin
  // 2, frame 5 of the source sits at 2 * from[1] + 5 * from[2]; a single block copy of the whole
  // array could misplace every row after the first.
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
  // Only "mel" is replaced. "mel_length" keeps its value, which still fits because encode() picks
  // a ladder function with at least that many frames.
  auto features = allFeatures(*input);
  features["mel"] = coreml::MLFeatureValue::make(cut);
  return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(features));
}

std::shared_ptr<MLFeatureProvider> ParakeetRunner::withFullMelLength(
    const std::shared_ptr<MLFeatureProvider>& input) {
  auto mel = arrayFeature(*input, "mel");
  auto melLength = arrayFeature(*input, "mel_length");
  if (!mel || !melLength || mel->shape().size() != 3) return input;
  // A fresh array of the same shape and type is filled, so the length held by the incoming
  // provider is not overwritten.
  auto full = MLMultiArray::make(melLength->shape(), melLength->dataType());
  if (full->count() > 0) full->setNumber(0, static_cast<double>(mel->shape()[2]));
  auto features = allFeatures(*input);
  features["mel_length"] = coreml::MLFeatureValue::make(full);
  return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(features));
}

std::shared_ptr<MLFeatureProvider> ParakeetRunner::encode(
    const std::shared_ptr<MLFeatureProvider>& preprocessorInput, InferenceLengthPolicy lengthPolicy,
    Session& session) const {
  if (!models_.preprocessor) throw ASRError::notInitialized();
  // Cancellation is checked before each of the two predictions, so a cancelled task stops between
  // models and does not start the encoder.
  dispatch::Task::checkCancellation();
  std::shared_ptr<MLFeatureProvider> output =
      models_.preprocessor->prediction(*preprocessorInput, session.predictionOptions_);
  if (!models_.encoder) return output;

  // The shortest ladder function that holds the window's mel frames, else the full encoder.
  std::int64_t melLength = std::numeric_limits<std::int64_t>::max();
  // Without a usable "mel_length" the value stays at the 64-bit maximum, which no ladder entry
  // reaches, so the full encoder runs.
  if (auto lengths = arrayFeature(*output, "mel_length"); lengths && lengths->count() > 0)
    melLength = static_cast<std::int64_t>(lengths->number(0));
  const coreml::MLModel* encoder = models_.encoder.get();
  std::optional<int> ladderFrames;
  // The first fit wins, so it is the shortest only while encoderLadder is in ascending order of
  // melFrames. With functions of 500 and 1000 frames, a length of 500 takes the first and 700
  // takes the second. Entries without a model are skipped.
  for (const auto& function : models_.encoderLadder) {
    if (function.model && function.melFrames >= melLength) {
      encoder = function.model.get();
      ladderFrames = function.melFrames;
      break;
    }
  }
  // The input is gathered for the encoder just chosen, then cut to its length, and only then given
  // the full length. Setting the length before the cut would announce frames that sliceMel
  // removes.
  auto input = makeEncoderInput(*encoder, output, preprocessorInput);
  if (ladderFrames) input = sliceMel(input, *ladderFrames);
  if (lengthPolicy.contains(InferenceLengthPolicy::encoderFull())) input = withFullMelLength(input);
  dispatch::Task::checkCancellation();
  return encoder->prediction(*input, session.predictionOptions_);
}

std::optional<Language> ParakeetRunner::decoderLanguage(std::optional<Language> hint) const {
  const AsrModelVersion version = models_.version;
  if (AsrModelVersions::isV3Family(version)) return hint;
  // Returns before any logging, so callers that give no hint cause no message.
  if (!hint) return std::nullopt;
  if (version == AsrModelVersion::tdtJa) {
    logger_.debug(
        "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
        "Latin/Cyrillic only; Japanese output is always kept.");
  } else {
    logger_.debug(
        "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model "
        "is " +
        versionName(version) + ".");
  }
  return std::nullopt;
}

InferenceResult ParakeetRunner::decode(const DecodeRequest& request, TdtDecoderState& decoderState,
                                       Session& session) const {
  std::span<const float> samples = request.samples;
  const auto count = static_cast<std::int64_t>(samples.size());
  // The declared length can exceed the buffer, which is why the zeroing loop below is bounded by
  // the smaller of the two.
  const std::int64_t valid = request.actualLength.value_or(static_cast<int>(count));
  std::int64_t runLength = valid;
  std::vector<float> trimmed;
  const bool trimTail = request.lengthPolicy.contains(InferenceLengthPolicy::trimmedTail());
  if (trimTail) {
    // Drops the tail, applies the floor, then rounds down to whole frames. Before rounding, a
    // valid length of 48000 gives 44800, while 33000 would give 29800 and is raised to 32000.
    const std::int64_t d =
        (std::max<std::int64_t>(valid - tailTrimSamples, minRecoverySamples) / samplesPerFrame) *
        samplesPerFrame;
    if (d < count) {
      // The request's samples are a view of the caller's memory, so the tail is silenced in a
      // copy; later attempts need the original audio. The vector is declared outside this block
      // because the span still points into it during the run.
      trimmed.assign(samples.begin(), samples.end());
      const std::int64_t e = std::min(valid, count);
      for (std::int64_t i = d; i < e; ++i) trimmed[static_cast<std::size_t>(i)] = 0.0f;
      samples = trimmed;
    }
    runLength = d;
  }

  // preprocessorFull declares the whole buffer even when the tail was trimmed. Combined, the two
  // policies keep the full length but present the trimmed part as silence.
  auto input = preprocessorInput(
      samples,
      static_cast<int>(request.lengthPolicy.contains(InferenceLengthPolicy::preprocessorFull())
                           ? count
                           : runLength));
  // Created before encode() so that the pooled array goes back even when a prediction throws or
  // the task is cancelled.
  ReturnToCache pooled{arrayFeature(*input, "audio_signal")};
  const auto encoderOutput = encode(input, request.lengthPolicy, session);

  auto encoded = arrayFeature(*encoderOutput, "encoder");
  if (!encoded) throw ASRError::processingFailed("Invalid encoder output");
  auto encodedLength = arrayFeature(*encoderOutput, "encoder_length");
  if (!encodedLength || encodedLength->count() < 1)
    throw ASRError::processingFailed("Invalid encoder output length");
  const int encoderSequenceLength = static_cast<int>(encodedLength->number(0));
  // A trimmed run ignores the caller's actualFrames, which describes the untrimmed window, and
  // derives the count from the shortened length.
  const int frames =
      trimTail ? framesFor(runLength) : request.actualFrames.value_or(framesFor(valid));

  if (!models_.decoder || !models_.joint) throw ASRError::notInitialized();
  const std::optional<Language> language = decoderLanguage(request.language);
  // The vocabulary serves the language filter, which only the v3-family joints support.
  const Vocabulary* filterVocabulary =
      AsrModelVersions::isV3Family(models_.version) ? &vocabulary_->map() : nullptr;
  // decoderState is advanced in place by this call, so a caller that may want to retry has to copy
  // it beforehand.
  TdtHypothesis hypothesis = session.decoder_.decode(
      encoded, encoderSequenceLength, frames, *models_.decoder, *models_.joint, decoderState,
      request.contextFrameAdjustment, request.isLastChunk, request.globalFrameOffset, language,
      filterVocabulary, &vocabulary_->punctuationTokenIds(), request.emitFromFrame,
      request.startFrameOverride);
  return {std::move(hypothesis), encoderSequenceLength};
}

InferenceResult ParakeetRunner::decodeRecoveringEmptyDecode(const DecodeRequest& request,
                                                            TdtDecoderState& decoderState,
                                                            Session& session,
                                                            int secondsDecimals) const {
  const std::int64_t valid =
      request.actualLength.value_or(static_cast<int>(request.samples.size()));
  // Taken before the first decode, which changes decoderState. An engaged snapshot also serves as
  // the sign that recovery is allowed for this window.
  std::optional<TdtDecoderState> snapshot;
  if (AsrModelVersions::isV3Family(models_.version) && hasRecoverableSpeech(request.samples, valid))
    snapshot = TdtDecoderState::copying(decoderState);

  InferenceResult first = decode(request, decoderState, session);
  // A decode that produced only suppressed tokens did find something, so it is returned as it is
  // and not retried.
  const bool empty =
      first.hypothesis.ySequence.empty() && first.hypothesis.suppressedTokens.empty();
  if (!empty || !snapshot) return first;

  // Up to five further complete runs, each starting from its own copy of the snapshot so that a
  // rejected attempt leaves nothing behind for the next. An error thrown by an attempt ends the
  // whole call.
  for (const auto& policy : InferenceLengthPolicy::recoveryOrder()) {
    TdtDecoderState attemptState = TdtDecoderState::copying(*snapshot);
    DecodeRequest attemptRequest = request;
    attemptRequest.lengthPolicy = policy;
    InferenceResult attempt = decode(attemptRequest, attemptState, session);
    if (!isAcceptableRecovery(attempt.hypothesis)) continue;
    // The state must come from the same attempt as the returned tokens, or the next window would
    // continue from the empty decode.
    decoderState = std::move(attemptState);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.*f", secondsDecimals,
                  static_cast<double>(valid) / ASRConstants::sampleRate);
    logger_.info("Empty decode of " + std::string(seconds) + " s of speech recovered with the " +
                 policy.description() + " length policy: " +
                 std::to_string(attempt.hypothesis.ySequence.size()) + " tokens");
    return attempt;
  }
  // No attempt was acceptable: the empty result stands, and decoderState is as the first decode
  // left it.
  return first;
}

}  // namespace drovan
