#pragma once

namespace drovan {

// An error that knows the model cache is not to blame (deleting it cannot help).
class ModelCachePreservingError {
 public:
  virtual ~ModelCachePreservingError() = default;
  virtual bool preservesModelCache() const = 0;
};

}  // namespace drovan
