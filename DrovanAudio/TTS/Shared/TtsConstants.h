#pragma once

namespace drovan {

// The voice recommended when a caller names none.
namespace TtsConstants {
inline constexpr const char* recommendedVoice = "af_heart";
}

}  // namespace drovan
