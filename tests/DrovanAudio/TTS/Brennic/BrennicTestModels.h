#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "mlmodel/MilWriter.h"

namespace drovan::brennic_test {

// What the tiny encoder computes from its inputs, for the token ids t[i] and mask x[i]:
//   m_p[k, i]    = (t[i] × meanScale + k × channelStep) × x[i]
//   logs_p[k, i] = logDeviation
//   logw[i]      = log(t[i] × durationScale + durationBias), or `fixedLogw` as it is
// Each output is cast to `outputType` (float16, float32 or float64).
struct EncoderScript {
  float meanScale = 0.01f;
  float channelStep = 0.001f;
  float logDeviation = -3.0f;
  float durationScale = 0.98f;
  float durationBias = 0.0f;
  std::optional<std::vector<float>> fixedLogw;
  // Token positions that "m_p" and "logs_p" cover (fewer than 512 makes them short).
  std::int64_t priorPositions = 512;
  mlmodel::DataType outputType = mlmodel::DataType::float32;
};

// The tiny bucket model: audio = flatten(z_p × gain + 0.5 × y_mask) repeated `repeats`
// times, cast to `outputType`; a frame's value thus shows the latent and the frame mask.
struct SynthesizerScript {
  float gain = 1.0f;
  std::int64_t repeats = 1;
  mlmodel::DataType outputType = mlmodel::DataType::float32;
};

void writeEncoder(const std::filesystem::path& folder, std::int64_t channels,
                  const EncoderScript& script);
void writeSynthesizer(const std::filesystem::path& folder, std::int64_t channels,
                      std::int64_t bucket, const SynthesizerScript& script);
// The encoder and the eight bucket models of a variant folder.
void writeVariantFolder(const std::filesystem::path& folder, std::int64_t channels,
                        const EncoderScript& encoder = {},
                        const SynthesizerScript& synthesizer = {});

}  // namespace drovan::brennic_test
