/*
 * Checks loggers through LogCapture, which collects entries in memory while it is alive so that a
 * test can read them back. Captures nest, and the newest one receives the entries. Whether a type
 * is enabled is set for all loggers together, so a test that changes it must restore it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "oslog/LogCapture.h"
#include "oslog/Logger.h"

namespace {

TEST(LoggerTest, CaptureReceivesEntriesWithSubsystemCategoryAndType) {
  oslog::LogCapture capture;
  oslog::Logger logger("com.drovaninference", "ASR");
  logger.debug("d");
  logger.info("i");
  logger.notice("n");
  logger.error("line one\nline two");
  // An empty message still makes a record, which is why five are expected.
  logger.fault("");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].type, oslog::LogType::debug);
  EXPECT_EQ(records[2].type, oslog::LogType::notice);
  // The notice type goes by the name "default" in text.
  EXPECT_EQ(oslog::logTypeName(records[2].type), "default");
  EXPECT_EQ(records[3].message, "line one\nline two");
  EXPECT_EQ(records[4].type, oslog::LogType::fault);
  EXPECT_EQ(records[4].subsystem, "com.drovaninference");
  EXPECT_EQ(records[4].category, "ASR");
  {
    // While this capture lives the outer one gets nothing: it holds 5 records, misses "inner", and
    // reaches 6 with "outer again".
    oslog::LogCapture inner;
    logger.info("inner");
    EXPECT_EQ(inner.records().size(), 1u);
  }
  logger.info("outer again");
  EXPECT_EQ(capture.records().size(), 6u);
}

TEST(LoggerTest, DisabledTypesRecordNothing) {
  oslog::LogCapture capture;
  oslog::Logger logger("com.drovanaudio.tts", "G2PModel");
  oslog::Logger::setTypeEnabled(oslog::LogType::error, false);
  EXPECT_FALSE(logger.isEnabled(oslog::LogType::error));
  logger.error("dropped");
  // The switch is static, so leaving it off would silence errors in later tests too.
  oslog::Logger::setTypeEnabled(oslog::LogType::error, true);
  logger.error("kept");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "kept");
}

TEST(LoggerTest, ConcurrentLoggingLosesNothingAndSyslogPathIsSafe) {
  oslog::Logger logger("com.drovaninference", "DownloadUtils");
  logger.notice("syslog smoke entry");  // no capture: goes to syslog, must not fail
  oslog::LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) logger.info("x");
    });
  }
  // All four threads must finish before counting: 4 times 250 entries make 1000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture.records().size(), 1000u);
}

}  // namespace
