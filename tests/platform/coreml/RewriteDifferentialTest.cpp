// Random valid programs over the operations the rewrites touch, each run with rewrites on and
// off (1 and 8 threads, three predictions in a row, so that the second and third reuse the
// planned memory): the two must agree. A disagreement is shrunk to the shortest prefix of
// the program that still shows it, printed with the program. Longer runs over more seeds:
// the fuzz target coreml_rewrite_fuzzer.
#include <gtest/gtest.h>

#include "RandomProgram.h"

TEST(RewriteDifferentialTest, RandomProgramsComputeTheSameWithAndWithoutRewrites) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    if (auto found = coreml_test::checkSeed(seed)) ADD_FAILURE() << *found;
  }
}
