#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ASR/SenseVoice/SenseVoiceTagScoring.h"

namespace drovan {

struct SenseVoiceTranscription {
  std::string text;                     // without tags, trimmed
  std::optional<std::string> language;  // none when the text carried no tags
  std::vector<std::string> tags;        // in order of appearance, without "<|" and "|>"
  SenseVoiceTagScores scores;

  std::optional<SenseVoiceTagScore> emotion() const {
    if (scores.emotion.empty()) return std::nullopt;
    return scores.emotion.front();
  }
  std::optional<SenseVoiceTagScore> event() const {
    if (scores.event.empty()) return std::nullopt;
    return scores.event.front();
  }
};

}  // namespace drovan
