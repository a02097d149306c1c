#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/CpuFeatures.h"

namespace {

// The processor flags the kernel reports for the first processor; it leaves out "avx" when
// the operating system does not save the AVX registers.
std::set<std::string> kernelFlags() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string word; words >> word;) flags.insert(word);
    return flags;
  }
  return {};
}

TEST(CpuFeaturesTest, F16CAgreesWithTheKernel) {
  const auto flags = kernelFlags();
  if (flags.empty()) GTEST_SKIP() << "no processor flags in /proc/cpuinfo";
  EXPECT_EQ(platform::hasF16C(), flags.count("f16c") == 1 && flags.count("avx") == 1);
}

}  // namespace
