/*
 * Maps voices to their raw strings and back; the reverse lookup compares against the forward
 * mapping, so the two agree.
 */
#include "ASR/LFM3/LFM3AudioSynthesis.h"

namespace drovan {

std::string rawValue(LFM3AudioVoice voice) {
  return voice == LFM3AudioVoice::female ? "female" : "male";
}

std::optional<LFM3AudioVoice> lfm3AudioVoice(std::string_view raw) {
  for (const auto voice : allLFM3AudioVoices) {
    if (rawValue(voice) == raw) return voice;
  }
  return std::nullopt;
}

}  // namespace drovan
