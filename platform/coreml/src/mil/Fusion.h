#pragma once

#include "mil/CompiledFunction.h"

namespace coreml::mil {

// Rewrites a planned function's steps so that chains the converter emits run as one step:
// the attention pattern (matmul, scale, mask, softmax, matmul) as one kernel, and the
// activations, scales and additions that follow a product or convolution as its epilogue.
// Every product and convolution step gets a plan with its constant weights prepared.
// Runs before values are given their release points; values the function returns or that
// other steps read are never folded away.
void fuseSteps(CompiledFunction& function);

// A convolution over one input plane (a first layer) followed by the depthwise convolution
// that alone reads its result, run plane by plane so that the large intermediate result is
// never written out: both steps as they were planned (epilogues included), the first's
// arguments those of the fused step.
struct ConvChainPlan : KernelPlan {
  Step first, second;
};
const OpSpec& convChainOp();

// The kernel of a fused attention step: softmax(q · kᵀ · scale + mask) · v. Arguments "q",
// "k", "v", optional "mask", and the constant "scale".
const OpSpec& fusedAttentionOp();

// The steps a fused attention step replaced, in program order: run one after the other when
// the shapes are not ones the kernel takes (a vector for q or v, a mask that broadcasts the
// scores to more rows or columns), so that the program computes what it says.
struct AttentionPlan : KernelPlan {
  std::vector<Step> steps;
};

}  // namespace coreml::mil
