#include "mil/TensorArena.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "coreml/MLModelError.h"

namespace coreml::mil {

namespace {

constexpr std::size_t kAlignment = 64;
constexpr std::size_t kHeap = SIZE_MAX;  // a planned tensor that stays on the heap
constexpr std::uint64_t kNeverFreed = UINT64_MAX;
constexpr std::size_t kShapeSets = 8;   // plans kept per function
constexpr std::size_t kIdleBlocks = 4;  // blocks kept per plan for concurrent runs

std::size_t roundedSize(std::size_t bytes) {
  return std::max(kAlignment, (bytes + kAlignment - 1) / kAlignment * kAlignment);
}

void* heapBytes(std::size_t bytes) {
  void* p = std::aligned_alloc(kAlignment, roundedSize(bytes));
  if (!p) throw MLModelError(MLModelError::Code::generic, "out of memory for a tensor");
  return p;
}

std::shared_ptr<void> heapStorage(std::size_t bytes) {
  return std::shared_ptr<void>(heapBytes(bytes), [](void* p) { std::free(p); });
}

// Storage the process gets back the moment it is freed: pages of its own for the tensors of
// a recording run and for a plan's block. From the heap, a run's freed tensors stay with the
// allocator (above what it trims) beside the block the plan takes next, and each large block
// freed raises the size below which the allocator keeps memory for the whole process. The
// sanitizers' builds keep the heap, whose guards catch a kernel writing past its tensor.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
std::shared_ptr<void> ownPages(std::size_t bytes) { return heapStorage(bytes); }
#else
std::shared_ptr<void> ownPages(std::size_t bytes) {
  constexpr std::size_t kFromBytes = 64 * 1024;
  if (bytes < kFromBytes) return heapStorage(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    throw MLModelError(MLModelError::Code::generic, "out of memory for a tensor");
  return std::shared_ptr<void>(p, [bytes](void* q) { ::munmap(q, bytes); });
}
#endif

thread_local ArenaRun* activeRun = nullptr;

}  // namespace

struct ArenaPlan {
  struct Block {
    std::size_t bytes = 0;
    std::size_t offset = kHeap;
    std::vector<std::uint32_t> sharing;  // other blocks whose bytes overlap this one's
  };
  std::vector<Block> blocks;  // in allocation order
  std::size_t total = 0;
};

// One prediction's source of tensor storage.
class ArenaRun : public std::enable_shared_from_this<ArenaRun> {
 public:
  virtual ~ArenaRun() = default;
  virtual std::shared_ptr<void> allocate(std::size_t bytes) = 0;
};

namespace {

// Takes storage from the heap and notes, on one clock, when each tensor is made and freed.
class RecordingRun final : public ArenaRun {
 public:
  std::shared_ptr<void> allocate(std::size_t bytes) override {
    const std::size_t size = roundedSize(bytes);
    std::shared_ptr<void> storage = ownPages(size);
    std::size_t index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      index = events_.size();
      events_.push_back({size, ++clock_, kNeverFreed});
    }
    auto self = std::static_pointer_cast<RecordingRun>(shared_from_this());
    void* p = storage.get();
    return std::shared_ptr<void>(p, [self, index, storage = std::move(storage)](void*) mutable {
      storage.reset();
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->events_[index].freed = ++self->clock_;
    });
  }

  // Places the recorded tensors: largest first, each at the lowest offset where it overlaps
  // no tensor alive at the same time. A tensor never freed during the run keeps the heap.
  std::shared_ptr<const ArenaPlan> plan() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto plan = std::make_shared<ArenaPlan>();
    const std::size_t n = events_.size();
    plan->blocks.resize(n);
    std::vector<std::size_t> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return events_[a].bytes > events_[b].bytes;
    });
    std::vector<std::size_t> placed;
    std::vector<std::pair<std::size_t, std::size_t>> busy;
    for (std::size_t k : order) {
      const Event& e = events_[k];
      auto& block = plan->blocks[k];
      block.bytes = e.bytes;
      if (e.freed == kNeverFreed) continue;
      busy.clear();
      for (std::size_t j : placed) {
        const Event& o = events_[j];
        if (o.made <= e.freed && e.made <= o.freed) {
          busy.emplace_back(plan->blocks[j].offset, plan->blocks[j].offset + o.bytes);
        }
      }
      std::sort(busy.begin(), busy.end());
      std::size_t offset = 0;
      for (const auto& [begin, end] : busy) {
        if (begin >= offset + e.bytes) break;
        offset = std::max(offset, end);
      }
      block.offset = offset;
      plan->total = std::max(plan->total, offset + e.bytes);
      placed.push_back(k);
    }
    for (std::size_t a = 0; a < placed.size(); ++a) {
      for (std::size_t b = a + 1; b < placed.size(); ++b) {
        auto& x = plan->blocks[placed[a]];
        auto& y = plan->blocks[placed[b]];
        if (x.offset < y.offset + y.bytes && y.offset < x.offset + x.bytes) {
          x.sharing.push_back(static_cast<std::uint32_t>(placed[b]));
          y.sharing.push_back(static_cast<std::uint32_t>(placed[a]));
        }
      }
    }
    return plan;
  }

 private:
  struct Event {
    std::size_t bytes;
    std::uint64_t made;
    std::uint64_t freed;
  };
  // Not held across a fork: a recording is its own prediction's, and neither it nor any of its
  // tensors reaches a forked child, which has no thread of that prediction.
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::uint64_t clock_ = 0;
};

// Hands out the planned places of one block in the recorded order, while the run allocates
// as the recording did.
class ReplayRun final : public ArenaRun {
 public:
  explicit ReplayRun(std::shared_ptr<const ArenaPlan> plan)
      : plan_(std::move(plan)), live_(new std::atomic<bool>[plan_->blocks.size()]) {
    for (std::size_t k = 0; k < plan_->blocks.size(); ++k) live_[k] = false;
  }

  void restart() {
    next_ = 0;
    diverged_ = false;
  }
  bool diverged() const { return diverged_; }
  const std::shared_ptr<const ArenaPlan>& plan() const { return plan_; }

  std::shared_ptr<void> allocate(std::size_t bytes) override {
    const std::size_t size = roundedSize(bytes);
    const auto& blocks = plan_->blocks;
    if (diverged_ || next_ >= blocks.size() || blocks[next_].bytes != size) {
      diverged_ = true;
      return heapStorage(size);
    }
    const std::size_t index = next_++;
    const auto& block = blocks[index];
    if (block.offset == kHeap || !placeIsFree(index)) return heapStorage(size);
    if (!memory_) memory_ = ownPages(plan_->total);
    live_[index].store(true, std::memory_order_relaxed);
    auto self = std::static_pointer_cast<ReplayRun>(shared_from_this());
    return std::shared_ptr<void>(
        static_cast<char*>(memory_.get()) + block.offset,
        [self, index](void*) { self->live_[index].store(false, std::memory_order_release); });
  }

 private:
  // A tensor of an earlier run may still hold the place or one overlapping it.
  bool placeIsFree(std::size_t index) const {
    const auto& sharing = plan_->blocks[index].sharing;
    return !live_[index].load(std::memory_order_acquire) &&
           std::none_of(sharing.begin(), sharing.end(), [&](std::uint32_t other) {
             return live_[other].load(std::memory_order_acquire);
           });
  }

  std::shared_ptr<const ArenaPlan> plan_;
  std::unique_ptr<std::atomic<bool>[]> live_;
  std::shared_ptr<void> memory_;
  std::size_t next_ = 0;
  bool diverged_ = false;
};

}  // namespace

struct FunctionMemory::Entry {
  std::vector<Shape> shapes;
  std::shared_ptr<const ArenaPlan> plan;  // null until a complete run has been recorded
  bool recording = false;
  std::vector<std::shared_ptr<ReplayRun>> idle;
};

FunctionMemory::FunctionMemory(bool planned) : planned_(planned) {}
FunctionMemory::~FunctionMemory() = default;

FunctionMemory::Lease::Lease(FunctionMemory* owner, std::shared_ptr<Entry> entry,
                             std::shared_ptr<ArenaRun> run)
    : owner_(owner), entry_(std::move(entry)), run_(std::move(run)), previous_(activeRun) {
  if (run_) activeRun = run_.get();
}

FunctionMemory::Lease::~Lease() {
  if (!run_) return;
  activeRun = previous_;
  owner_->giveBack(*entry_, run_, completed_);
}

FunctionMemory::Lease FunctionMemory::lease(const std::vector<const Shape*>& inputShapes) {
  if (!planned_) return Lease(this, nullptr, nullptr);
  std::lock_guard<ForkHeldMutex> lock(mutex_);
  auto same = [&](const std::shared_ptr<Entry>& e) {
    if (e->shapes.size() != inputShapes.size()) return false;
    for (std::size_t k = 0; k < inputShapes.size(); ++k) {
      if (e->shapes[k] != *inputShapes[k]) return false;
    }
    return true;
  };
  auto it = std::find_if(entries_.begin(), entries_.end(), same);
  std::shared_ptr<Entry> entry;
  if (it != entries_.end()) {
    entry = *it;
    entries_.erase(it);
  } else {
    entry = std::make_shared<Entry>();
    for (const Shape* s : inputShapes) entry->shapes.push_back(*s);
    if (entries_.size() >= kShapeSets) entries_.erase(entries_.begin());
  }
  entries_.push_back(entry);
  std::shared_ptr<ArenaRun> run;
  if (entry->plan) {
    std::shared_ptr<ReplayRun> replay;
    if (!entry->idle.empty()) {
      replay = std::move(entry->idle.back());
      entry->idle.pop_back();
    } else {
      replay = std::make_shared<ReplayRun>(entry->plan);
    }
    replay->restart();
    run = std::move(replay);
  } else if (!entry->recording) {
    entry->recording = true;
    run = std::make_shared<RecordingRun>();
  }
  return Lease(this, std::move(entry), std::move(run));
}

void FunctionMemory::giveBack(Entry& entry, const std::shared_ptr<ArenaRun>& run, bool completed) {
  // Planning walks every pair of tensors: do it outside the lock.
  std::shared_ptr<const ArenaPlan> recorded;
  auto* recording = dynamic_cast<RecordingRun*>(run.get());
  if (recording && completed) recorded = recording->plan();
  std::lock_guard<ForkHeldMutex> lock(mutex_);
  if (recording) {
    entry.recording = false;
    if (recorded) entry.plan = std::move(recorded);
    return;
  }
  auto replay = std::static_pointer_cast<ReplayRun>(run);
  if (replay->plan() != entry.plan) return;
  if (replay->diverged()) {
    // Values decided the shapes: plan again from the next run.
    entry.plan = nullptr;
    entry.idle.clear();
    return;
  }
  if (entry.idle.size() < kIdleBlocks) entry.idle.push_back(std::move(replay));
}

std::size_t FunctionMemory::plannedBytes() const {
  std::lock_guard<ForkHeldMutex> lock(mutex_);
  std::size_t total = 0;
  for (const auto& e : entries_) {
    if (e->plan) total += e->plan->total;
  }
  return total;
}

namespace {
std::atomic<std::uint64_t> memoryLimitOverride{0};

std::uint64_t machineMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  std::uint64_t bytes = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) *
                                                        static_cast<std::uint64_t>(pageSize)
                                                  : UINT64_MAX;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    bytes = std::min<std::uint64_t>(bytes, limit.rlim_cur);
  }
  return bytes;
}
}  // namespace

std::uint64_t programMemoryLimit() {
  const std::uint64_t set = memoryLimitOverride.load();
  return set ? set : machineMemory();
}

void setProgramMemoryLimit(std::uint64_t bytes) { memoryLimitOverride = bytes; }

std::shared_ptr<void> allocateFromLease(std::size_t bytes) {
  return activeRun ? activeRun->allocate(bytes) : nullptr;
}

}  // namespace coreml::mil
