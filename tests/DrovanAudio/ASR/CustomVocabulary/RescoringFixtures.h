#pragma once

#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ASR/CustomVocabulary/VocabularyRescorer.h"
#include "TokenizerFiles.h"

namespace drovan::testing {

// A letter-level CTC vocabulary for rescoring tests: "▁" is 0, "a" to "z" are 1 to 26, "'"
// is 27 and the blank is 28, so a text's token ids can be read off its letters.
inline constexpr int kLetterBlankId = 28;
inline constexpr int kLetterVocabularySize = 29;
inline constexpr std::string_view kBoundaryMark = "\u2581";

inline int letterId(char letter) { return letter == '\'' ? 27 : letter - 'a' + 1; }

// The ids of a lower-case word, with the boundary mark first when asked.
inline std::vector<int> letterIds(std::string_view word, bool withBoundary = true) {
  std::vector<int> ids;
  if (withBoundary) ids.push_back(0);
  for (char c : word) ids.push_back(letterId(c));
  return ids;
}

inline void writeLetterTokenizer(const std::filesystem::path& folder) {
  std::string vocab = "{\"\u2581\": 0";
  for (char c = 'a'; c <= 'z'; ++c)
    vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(letterId(c));
  vocab += ", \"'\": 27}";
  writeText(
      folder / "tokenizer.json",
      R"({"added_tokens": [], "model": {"type": "BPE", "vocab": )" + vocab + R"(, "merges": []}})");
}

// Log-probabilities in which every frame is almost surely blank until tokens are spoken.
class LogProbBuilder {
 public:
  explicit LogProbBuilder(std::size_t frames)
      : rows_(frames, std::vector<float>(kLetterVocabularySize, std::log(0.02f / 28.0f))) {
    for (auto& row : rows_) row[kLetterBlankId] = std::log(0.98f);
  }

  // Each token likely in `framesPerToken` frames in turn, from `firstFrame` on.
  LogProbBuilder& speak(const std::vector<int>& tokens, std::size_t firstFrame,
                        std::size_t framesPerToken = 1) {
    std::size_t frame = firstFrame;
    for (int token : tokens) {
      for (std::size_t i = 0; i < framesPerToken && frame < rows_.size(); ++i, ++frame) {
        auto& row = rows_[frame];
        std::fill(row.begin(), row.end(), std::log(0.02f / 28.0f));
        row[static_cast<std::size_t>(token)] = std::log(0.98f);
      }
    }
    return *this;
  }

  const std::vector<std::vector<float>>& matrix() const { return rows_; }

 private:
  std::vector<std::vector<float>> rows_;
};

struct TimedWord {
  std::string word;
  double start;
  double end;
  std::optional<float> minConfidence = std::nullopt;
};

inline std::vector<VocabularyRescorer::WordTiming> wordTimingsOf(
    const std::vector<TimedWord>& words) {
  std::vector<VocabularyRescorer::WordTiming> timings;
  for (const auto& w : words) {
    timings.push_back(
        VocabularyRescorer::WordTiming{w.word, w.start, w.end, std::nullopt, w.minConfidence});
  }
  return timings;
}

}  // namespace drovan::testing
