/*
 * Checks which sliding-window durations are accepted, the exact text of each refusal, and how
 * seconds become samples at 16 kHz. One helper sets the three durations of a window on top of the
 * default preset; the other runs validate() and turns its outcome into a string, so valid and
 * invalid settings can share one table. The last test covers the error type on its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ASR/SlidingWindow/SlidingWindowAsrConfig.h"
#include "ASR/SlidingWindow/SlidingWindowAsrError.h"

namespace drovan {
namespace {

using Config = SlidingWindowAsrConfig;
using ErrorCase = SlidingWindowAsrError::Case;

// Arguments come in time order, left context first, whereas the brace literals below start with
// the chunk. The other fields keep the default preset's valid values, so a refusal can only stem
// from these three.
Config geometry(double left, double chunk, double right) {
  Config config = Config::defaultConfig();
  config.leftContextSeconds = left;
  config.chunkSeconds = chunk;
  config.rightContextSeconds = right;
  return config;
}

// The message validate() throws, or "" when it accepts the configuration.
std::string rejection(const Config& config) {
  // Only SlidingWindowAsrError is caught; an exception of another type leaves the helper and fails
  // the calling test. The case and description are checked here for every refusal, so callers
  // compare just the message.
  try {
    config.validate();
    return "";
  } catch (const SlidingWindowAsrError& error) {
    EXPECT_EQ(error.errorCase(), ErrorCase::invalidConfiguration);
    EXPECT_EQ(error.description(), "Invalid configuration: " + error.message());
    return error.message();
  }
}

TEST(SlidingWindowAsrConfigTest, PresetsAndShortHands) {
  const Config& d = Config::defaultConfig();
  EXPECT_EQ(d, (Config{11.0, 2.0, 2.0, 2.0, 10.0, 0.85, std::nullopt, std::nullopt}));
  const Config& s = Config::streaming();
  EXPECT_EQ(s, (Config{11.0, 1.0, 2.0, 2.0, 10.0, 0.8, std::nullopt, std::nullopt}));
  // A second call must return the same object, not an equal copy.
  EXPECT_EQ(&Config::defaultConfig(), &d);
  for (const Config* preset : {&d, &s}) {
    // 11 s of chunk plus 2 s of context on each side is 15 s, and 15 x 16000 = 240000, exactly the
    // largest window validate() accepts.
    EXPECT_EQ(preset->windowSamples(), 240000);
    EXPECT_EQ(rejection(*preset), "");
  }

  EXPECT_EQ(Config::custom(4.0, 0.7),
            (Config{4.0, 1.0, 2.0, 2.0, 10.0, 0.7, std::nullopt, std::nullopt}));
  // These values fit half the chunk, capped at 1 s: 1.0 gives 0.5, while 3.0 would give 1.5 and is
  // held at 1.0.
  EXPECT_EQ(Config::custom(1.0, 0.5).hypothesisChunkSeconds, 0.5);
  EXPECT_EQ(Config::custom(3.0, 0.5).hypothesisChunkSeconds, 1.0);
  // Comparisons with NaN are false, so the operand order in the cap decides the result; it has to
  // be 1.0, not NaN.
  EXPECT_EQ(Config::custom(std::nan(""), 0.5).hypothesisChunkSeconds, 1.0);

  const Config withLanguage = d.applying(Language::german);
  EXPECT_EQ(withLanguage.language, Language::german);
  // An empty optional clears the language instead of leaving it alone, which makes the copy equal
  // to the preset again.
  EXPECT_EQ(withLanguage.applying(std::optional<Language>{}), d);
  TdtConfig tdt;
  tdt.maxSymbolsPerStep = 3;
  const Config withTdt = withLanguage.applying(tdt);
  EXPECT_EQ(withTdt.tdtConfig, tdt);
  EXPECT_EQ(withTdt.language, Language::german);
  EXPECT_EQ(withTdt.windowSamples(), 240000);
}

TEST(SlidingWindowAsrConfigTest, WindowSamplesTruncateEachDurationSeparately) {
  // 0.00005 s is 0.8 of a sample and truncates to 0, which leaves the chunk's 16000.
  EXPECT_EQ(geometry(0.00005, 1.0, 0.0).windowSamples(), 16000);
  // Adding before truncating would give 4.32 and so 4 samples instead of 3.
  EXPECT_EQ(geometry(0.00009, 0.00009, 0.00009).windowSamples(), 3);  // 1.44 each
  EXPECT_EQ(geometry(0, 15, 0).windowSamples(), 240000);
  EXPECT_EQ(geometry(0, 15.0001, 0).windowSamples(), 240001);
  // Out-of-range durations saturate instead of being undefined.
  const double inf = std::numeric_limits<double>::infinity();
  // Two saturated terms would overflow a signed 64-bit sum, so the addition has to saturate as
  // well as the conversion.
  EXPECT_EQ(geometry(1e300, 1e300, 0).windowSamples(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(geometry(0, inf, 0).windowSamples(), std::numeric_limits<std::int64_t>::max());
  // NaN counts as 0 samples here; validate() refuses it with a message of its own.
  EXPECT_EQ(geometry(0, std::nan(""), 0).windowSamples(), 0);
}

TEST(SlidingWindowAsrConfigTest, OverlongWindowMessage) {
  // custom() keeps 2 s of context on each side, so 12 + 2 + 2 = 16 s.
  EXPECT_EQ(rejection(Config::custom(12.0, 0.85)),
            "leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s (256000 samples) "
            "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
  EXPECT_EQ(rejection(geometry(0, 15, 0)), "");
  EXPECT_EQ(rejection(geometry(0, 15.0001, 0)),
            "leftContextSeconds + chunkSeconds + rightContextSeconds = 15.0001s (240001 samples) "
            "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
  EXPECT_EQ(rejection(geometry(1.5, 12.0, 2.0)),
            "leftContextSeconds + chunkSeconds + rightContextSeconds = 15.5s (248000 samples) "
            "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
}

TEST(SlidingWindowAsrConfigTest, RefusesConfigurationsThatCannotRun) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Row {
    Config config;
    std::string messageStart;  // "" when the configuration is valid
  };
  auto with = [](auto change) {
    Config config = Config::defaultConfig();
    change(config);
    return config;
  };
  // A chunk of 0.00006 s is 0.96 of a sample and truncates to 0, so it is refused, while 1/16000 s
  // is one whole sample and passes. The 1e300 chunk is finite, so it gets past that check and is
  // refused for its length. The confirmation settings and the hypothesis chunk may be negative or
  // oversized, as long as they are finite.
  const std::vector<Row> rows = {
      {geometry(2, 0, 2), "chunkSeconds = 0.0s is shorter than one sample"},
      {geometry(2, 0.00006, 2), "chunkSeconds = 6e-05s is shorter than one sample"},
      {geometry(2, -1, 2), "chunkSeconds = -1.0s is shorter than one sample"},
      {geometry(2, 1.0 / 16000, 2), ""},
      {geometry(-0.5, 11, 2), "leftContextSeconds must not be negative (-0.5s)"},
      {geometry(2, 11, -2), "rightContextSeconds must not be negative (-2.0s)"},
      {geometry(0, 11, 0), ""},
      {geometry(nan, 11, 2), "leftContextSeconds must be a finite number of seconds, not nan"},
      {geometry(2, inf, 2), "chunkSeconds must be a finite number of seconds, not inf"},
      {geometry(2, 11, -inf), "rightContextSeconds must be a finite number of seconds, not -inf"},
      {geometry(2, 1e300, 2), "leftContextSeconds + chunkSeconds + rightContextSeconds = 1e+300s"},
      {with([&](Config& c) { c.minContextForConfirmation = nan; }),
       "minContextForConfirmation must be a finite number"},
      {with([&](Config& c) { c.hypothesisChunkSeconds = inf; }),
       "hypothesisChunkSeconds must be a finite number"},
      {with([&](Config& c) { c.hypothesisChunkSeconds = -3; }), ""},
      {with([&](Config& c) { c.confirmationThreshold = 7; }), ""},
      {with([&](Config& c) { c.minContextForConfirmation = -1; }), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.messageStart);
    const std::string message = rejection(row.config);
    // Rows hold just the start of a message. An empty start matches any text, so the next line is
    // what catches a valid row being refused.
    EXPECT_EQ(message.substr(0, row.messageStart.size()), row.messageStart);
    EXPECT_EQ(message.empty(), row.messageStart.empty()) << message;
  }
}

TEST(SlidingWindowAsrErrorTest, Descriptions) {
  const std::vector<std::pair<SlidingWindowAsrError, std::string>> rows = {
      {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system),
       "A stream already exists for source: system"},
      {SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone),
       "A stream already exists for source: microphone"},
      {SlidingWindowAsrError::audioBufferProcessingFailed("bad buffer"),
       "Audio buffer processing failed: bad buffer"},
      {SlidingWindowAsrError::audioConversionFailed("no converter"),
       "Audio conversion failed: no converter"},
      {SlidingWindowAsrError::modelProcessingFailed("encoder failed"),
       "Model processing failed: encoder failed"},
      {SlidingWindowAsrError::invalidConfiguration("x"), "Invalid configuration: x"},
      {SlidingWindowAsrError::modelsNotLoaded(), "ASR models have not been loaded"},
      {SlidingWindowAsrError::bufferOverflow(), "Audio buffer overflow occurred"},
  };
  for (const auto& [error, text] : rows) {
    EXPECT_EQ(error.description(), text);
    EXPECT_EQ(std::string(error.what()), text);
  }
  // These two lines depend on the first and last rows, so new rows belong in between.
  EXPECT_EQ(rows[0].first.errorCase(), ErrorCase::streamAlreadyExists);
  EXPECT_EQ(rows.back().first.errorCase(), ErrorCase::bufferOverflow);
}

}  // namespace
}  // namespace drovan
