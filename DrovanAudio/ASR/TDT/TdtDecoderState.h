#pragma once

#include <memory>
#include <optional>

#include "coreml/MLFeatureProvider.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

// The prediction network's recurrent state carried from one decoder call to the next.
struct TdtDecoderState {
  static constexpr int hiddenWidth = 640;

  // Zeroed aligned arrays [decoderLayers, 1, 640]. Throws ASRError.processingFailed when
  // the layer count is not positive or the arrays cannot be allocated, so that library
  // callers can report the failure instead of losing the process.
  explicit TdtDecoderState(int decoderLayers);
  // The same for callers without an error path of their own; it still throws, since the
  // toolkit must not end its host process.
  static TdtDecoderState make(int decoderLayers);
  // A deep copy for retries: new arrays with the same values, no cached projection.
  static TdtDecoderState copying(const TdtDecoderState& other);

  // Takes "h_out" and "c_out" from a prediction result; a missing one keeps the old array.
  void update(const coreml::MLFeatureProvider& result);

  std::shared_ptr<coreml::MLMultiArray> hiddenState;
  std::shared_ptr<coreml::MLMultiArray> cellState;
  std::optional<int> lastToken;
  std::shared_ptr<coreml::MLMultiArray> predictorOutput;  // null when absent
  std::optional<int> timeJump;

 private:
  TdtDecoderState() = default;
};

}  // namespace drovan
