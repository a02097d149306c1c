#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace coreml {
class MLMultiArray;
}

// The numeric pieces between the StyleTTS2 models: the seeded noise of the diffusion
// sampler, the Karras schedule, duration rounding, alignment, frame expansion, the one-frame
// shift, the style blend and multi-array conversions. Matrices are row-major float arrays.
// Operations whose sizes do not agree throw StyleTTS2Error::invalidTensorShape naming the
// operation, before anything is read or written.
namespace drovan {

// SplitMix64 with Box–Muller (cosine branch, 53-bit uniforms): one normal value per two
// draws. Seed 0 is replaced by 0xDEADBEEFCAFEBABE.
struct StyleTTS2NoiseSource {
  std::uint64_t state = 0;

  explicit StyleTTS2NoiseSource(std::uint64_t seed) noexcept;
  float nextGaussian() noexcept;
  std::vector<float> nextGaussianArray(std::int64_t count);
};

namespace StyleTTS2DiffusionSchedule {
// numSteps + 1 noise levels from sigmaMax down to sigmaMin, then a final 0. At least 2 steps.
std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);
}  // namespace StyleTTS2DiffusionSchedule

namespace StyleTTS2GlueOps {

struct Alignment {
  std::vector<float> matrix;  // N × totalFrames
  std::int64_t totalFrames = 0;
};

struct BlendedStyle {
  std::vector<float> ref128;
  std::vector<float> s128;
};

// Frames per token from [1, N, L] logits: the sum of the sigmoids of a token's L values,
// rounded half away from zero, at least 1. A logit that is not finite is refused.
std::vector<int> roundDurations(const coreml::MLMultiArray& logits);
// Row i holds 1 in the d_i columns after the durations before it; negative durations are
// refused.
Alignment buildAlignmentMatrix(const std::vector<int>& durations);
// The channels × totalFrames product of features (channels × realN) and alignment
// (realN × totalFrames).
std::vector<float> matmulAligned(const std::vector<float>& features, std::int64_t channels,
                                 std::int64_t realN, const std::vector<float>& alignment,
                                 std::int64_t totalFrames);
// The cols × rows transpose of a rows × cols matrix.
std::vector<float> transposeLast2D(const std::vector<float>& values, std::int64_t rows,
                                   std::int64_t cols);
// Each channel's frames moved one later; frame 0 repeats, the last frame is dropped.
std::vector<float> hifiganShift(const std::vector<float>& values, std::int64_t channels,
                                std::int64_t frames);
// Acoustic half weighted by alpha, prosodic half by beta, against the reference style.
BlendedStyle blendStyle(const std::vector<float>& sPred256, const std::vector<float>& refS256,
                        float alpha, float beta);

}  // namespace StyleTTS2GlueOps

namespace StyleTTS2MultiArray {
// A dense multi-array of the shape holding the values; their count must be the shape's
// product.
std::shared_ptr<coreml::MLMultiArray> makeFloat32(const std::vector<float>& values,
                                                  const std::vector<std::int64_t>& shape);
std::shared_ptr<coreml::MLMultiArray> makeInt32(const std::vector<std::int32_t>& values,
                                                const std::vector<std::int64_t>& shape);
// All elements as floats in row-major order, whatever the element type.
std::vector<float> extractFloats(const coreml::MLMultiArray& array);
std::vector<std::int64_t> shape(const coreml::MLMultiArray& array);
}  // namespace StyleTTS2MultiArray

}  // namespace drovan
