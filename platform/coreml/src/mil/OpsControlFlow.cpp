// cond and while_loop: each nested block is planned at load as a function of its own whose
// inputs are the block's declared inputs followed by the outer values it reads ("captures",
// passed to the step as arguments named "capture:<name>").
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "coreml/MLModelError.h"
#include "mil/OpsCommon.h"
#include "mil/TensorArena.h"

namespace coreml::mil {

namespace {

// A guard against a loop whose condition never turns false.
std::atomic<std::int64_t> maxLoopIterations{std::int64_t{1} << 20};
std::atomic<LoopTurnObserver> loopTurnObserver{nullptr};

std::vector<Tensor> runBlock(const OpContext& ctx, const CompiledFunction& block,
                             const std::vector<Tensor>& own) {
  std::vector<Tensor> slots(static_cast<std::size_t>(block.slotCount));
  if (own.size() > block.inputs.size()) ctx.fail("a nested block takes fewer values");
  for (std::size_t k = 0; k < block.inputs.size(); ++k) {
    const InputSpec& in = block.inputs[k];
    slots[in.slot] = k < own.size() ? own[k] : ctx.in(("capture:" + in.name).c_str());
  }
  // The block's steps poll the prediction's cancellation like the function's own.
  block.execute(slots, ctx.state(), ctx.token());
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

// The bytes a loop's values hold (elements are held in 4 bytes).
std::uint64_t heldBytes(const std::vector<Tensor>& values) {
  std::uint64_t total = 0;
  for (const Tensor& v : values) {
    if (v.dtype != DType::string && v.data) total += static_cast<std::uint64_t>(v.count()) * 4;
  }
  return total;
}

// What the process can still take now: the machine's available memory and, under an
// address-space limit, what the limit leaves. Unknown parts count as unlimited.
std::uint64_t memoryLeft() {
  std::uint64_t left = UINT64_MAX;
  if (std::FILE* info = std::fopen("/proc/meminfo", "r")) {
    char line[128];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof line, info)) {
      if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
        left = static_cast<std::uint64_t>(kb) * 1024;
        break;
      }
    }
    std::fclose(info);
  }
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    unsigned long long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm && std::fscanf(statm, "%llu", &pages) == 1) {
      const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
      const std::uint64_t cap = limit.rlim_cur;
      left = std::min(left, cap > used ? cap - used : 0);
    }
    if (statm) std::fclose(statm);
  }
  return left;
}

// Values below this size are not checked against the memory left: reading it would cost more
// than a turn of a small loop (for larger ones it is a fraction of copying them once); the
// program's limit still bounds them.
constexpr std::uint64_t kSmallLoopValues = 4ull << 20;

// A body that grows its values (a value concatenated with itself, a row appended per turn)
// takes all memory long before the iteration limit. The next turn's values are estimated from
// the growth of the last one (by its ratio: exact for doubling, and for appending as many
// bytes each turn), and the loop is refused when they and the current values, both held
// while the body runs, would not fit: in the program's limit, nor, once they are large, in
// what the process can still take (the machine's memory is shared, and an address-space limit
// counts everything the process maps). The first turn sets no trend: a body often replaces a
// small placeholder with the real value.
void checkLoopGrowth(const OpContext& ctx, std::int64_t iteration, std::uint64_t before,
                     std::uint64_t after) {
  if (iteration < 1 || before == 0 || after <= before) return;
  const double next = static_cast<double>(after) * (static_cast<double>(after) / before);
  std::uint64_t available = programMemoryLimit();
  if (next >= static_cast<double>(kSmallLoopValues)) {
    // The current values are already taken from what is left.
    const std::uint64_t left = memoryLeft();
    if (left < available - std::min(available, after)) available = after + left;
  }
  if (static_cast<double>(after) + next <= static_cast<double>(available)) return;
  ctx.fail("the loop's values grow from " + bytesText(before) + " to " + bytesText(after) +
           " in iteration " + std::to_string(iteration + 1) +
           ": the next would need more than the " + bytesText(available) + " of memory available");
}

// The allocator's own failures carry no operation: a turn that meets one is reported as the
// loop's, with the turn and what its values held.
bool isAllocationFailure(const MLModelError& e) {
  const std::string& text = e.description();
  return text == "out of memory for a tensor" ||
         (text.rfind("a tensor of ", 0) == 0 &&
          text.find("elements is larger than the runtime allows") != std::string::npos);
}

std::vector<Tensor> runTurn(const OpContext& ctx, const CompiledFunction& block,
                            const std::vector<Tensor>& vars, std::int64_t iteration,
                            std::uint64_t bytes) {
  const auto fail = [&](const std::string& what) {
    ctx.fail("iteration " + std::to_string(iteration + 1) + ", with the loop's values at " +
             bytesText(bytes) + ": " + what);
  };
  try {
    return runBlock(ctx, block, vars);
  } catch (const MLModelError& e) {
    if (!isAllocationFailure(e)) throw;
    fail(e.description());
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  }
  return {};
}

void whileLoopKernel(OpContext& ctx) {
  std::vector<Tensor> vars;
  for (const Tensor* t : ctx.list("loop_vars")) vars.push_back(*t);
  if (static_cast<int>(vars.size()) != ctx.outputCount()) {
    ctx.fail("loop_vars holds " + std::to_string(vars.size()) + " values for " +
             std::to_string(ctx.outputCount()) + " outputs");
  }
  const auto& blocks = ctx.blocks();
  std::uint64_t bytes = heldBytes(vars);
  for (std::int64_t iteration = 0;; ++iteration) {
    // A caller stops a long loop through the prediction's token, between turns as between
    // the body's steps.
    if (auto observer = loopTurnObserver.load()) observer(iteration);
    ctx.checkCancellation();
    if (iteration >= maxLoopIterations.load()) {
      ctx.fail("the loop did not finish in " + std::to_string(iteration) + " iterations");
    }
    auto cond = runTurn(ctx, *blocks[0], vars, iteration, bytes);
    if (cond.size() != 1 || cond[0].dtype == DType::string || cond[0].count() != 1) {
      ctx.fail("the loop condition must yield one boolean");
    }
    if (cond[0].at(0) == 0) break;
    auto next = runTurn(ctx, *blocks[1], vars, iteration, bytes);
    if (next.size() != vars.size()) {
      ctx.fail("the loop body yields " + std::to_string(next.size()) + " values for " +
               std::to_string(vars.size()) + " loop variables");
    }
    vars = std::move(next);
    const std::uint64_t grown = heldBytes(vars);
    checkLoopGrowth(ctx, iteration, bytes, grown);
    bytes = grown;
  }
  for (int k = 0; k < ctx.outputCount(); ++k) ctx.setOutput(k, std::move(vars[k]));
}

}  // namespace

void setLoopIterationLimit(std::int64_t limit) { maxLoopIterations = limit; }
void setLoopTurnObserver(LoopTurnObserver observer) { loopTurnObserver = observer; }

void registerControlFlowOps(std::vector<OpSpec>& ops) {
  ops.push_back({"cond", {"pred"}, {}, 0, 4096, condKernel, false});
  ops.push_back({"while_loop", {"loop_vars"}, {}, 1, 4096, whileLoopKernel, false});
}

}  // namespace coreml::mil
