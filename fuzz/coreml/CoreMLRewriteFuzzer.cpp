// Differential fuzzing of the runtime's rewrites: the input's first eight bytes seed a random
// valid program (the generator of the differential test), run with rewrites on and off; a
// disagreement aborts with the shrunk program. Any input is a seed, so the corpus can start
// empty (the committed seeds in rewrite-corpus are replayed by the tests).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "RandomProgram.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t seed = 0;
  for (std::size_t k = 0; k < size && k < 8; ++k) seed |= std::uint64_t{data[k]} << (8 * k);
  if (auto found = coreml_test::checkSeed(seed)) {
    std::fprintf(stderr, "%s\n", found->c_str());
    std::abort();
  }
  return 0;
}
