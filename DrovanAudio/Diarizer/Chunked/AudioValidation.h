#pragma once

#include <span>

#include "Diarizer/Chunked/AudioValidationResult.h"

namespace drovan {

// The diarizer's stateless checks of audio and of embeddings.
struct AudioValidation {
  // Too short (under 1 s at 16 kHz), empty, too quiet (RMS under 0.01), in that order.
  AudioValidationResult validateAudio(std::span<const float> samples) const;
  // Not empty, every value finite and a Euclidean norm above 0.1.
  bool validateEmbedding(std::span<const float> embedding) const;
};

}  // namespace drovan
