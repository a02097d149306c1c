#pragma once

// Marks a loop-heavy function to be compiled once per vector width the processor may have
// (AVX-512, AVX2, plain x86-64), the loader picking one when the program starts. That pick runs
// before ThreadSanitizer's runtime is ready and crashes a sanitized program at load, so a
// ThreadSanitizer build keeps the plain version alone: the same arithmetic, without the wider
// instructions.
#if defined(__SANITIZE_THREAD__)
#define MIL_CPU_CLONES
#else
#define MIL_CPU_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
