#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "mil/ForkHeldMutex.h"
#include "mil/Tensor.h"

namespace coreml::mil {

struct ArenaPlan;
class ArenaRun;

// The memory of a function's intermediate tensors, planned once per set of input shapes.
// The first prediction with given shapes takes its tensors from the heap and records the size
// and the lifetime of each; the plan then places them at fixed offsets of one block, which
// later predictions with the same shapes reuse: no allocation, page fault or clearing per op.
// A prediction that allocates differently from the plan (values decide a shape) takes the
// heap for the rest of its tensors, and a planned place still held by a tensor that outlived
// its planned lifetime is never handed out twice. Thread-safe: concurrent predictions each
// lease their own block.
class FunctionMemory {
 public:
  struct Entry;

  // Unplanned memory (`planned` false) leaves every tensor on the heap.
  explicit FunctionMemory(bool planned = true);
  ~FunctionMemory();
  FunctionMemory(const FunctionMemory&) = delete;
  FunctionMemory& operator=(const FunctionMemory&) = delete;

  // Makes Tensor::make on the calling thread take its storage from this function's memory
  // until the lease ends. Declare the lease before the tensors of the run, so that it ends
  // after them; call completed() when the prediction has succeeded (only a complete run
  // becomes a plan).
  class Lease {
   public:
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    void completed() { completed_ = true; }

   private:
    friend class FunctionMemory;
    Lease(FunctionMemory* owner, std::shared_ptr<Entry> entry, std::shared_ptr<ArenaRun> run);
    FunctionMemory* owner_;
    std::shared_ptr<Entry> entry_;
    std::shared_ptr<ArenaRun> run_;
    ArenaRun* previous_ = nullptr;
    bool completed_ = false;
  };

  Lease lease(const std::vector<const Shape*>& inputShapes);

  // The bytes of the planned blocks held now (for tests and benchmarks).
  std::size_t plannedBytes() const;

 private:
  void giveBack(Entry& entry, const std::shared_ptr<ArenaRun>& run, bool completed);

  mutable ForkHeldMutex mutex_{ForkHeldMutex::Kind::functionMemory};
  std::vector<std::shared_ptr<Entry>> entries_;  // most recently used last
  bool planned_ = true;
};

// The memory one program may take: its constants and the intermediate values alive at once
// (from their declared types). A program that needs more is refused at load. The machine's
// physical memory, or the process's address-space limit when lower; tests set another
// (0 restores the machine's).
std::uint64_t programMemoryLimit();
void setProgramMemoryLimit(std::uint64_t bytes);

// Storage from the calling thread's leased memory; null when no lease is active.
std::shared_ptr<void> allocateFromLease(std::size_t bytes);

}  // namespace coreml::mil
