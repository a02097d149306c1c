/*
 * Runs each input alone through a model for reference results, then repeats the same predictions
 * from several threads and reports a result whose bits differ. Random inputs are built from the
 * model's own description and a seed, so a failure can be reproduced. The threads share the model,
 * the inputs and the references for reading, and each writes only its own message slot.
 */
#include "mlmodel/ConcurrentPredictions.h"

#include <cstring>
#include <exception>
#include <latch>
#include <random>
#include <thread>

#include "coreml/MLDictionaryFeatureProvider.h"

namespace mlmodel {

namespace {

using Outputs = std::vector<std::vector<float>>;

// Outputs follow the order of outputNames, so two results of one model can be compared by
// position.
Outputs predict(const coreml::MLModel& model, const FeatureArrays& inputs) {
  coreml::MLDictionaryFeatureProvider provider(inputs);
  auto result = model.prediction(provider);
  Outputs outs;
  for (const auto& name : model.modelDescription().outputNames) {
    outs.push_back(result->featureValue(name)->multiArrayValue()->toFloats());
  }
  return outs;
}

// Comparing bytes rather than floats lets NaNs with equal bits match and tells 0.0 from -0.0.
bool sameBits(const Outputs& a, const Outputs& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].size() != b[k].size() ||
        std::memcmp(a[k].data(), b[k].data(), a[k].size() * sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

FeatureArrays randomInputs(const coreml::MLModel& model, std::uint32_t seed,
                           const std::map<std::string, std::vector<std::int64_t>>& shapes) {
  // One generator serves all inputs in the map's order, so adding or renaming an input also
  // changes the values of those after it.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> real(-1.0f, 1.0f);
  std::uniform_int_distribution<std::int32_t> integer(0, 1000);
  FeatureArrays inputs;
  for (const auto& [name, description] : model.modelDescription().inputDescriptionsByName) {
    const auto& constraint = description.multiArrayConstraint.value();
    const auto given = shapes.find(name);
    auto array = coreml::MLMultiArray::make(
        given != shapes.end() ? given->second : constraint.shape, constraint.dataType);
    const bool floats = constraint.dataType != coreml::MLMultiArrayDataType::int32;
    std::vector<float> values(static_cast<std::size_t>(array->count()));
    // Integers travel as floats too; 0 to 1000 are exact in a float.
    for (float& v : values) v = floats ? real(rng) : static_cast<float>(integer(rng));
    array->copyFromFloats(values.data());
    inputs[name] = array;
  }
  return inputs;
}

std::string concurrentDisagreement(const coreml::MLModel& model,
                                   const std::vector<FeatureArrays>& inputs,
                                   const ConcurrencyOptions& options) {
  std::vector<Outputs> lone;
  for (const auto& in : inputs) lone.push_back(predict(model, in));
  // One slot per thread, sized before the threads start, so no lock is needed.
  std::vector<std::string> found(static_cast<std::size_t>(options.threads));
  // The threads start together: a prediction of a small program is over before the next
  // thread would otherwise have started.
  std::latch start(options.threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < options.threads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      std::string& mine = found[static_cast<std::size_t>(t)];
      const std::size_t predictions = static_cast<std::size_t>(options.rounds) * inputs.size();
      try {
        // Each thread starts at another input, so that different inputs run at once.
        for (std::size_t n = 0; n < predictions && mine.empty(); ++n) {
          // With 3 inputs, thread 1 visits 1, 2, 0, 1 and so on. Without inputs the loop does not
          // run, so there is no division by zero.
          const std::size_t k = (n + static_cast<std::size_t>(t)) % inputs.size();
          if (!sameBits(predict(model, inputs[k]), lone[k])) {
            mine = "input " + std::to_string(k) + " differs from its lone result";
          }
        }
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would terminate the process.
        mine = std::string("a concurrent prediction failed: ") + e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& f : found) {
    // The lowest-numbered thread's message wins, not the earliest in time.
    if (!f.empty()) return f;
  }
  return {};
}

}  // namespace mlmodel
