#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace coreml {
class MLFeatureProvider;
class MLMultiArray;
}  // namespace coreml

// Checked reads of the live models' outputs and the small input arrays they take. Outputs
// come from downloaded models: their element type, rank and size are checked before anything
// is read, and float16 values are widened.
namespace drovan::streaming {

// A [1, channels, frames] output as dense floats: value (c, t) at c × frames + t.
struct ChannelFrames {
  std::int64_t channels = 0;
  std::int64_t frames = 0;
  std::vector<float> values;
  float at(std::int64_t channel, std::int64_t frame) const {
    return values[static_cast<std::size_t>(channel * frames + frame)];
  }
  // Column t as a new float32 [1, channels, 1] array.
  std::shared_ptr<coreml::MLMultiArray> frameArray(std::int64_t frame) const;
};

// Element types that read as floats: float32 and float16. Anything else throws
// ASRError.processingFailed naming the output.
void requireFloatType(const coreml::MLMultiArray& array, const std::string& name);
// A rank-3 float output with batch 1 and at least one channel.
ChannelFrames channelFrames(const coreml::MLMultiArray& array, const std::string& name);
// A float output of any rank, every element in logical order.
std::vector<float> floatValues(const coreml::MLMultiArray& array, const std::string& name);
// Element 0 of an int32 output.
std::int32_t firstInt32(const coreml::MLMultiArray& array, const std::string& name);

std::shared_ptr<coreml::MLMultiArray> int32Array(const std::vector<std::int64_t>& shape,
                                                 std::int32_t value);

}  // namespace drovan::streaming
