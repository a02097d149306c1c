#pragma once

// Checks that predictions running at the same time on one loaded model (a transcription's
// windows on a worker pool) each compute what a lone prediction computes: the lone result of
// every input is taken first, one prediction at a time; then several threads predict all the
// inputs at once, many times over, and every result must equal the lone one bit for bit.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"

namespace mlmodel {

using FeatureArrays = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;

// An array for every input the model declares, at its default shape or at the one `shapes`
// gives it (an input of flexible shape): floats drawn uniformly from [-1, 1], integers from
// [0, 1000], all from `seed`.
FeatureArrays randomInputs(const coreml::MLModel& model, std::uint32_t seed,
                           const std::map<std::string, std::vector<std::int64_t>>& shapes = {});

struct ConcurrencyOptions {
  int threads = 4;
  int rounds = 3;  // how often each thread predicts every input
};

// The first concurrent result that differs from its input's lone result (or a concurrent
// prediction that fails), described; empty when all agree.
std::string concurrentDisagreement(const coreml::MLModel& model,
                                   const std::vector<FeatureArrays>& inputs,
                                   const ConcurrencyOptions& options = {});

}  // namespace mlmodel
