/*
 * Holds the lookup tables and the small calculations that go with the recognition constants. The
 * tables are built on first use and returned by reference, so callers share one copy.
 */
#include "Shared/ASR/ASRConstants.h"

#include <cmath>

namespace drovan {

const std::vector<int>& ASRConstants::punctuationTokens() {
  static const std::vector<int> tokens{7883, 7956, 8020};
  return tokens;
}

const std::set<std::string>& ASRConstants::sentenceFinalPunctuation() {
  static const std::set<std::string> texts{".", "?", "!", "\u3002", "\uFF1F", "\uFF01"};
  return texts;
}

// Rounds up, so a partly filled last frame counts: 16000 samples / 1280 = 12.5 gives 13 frames.
int ASRConstants::calculateEncoderFrames(std::int64_t samples) {
  return static_cast<int>(
      std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

int ASRConstants::minimumRequiredSamples(int rate) {
  return static_cast<int>(static_cast<double>(rate) * minimumAudioDurationSeconds);
}

std::set<int> ASRConstants::punctuationTokenIds(
    const std::unordered_map<int, std::string>& vocabulary) {
  std::set<int> ids;
  const auto& finals = sentenceFinalPunctuation();
  for (const auto& [id, text] : vocabulary) {
    std::string_view rest = text;
    if (rest.starts_with(sentencePieceWordBoundary))
      rest.remove_prefix(sentencePieceWordBoundary.size());
    else if (rest.starts_with(' '))
      rest.remove_prefix(1);
    if (finals.count(std::string(rest))) ids.insert(id);
  }
  return ids;
}

}  // namespace drovan
