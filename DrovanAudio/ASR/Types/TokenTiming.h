#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace drovan {

// One recognized token with its time span in seconds.
struct TokenTiming {
  std::string token;
  int tokenId = 0;
  double startTime = 0;
  double endTime = 0;
  float confidence = 0;

  bool operator==(const TokenTiming&) const = default;
};

// Keyed JSON in field order; reading throws nlohmann::json::exception on a missing or
// wrongly typed key and ignores unknown keys.
void to_json(nlohmann::ordered_json& j, const TokenTiming& t);
void from_json(const nlohmann::ordered_json& j, TokenTiming& t);

}  // namespace drovan
