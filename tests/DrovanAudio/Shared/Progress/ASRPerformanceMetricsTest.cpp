/*
 * Covers the text summary and the JSON form of the speech recognition timings. Both tests start
 * from the same sample, then add the optional GPU figure to see how its presence changes the
 * output. Decoding is strict about required fields and their types but lenient about unknown keys.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Shared/Progress/ASRPerformanceMetrics.h"
#include "foundation/JsonEncoder.h"
#include "foundation/JsonError.h"

namespace drovan {
namespace {

ASRPerformanceMetrics sample() {
  ASRPerformanceMetrics metrics;
  metrics.preprocessorTime = metrics.encoderTime = metrics.decoderTime = 1.5;
  // The total is deliberately unequal to the 4.5 the three stages add up to, so the output must
  // show the stored figure rather than a sum.
  metrics.totalProcessingTime = 1.5;
  metrics.rtfx = 120;
  metrics.peakMemoryMB = 512;
  return metrics;
}

TEST(ASRPerformanceMetricsTest, SummaryLines) {
  auto metrics = sample();
  EXPECT_EQ(metrics.summary(),
            "Performance Metrics:\n- Preprocessor: 1.500s\n- Encoder: 1.500s\n- Decoder: "
            "1.500s\n- Total: 1.500s\n- RTFx: 120.0x real-time\n- Peak Memory: 512.0 MB\n- GPU "
            "Utilization: N/A");
  // The figure is already a percentage: 37.5 prints as "37.5%", without scaling.
  metrics.gpuUtilization = 37.5f;
  EXPECT_TRUE(metrics.summary().ends_with("- GPU Utilization: 37.5%"));
}

TEST(ASRPerformanceMetricsTest, CodingKeepsOptionalGpuOutAndRequiresTheRest) {
  auto metrics = sample();
  const std::string text = foundation::JsonEncoder{}.encode(metrics.encode());
  // The text is compared whole, so key order counts, 120 is written without a decimal point, and
  // the unset GPU figure leaves no key at all.
  EXPECT_EQ(text,
            "{\"preprocessorTime\":1.5,\"encoderTime\":1.5,\"decoderTime\":1.5,"
            "\"totalProcessingTime\":1.5,\"rtfx\":120,\"peakMemoryMB\":512}");
  EXPECT_EQ(foundation::decodeJson<ASRPerformanceMetrics>(text), metrics);

  // 0.1 has no exact binary form, so this checks that encoding and decoding return the very same
  // float.
  metrics.gpuUtilization = 0.1f;
  const auto withGpu = foundation::decodeJson<ASRPerformanceMetrics>(
      foundation::JsonEncoder{}.encode(metrics.encode()));
  EXPECT_EQ(withGpu.gpuUtilization, 0.1f);

  const auto nullGpu = foundation::decodeJson<ASRPerformanceMetrics>(
      R"({"preprocessorTime":1,"encoderTime":2,"decoderTime":3,"totalProcessingTime":6,)"
      R"("rtfx":10,"peakMemoryMB":5,"gpuUtilization":null,"other":"ignored"})");
  // An explicit null reads the same as a missing key, and the unknown "other" entry is skipped.
  EXPECT_EQ(nullGpu.gpuUtilization, std::nullopt);
  EXPECT_EQ(nullGpu.decoderTime, 3);

  // totalProcessingTime is absent here and is not worked out from the stages; decoding throws.
  EXPECT_THROW(
      foundation::decodeJson<ASRPerformanceMetrics>(
          R"({"preprocessorTime":1,"encoderTime":2,"decoderTime":3,"rtfx":1,"peakMemoryMB":1})"),
      foundation::JsonError);
  // A number in quotes is not converted, so "1" is a type error.
  EXPECT_THROW(foundation::decodeJson<ASRPerformanceMetrics>(
                   R"({"preprocessorTime":"1","encoderTime":2,"decoderTime":3,)"
                   R"("totalProcessingTime":6,"rtfx":1,"peakMemoryMB":1})"),
               foundation::JsonError);
}

}  // namespace
}  // namespace drovan
