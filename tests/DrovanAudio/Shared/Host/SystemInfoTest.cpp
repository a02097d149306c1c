/*
 * Checks the one-line host description that SystemInfo builds and logs. Fixed facts pin down its
 * format and fallbacks, then the real host is queried for its line and memory figures. The last
 * test lets several threads ask for the line to be logged and counts how often it appears.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Shared/Host/SystemInfo.h"
#include "oslog/LogCapture.h"
#include "process/FreshProcess.h"

namespace drovan {
namespace {

// Leaves procTranslated unset, which the summary reports as rosetta=false.
SystemInfo::Facts sampleFacts() {
  SystemInfo::Facts facts;
  facts.osVersion = "Debian GNU/Linux 12 (bookworm), Linux 6.1.0";
  facts.architecture = "x86_64";
  facts.brandString = "Example CPU 3000";
  facts.hardwareModel = "Board X";
  facts.activeProcessors = 6;
  facts.totalProcessors = 8;
  // 16 * 2^30 bytes, shown in the summary as "16 GB".
  facts.physicalMemory = 16ull << 30;
  return facts;
}

TEST(SystemInfoTest, SummaryFallsBackFromBrandToModelToUnknownChip) {
  auto facts = sampleFacts();
  EXPECT_EQ(SystemInfo::summary(facts),
            "Debian GNU/Linux 12 (bookworm), Linux 6.1.0, arch=x86_64, chip=Example CPU 3000, "
            "cores=6/8, mem=16 GB, rosetta=false");
  // The brand wins while it is present, so it has to go before the model can show; with both gone
  // the fixed word remains.
  facts.brandString.reset();
  EXPECT_NE(SystemInfo::summary(facts).find(", chip=Board X, "), std::string::npos);
  facts.hardwareModel.reset();
  EXPECT_NE(SystemInfo::summary(facts).find(", chip=UnknownChip, "), std::string::npos);
}

TEST(SystemInfoTest, TranslationIsReportedOnlyForTheValueOne) {
  auto facts = sampleFacts();
  // The first pair spells out its type so that the braced pairs after it can be deduced.
  for (auto [value, text] : {std::pair<std::optional<std::int64_t>, const char*>{1, "true"},
                             {0, "false"},
                             {2, "false"},
                             {std::nullopt, "false"}}) {
    facts.procTranslated = value;
    EXPECT_TRUE(SystemInfo::summary(facts).ends_with(std::string(", rosetta=") + text));
  }
}

TEST(SystemInfoTest, ThisHostHasAChipCountsAndMemoryFigures) {
  const std::string line = SystemInfo::summary();
  EXPECT_NE(line.find(", arch="), std::string::npos) << line;
  // Needs a host that reveals a CPU brand or a hardware model.
  EXPECT_EQ(line.find("chip=UnknownChip"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(", rosetta=false")) << line;
  const auto rss = SystemInfo::currentResidentMemoryBytes();
  const auto peak = SystemInfo::peakResidentMemoryBytes();
  ASSERT_TRUE(rss && peak);
  EXPECT_GT(*rss, 0u);
  // The current size is read first, so growth between the two calls can only raise the peak.
  EXPECT_GE(*peak, *rss);
}

TEST(SystemInfoTest, ConcurrentLoadersLogTheHostLineOnce) {
  // Once per process: only a process that has not logged the line yet can show it logged once.
  if (testsupport::ranInFreshProcess()) return;
  // Must exist before the threads start, or the single line could be logged unseen.
  oslog::LogCapture capture;
  std::vector<std::thread> loaders;
  for (int i = 0; i < 3; ++i)
    loaders.emplace_back([i] { SystemInfo::logOnce(AppLogger("Loader" + std::to_string(i))); });
  for (auto& loader : loaders) loader.join();
  // A call after all threads have been joined must not log the line again either.
  SystemInfo::logOnce(AppLogger("Later"));
  int lines = 0;
  for (const auto& record : capture.records()) {
    // Other messages may be captured too and do not count.
    if (!record.message.starts_with("Host environment: ")) continue;
    ++lines;
    EXPECT_EQ(record.type, oslog::LogType::info);
    EXPECT_EQ(record.message, "Host environment: " + SystemInfo::summary());
  }
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(SystemInfoReporter::shared().didLog());
}

}  // namespace
}  // namespace drovan
