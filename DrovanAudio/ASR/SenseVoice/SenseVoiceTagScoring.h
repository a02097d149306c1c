#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ASR/SenseVoice/SenseVoiceModels.h"

namespace drovan {

struct SenseVoiceTagScore {
  std::string tag;  // without "<|" and "|>"
  float probability = 0;
  bool operator==(const SenseVoiceTagScore&) const = default;
};

// Candidate probabilities, each list by descending probability.
struct SenseVoiceTagScores {
  std::vector<SenseVoiceTagScore> language;
  std::vector<SenseVoiceTagScore> emotion;
  std::vector<SenseVoiceTagScore> event;
  bool operator==(const SenseVoiceTagScores&) const = default;
  static const SenseVoiceTagScores empty;
};

// Scores the language, emotion and event query frames against the tag tokens.
struct SenseVoiceTagScoring {
  SenseVoiceTagScoring() = delete;

  struct Candidate {
    int id = 0;
    std::string tag;
    bool operator==(const Candidate&) const = default;
  };
  struct Candidates {
    std::vector<Candidate> language;
    std::vector<Candidate> emotion;
    std::vector<Candidate> event;
  };

  static const std::vector<std::string>& emotionTags();
  static const std::vector<std::string>& eventTags();

  static Candidates candidates(const SortedVocabulary& vocabulary);
  // Softmax over the finite candidate logits of one frame, stable-sorted by probability.
  static std::vector<SenseVoiceTagScore> scores(const std::vector<float>& logits,
                                                const std::vector<Candidate>& candidates);
};

}  // namespace drovan
