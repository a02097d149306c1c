#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/RetryPolicy.h"

namespace drovan {
namespace {

TEST(DownloadErrorTest, Descriptions) {
  EXPECT_EQ(DownloadError::stalled("a.bin", 120.9).description(),
            "Download of a.bin stalled (no meaningful progress for 120s); cancelled for retry.");
  EXPECT_EQ(DownloadError::modelMissing("r", {}).description(),
            "DrovanAudio offline mode: required models missing for r: ");
  EXPECT_EQ(DownloadError::modelMissing("r", {"a", "b"}).description(),
            "DrovanAudio offline mode: required models missing for r: a, b");
  EXPECT_EQ(DownloadError::rateLimited(429, "m").description(),
            "Hugging Face rate limit encountered: m");
  const auto failed =
      DownloadError::downloadFailed("p", platform::Error("HTTP", 503, "HTTP error 503"));
  EXPECT_EQ(failed.description(), "Failed to download p: HTTP error 503");
  EXPECT_EQ(failed.underlyingDomain(), "HTTP");
  EXPECT_EQ(failed.underlyingCode(), 503);
  EXPECT_EQ(DownloadError::invalidResponse().description(),
            "Received an invalid response from Hugging Face.");
  EXPECT_EQ(DownloadError::invalidArtifact("p", "empty file").description(),
            "Downloaded artifact for p is invalid (empty file); refusing to cache it.");
  EXPECT_EQ(DownloadError::networkDisabled("download(x)").description(),
            "DrovanAudio offline mode: download(x) blocked");
}

TEST(DownloadErrorTest, DefaultConfig) {
  const auto& c = DownloadConfig::defaultConfig();
  EXPECT_EQ(c.timeout(), 1800.0);
  EXPECT_EQ(c.minStallBytes(), 1048576);
  EXPECT_EQ(c.stallWindow(), 120.0);
  EXPECT_EQ(c.maxConcurrentFiles(), 4);
}

TEST(DownloadConfigTest, ValidationRefusesOnlyValuesWithoutAMeaning) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Invalid {
    DownloadConfig config;
    const char* message;
  };
  const Invalid invalid[] = {
      {{0, 1048576, 120, 4}, "timeout must be greater than 0 seconds (got 0)"},
      {{-30, 1048576, 120, 4}, "timeout must be greater than 0 seconds (got -30)"},
      {{nan, 1048576, 120, 4}, "timeout must be greater than 0 seconds (got nan)"},
      {{1800, 1048576, nan, 4}, "stallWindow must be a number of seconds (got nan)"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.message);
    try {
      c.config.validate();
      ADD_FAILURE() << "accepted";
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.errorCase(), DownloadError::Case::invalidConfiguration);
      EXPECT_EQ(e.description(), std::string("Invalid configuration: ") + c.message);
      EXPECT_EQ(e.message(), c.message);
      // A refused configuration is final: retrying cannot mend it.
      EXPECT_FALSE(RetryPolicy::isTransient(std::make_exception_ptr(e)));
    }
  }
  // Off switches, one-at-a-time widths and an unlimited timeout all have a meaning.
  const DownloadConfig valid[] = {
      DownloadConfig::defaultConfig(),
      {1800, 0, 120, 4},
      {1800, -5, 120, 4},
      {1800, 1048576, 0, 4},
      {1800, 1, -1, 4},
      {1800, 1, inf, 4},
      {1800, 1, 120, 0},
      {1800, 1, 120, -2},
      {inf, 1, 120, 1},
  };
  for (const auto& c : valid) EXPECT_NO_THROW(c.validate()) << c.description();
}

TEST(DownloadConfigTest, DescriptionNamesEveryFieldInOrder) {
  EXPECT_EQ(DownloadConfig::defaultConfig().description(),
            "timeout=1800 minStallBytes=1048576 stallWindow=120 maxConcurrentFiles=4");
  EXPECT_EQ(DownloadConfig(0.5, -1, -2.25, 0).description(),
            "timeout=0.5 minStallBytes=-1 stallWindow=-2.25 maxConcurrentFiles=0");
}

}  // namespace
}  // namespace drovan
