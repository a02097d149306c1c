#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "coreml/MLMultiArray.h"

namespace coreml {

// The mutable state of a stateful model: one buffer per declared state, created cleared.
// Buffers are writable in place; the functions of one model can share one state. A state
// must not be used by two predictions at the same time (predictions take its lock).
class MLState {
 public:
  explicit MLState(std::map<std::string, std::shared_ptr<MLMultiArray>> buffers);

  // The buffer of the named state; throws MLModelError for an unknown name.
  std::shared_ptr<MLMultiArray> multiArray(const std::string& stateName) const;
  const std::map<std::string, std::shared_ptr<MLMultiArray>>& buffers() const { return buffers_; }
  std::mutex& mutex() const { return mutex_; }

 private:
  std::map<std::string, std::shared_ptr<MLMultiArray>> buffers_;
  mutable std::mutex mutex_;
};

}  // namespace coreml
