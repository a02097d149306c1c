#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "coreml/MLFeatureProvider.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLModelDescription.h"
#include "coreml/MLPredictionOptions.h"
#include "coreml/MLState.h"
#include "platform/CancellationToken.h"

namespace coreml {

namespace mil {
class CompiledFunction;
}

// A loaded compiled model folder (".mlmodelc"). The program is parsed, its constants
// resolved and its steps planned once at load; predictions then only execute. Predictions
// from several threads on one model are safe.
class MLModel {
 public:
  // Loads the folder with a configuration (a default one when null). Throws MLModelError.
  static std::shared_ptr<MLModel> load(
      const std::filesystem::path& url,
      std::shared_ptr<MLModelConfiguration> configuration = nullptr);

  // Compiling packages is not possible here: a ".mlpackage" (or anything that is not a
  // compiled folder) is refused with MLModelError. An already compiled folder is copied to
  // a new temporary folder whose URL is returned.
  static std::filesystem::path compileModel(const std::filesystem::path& url);

  // The function names of a compiled folder's program, without loading its weights.
  static std::vector<std::string> functionNames(const std::filesystem::path& url);

  const MLModelDescription& modelDescription() const noexcept { return description_; }
  const std::shared_ptr<MLModelConfiguration>& configuration() const noexcept {
    return configuration_;
  }
  const std::filesystem::path& url() const noexcept { return url_; }
  const std::string& functionName() const noexcept { return functionName_; }

  std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                const MLPredictionOptions& options = {}) const;
  // The asynchronous form: a blocking call that checks `token` between steps and throws an
  // MLModelError whose isCancellation() is true once it is cancelled. The check reaches into
  // control flow: the steps of a cond branch or a while_loop body, and every turn of a loop,
  // so a program that loops for hours stops within one step of the cancellation. Callers in
  // a task pass the task's token (dispatch::Task::currentToken()), so cancelling the task
  // stops its prediction; the forms without a token run to the end.
  std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                const MLPredictionOptions& options,
                                                const platform::CancellationToken& token) const;

  // A new state with every declared state buffer cleared; throws for a stateless function.
  std::shared_ptr<MLState> makeState() const;
  std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                const MLPredictionOptions& options = {}) const;
  std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input, MLState& state,
                                                const MLPredictionOptions& options,
                                                const platform::CancellationToken& token) const;

  ~MLModel();

 private:
  MLModel() = default;
  std::shared_ptr<MLFeatureProvider> run(const MLFeatureProvider& input, MLState* state,
                                         const MLPredictionOptions& options,
                                         const platform::CancellationToken* token) const;
  // The caller holds `state`'s lock.
  std::shared_ptr<MLFeatureProvider> runFunction(const mil::CompiledFunction& fn,
                                                 const MLFeatureProvider& input, MLState* state,
                                                 const MLPredictionOptions& options,
                                                 const platform::CancellationToken* token) const;

  std::filesystem::path url_;
  std::string functionName_;
  std::shared_ptr<MLModelConfiguration> configuration_;
  MLModelDescription description_;
  std::shared_ptr<const mil::CompiledFunction> function_;
  // The same function loaded with rewrites off, when predictions are checked against it.
  std::shared_ptr<const mil::CompiledFunction> plainFunction_;
};

}  // namespace coreml
