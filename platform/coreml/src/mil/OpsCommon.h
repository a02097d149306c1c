#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mil/CompiledFunction.h"
#include "mil/Tensor.h"

namespace coreml::mil {

// Registration of each family of operations into the one table.
void registerElementwiseOps(std::vector<OpSpec>& ops);
void registerLinalgOps(std::vector<OpSpec>& ops);
void registerShapeOps(std::vector<OpSpec>& ops);
void registerReduceOps(std::vector<OpSpec>& ops);
void registerRecurrentOps(std::vector<OpSpec>& ops);
void registerStateOps(std::vector<OpSpec>& ops);
void registerSortOps(std::vector<OpSpec>& ops);
void registerIndexingOps(std::vector<OpSpec>& ops);
void registerRandomOps(std::vector<OpSpec>& ops);
void registerNNOps(std::vector<OpSpec>& ops);
void registerEinsumOps(std::vector<OpSpec>& ops);
void registerPoolOps(std::vector<OpSpec>& ops);
void registerResizeOps(std::vector<OpSpec>& ops);
void registerRnnOps(std::vector<OpSpec>& ops);
void registerCompressionOps(std::vector<OpSpec>& ops);
void registerControlFlowOps(std::vector<OpSpec>& ops);

// The most iterations a while_loop may take before it fails; lowered by the fuzz target.
void setLoopIterationLimit(std::int64_t limit);
// Called at the start of every turn of every while_loop with the turn's number (from 0), on
// the predicting thread; for tests that act at a given turn. Null (the default) for none.
using LoopTurnObserver = void (*)(std::int64_t turn);
void setLoopTurnObserver(LoopTurnObserver observer);

// The process-wide start of the random operations' draws without a seed, made at first use
// (from the system's random device) and advanced by every such draw.
std::atomic<std::uint64_t>& unseededDrawStart();

// A size for a message: "512.0 MB", "3.1 GB".
std::string bytesText(std::uint64_t bytes);

// Wraps a negative axis; fails through `ctx` when outside [-rank, rank).
int normalizeAxis(const OpContext& ctx, std::int64_t axis, int rank);

// numpy broadcasting of several shapes; fails through `ctx` when incompatible.
Shape broadcastShapes(const OpContext& ctx, const std::vector<const Shape*>& shapes);

// Calls row(offsets, increments, length) for each innermost row of `out`, with the element
// offsets of each input (broadcast dimensions have stride 0).
void forEachBroadcastRow(const Shape& out, const std::vector<const Shape*>& ins,
                         const std::function<void(const std::int64_t* offsets,
                                                  const std::int64_t* incs, std::int64_t n)>& row);

// Row-major strides of a shape.
std::vector<std::int64_t> stridesOf(const Shape& shape);

// Copies `x` into a new tensor laid out as `outShape`, the element at index (i0, i1, …) taken
// from x at base + Σ ik·srcStride[k] (strides in elements, negative ones allowed).
Tensor stridedGather(const Tensor& x, const Shape& outShape,
                     const std::vector<std::int64_t>& srcStride, std::int64_t base);

// The elements a numpy-style slice (arguments "begin", "end" and the optional "stride",
// "begin_mask", "end_mask", "squeeze_mask") selects from a tensor of `shape`: `counts` and
// `strides` per axis from element `base`; `resultShape` drops the squeezed axes.
struct SliceWindow {
  Shape counts;
  std::vector<std::int64_t> strides;
  std::int64_t base = 0;
  Shape resultShape;
};
SliceWindow resolveSliceByIndex(const OpContext& ctx, const Shape& shape);

// The size of the calling thread's OpenMP team (shared with oneDNN): the thread setting,
// lowered to OMP_THREAD_LIMIT and to what the process can create and, inside a prediction or
// load, to the thread's part of the cores that all the process's predictions share
// (CoreBudget.h), and to the CPUs the thread may run on; 1 inside any parallel region (ours,
// oneDNN's or the application's own, whatever libgomp would grant a nested one). Sets the
// calling thread's OpenMP thread count to it and turns its dynamic teams off (so that every
// region gets the team asked for), so call it before handing work to oneDNN.
int threadTeamSize();

// Puts the calling thread's OpenMP settings (its thread count and dynamic teams), which
// threadTeamSize changes, back as they were when it ends: the application's own parallel
// regions are sized as it set them, whatever a load or prediction did in between.
class OpenMpSettingScope {
 public:
  OpenMpSettingScope();
  ~OpenMpSettingScope();
  OpenMpSettingScope(const OpenMpSettingScope&) = delete;
  OpenMpSettingScope& operator=(const OpenMpSettingScope&) = delete;

 private:
  int threads_;
  int dynamic_;
};

// While one lives, the calling thread's work stays on the calling thread: threadTeamSize()
// answers 1 (so oneDNN, told one thread, starts no team either). The executor holds one
// around each step, set from the step's work; nested scopes restore the outer choice. One
// that lets work on the team is where the thread's part of the shared cores is sized again.
class CallerOnlyScope {
 public:
  explicit CallerOnlyScope(bool callerOnly);
  ~CallerOnlyScope();
  CallerOnlyScope(const CallerOnlyScope&) = delete;
  CallerOnlyScope& operator=(const CallerOnlyScope&) = delete;

 private:
  bool outer_;
};

// A load and a prediction hold one. Under an OpenMP binding (OMP_PROC_BIND, OMP_PLACES) the
// first on the process's initial thread gives it the process's CPUs where libgomp pinned it
// to its first place as it loaded; a thread on the first place alone runs on the process's
// CPUs while one lives; on any thread, a pin libgomp makes at the thread's first region while
// one lives is undone as it ends. A thread the program keeps to other CPUs stays on them (see
// coreml/CpuThreads.h).
class UnpinnedScope {
 public:
  UnpinnedScope();
  ~UnpinnedScope();
  UnpinnedScope(const UnpinnedScope&) = delete;
  UnpinnedScope& operator=(const UnpinnedScope&) = delete;

 private:
  struct Mask;
  std::unique_ptr<Mask> saved_;
};

// The fewest elements a memory-bound pass (a copy, a bias, a normalisation) needs before it is
// split over the team: the fork and join of a team whose members are still spinning costs
// about what a pass over this many values does. An encoder layer's activations (a few hundred
// frames of width 1024) are split, so that they do not stay serial beside products that scale.
// On a machine busier than its cores, each parallel region also waits for every team member
// to be scheduled: fewer threads serve better there.
constexpr std::int64_t kParallelElements = std::int64_t{1} << 15;

// Splits work of `n` items (at least `grain` each) over the OpenMP team; runs on the caller
// when the work is small, the setting is one thread or no worker can be created. The items
// are split by threadTeamSize() (the same parts whatever team libgomp actually starts: a
// smaller one takes several parts per member).
// Exceptions thrown by `body` reach the caller.
void parallelFor(std::int64_t n, std::int64_t grain,
                 const std::function<void(std::int64_t begin, std::int64_t end)>& body);

}  // namespace coreml::mil
