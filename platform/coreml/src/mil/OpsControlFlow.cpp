// cond and while_loop: each nested block is planned at load as a function of its own whose
// inputs are the block's declared inputs followed by the outer values it reads ("captures",
// passed to the step as arguments named "capture:<name>").
#include <atomic>
#include <string>
#include <vector>

#include "mil/OpsCommon.h"

namespace coreml::mil {

namespace {

// A guard against a loop whose condition never turns false.
std::atomic<std::int64_t> maxLoopIterations{std::int64_t{1} << 20};

std::vector<Tensor> runBlock(const OpContext& ctx, const CompiledFunction& block,
                             const std::vector<Tensor>& own) {
  std::vector<Tensor> slots(static_cast<std::size_t>(block.slotCount));
  if (own.size() > block.inputs.size()) ctx.fail("a nested block takes fewer values");
  for (std::size_t k = 0; k < block.inputs.size(); ++k) {
    const InputSpec& in = block.inputs[k];
    slots[in.slot] = k < own.size() ? own[k] : ctx.in(("capture:" + in.name).c_str());
  }
  block.execute(slots, ctx.state(), nullptr);
  std::vector<Tensor> out;
  for (const auto& o : block.outputs) out.push_back(o.slot >= 0 ? slots[o.slot] : o.constant);
  return out;
}

void condKernel(OpContext& ctx) {
  const Tensor& pred = ctx.in("pred");
  if (pred.count() != 1) ctx.fail("pred must be one boolean");
  const auto& blocks = ctx.blocks();
  auto out = runBlock(ctx, *blocks[pred.at(0) != 0 ? 0 : 1], {});
  if (static_cast<int>(out.size()) != ctx.outputCount()) {
    ctx.fail("the branch yields " + std::to_string(out.size()) + " values for " +
             std::to_string(ctx.outputCount()) + " outputs");
  }
  for (int k = 0; k < ctx.outputCount(); ++k) ctx.setOutput(k, std::move(out[k]));
}

void whileLoopKernel(OpContext& ctx) {
  std::vector<Tensor> vars;
  for (const Tensor* t : ctx.list("loop_vars")) vars.push_back(*t);
  if (static_cast<int>(vars.size()) != ctx.outputCount()) {
    ctx.fail("loop_vars holds " + std::to_string(vars.size()) + " values for " +
             std::to_string(ctx.outputCount()) + " outputs");
  }
  const auto& blocks = ctx.blocks();
  for (std::int64_t iteration = 0;; ++iteration) {
    if (iteration >= maxLoopIterations.load()) {
      ctx.fail("the loop did not finish in " + std::to_string(iteration) + " iterations");
    }
    auto cond = runBlock(ctx, *blocks[0], vars);
    if (cond.size() != 1 || cond[0].dtype == DType::string || cond[0].count() != 1) {
      ctx.fail("the loop condition must yield one boolean");
    }
    if (cond[0].at(0) == 0) break;
    auto next = runBlock(ctx, *blocks[1], vars);
    if (next.size() != vars.size()) {
      ctx.fail("the loop body yields " + std::to_string(next.size()) + " values for " +
               std::to_string(vars.size()) + " loop variables");
    }
    vars = std::move(next);
  }
  for (int k = 0; k < ctx.outputCount(); ++k) ctx.setOutput(k, std::move(vars[k]));
}

}  // namespace

void setLoopIterationLimit(std::int64_t limit) { maxLoopIterations = limit; }

void registerControlFlowOps(std::vector<OpSpec>& ops) {
  ops.push_back({"cond", {"pred"}, {}, 0, 4096, condKernel, false});
  ops.push_back({"while_loop", {"loop_vars"}, {}, 1, 4096, whileLoopKernel, false});
}

}  // namespace coreml::mil
