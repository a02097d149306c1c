/*
 * Allocates, copies and advances the two recurrent arrays of the prediction network. A new state
 * starts at zero, update swaps in the arrays of a prediction result, and copying makes a state
 * that shares no array with its source.
 */
#include "ASR/TDT/TdtDecoderState.h"

#include <exception>
#include <string>

#include "ASR/Types/ASRError.h"
#include "Shared/ML/ANEMemoryUtils.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/MLMultiArrayHelpers.h"

namespace drovan {

namespace {

// Turns platform and out-of-memory failures into ASRError, so callers of the constructor have a
// single error type to handle.
std::shared_ptr<coreml::MLMultiArray> allocateState(int decoderLayers) {
  if (decoderLayers < 1)
    throw ASRError::processingFailed("Failed to allocate decoder state: invalid layer count " +
                                     std::to_string(decoderLayers));
  try {
    auto array =
        ANEMemoryUtils::createAlignedArray({decoderLayers, 1, TdtDecoderState::hiddenWidth},
                                           coreml::MLMultiArrayDataType::float32, true);
    fill(*array, 0.0);
    return array;
  } catch (const platform::Error& e) {
    throw ASRError::processingFailed("Failed to allocate decoder state: " + e.description());
  } catch (const std::bad_alloc&) {
    throw ASRError::processingFailed("Failed to allocate decoder state: out of memory");
  }
}

}  // namespace

TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(allocateState(decoderLayers)), cellState(allocateState(decoderLayers)) {}

TdtDecoderState TdtDecoderState::make(int decoderLayers) { return TdtDecoderState(decoderLayers); }

// New arrays are needed because the decoder uses a state's arrays as output buffers; a plain copy
// would share them and change along with the original. predictorOutput stays null, so a decode
// continuing from a known last token has to run the prediction network before its first joint
// call.
TdtDecoderState TdtDecoderState::copying(const TdtDecoderState& other) {
  TdtDecoderState copy;
  copy.hiddenState =
      coreml::MLMultiArray::make(other.hiddenState->shape(), coreml::MLMultiArrayDataType::float32);
  copyValues(*copy.hiddenState, *other.hiddenState);
  copy.cellState =
      coreml::MLMultiArray::make(other.cellState->shape(), coreml::MLMultiArrayDataType::float32);
  copyValues(*copy.cellState, *other.cellState);
  copy.lastToken = other.lastToken;
  copy.timeJump = other.timeJump;
  return copy;
}

void TdtDecoderState::update(const coreml::MLFeatureProvider& result) {
  if (auto h = ml::arrayFeature(result, "h_out")) hiddenState = std::move(h);
  if (auto c = ml::arrayFeature(result, "c_out")) cellState = std::move(c);
}

}  // namespace drovan
