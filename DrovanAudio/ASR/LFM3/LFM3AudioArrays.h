#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

using LFM3AudioArrayMap = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;

// Prediction buffers of the LFM3 models, made once per model function and reused. Failures
// of the array creation propagate unchanged.
std::shared_ptr<coreml::MLMultiArray> makeFloat16Array(const std::vector<std::int64_t>& shape,
                                                       std::uint16_t fill = 0);
std::shared_ptr<coreml::MLMultiArray> makeInt32Array(const std::vector<std::int64_t>& shape,
                                                     std::int32_t fill = 0);

// One zero array per multi-array input of the model's description, with the declared shape:
// int32 for int32 inputs, float16 for every other type (float32 inputs included).
LFM3AudioArrayMap zeroInputs(const coreml::MLModel& model);
// The same over the outputs; an output without a static shape throws invalidModel.
LFM3AudioArrayMap zeroOutputs(const coreml::MLModel& model);
// The array under `name`; throws invalidModel "missing tensor <name>" when absent.
const std::shared_ptr<coreml::MLMultiArray>& tensor(const std::string& name,
                                                    const LFM3AudioArrayMap& arrays);

// Positional access is checked against the array when a function's buffers are made: a
// tensor that cannot hold what the runtime writes or reads is an invalid model, named here.
// Throws invalidModel "<name> has shape [..], expected <what>" unless the array has exactly
// `rank` dimensions, each at least the given minimum (-1: any).
void requireShape(const std::string& name, const coreml::MLMultiArray& array,
                  const std::vector<std::int64_t>& minimum, const std::string& what);
// Throws invalidModel unless the array holds elements of the given type.
void requireDataType(const std::string& name, const coreml::MLMultiArray& array,
                     coreml::MLMultiArrayDataType type);

}  // namespace drovan
