#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coreml/MLModelDescription.h"
#include "coreml/MLState.h"
#include "mil/MilAst.h"
#include "mil/Tensor.h"
#include "mil/TensorArena.h"
#include "platform/CancellationToken.h"

namespace coreml::mil {

class WeightFile;
class OpContext;
class CompiledFunction;

using KernelFn = void (*)(OpContext&);

struct OpSpec {
  const char* name;
  std::vector<const char*> required;
  std::vector<const char*> optional;
  int minOutputs = 1;
  int maxOutputs = 1;
  KernelFn kernel = nullptr;
  bool foldable = true;  // may run at load when every operand is constant
};

// The newest opset this runtime knows; functions with an unknown opset tag run as this one.
constexpr int kNewestOpset = 18;

// The release number of an opset tag: 15 for "ios15" (or "CoreML5"), 18 for "ios18"; the
// newest known for tags it does not recognise.
int opsetVersion(const std::string& tag);

// Looks an operation up by its MIL name; null when unknown.
const OpSpec* findOp(const std::string& name);

// A resolved argument: a runtime slot, a constant, or a list of either.
struct Operand {
  enum class Kind { slot, constant, list };
  Kind kind = Kind::constant;
  int slot = -1;
  Tensor constant;
  std::vector<Operand> items;
};

// State a kernel prepares once at load (packed weights, a fused tail of operations).
struct KernelPlan {
  virtual ~KernelPlan() = default;
};

struct Step {
  const OpSpec* spec = nullptr;
  std::string varName;
  std::vector<std::pair<std::string, Operand>> args;
  std::vector<int> outSlots;
  std::vector<TypeSpec> outTypes;
  std::vector<std::string> outNames;
  std::vector<int> releaseAfter;
  std::vector<int> dying;  // of releaseAfter, the values a step made (which it may overwrite)
  int line = 0;
  int opset = kNewestOpset;  // the iOS release of the function's opset: 15 for "ios15", …
  std::shared_ptr<KernelPlan> plan;
  // The nested blocks of cond (then, else) and while_loop (condition, body), each planned as
  // a function whose inputs are the block's own followed by the outer values it reads.
  std::vector<std::shared_ptr<const CompiledFunction>> blocks;
};

struct InputSpec {
  std::string name;
  int slot = -1;
  TypeSpec type;
  MLMultiArrayConstraint constraint;
};

struct OutputSpec {
  std::string name;
  int slot = -1;  // -1 when the output is a constant
  Tensor constant;
  TypeSpec type;
};

struct StateSpec {
  std::string name;
  int slot = -1;
  TypeSpec type;
};

// One function of a program, planned for execution: constants resolved, operations bound to
// kernels, each value given a slot and released after its last use.
class CompiledFunction {
 public:
  std::string modelName;
  std::string functionName;
  std::vector<InputSpec> inputs;
  std::vector<StateSpec> states;
  std::vector<OutputSpec> outputs;
  std::vector<Step> steps;
  int slotCount = 0;
  // The steps and outputs the planning visited: it grows with the program's length alone,
  // never with the product of two of its sizes (checked by the tests at n and 4n).
  std::uint64_t planningWork = 0;
  std::shared_ptr<WeightFile> weights;
  // The intermediate tensors' memory, planned per set of input shapes by the predictions.
  std::shared_ptr<FunctionMemory> memory = std::make_shared<FunctionMemory>();
  // False when loaded with rewrites off (see rewritesEnabled).
  bool rewritten = true;

  // Runs the steps over `slots` (inputs already placed). `state` is required when the
  // function declares states.
  void execute(std::vector<Tensor>& slots, MLState* state,
               const platform::CancellationToken* token) const;
};

// Whether loads rewrite a program for speed: operations computed at load when their operands
// are constants, chains of steps fused into one (attention, a product's or convolution's
// element-wise tail, a first convolution and the depthwise one after it), constant weights
// prepared for the CPU, results written over inputs that die there, and the intermediate
// memory planned once and reused. With rewrites off every operation runs as the program
// writes it, a step of its own on fresh memory: slow, for telling a fault of the rewrites
// from one of a kernel. The environment variable PARLUNE_COREML_REWRITES=off turns them off
// (read once per process); a RewritesSetting overrides it for the calling thread's loads.
bool rewritesEnabled();

// Whether each prediction of a loaded model also runs with rewrites off and fails, naming the
// output, when the two disagree (PARLUNE_COREML_REWRITES=check, or set by tests for the whole
// process); a stateful prediction runs the second time on a copy of the state.
bool rewritesChecked();
void setRewritesChecked(bool checked);

// What a value of PARLUNE_COREML_REWRITES asks for (null: the variable is not set). Any value
// but "off" and "check" leaves rewrites on and unchecked, and comes with a `warning` line that
// names the value and the accepted ones; the runtime prints it to standard error once per
// process, since a misspelt triage switch would otherwise change nothing without a word.
struct RewritesVariable {
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> warning;
};
RewritesVariable parseRewritesVariable(const char* value);

// Tests load a model both ways without touching the environment.
class RewritesSetting {
 public:
  explicit RewritesSetting(bool enabled);
  ~RewritesSetting();
  RewritesSetting(const RewritesSetting&) = delete;
  RewritesSetting& operator=(const RewritesSetting&) = delete;

 private:
  int previous_;
};

// Plans a parsed function; throws MLModelError naming the model for unknown operations,
// undefined names, bad constants and the like.
// `nested` plans a block of control flow: its inputs may be of unknown rank.
std::shared_ptr<CompiledFunction> compileFunction(const Program& program, const Function& function,
                                                  std::shared_ptr<WeightFile> weights,
                                                  const std::string& modelName,
                                                  bool nested = false);

// Gives every packed constant (Tensor::packed) that no kernel reads packed its expanded
// values, once, so that the predictions do not expand it at every step.
void expandUnreadPacked(CompiledFunction& function);
// Whether the kernel of `step` reads argument `name` packed when it is (the weights of the
// products, the inputs of the constexpr_ operations).
bool readsPacked(const Step& step, const std::string& name);

// Checks that a produced value fits a declared type (fixed dimensions and rank) and gives it
// the declared element type, converting between float and integer storage when needed.
Tensor conformToType(Tensor value, const TypeSpec& type, const std::string& what);

// The executing operation's view of its arguments and outputs.
class OpContext {
 public:
  OpContext(const Step& step, std::vector<Tensor>& slots, MLState* state,
            const platform::CancellationToken* token = nullptr)
      : step_(step), slots_(slots), state_(state), token_(token) {}

  bool has(const char* name) const;
  const Tensor& in(const char* name) const;
  const Tensor* opt(const char* name) const;
  std::vector<const Tensor*> list(const char* name) const;

  std::int64_t getInt(const char* name, std::int64_t fallback) const;
  double getFloat(const char* name, double fallback) const;
  bool getBool(const char* name, bool fallback) const;
  std::string getString(const char* name, const std::string& fallback) const;
  std::vector<std::int64_t> getInts(const char* name) const;
  // Argument `name` when it holds packed values (Tensor::packed), unexpanded; null otherwise.
  // Every other accessor gives packed values expanded.
  const Tensor* packedArg(const char* name) const;

  int outputCount() const { return static_cast<int>(step_.outSlots.size()); }
  const TypeSpec& outType(int k) const { return step_.outTypes[k]; }
  void setOutput(int k, Tensor t);
  // The value of argument `name` for an element-wise kernel to write its output into: when
  // this step reads it last, nothing else holds its storage, and it has `shape` and the float
  // (or integer) storage class. An empty tensor (null data) otherwise.
  Tensor dyingInput(const char* name, const Shape& shape, bool floats) const;
  MLState* state() const { return state_; }
  // The prediction's cancellation token (null when it has none): nested blocks run under it,
  // and a kernel that repeats work (a loop) polls it.
  const platform::CancellationToken* token() const { return token_; }
  // Throws the prediction's cancellation error once its token is cancelled.
  void checkCancellation() const;
  // The opset of the running function (see opsetVersion), for operations whose meaning
  // changed between releases.
  int opset() const { return step_.opset; }
  KernelPlan* plan() const { return step_.plan.get(); }

  const std::vector<std::shared_ptr<const CompiledFunction>>& blocks() const {
    return step_.blocks;
  }

  // For a fused step running the steps it replaced: the same values seen from `step`, and
  // the release of a value of theirs that no other step reads.
  OpContext forStep(const Step& step) const { return OpContext(step, slots_, state_, token_); }
  void release(int slot) const { slots_[slot] = Tensor(); }

  [[noreturn]] void fail(const std::string& message) const;

 private:
  const Operand* find(const char* name) const;
  const Tensor& resolve(const Operand& op) const;

  const Step& step_;
  std::vector<Tensor>& slots_;
  MLState* state_;
  const platform::CancellationToken* token_;
  // Packed values expanded for this step.
  mutable std::vector<std::pair<const Tensor*, std::unique_ptr<Tensor>>> expanded_;
};

}  // namespace coreml::mil
