#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ASR/SenseVoice/SenseVoiceModels.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

// The loaded SenseVoice models run over one stretch of speech: samples to features, features
// to CTC logits. What a caller makes of the logits (text with tags, timed tokens) and how it
// reports a missing or odd output is its own.
//
// Immutable after construction and safe to share between threads; every call makes its own
// arrays.
class SenseVoiceRunner {
 public:
  // Reads the encoder's accepted "speech" frame counts; never fails.
  explicit SenseVoiceRunner(SenseVoiceModels models);

  const SenseVoiceModels& models() const noexcept { return models_; }
  // Encoder frame counts accepted for "speech", ascending, never empty. Enumerated and fixed
  // shapes give their own counts; a range gives the standard buckets inside it (its default
  // shape shows only the lower bound).
  const std::vector<int>& acceptedFrameCounts() const noexcept { return accepted_; }
  int longestFrameCount() const noexcept { return accepted_.back(); }

  // The preprocessor's "features" for 16 kHz mono samples; null when it gives none.
  std::shared_ptr<coreml::MLMultiArray> features(std::span<const float> samples) const;

  // The encoder's "ctc_logits" for the first `frames` feature frames of `features`
  // ([1, F, 560] with 1 ≤ frames ≤ min(F, longestFrameCount())), padded with zeros to the
  // smallest accepted count that holds them; null when the encoder gives none.
  std::shared_ptr<coreml::MLMultiArray> logits(const coreml::MLMultiArray& features, int frames,
                                               std::int32_t language, std::int32_t textNorm) const;

 private:
  SenseVoiceModels models_;
  std::vector<int> accepted_;
};

}  // namespace drovan
