/*
 * Carries a Mimi decoder's streaming state from one frame to the next. loadInitial builds the
 * starting buffers; each decodeMimiFrame call then feeds them to the model with one latent and
 * replaces them with the outputs paired in PocketTtsMimiKeys. The frames of a stream must
 * therefore be decoded in order on the same MimiState, and since nothing here locks, two calls
 * must not share one at the same time.
 */
#include "TTS/PocketTTS/PocketTtsMimiState.h"

#include <cstring>

#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsConstants.h"
#include "TTS/PocketTTS/PocketTtsMimiKeys.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "foundation/FileManager.h"

namespace drovan::PocketTtsSynthesizer {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

MimiState MimiState::loadInitial(
    const std::filesystem::path& repositoryDirectory,
    const std::map<std::string, std::vector<std::int64_t>>& stateShapes) {
  const auto folder = repositoryDirectory / "constants_bin" / "mimi_init_state";
  MimiState state;
  for (const auto& [name, shape] : stateShapes) {
    bool empty = false;
    for (const auto dimension : shape) {
      if (dimension < 0) {
        throw PocketTTSError::processingFailed("Mimi state '" + name +
                                               "' has a negative dimension");
      }
      // The loop goes on after a zero so that a later negative dimension is still caught: {0, -1}
      // throws instead of counting as empty.
      empty |= dimension == 0;
    }
    // An empty shape is a scalar of one element.
    auto array = MLMultiArray::make(shape.empty() ? std::vector<std::int64_t>{1} : shape,
                                    MLMultiArrayDataType::float32);
    // A 0 dimension makes an empty buffer (a layer that keeps no history): it has nothing to
    // read from a file and is handed to the decoder as it is.
    const auto file = folder / (name + ".bin");
    // With an error_code the file test returns false instead of throwing, so a missing or
    // unreachable file leaves the new buffer as it is.
    std::error_code error;
    if (!empty && std::filesystem::is_regular_file(file, error)) {
      const std::string bytes = foundation::FileManager::readFile(file);
      const std::size_t expected = static_cast<std::size_t>(array->count()) * sizeof(float);
      // The size must match exactly: a shape of [1, 8, 4] has 32 elements and needs 128 bytes. A
      // file of another size is ignored rather than copied in part.
      if (bytes.size() == expected) std::memcpy(array->dataPointer(), bytes.data(), expected);
    }
    state.tensors[name] = std::move(array);
  }
  return state;
}

std::vector<float> floatValues(const MLMultiArray& array, std::int64_t count) {
  if (count < 0 || array.count() < count) {
    throw PocketTTSError::processingFailed("model output holds " + std::to_string(array.count()) +
                                           " values, expected at least " + std::to_string(count));
  }
  std::vector<float> values(static_cast<std::size_t>(count));
  // A raw copy is valid only for tightly packed float32. Float16 or strided arrays go through
  // number(), which converts one element at a time.
  if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
    std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
  } else {
    for (std::int64_t i = 0; i < count; ++i) {
      values[static_cast<std::size_t>(i)] = static_cast<float>(array.number(i));
    }
  }
  return values;
}

std::vector<float> decodeMimiFrame(std::span<const float> latent, MimiState& state,
                                   const coreml::MLModel& model, const PocketTtsMimiKeys& keys) {
  constexpr std::size_t latentDim = PocketTtsConstants::latentDim;
  // A longer latent is accepted, but only its first latentDim values are used.
  if (latent.size() < latentDim) {
    throw PocketTTSError::processingFailed("Mimi latent has " + std::to_string(latent.size()) +
                                           " values, expected " + std::to_string(latentDim));
  }
  auto latentArray =
      MLMultiArray::make({1, static_cast<std::int64_t>(latentDim)}, MLMultiArrayDataType::float32);
  std::memcpy(latentArray->dataPointer(), latent.data(), latentDim * sizeof(float));
  std::map<std::string, std::shared_ptr<MLMultiArray>> inputs{{"latent", latentArray}};
  for (const auto& pair : keys.stateMapping) {
    const auto found = state.tensors.find(pair.input);
    if (found == state.tensors.end() || !found->second) {
      throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
    }
    // The input map shares the state's array; nothing is copied.
    inputs[pair.input] = found->second;
  }
  const auto outputs = model.prediction(coreml::MLDictionaryFeatureProvider(inputs));
  // Gives null when the prediction, the named feature or its array is absent, so each caller can
  // throw an error that names what is missing.
  const auto read = [&](const std::string& name) -> std::shared_ptr<MLMultiArray> {
    const auto value = outputs ? outputs->featureValue(name) : nullptr;
    return value ? value->multiArrayValue() : nullptr;
  };
  const auto audio = read(keys.audioOutput);
  if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
  // The samples are copied out before any state is replaced, so missing or short audio throws with
  // the state still as it was before this frame.
  auto samples = floatValues(*audio, PocketTtsConstants::samplesPerFrame);
  for (const auto& pair : keys.stateMapping) {
    auto next = read(pair.output);
    if (!next) {
      throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output +
                                             " (for " + pair.input + ")");
    }
    // Stored under the input name, because that is the key the next frame looks up.
    state.tensors[pair.input] = std::move(next);
  }
  return samples;
}

}  // namespace drovan::PocketTtsSynthesizer
