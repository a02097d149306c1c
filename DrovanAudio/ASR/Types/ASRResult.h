#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Types/TokenTiming.h"
#include "foundation/JsonBox.h"

namespace drovan {

// The result of one transcription. The performance breakdown and the rescoring
// replacements are nested objects owned by other components; they travel here as their
// own keyed JSON so that a result round-trips without this type knowing their fields.
struct ASRResult {
  std::string text;
  float confidence = 0;
  double duration = 0;
  double processingTime = 0;
  std::optional<std::vector<TokenTiming>> tokenTimings;
  std::optional<foundation::JsonBox> performanceMetrics;
  std::optional<std::vector<std::string>> ctcDetectedTerms;
  std::optional<std::vector<std::string>> ctcAppliedTerms;
  std::optional<std::vector<foundation::JsonBox>> ctcReplacements;

  // Real-time factor, divided in single precision.
  float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

  ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                          std::optional<std::vector<std::string>> applied,
                          std::optional<std::vector<nlohmann::ordered_json>> replacements) const;

  bool operator==(const ASRResult&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ASRResult& r);
void from_json(const nlohmann::ordered_json& j, ASRResult& r);

}  // namespace drovan
