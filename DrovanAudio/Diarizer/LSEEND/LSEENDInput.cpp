/*
 * Keeps the arrays one stream feeds to the model and points the model's outputs back at them, so
 * that one chunk's state results become the next chunk's state inputs without a copy. A caller
 * fills the mel and mask arrays through loadInputs, and the prediction then pulls inputs by name
 * through featureValue. Since the output options hold references to particular arrays, replacing
 * the state or the probabilities array has to be followed by a rebind.
 */
#include "Diarizer/LSEEND/LSEENDInput.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Diarizer/LSEEND/LSEENDError.h"
#include "Shared/ML/ANEMemoryUtils.h"
#include "coreml/MLFeatureValue.h"

namespace drovan {
namespace {

// The order must match LSEENDState's array indices: entry i names input array i and, with "_new"
// added, the output written back into it, so "enc_kv_new" lands in the array read as "enc_kv".
constexpr const char* kStateNames[LSEENDState::kArrayCount] = {
    "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale"};

LSEENDState makeState(const LSEENDMetadata& metadata, std::optional<LSEENDState>& given) {
  if (given) return std::move(*given);
  return LSEENDState(metadata);
}

void copyInto(coreml::MLMultiArray& array, std::span<const float> values) {
  // The count is checked before a byte is written, so a mismatch leaves this array as it was.
  if (static_cast<std::int64_t>(values.size()) != array.count()) {
    throw LSEENDError::inputSizeMismatch(static_cast<long long>(values.size()), array.count());
  }
  if (values.empty()) return;
  // The input arrays are dense float32 made here: one contiguous copy.
  std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(float));
}

}  // namespace

LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(makeState(metadata, state)),
      mel_(coreml::MLMultiArray::make({1, metadata.melFrames(), metadata.nMels},
                                      coreml::MLMultiArrayDataType::float32)),
      mask_(
          coreml::MLMultiArray::make({metadata.chunkSize}, coreml::MLMultiArrayDataType::float32)),
      probs_(ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers},
                                                coreml::MLMultiArrayDataType::float32, false)) {
  bindOutputBackings();
}

std::set<std::string> LSEENDInput::featureNames() const {
  std::set<std::string> names{"features", "valid_mask"};
  for (const char* name : kStateNames) names.insert(name);
  return names;
}

std::shared_ptr<coreml::MLFeatureValue> LSEENDInput::featureValue(const std::string& name) const {
  if (name == "features") return coreml::MLFeatureValue::make(mel_);
  if (name == "valid_mask") return coreml::MLFeatureValue::make(mask_);
  for (int i = 0; i < LSEENDState::kArrayCount; ++i) {
    if (name == kStateNames[i]) return coreml::MLFeatureValue::make(state_.array(i));
  }
  return nullptr;
}

void LSEENDInput::setState(LSEENDState state) {
  state_ = std::move(state);
  bindOutputBackings();
}

void LSEENDInput::swapState(LSEENDState& other) {
  std::swap(state_, other);
  bindOutputBackings();
}

void LSEENDInput::setOutputProbs(std::shared_ptr<coreml::MLMultiArray> probs) {
  probs_ = std::move(probs);
  bindOutputBackings();
}

// Rebuilt from the arrays held now; without this after a replacement, the model would go on
// writing into the old arrays while reading its inputs from the new ones.
void LSEENDInput::bindOutputBackings() {
  options_.outputBackings.clear();
  for (int i = 0; i < LSEENDState::kArrayCount; ++i) {
    options_.outputBackings[std::string(kStateNames[i]) + "_new"] = state_.array(i);
  }
  options_.outputBackings["probs"] = probs_;
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmupFrames) {
  copyInto(*mask_, decoderMask);
  copyInto(*mel_, melFeatures);
  // With no explicit warm-up, a mask of 0, 0, 1, 1 gives 2. The zeros are counted wherever they
  // stand, while predict skips that many rows from the front, so the zeros belong at the start of
  // the mask.
  warmupFrames_ = warmupFrames.value_or(std::count(decoderMask.begin(), decoderMask.end(), 0.0f));
}

}  // namespace drovan
