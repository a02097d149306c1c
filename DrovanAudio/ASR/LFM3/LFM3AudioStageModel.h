#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "coreml/MLModel.h"

namespace drovan {

// One backbone stage function: loaded, or a loader run when the function is first needed
// (safe to call from any thread; it returns the model or throws).
struct LFM3AudioStageModel {
  using Loader = std::function<std::shared_ptr<coreml::MLModel>()>;
  std::variant<std::shared_ptr<coreml::MLModel>, Loader> model;

  static LFM3AudioStageModel loaded(std::shared_ptr<coreml::MLModel> m) { return {std::move(m)}; }
  static LFM3AudioStageModel deferred(Loader loader) { return {std::move(loader)}; }
  bool isDeferred() const noexcept { return model.index() == 1; }
  // The model, loading it when deferred.
  std::shared_ptr<coreml::MLModel> resolve() const {
    return isDeferred() ? std::get<Loader>(model)() : std::get<0>(model);
  }
};

}  // namespace drovan
