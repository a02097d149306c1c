/*
 * Pins the exact texts of download errors and of the download configuration, together with the
 * default settings. The texts are compared in full, so a change of wording, spacing or field order
 * shows up here.
 */
#include <gtest/gtest.h>

#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/DownloadError.h"

namespace drovan {
namespace {

TEST(DownloadErrorTest, Descriptions) {
  // The seconds are cut, not rounded: 120.9 appears as 120.
  EXPECT_EQ(DownloadError::stalled("a.bin", 120.9).description(),
            "Download of a.bin stalled (no meaningful progress for 120s); cancelled for retry.");
  // With no names to list, the text still ends in a colon and a space.
  EXPECT_EQ(DownloadError::modelMissing("r", {}).description(),
            "DrovanAudio offline mode: required models missing for r: ");
  EXPECT_EQ(DownloadError::modelMissing("r", {"a", "b"}).description(),
            "DrovanAudio offline mode: required models missing for r: a, b");
  // The status code is accepted but does not appear in the text.
  EXPECT_EQ(DownloadError::rateLimited(429, "m").description(),
            "Hugging Face rate limit encountered: m");
  // The wrapped error supplies the end of the text, and its domain and code stay readable, so
  // callers need not parse the message.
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
  // 1800 seconds are half an hour, and 1048576 bytes are 1 MiB.
  const auto& c = DownloadConfig::defaultConfig();
  EXPECT_EQ(c.timeout(), 1800.0);
  EXPECT_EQ(c.minStallBytes(), 1048576);
  EXPECT_EQ(c.stallWindow(), 120.0);
  EXPECT_EQ(c.maxConcurrentFiles(), 4);
}

TEST(DownloadConfigTest, DescriptionNamesEveryFieldInOrder) {
  EXPECT_EQ(DownloadConfig::defaultConfig().description(),
            "timeout=1800 minStallBytes=1048576 stallWindow=120 maxConcurrentFiles=4");
  // Negative and zero values are kept as given, and fractions print without trailing zeros.
  EXPECT_EQ(DownloadConfig(0.5, -1, -2.25, 0).description(),
            "timeout=0.5 minStallBytes=-1 stallWindow=-2.25 maxConcurrentFiles=0");
}

}  // namespace
}  // namespace drovan
