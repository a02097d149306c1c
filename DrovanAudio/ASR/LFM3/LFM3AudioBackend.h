#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drovan {

// Which runtime carries the language-model backbone: staged Core ML functions, or one
// Core AI bundle (systems with Core AI only).
enum class LFM3AudioBackend { coreML, coreAI };

inline constexpr LFM3AudioBackend allLFM3AudioBackends[] = {LFM3AudioBackend::coreML,
                                                            LFM3AudioBackend::coreAI};

// "coreml" or "coreai".
inline std::string rawValue(LFM3AudioBackend backend) {
  return backend == LFM3AudioBackend::coreML ? "coreml" : "coreai";
}

// Exactly "coreml" or "coreai" (case-sensitive); nothing for any other text.
inline std::optional<LFM3AudioBackend> lfm3AudioBackend(std::string_view raw) {
  if (raw == "coreml") return LFM3AudioBackend::coreML;
  if (raw == "coreai") return LFM3AudioBackend::coreAI;
  return std::nullopt;
}

}  // namespace drovan
