#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "Diarizer/LSEEND/LSEENDMetadata.h"
#include "Diarizer/LSEEND/LSEENDState.h"
#include "coreml/MLFeatureProvider.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLPredictionOptions.h"

namespace drovan {

// The feature provider of one LS-EEND stream: the mel chunk, its validity mask and the six
// state arrays. The model's state outputs are bound (as output backings) onto the very arrays
// that feed the state inputs, so each prediction advances the state in place; "probs" lands
// in an aligned array whose rows may be padded. Created once per feature provider and reused
// for every chunk; no lock of its own.
//
// Model interface: inputs "features" [1, melFrames, nMels], "valid_mask" [chunkSize],
// "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale" (the state,
// each written back through the output of the same name plus "_new"), output "probs"
// [1, chunkSize, maxSpeakers]; all float32.
class LSEENDInput : public coreml::MLFeatureProvider {
 public:
  // A fresh zeroed state unless one is given. Array allocation failures are thrown.
  explicit LSEENDInput(const LSEENDMetadata& metadata,
                       std::optional<LSEENDState> state = std::nullopt);

  std::set<std::string> featureNames() const override;
  std::shared_ptr<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

  const LSEENDState& state() const noexcept { return state_; }
  // Replaces the state and binds the model's state outputs to the new arrays.
  void setState(LSEENDState state);
  // Exchanges the state with `other` and binds the outputs to the arrays now held.
  void swapState(LSEENDState& other);
  void resetState() { state_.reset(); }

  std::int64_t warmupFrames() const noexcept { return warmupFrames_; }
  void setWarmupFrames(std::int64_t frames) noexcept { warmupFrames_ = frames; }

  // Copies the mask, then the mel frames, into the input arrays; a count that differs from
  // the array's is LSEENDError::invalidInputSize (a mel mismatch leaves the new mask in
  // place). Without a warm-up the number of zero mask entries is taken.
  void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                  std::optional<std::int64_t> warmupFrames = std::nullopt);

  const std::shared_ptr<coreml::MLMultiArray>& melFeatures() const noexcept { return mel_; }
  const std::shared_ptr<coreml::MLMultiArray>& decoderMask() const noexcept { return mask_; }
  const std::shared_ptr<coreml::MLMultiArray>& outputProbs() const noexcept { return probs_; }
  // Replaces the array "probs" is written into (same shape, float32; any strides).
  void setOutputProbs(std::shared_ptr<coreml::MLMultiArray> probs);
  const coreml::MLPredictionOptions& predictionOptions() const noexcept { return options_; }

 private:
  void bindOutputBackings();

  LSEENDState state_;
  std::shared_ptr<coreml::MLMultiArray> mel_;
  std::shared_ptr<coreml::MLMultiArray> mask_;
  std::shared_ptr<coreml::MLMultiArray> probs_;
  coreml::MLPredictionOptions options_;
  std::int64_t warmupFrames_ = 0;
};

}  // namespace drovan
