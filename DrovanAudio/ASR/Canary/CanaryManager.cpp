/*
 * Turns 16 kHz audio into text by running a preprocessor, an encoder and a greedy decoder over
 * windows of at most 15 s. Audio given whole is cut into planned windows whose tokens are merged
 * at the seams, while audio with speech segments is decoded piece by piece and joined as text.
 * Public calls take the mutex once and then use the Locked helpers, which expect it to be held
 * already. Model outputs are checked for presence, and for shape where raw memory is read, before
 * their values are used.
 */
#include "ASR/Canary/CanaryManager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "ASR/Canary/CanaryWindowPlan.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Audio/AudioConverter.h"
#include "Shared/ML/FeatureArrays.h"
#include "VAD/Silero/VadManager.h"
#include "coreml/Float16.h"
#include "coreml/MLDictionaryFeatureProvider.h"

namespace drovan {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

constexpr std::int64_t kHidden = CanaryConfig::encoderHidden;
constexpr std::int64_t kFrames = CanaryConfig::encoderFrames;

// The float16 or float32 element at `storageOffset`, read straight from memory.
float elementAt(const MLMultiArray& array, std::int64_t storageOffset) {
  // The offset counts elements, not bytes. Callers must have checked that the type is one of the
  // two floats, since anything else would be read as float32.
  if (array.dataType() == MLMultiArrayDataType::float16) {
    return coreml::halfToFloat(
        static_cast<const std::uint16_t*>(array.dataPointer())[storageOffset]);
  }
  return static_cast<const float*>(array.dataPointer())[storageOffset];
}

// Element 0 of a length output as an int32; a value that is not a finite number is refused.
std::int32_t lengthValue(const MLMultiArray& array, const std::string& what) {
  const double value = array.number(0);
  if (!std::isfinite(value)) {
    throw ASRError::processingFailed("Canary " + what + " is not a finite number");
  }
  // Clamping comes before the cast because converting an out-of-range double to an integer is
  // undefined. A negative length becomes 0.
  return static_cast<std::int32_t>(
      std::clamp(value, 0.0, static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

ArrayPtr required(const coreml::MLFeatureProvider& outputs, const std::string& name,
                  const std::string& message) {
  auto array = ml::arrayFeature(outputs, name);
  // Turns an absent output into an error here, so callers can dereference the result without a
  // check.
  if (!array) throw ASRError::processingFailed(message);
  return array;
}

std::string trimSpacesAndTabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Every "<|" [^|]* "|>" removed.
std::string withoutSpecialTokens(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "<|") == 0) {
      // The first bar after the opening must be followed directly by ">", otherwise only the "<"
      // is copied and the scan moves on one character. "<|en|>hi" gives "hi", while "<|a|b|>"
      // stays whole.
      const auto bar = text.find('|', i + 2);
      if (bar != std::string::npos && bar + 1 < text.size() && text[bar + 1] == '>') {
        i = bar + 2;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
  // Wider than the trim above because window texts are joined with a single space, and a stray
  // line break at an edge would end up inside the result.
  const char* blanks = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

CanaryManager::CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt)
    : models_(std::move(models)), prompt_(std::move(prompt)) {
  // greedyDecode reads the decoder row before the first free position, so it needs at least one
  // prompt token; an empty prompt would ask for row -1.
  if (prompt_.empty()) throw ASRError::processingFailed("Canary prompt is empty");
}

CanaryManager::CanaryManager(CanaryModels models, CanaryLanguage source, CanaryLanguage target,
                             bool pnc)
    : CanaryManager(std::move(models), CanaryConfig::makePrompt(source, target, pnc)) {}

std::unique_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision,
                                                   const DownloadProgressHandler& progressHandler,
                                                   const std::optional<path>& modelsFolder) {
  return std::make_unique<CanaryManager>(
      CanaryModels::downloadAndLoad(precision, progressHandler, modelsFolder));
}

std::unique_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision, CanaryLanguage source,
                                                   CanaryLanguage target, bool pnc,
                                                   const DownloadProgressHandler& progressHandler,
                                                   const std::optional<path>& modelsFolder) {
  auto models = CanaryModels::downloadAndLoad(precision, progressHandler, modelsFolder);
  return std::make_unique<CanaryManager>(std::move(models), source, target, pnc);
}

// ---- Public operations ----

std::string CanaryManager::transcribe(const path& audioURL) {
  // Reading and resampling happen before the lock is taken in the overload below, so a slow file
  // does not hold up other callers.
  const auto samples = AudioConverter().resampleAudioFile(audioURL);
  return transcribe(std::span<const float>(samples));
}

std::string CanaryManager::transcribe(std::span<const float> audio) {
  std::lock_guard lock(mutex_);
  // This only warns; the audio is still decoded in overlapping windows. Seams are merged by
  // comparing tokens, and two translations of the same overlap need not use the same words.
  if (audio.size() > static_cast<std::size_t>(CanaryConfig::maxSamples) &&
      CanaryConfig::isTranslationPrompt(prompt_)) {
    logger_.warning("Translating " + std::to_string(audio.size()) +
                    " samples (> 15 s) via overlap chunking; seam merges are unreliable for "
                    "translation output. Use transcribe(audio:vad:) to split at pauses.");
  }
  const auto tokens = decodeTokensLocked(audio);
  return detokenize(*models_.tokenizer, tokens);
}

std::string CanaryManager::transcribe(std::span<const float> audio,
                                      std::span<const VadSegment> speechSegments) {
  // Segments are supplied by the caller, so no detector runs here and the lock covers the whole
  // job.
  std::lock_guard lock(mutex_);
  return transcribeSegmentsLocked(audio, speechSegments);
}

std::string CanaryManager::transcribe(std::span<const float> audio, VadManager& vad,
                                      const VadSegmentationConfig& segmentation) {
  // The detector runs before the manager is entered: it is an actor of its own.
  const std::vector<VadSegment> segments = vad.segmentSpeech(audio, segmentation);
  std::lock_guard lock(mutex_);
  return transcribeSegmentsLocked(audio, segments);
}

std::string CanaryManager::transcribe(const path& audioURL, VadManager& vad,
                                      const VadSegmentationConfig& segmentation) {
  const auto samples = AudioConverter().resampleAudioFile(audioURL);
  // The span overload does the locking, after its detector has finished.
  return transcribe(std::span<const float>(samples), vad, segmentation);
}

std::vector<std::int32_t> CanaryManager::decodeTokenIds(std::span<const float> audio) {
  std::lock_guard lock(mutex_);
  return decodeTokensLocked(audio);
}

// ---- Windows ----

std::string CanaryManager::transcribeSegmentsLocked(std::span<const float> audio,
                                                    std::span<const VadSegment> segments) {
  // Each window becomes text on its own and no token merge happens between windows, which is why
  // this path suits translation. The caller must hold the mutex.
  std::string joined;
  for (const auto& window :
       CanaryWindowPlan::speechWindows(segments, static_cast<std::int64_t>(audio.size()))) {
    const auto samples = audio.subspan(static_cast<std::size_t>(window.start),
                                       static_cast<std::size_t>(window.length()));
    // A window that fits the model is recognized directly; a longer one, such as 20 s of unbroken
    // speech (320000 samples), goes through overlapping windows and seam merging.
    const auto tokens = samples.size() <= static_cast<std::size_t>(CanaryConfig::maxSamples)
                            ? recognizeWindow(samples)
                            : decodeTokensLocked(samples);
    const auto text = trimWhitespaceAndNewlines(detokenize(*models_.tokenizer, tokens));
    // Skipping empty text keeps a silent window from adding a second space.
    if (text.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  return joined;
}

std::vector<std::int32_t> CanaryManager::decodeTokensLocked(std::span<const float> audio) {
  // Without any window the result stays empty. The caller must hold the mutex.
  std::vector<std::int32_t> tokens;
  bool first = true;
  for (const auto& window : CanaryWindowPlan::windows(static_cast<std::int64_t>(audio.size()))) {
    const auto windowTokens = recognizeWindow(audio.subspan(
        static_cast<std::size_t>(window.start), static_cast<std::size_t>(window.length())));
    // The first window's tokens are taken unchanged; each later window is merged into everything
    // gathered so far, so windows must be processed in time order.
    tokens = first ? windowTokens : CanaryWindowPlan::mergeSeam(tokens, windowTokens);
    first = false;
  }
  return tokens;
}

// Runs the whole model chain for one window: features, encoder states, the decoder's
// cross-attention inputs, then tokens.
std::vector<std::int32_t> CanaryManager::recognizeWindow(std::span<const float> samples) {
  const auto features = preprocess(samples);
  const auto [encoder, encoderLength] = encode(features);
  return greedyDecode(crossInputs(*encoder, encoderLength));
}

// ---- Model steps ----

CanaryManager::Preprocessed CanaryManager::preprocess(std::span<const float> samples) {
  const std::size_t limit = CanaryConfig::maxSamples;
  if (samples.size() > limit) {
    logger_.warning("Audio " + std::to_string(samples.size()) +
                    " samples > 15 s window; truncating to " + std::to_string(limit));
    // Shortening the span itself keeps the copy below inside the fixed buffer and makes the
    // reported length match what was copied.
    samples = samples.first(limit);
  }
  // The model's input has a fixed size, so a short window fills only the front and audio_length
  // tells how many samples are real.
  auto signal = MLMultiArray::make({1, CanaryConfig::maxSamples}, MLMultiArrayDataType::float32);
  std::copy(samples.begin(), samples.end(), static_cast<float*>(signal->dataPointer()));
  coreml::MLDictionaryFeatureProvider inputs(std::map<std::string, ArrayPtr>{
      {"audio_signal", signal},
      {"audio_length", ml::int32Scalar(static_cast<std::int32_t>(samples.size()))}});
  const auto outputs = models_.preprocessor->prediction(inputs);
  const std::string missing = "Canary preprocessor produced no `processed`";
  // Both outputs are required, since the encoder needs the features together with their valid
  // length.
  auto processed = required(*outputs, "processed", missing);
  auto length = required(*outputs, "processed_length", missing);
  return {processed, lengthValue(*length, "preprocessor `processed_length`")};
}

std::pair<std::shared_ptr<MLMultiArray>, std::int64_t> CanaryManager::encode(
    const Preprocessed& features) {
  coreml::MLDictionaryFeatureProvider inputs(std::map<std::string, ArrayPtr>{
      {"features", features.processed}, {"features_length", ml::int32Scalar(features.length)}});
  const auto outputs = models_.encoder->prediction(inputs);
  auto encoder = required(*outputs, "encoder", "Canary encoder produced no `encoder`");
  // The length output is optional; without it all 188 frames count as valid.
  std::int64_t encoderLength = kFrames;
  if (auto length = ml::arrayFeature(*outputs, "encoder_length")) {
    encoderLength = lengthValue(*length, "encoder `encoder_length`");
  }
  return {encoder, encoderLength};
}

CanaryManager::DecoderCrossInputs CanaryManager::crossInputs(const MLMultiArray& encoder,
                                                             std::int64_t encoderLength) {
  const auto& shape = encoder.shape();
  // The loops below read through the raw pointer using these dimensions, so a different shape must
  // stop here instead of reading outside the array.
  if (shape.size() != 3 || shape[1] != kHidden || shape[2] != kFrames) {
    throw ASRError::processingFailed("Canary encoder output `encoder` has shape " +
                                     ml::shapeText(shape) + "; expected [1, 1024, 188]");
  }
  // Swaps the two axes: the encoder gives hidden by frame, while the decoder takes frame by
  // hidden. Hidden value 3 of frame 2 lands at 2 * 1024 + 3 = 2051.
  auto embeddings = MLMultiArray::make({1, kFrames, kHidden}, MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(embeddings->dataPointer());
  // Offsets use the array's own strides because its rows may be padded in memory; assuming dense
  // rows would then mix up frames.
  const std::int64_t s1 = encoder.strides()[1], s2 = encoder.strides()[2];
  // The two float types are read straight from memory; any other type goes through the slower
  // indexed accessor, which takes logical indices and not strides.
  const bool raw = encoder.dataType() == MLMultiArrayDataType::float32 ||
                   encoder.dataType() == MLMultiArrayDataType::float16;
  for (std::int64_t t = 0; t < kFrames; ++t) {
    for (std::int64_t k = 0; k < kHidden; ++k) {
      const std::array<std::int64_t, 3> index{0, k, t};
      out[t * kHidden + k] =
          raw ? elementAt(encoder, t * s2 + k * s1) : static_cast<float>(encoder.number(index));
    }
  }
  auto mask = MLMultiArray::make({1, kFrames}, MLMultiArrayDataType::float32);
  // The lower bound leaves the decoder at least one frame to attend to even for a reported length
  // of 0, and the upper bound keeps the fill inside the mask.
  const std::int64_t valid = std::clamp<std::int64_t>(encoderLength, 1, kFrames);
  std::fill_n(static_cast<float*>(mask->dataPointer()), valid, 1.0f);
  return {embeddings, mask};
}

std::int64_t CanaryManager::decoderSequenceLength(const coreml::MLModel& decoder) {
  const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
  const auto it = inputs.find("input_ids");
  // Each step is tested before the next uses it: the input must exist, be an array and have a
  // non-empty shape, otherwise the default of 128 applies.
  if (it == inputs.end() || !it->second.multiArrayConstraint ||
      it->second.multiArrayConstraint->shape.empty()) {
    return CanaryConfig::maxDecoderSteps;
  }
  // The last dimension is the sequence length; the floor of 1 keeps a zero or negative dimension
  // from giving an unusable array size.
  return std::max<std::int64_t>(1, it->second.multiArrayConstraint->shape.back());
}

void CanaryManager::copyHiddenRow(const MLMultiArray& decoder, std::int64_t row,
                                  std::int64_t sequenceLength, MLMultiArray& hidden) {
  const auto& shape = decoder.shape();
  // Checked on every call because the output comes fresh from each decoder run. The row must lie
  // inside the output, and the array behind hidden must have room for 1024 floats.
  if (shape.size() != 3 || shape[1] < sequenceLength || shape[2] != kHidden || row < 0 ||
      row >= shape[1]) {
    throw ASRError::processingFailed("Canary decoder output `decoder` has shape " +
                                     ml::shapeText(shape) + "; expected [1, " +
                                     std::to_string(sequenceLength) + ", 1024]");
  }
  auto* out = static_cast<float*>(hidden.dataPointer());
  // As in crossInputs, strides allow for padding, but here the axes keep their order: the row
  // moves by s1 and the hidden index by s2.
  const std::int64_t s1 = decoder.strides()[1], s2 = decoder.strides()[2];
  const bool raw = decoder.dataType() == MLMultiArrayDataType::float32 ||
                   decoder.dataType() == MLMultiArrayDataType::float16;
  for (std::int64_t k = 0; k < kHidden; ++k) {
    const std::array<std::int64_t, 3> index{0, row, k};
    out[k] =
        raw ? elementAt(decoder, row * s1 + k * s2) : static_cast<float>(decoder.number(index));
  }
}

std::int64_t CanaryManager::argmax(const MLMultiArray& logits) {
  // The strict comparison picks the lowest index on a tie, and NaN can never win. Empty or all-NaN
  // logits give index 0.
  float best = -std::numeric_limits<float>::max();
  std::int64_t bestIndex = 0;
  const std::int64_t count = logits.count();
  const auto consider = [&](std::int64_t i, float value) {
    if (value > best) {
      best = value;
      bestIndex = i;
    }
  };
  // Contiguous floats are scanned through a plain pointer, since this runs once per token over the
  // whole vocabulary. The final branch handles other layouts and types with the same comparison.
  // The flat index serves as the token id, so the array must hold logits for a single position.
  if (logits.isContiguous() && logits.dataType() == MLMultiArrayDataType::float32) {
    const auto* data = static_cast<const float*>(logits.dataPointer());
    for (std::int64_t i = 0; i < count; ++i) consider(i, data[i]);
  } else if (logits.isContiguous() && logits.dataType() == MLMultiArrayDataType::float16) {
    const auto* data = static_cast<const std::uint16_t*>(logits.dataPointer());
    for (std::int64_t i = 0; i < count; ++i) consider(i, coreml::halfToFloat(data[i]));
  } else {
    for (std::int64_t i = 0; i < count; ++i) consider(i, static_cast<float>(logits.number(i)));
  }
  return bestIndex;
}

std::vector<std::int32_t> CanaryManager::greedyDecode(const DecoderCrossInputs& cross) {
  // The array size follows the loaded decoder, and with it the limit on prompt plus output.
  const std::int64_t length = decoderSequenceLength(*models_.decoder);
  auto inputIds = MLMultiArray::make({1, length}, MLMultiArrayDataType::int32);
  auto decoderMask = MLMultiArray::make({1, length}, MLMultiArrayDataType::float32);
  auto* ids = static_cast<std::int32_t*>(inputIds->dataPointer());
  auto* filled = static_cast<float*>(decoderMask->dataPointer());
  const auto promptLength = static_cast<std::int64_t>(prompt_.size());
  // Bounded by both lengths so that a long prompt cannot write past the arrays. The mask marks the
  // positions that hold a token.
  for (std::int64_t i = 0; i < std::min(length, promptLength); ++i) {
    ids[i] = prompt_[static_cast<std::size_t>(i)];
    filled[i] = 1.0f;
  }
  auto hidden = MLMultiArray::make({1, kHidden}, MLMultiArrayDataType::float32);
  std::vector<std::int32_t> tokens;
  // A prompt that fills the sequence leaves no room for output, so the result is empty and no
  // model runs.
  if (promptLength >= length) return tokens;

  // Built once and reused: the loop changes inputIds, decoderMask and hidden in place and depends
  // on these providers sharing those arrays.
  const coreml::MLDictionaryFeatureProvider decoderInputs(
      std::map<std::string, ArrayPtr>{{"input_ids", inputIds},
                                      {"decoder_mask", decoderMask},
                                      {"encoder_embeddings", cross.embeddings},
                                      {"encoder_mask", cross.mask}});
  const coreml::MLDictionaryFeatureProvider projectionInputs(
      std::map<std::string, ArrayPtr>{{"hidden", hidden}});
  // Every step runs the decoder over the full sequence again, as no state is carried between
  // steps. With a 10-token prompt and length 128, the first step reads row 9 and fills position
  // 10, and at most 118 tokens come out.
  for (std::int64_t pos = promptLength; pos < length; ++pos) {
    const auto decoded = models_.decoder->prediction(decoderInputs);
    const auto states = required(*decoded, "decoder", "Canary decoder produced no `decoder`");
    // The row of the last filled position predicts the token for pos. It must be in hidden before
    // the projection runs, because projectionInputs refers to that array.
    copyHiddenRow(*states, pos - 1, length, *hidden);
    const auto projected = models_.projection->prediction(projectionInputs);
    const auto logits = required(*projected, "logits", "Canary projection produced no `logits`");
    const auto next = static_cast<std::int32_t>(argmax(*logits));
    // The end token stops decoding and is not stored, so the result holds neither it nor the
    // prompt.
    if (next == CanaryConfig::eosId) break;
    tokens.push_back(next);
    // Both writes are needed before the next step: the id supplies the new token and the mask
    // makes its position count.
    ids[pos] = next;
    filled[pos] = 1.0f;
  }
  return tokens;
}

std::string CanaryManager::detokenize(const Tokenizer& tokenizer,
                                      std::span<const std::int32_t> ids) {
  std::string joined;
  for (const auto id : ids) {
    // Ids for which the tokenizer has no piece are skipped.
    if (auto piece = tokenizer.piece(id)) joined += *piece;
  }
  std::string spaced;
  spaced.reserve(joined.size());
  static constexpr std::string_view kWordMark = "\u2581";
  for (std::size_t i = 0; i < joined.size();) {
    // Matches the complete byte sequence of the word mark U+2581, so other multi-byte characters
    // sharing some of its bytes are copied through unchanged. Word marks become spaces, which
    // restores the gaps between words.
    if (joined.compare(i, kWordMark.size(), kWordMark) == 0) {
      spaced += ' ';
      i += kWordMark.size();
    } else {
      spaced += joined[i++];
    }
  }
  // The outer trim must follow the removal, since dropping a special token can expose a blank:
  // "<|en|> Hello" first becomes " Hello" and then "Hello".
  return trimSpacesAndTabs(withoutSpecialTokens(trimSpacesAndTabs(spaced)));
}

}  // namespace drovan
