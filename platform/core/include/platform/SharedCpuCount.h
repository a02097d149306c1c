#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace platform {

// A count of CPUs that many threads ask for at every step and that costs system calls to find
// (processCpuCount asks the kernel once per thread of the process: milliseconds beside a few
// thousand threads). The figure is kept and looked at again at most every `periodMs`, by one
// thread at a time; the others take the kept figure meanwhile, and only callers that come
// before any figure was kept read their own. No lock is held, so a fork leaves none taken
// (the child calls forget()).
//
// A look that finds fewer CPUs than the kept figure looks again, and keeps the larger of the
// two: the listing of a process's threads is read in pieces, and threads ending during the
// walk can make it skip a live one, and with it CPUs that only that thread's mask holds. A
// drop that is real shows in both looks.
class SharedCpuCount {
 public:
  explicit constexpr SharedCpuCount(std::int64_t periodMs) : periodMs_(periodMs) {}
  SharedCpuCount(const SharedCpuCount&) = delete;
  SharedCpuCount& operator=(const SharedCpuCount&) = delete;

  // The count as of `nowMs` (a monotonic clock in milliseconds), from `read()` (an unsigned,
  // at least 1) where a look is due.
  template <typename Read>
  unsigned look(std::int64_t nowMs, Read&& read) {
    const unsigned kept = figure_.load(std::memory_order_acquire);
    std::int64_t seen = lastLook_.load(std::memory_order_relaxed);
    const bool due = seen == kNeverLooked || nowMs - seen >= periodMs_;
    // The thread that moves the time of the last look on is the one that looks.
    const bool looks = due && lastLook_.compare_exchange_strong(seen, nowMs);
    if (kept > 0 && !looks) return kept;
    unsigned cpus = read();
    if (kept > 0 && cpus < kept) cpus = std::max(cpus, static_cast<unsigned>(read()));
    figure_.store(cpus, std::memory_order_release);
    return cpus;
  }

  // The next call looks, whenever the last look was (in the child of a fork, whose threads are
  // not the parent's). The kept figure serves the callers meanwhile.
  void forget() { lastLook_.store(kNeverLooked, std::memory_order_relaxed); }

 private:
  static constexpr std::int64_t kNeverLooked = std::numeric_limits<std::int64_t>::min();
  const std::int64_t periodMs_;
  std::atomic<std::int64_t> lastLook_{kNeverLooked};
  // 0 until the first look.
  std::atomic<unsigned> figure_{0};
};

}  // namespace platform
