#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

namespace drovan {

// Special token ids shared by transcription and speech output, built once and read-only.
// 125031 is also the placeholder that transcription prompts repeat for audio rows.
const std::unordered_set<std::int32_t>& audioMarkerTokens();
const std::unordered_set<std::int32_t>& stopTokens();
inline constexpr std::int32_t audioPlaceholderToken = 125031;

// The chat prompt of transcription as (prefix, suffix); the audio goes between them.
// Without a language the instruction is "Perform ASR."; with one, "Perform ASR in <language>.".
std::pair<std::string, std::string> transcriptionPrompt(const std::optional<std::string>& language);

// The whole chat prompt of speech output; `voice` is the voice word ("female" or "male").
std::string speechPrompt(const std::string& text, const std::string& language,
                         const std::string& voice);

}  // namespace drovan
