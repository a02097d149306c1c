#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The model side of Core AI: a bundle opened as an AIModel exposes named inference functions
// whose inputs, outputs and states are n-dimensional arrays. Only what the toolkit uses.
namespace coreai {

enum class ScalarType { float16, float32, int32 };
std::size_t scalarSize(ScalarType type) noexcept;

// Shape and element type of an n-dimensional array; -1 marks a dynamic dimension.
struct NDArrayDescriptor {
  std::vector<std::int64_t> shape;
  ScalarType scalarType = ScalarType::float16;
  // The same descriptor with a fully known shape.
  NDArrayDescriptor resolvingDynamicDimensions(std::vector<std::int64_t> resolved) const {
    return {std::move(resolved), scalarType};
  }
};

// A dense row-major array owning its storage, cleared on creation. Throws
// std::invalid_argument for a dynamic or negative dimension.
class NDArray {
 public:
  explicit NDArray(NDArrayDescriptor descriptor);
  const std::vector<std::int64_t>& shape() const noexcept { return descriptor_.shape; }
  ScalarType scalarType() const noexcept { return descriptor_.scalarType; }
  std::int64_t count() const noexcept { return count_; }
  std::size_t byteCount() const noexcept { return storage_.size(); }
  void* data() noexcept { return storage_.data(); }
  const void* data() const noexcept { return storage_.data(); }

 private:
  NDArrayDescriptor descriptor_;
  std::int64_t count_ = 1;
  std::vector<std::byte> storage_;
};

struct InferenceFunctionDescriptor {
  std::vector<std::string> inputNames;  // declared order
  std::vector<std::string> stateNames;
  // Absent: no such feature, or one that is not an n-dimensional array.
  std::map<std::string, NDArrayDescriptor> inputs, outputs, states;
  std::optional<NDArrayDescriptor> inputDescriptor(const std::string& name) const;
  std::optional<NDArrayDescriptor> outputDescriptor(const std::string& name) const;
  std::optional<NDArrayDescriptor> stateDescriptor(const std::string& name) const;
};

class InferenceFunction {
 public:
  virtual ~InferenceFunction() = default;
  // Runs once: reads the inputs, reads and updates the states in place, writes the requested
  // outputs into the given arrays. Failures are thrown.
  virtual void run(const std::map<std::string, const NDArray*>& inputs,
                   const std::map<std::string, NDArray*>& states,
                   const std::map<std::string, NDArray*>& outputViews) = 0;
};

class AIModel {
 public:
  virtual ~AIModel() = default;
  virtual std::vector<std::string> functionNames() const = 0;
  virtual std::optional<InferenceFunctionDescriptor> functionDescriptor(
      const std::string& name) const = 0;
  // Throws when the function cannot be loaded.
  virtual std::shared_ptr<InferenceFunction> loadFunction(const std::string& name) = 0;
};

enum class ComputeUnitKind { cpu, gpu, neuralEngine };
struct SpecializationOptions {
  ComputeUnitKind preferredComputeUnitKind = ComputeUnitKind::gpu;
  bool expectFrequentReshapes = false;
};

}  // namespace coreai
