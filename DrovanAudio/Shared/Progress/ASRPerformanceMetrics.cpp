/*
 * Renders the timings and resource figures of one recognition as readable text and converts them
 * to and from a keyed JSON document. encode and decode share their key strings only by convention,
 * so a renamed key must change in both. A missing gpuUtilization reads "N/A" in the text and has
 * no key in the document.
 */
#include "Shared/Progress/ASRPerformanceMetrics.h"

#include <nlohmann/json.hpp>

#include "foundation/JsonEncoder.h"
#include "foundation/NumberText.h"

namespace drovan {

// The GPU figure is printed unscaled before the percent sign: 45.5 shows as "45.5%", 0.46 as
// "0.5%".
std::string ASRPerformanceMetrics::summary() const {
  using foundation::stringFormat;
  return "Performance Metrics:\n- Preprocessor: " + stringFormat("%.3f", preprocessorTime) +
         "s\n- Encoder: " + stringFormat("%.3f", encoderTime) +
         "s\n- Decoder: " + stringFormat("%.3f", decoderTime) +
         "s\n- Total: " + stringFormat("%.3f", totalProcessingTime) +
         "s\n- RTFx: " + stringFormat("%.1f", static_cast<double>(rtfx)) +
         "x real-time\n- Peak Memory: " + stringFormat("%.1f", static_cast<double>(peakMemoryMB)) +
         " MB\n- GPU Utilization: " +
         (gpuUtilization ? stringFormat("%.1f%%", static_cast<double>(*gpuUtilization))
                         : std::string("N/A"));
}

foundation::Json ASRPerformanceMetrics::encode() const {
  foundation::Json json = foundation::Json::object();
  json["preprocessorTime"] = preprocessorTime;
  json["encoderTime"] = encoderTime;
  json["decoderTime"] = decoderTime;
  json["totalProcessingTime"] = totalProcessingTime;
  // The float members go through floatValue because plain assignment would widen them: 0.1f
  // becomes 0.10000000149 as a double.
  json["rtfx"] = foundation::JsonEncoder::floatValue(rtfx);
  json["peakMemoryMB"] = foundation::JsonEncoder::floatValue(peakMemoryMB);
  if (gpuUtilization) json["gpuUtilization"] = foundation::JsonEncoder::floatValue(*gpuUtilization);
  return json;
}

ASRPerformanceMetrics ASRPerformanceMetrics::decode(const foundation::JsonValue& value) {
  ASRPerformanceMetrics metrics;
  metrics.preprocessorTime = value.decode<double>("preprocessorTime");
  metrics.encoderTime = value.decode<double>("encoderTime");
  metrics.decoderTime = value.decode<double>("decoderTime");
  metrics.totalProcessingTime = value.decode<double>("totalProcessingTime");
  metrics.rtfx = value.decode<float>("rtfx");
  metrics.peakMemoryMB = value.decode<float>("peakMemoryMB");
  metrics.gpuUtilization = value.decodeIfPresent<float>("gpuUtilization");
  return metrics;
}

}  // namespace drovan
