/*
 * Passes one stretch of samples through three Core ML models in turn and collapses the best id of
 * each frame into timed tokens. The constructor loads the models and the vocabulary, and
 * transcription only reads them. Each model's output array becomes the next one's input, with the
 * length travelling beside the features. A missing feature, encoder or logit array gives an empty
 * result, while a missing encoded length falls back to the frame count of the logits.
 */
#include "Engines/ParakeetZhCTC.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "Engines/CtcLogits.h"
#include "Engines/EngineError.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/ModelLoading.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "foundation/FileManager.h"
#include "foundation/JsonValue.h"

namespace parlune {

ParakeetZhCTC::ParakeetZhCTC(const std::filesystem::path& directory)
    : pre_(drovan::ModelLoading::load(directory / "Preprocessor.mlmodelc",
                                      coreml::MLComputeUnits::cpuOnly)),
      enc_(drovan::ModelLoading::load(directory / "Encoder-v2-int8.mlmodelc",
                                      coreml::MLComputeUnits::cpuAndNeuralEngine)),
      dec_(drovan::ModelLoading::load(directory / "Decoder.mlmodelc",
                                      coreml::MLComputeUnits::cpuAndNeuralEngine)),
      vocab_(parseVocabulary(foundation::FileManager::readFile(directory / "vocab.json"),
                             directory / "vocab.json")) {}

std::vector<std::string> ParakeetZhCTC::parseVocabulary(const std::string& text,
                                                        const std::filesystem::path& file) {
  foundation::Json json;
  try {
    json = foundation::parseJson(text);
  } catch (const foundation::JsonError& e) {
    throw EngineError::badVocabulary(file, "not JSON (" + e.detail() + ")");
  }
  if (!json.is_array()) throw EngineError::badVocabulary(file, "not a JSON array of strings");
  std::vector<std::string> vocab;
  vocab.reserve(json.size());
  for (const auto& piece : json) {
    if (!piece.is_string()) {
      // The count of pieces stored so far is the zero-based index of the bad element: for ["a", 5]
      // the message names element 1.
      throw EngineError::badVocabulary(
          file, "element " + std::to_string(vocab.size()) + " is not a string");
    }
    vocab.push_back(piece.get<std::string>());
  }
  return vocab;
}

std::vector<TextToken> ParakeetZhCTC::transcribe(std::span<const float> samples,
                                                 double offset) const {
  if (samples.empty()) return {};
  // Samples past the window are dropped here. The same n bounds the copy into the fixed-size array
  // and tells the preprocessor how much of it is audio.
  const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), windowSamples);

  auto signal =
      coreml::MLMultiArray::make({1, windowSamples}, coreml::MLMultiArrayDataType::float32);
  std::memcpy(signal->dataPointer(), samples.data(), static_cast<std::size_t>(n) * sizeof(float));
  auto mel = pre_->prediction(coreml::MLDictionaryFeatureProvider(
      {{"audio_signal", signal},
       {"audio_length", drovan::ml::int32Scalar(static_cast<std::int32_t>(n))}}));
  auto features = drovan::ml::arrayFeature(*mel, "mel");
  auto featureLength = drovan::ml::arrayFeature(*mel, "mel_length");
  if (!features || !featureLength) return {};

  auto encoded = enc_->prediction(
      coreml::MLDictionaryFeatureProvider({{"audio_signal", features}, {"length", featureLength}}));
  auto encoderOutput = drovan::ml::arrayFeature(*encoded, "encoder_output");
  if (!encoderOutput) return {};
  std::optional<std::int64_t> encodedFrames;
  if (auto length = drovan::ml::arrayFeature(*encoded, "encoded_length")) {
    encodedFrames = frameCountValue(*length, "Mandarin CTC encoder", "encoded_length");
  }

  auto decoded =
      dec_->prediction(coreml::MLDictionaryFeatureProvider({{"encoder_output", encoderOutput}}));
  auto logitArray = drovan::ml::arrayFeature(*decoded, "ctc_logits");
  if (!logitArray) return {};
  const CtcLogits logits(std::move(logitArray), "Mandarin CTC decoder", "ctc_logits");

  const std::int64_t total = logits.frames();
  const std::int64_t given = encodedFrames.value_or(total);
  // A reported length of 1 or less still decodes one frame if the logits have one, and a larger
  // length never reads past them. With 188 logit frames, 0 gives 1 and 200 gives 188.
  const std::int64_t frames =
      given <= 1 ? std::min<std::int64_t>(total, 1) : std::min(given, total);
  const std::int64_t blank = logits.vocabularySize() - 1;
  const auto vocabularySize = static_cast<std::int64_t>(vocab_.size());

  std::vector<TextToken> tokens;
  std::optional<std::int64_t> previous;
  for (std::int64_t z = 0; z < frames; ++z) {
    const std::int64_t id = logits.argmax(z);
    const double end = offset + static_cast<double>(z + 1) * frameSeconds;
    // With offset 0, the ids 7, 7, blank, 7 give two tokens: 0 to 0.16 s, lengthened by the
    // repeat, and 0.24 to 0.32 s.
    if (previous == id && id != blank && !tokens.empty()) {
      tokens.back().end = end;
    } else if (id != blank && previous != id && id != 0 && id < vocabularySize) {
      tokens.push_back({vocab_[static_cast<std::size_t>(id)],
                        offset + static_cast<double>(z) * frameSeconds, end});
    }
    // Blanks are remembered too, which is what lets the same id start a new token after one.
    previous = id;
  }
  return tokens;
}

}  // namespace parlune
