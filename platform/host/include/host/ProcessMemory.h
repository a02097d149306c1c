#pragma once

#include <cstdint>
#include <optional>

namespace host {

// The calling process's memory figures from /proc/self/status (the platform's task_info
// virtual-memory figures). Each yields nothing when the figure cannot be read; none throws.
class ProcessMemory {
 public:
  // Resident set size now (VmRSS).
  static std::optional<std::uint64_t> residentBytes();
  // Peak resident set size (VmHWM).
  static std::optional<std::uint64_t> peakResidentBytes();
  // Memory the process itself owns: anonymous and shared-memory pages in RAM plus what is
  // swapped out (RssAnon + RssShmem + VmSwap), without file pages that the kernel can drop.
  static std::optional<std::uint64_t> physicalFootprintBytes();
  // Linux keeps no peak of the footprint; this returns the peak resident size (VmHWM), the
  // nearest figure it does keep.
  static std::optional<std::uint64_t> peakPhysicalFootprintBytes();
};

}  // namespace host
