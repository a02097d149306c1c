/*
 * Checks AppLogger, which sends each message to the system log and copies the more severe ones to
 * standard error. Tables run through the levels, the minimum level, the console switch and the
 * format of the copied line. The settings are static and shared by all loggers, so the fixture
 * puts them back after each test. The last test makes standard error fail and looks for stray
 * output on standard output.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "Shared/Logging/AppLogger.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace {

using Level = AppLogger::Level;

class AppLoggerTest : public ::testing::Test {
 protected:
  // Restores every setting a test here may change, including the enabled types of the system log;
  // otherwise a test would depend on the ones run before it.
  void TearDown() override {
    AppLogger::setMinimumLevel(Level::debug);
    AppLogger::setMirrorsToConsole(true);
    AppLogger::setDefaultSubsystem("com.drovaninference");
    for (auto type : {oslog::LogType::debug, oslog::LogType::info, oslog::LogType::notice,
                      oslog::LogType::error, oslog::LogType::fault})
      oslog::Logger::setTypeEnabled(type, true);
  }

  // Logs one message and returns what reached standard error.
  static std::string stderrOf(const AppLogger& logger, Level level, const std::string& message) {
    ::testing::internal::CaptureStderr();
    // The capture ends right after this call, so the line must have been written by the time log()
    // returns.
    logger.log(level, message);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(AppLoggerTest, LevelsHaveTheirRawValuesTagsAndLogTypes) {
  // -1 and 6 lie just outside the valid raw values 0 to 5.
  EXPECT_EQ(AppLogger::levelFromRawValue(-1), std::nullopt);
  EXPECT_EQ(AppLogger::levelFromRawValue(6), std::nullopt);
  // WARN shares the log type of ERROR, so in the system log the type alone does not tell the two
  // apart. Copying to standard error begins at raw value 3.
  const struct {
    int raw;
    const char* tag;
    oslog::LogType type;
    bool mirrored;
  } table[] = {
      {0, "DEBUG", oslog::LogType::debug, false},   {1, "INFO", oslog::LogType::info, false},
      {2, "NOTICE", oslog::LogType::notice, false}, {3, "WARN", oslog::LogType::error, true},
      {4, "ERROR", oslog::LogType::error, true},    {5, "FAULT", oslog::LogType::fault, true}};
  for (const auto& row : table) {
    const auto level = AppLogger::levelFromRawValue(row.raw);
    ASSERT_TRUE(level) << row.raw;
    EXPECT_EQ(AppLogger::rawValue(*level), row.raw);
    EXPECT_EQ(AppLogger::tag(*level), row.tag);
    EXPECT_EQ(AppLogger::logType(*level), row.type);
    EXPECT_EQ(AppLogger::isMirrored(*level), row.mirrored);
  }
  // Levels compare by severity, which is what a minimum level relies on.
  EXPECT_LT(Level::warning, Level::error);
  EXPECT_LT(Level::error, Level::fault);
}

TEST_F(AppLoggerTest, MinimumLevelAndMirrorSwitchDecideWhereAMessageGoes) {
  // The minimum level blocks both destinations: with minimum ERROR, a warning appears nowhere. The
  // mirror switch affects standard error alone: with it off, even a fault still reaches the system
  // log.
  const struct {
    Level minimum;
    bool mirrors;
    Level level;
    bool toSystemLog;
    bool toStderr;
  } table[] = {
      {Level::debug, true, Level::debug, true, false},
      {Level::debug, true, Level::info, true, false},
      {Level::debug, true, Level::notice, true, false},
      {Level::debug, true, Level::warning, true, true},
      {Level::error, true, Level::warning, false, false},
      {Level::error, true, Level::error, true, true},
      {Level::fault, true, Level::error, false, false},
      {Level::fault, true, Level::fault, true, true},
      {Level::debug, false, Level::fault, true, false},
      {Level::debug, false, Level::warning, true, false},
  };
  // Built once, before the settings change, so the rows also show that they are read when a
  // message is logged and not when the logger is made.
  const AppLogger logger("ASR");
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(AppLogger::tag(row.minimum)) + " mirrors=" +
                 std::to_string(row.mirrors) + " level=" + std::string(AppLogger::tag(row.level)));
    AppLogger::setMinimumLevel(row.minimum);
    AppLogger::setMirrorsToConsole(row.mirrors);
    // A new capture for each row keeps earlier messages out of the count.
    oslog::LogCapture capture;
    const std::string err = stderrOf(logger, row.level, "hello");
    const auto records = capture.records();
    // Stops the test on a wrong count, because records[0] below needs an entry.
    ASSERT_EQ(records.size(), row.toSystemLog ? 1u : 0u);
    if (row.toSystemLog) {
      EXPECT_EQ(records[0].message, "hello");
      EXPECT_EQ(records[0].category, "ASR");
      EXPECT_EQ(records[0].subsystem, "com.drovaninference");
      EXPECT_EQ(records[0].type, AppLogger::logType(row.level));
    }
    if (row.toStderr) {
      // The line reads [hh:mm:ss.mmm] [TAG] [DrovanAudio.category] message. regex_match must cover
      // the whole captured text, so an extra line would fail as well.
      const std::regex line("\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] \\[" +
                            std::string(AppLogger::tag(row.level)) +
                            "\\] \\[DrovanAudio\\.ASR\\] hello\n");
      EXPECT_TRUE(std::regex_match(err, line)) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(AppLoggerTest, MirrorLineKeepsCategoryAndMessageVerbatim) {
  // The time differs from run to run, so it is matched by shape and cut off before the rest is
  // compared exactly.
  const std::regex time("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] ");
  // The subsystem never shows in the line: "com.drovanaudio.tts" gives the same DrovanAudio prefix
  // as the default. An empty category leaves its dot, an empty message the space before it, and a
  // line break in a message is neither escaped nor indented.
  const struct {
    std::string subsystem, category, message, tail;
  } table[] = {
      {"com.drovaninference", "", "x", "[WARN] [DrovanAudio.] x\n"},
      {"com.drovaninference", "ASR", "", "[WARN] [DrovanAudio.ASR] \n"},
      {"com.drovaninference", "ASR", "one\ntwo", "[WARN] [DrovanAudio.ASR] one\ntwo\n"},
      {"com.drovanaudio.tts", "G2PModel", "m", "[WARN] [DrovanAudio.G2PModel] m\n"},
  };
  for (const auto& row : table) {
    const std::string err =
        stderrOf(AppLogger(row.subsystem, row.category), Level::warning, row.message);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(err, match, time)) << err;
    // The pattern is anchored at the start, so the length of the match is also the offset at which
    // the tail begins.
    EXPECT_EQ(err.substr(match.length()), row.tail);
  }
}

TEST_F(AppLoggerTest, MirrorLineIsWrittenEvenWhenTheSystemLogTypeIsDisabled) {
  // Switches the type off in the system log alone; the copy to standard error must not depend on
  // it.
  oslog::Logger::setTypeEnabled(oslog::LogType::error, false);
  oslog::LogCapture capture;
  const std::string err = stderrOf(AppLogger("ASR"), Level::error, "still here");
  EXPECT_TRUE(capture.records().empty());
  EXPECT_NE(err.find("[ERROR] [DrovanAudio.ASR] still here\n"), std::string::npos) << err;
}

TEST_F(AppLoggerTest, DefaultSubsystemIsTakenAtConstruction) {
  // Keeps the subsystem that was the default at this moment; the change on the next line affects
  // only loggers made later.
  const AppLogger before("A");
  AppLogger::setDefaultSubsystem("com.example.other");
  const AppLogger after("B");
  EXPECT_EQ(before.subsystem(), "com.drovaninference");
  EXPECT_EQ(after.subsystem(), "com.example.other");
  EXPECT_EQ(after.osLogger().subsystem(), "com.example.other");
}

TEST_F(AppLoggerTest, FailedStderrWriteLeavesStandardOutputUntouched) {
  // Writes to this Linux device fail with "no space left", which gives a standard error that can
  // be opened but not written.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // Keeps the real standard error reachable while descriptor 2 points at the full device.
  const int savedErr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedErr, 0);
  ::testing::internal::CaptureStdout();
  ::dup2(full, STDERR_FILENO);
  AppLogger("ASR").error("cannot be written");
  // A second message shows that the logger can still be called after a failed write.
  AppLogger("ASR").fault("nor this");
  ::dup2(savedErr, STDERR_FILENO);
  // Fetched after standard error is back in place, so that a failed check can be reported
  // normally.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::close(savedErr);
  ::close(full);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace drovan
