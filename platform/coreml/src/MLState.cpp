/*
 * Keeps the state buffers under their names and hands them out by shared pointer, so writes
 * through the result reach the stored array.
 */
#include "coreml/MLState.h"

#include "coreml/MLModelError.h"

namespace coreml {

MLState::MLState(std::map<std::string, std::shared_ptr<MLMultiArray>> buffers)
    : buffers_(std::move(buffers)) {}

std::shared_ptr<MLMultiArray> MLState::multiArray(const std::string& stateName) const {
  auto it = buffers_.find(stateName);
  if (it == buffers_.end()) {
    throw MLModelError(MLModelError::Code::generic, "Unknown state \"" + stateName + "\".");
  }
  return it->second;
}

}  // namespace coreml
