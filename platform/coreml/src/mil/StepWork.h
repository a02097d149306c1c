#pragma once

#include <cstdint>
#include <vector>

#include "mil/CompiledFunction.h"
#include "mil/Tensor.h"

namespace coreml::mil {

// A step's work on its current operands, in multiply-adds: for products and convolutions the
// multiply-adds they do (taken from the weight's and the input's sizes, rounded up where the
// exact count would need the step's own arithmetic), for every other step the values it reads
// and writes, each counted as kWorkPerValue multiply-adds (what a pass over memory costs per
// value, next to a product that reuses each value it reads many times).
// Only the operands' sizes are read: it is cheap enough to ask before every step.
std::int64_t estimateStepWork(const Step& step, const std::vector<Tensor>& slots);

// One value read by a memory-bound step, in multiply-adds.
constexpr std::int64_t kWorkPerValue = 32;

// Steps with less work than this run on the predicting thread alone, with no OpenMP team:
// waking a team (a futex call per member, and on a busy machine waiting for each member to
// be scheduled) costs tens of microseconds, what one core does in about a million
// multiply-adds. A voice-activity call is a few dozen such steps; an encoder's products are
// hundreds of times larger and keep the team.
constexpr std::int64_t kCallerOnlyWork = std::int64_t{1} << 20;

}  // namespace coreml::mil
