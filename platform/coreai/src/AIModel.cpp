/*
 * Allocates zeroed arrays from a descriptor and looks descriptors up by feature name, an unknown
 * name giving nullopt rather than an exception.
 */
#include "coreai/AIModel.h"

#include <stdexcept>

namespace coreai {

std::size_t scalarSize(ScalarType type) noexcept { return type == ScalarType::float16 ? 2 : 4; }

NDArray::NDArray(NDArrayDescriptor descriptor) : descriptor_(std::move(descriptor)) {
  // The count starts at 1, so an empty shape holds one element, while a zero dimension makes the
  // array empty. A float16 shape of {2, 3} gives 6 elements and 12 bytes.
  for (const auto dimension : descriptor_.shape) {
    // Checked before the product, where two dimensions of -1 would cancel out to a plausible
    // count.
    if (dimension < 0) throw std::invalid_argument("NDArray with an unresolved dimension");
    count_ *= dimension;
  }
  storage_.assign(static_cast<std::size_t>(count_) * scalarSize(descriptor_.scalarType),
                  std::byte{0});
}

namespace {
std::optional<NDArrayDescriptor> lookUp(const std::map<std::string, NDArrayDescriptor>& map,
                                        const std::string& name) {
  const auto found = map.find(name);
  if (found == map.end()) return std::nullopt;
  return found->second;
}
}  // namespace

std::optional<NDArrayDescriptor> InferenceFunctionDescriptor::inputDescriptor(
    const std::string& name) const {
  return lookUp(inputs, name);
}
std::optional<NDArrayDescriptor> InferenceFunctionDescriptor::outputDescriptor(
    const std::string& name) const {
  return lookUp(outputs, name);
}
std::optional<NDArrayDescriptor> InferenceFunctionDescriptor::stateDescriptor(
    const std::string& name) const {
  return lookUp(states, name);
}

}  // namespace coreai
