#include "platform/CpuFeatures.h"

#include <cpuid.h>

namespace platform {

namespace {

// Read from CPUID directly: clang's __builtin_cpu_supports does not know "f16c". AVX also
// needs the operating system to save the YMM registers (OSXSAVE and XCR0 bits 1 and 2).
bool detectF16C() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if (!(ecx & bit_F16C) || !(ecx & bit_AVX) || !(ecx & bit_OSXSAVE)) return false;
  unsigned xcr0 = 0, high = 0;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
  return (xcr0 & 0x6u) == 0x6u;
}

}  // namespace

bool hasF16C() {
  static const bool has = detectF16C();
  return has;
}

}  // namespace platform
