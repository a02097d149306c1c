#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mil/Activation.h"
#include "mil/CompiledFunction.h"
#include "mil/Tensor.h"

namespace coreml::mil {

// The element-wise operations that followed a product or convolution in the program and now
// run on its result inside the same step, in program order.
struct Epilogue {
  struct Item {
    enum class Kind : std::uint8_t { activation, scale, add };
    Kind kind = Kind::activation;
    Activation activation = Activation::relu;
    float scale = 1.0f;
    std::string operand;  // the step argument added (Kind::add)
  };
  std::vector<Item> items;

  // Applies items [first, end) to a computed result, broadcasting added operands like numpy
  // (the result may grow by broadcasting). For kernels and shapes without a library post-op.
  Tensor applyTo(OpContext& ctx, Tensor result, std::size_t first = 0) const;
};

// Products and convolutions that take an epilogue and prepare their constant weights at load.
bool takesEpilogue(const std::string& opName);

// The plan of such a step: its epilogue, and its constant weights reordered for the CPU once
// (the reordering happens here, at load, for the shapes the program declares).
// `declaredType` gives the type the program declares for a runtime value.
std::shared_ptr<KernelPlan> makeProductPlan(
    const Step& step, Epilogue epilogue,
    const std::function<const TypeSpec*(int slot)>& declaredType);

// The epilogue of a step, or null when it has none.
const Epilogue* epilogueOf(const OpContext& ctx);

}  // namespace coreml::mil
