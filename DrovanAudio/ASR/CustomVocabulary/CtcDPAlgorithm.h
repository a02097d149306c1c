#pragma once

#include <span>
#include <vector>

namespace drovan {

// Scores a keyword's CTC token sequence against per-frame log-probabilities with a dynamic
// program that lets the keyword start and end at any frame: the expanded sequence
// blank, t1, blank, t2, …, blank, where the id −1 stands for a wildcard that matches any
// frame at no cost. Pure functions.
struct CtcDPAlgorithm {
  struct ExpandedSymbol {
    enum class Kind { token, blank, wildcard };
    Kind kind = Kind::blank;
    int id = 0;  // the vocabulary id of a token
    bool operator==(const ExpandedSymbol&) const = default;
  };

  // For each step i = 0 … T: the best alignment of the whole keyword ending at frame i − 1,
  // its first frame and its exclusive end (one past its last token frame). Step 0 is dead.
  struct Alignment {
    std::vector<float> scores;
    std::vector<int> startFrames;
    std::vector<int> endFrames;
  };

  struct Match {
    float score;  // length-normalised
    int startFrame;
    int endFrame;
    bool operator==(const Match&) const = default;
  };

  // The most negative finite float: an unreachable state.
  static constexpr float dead = -3.4028235e38f;

  static std::vector<ExpandedSymbol> expandSymbols(std::span<const int> tokenIds);
  // Ids that are not wildcards.
  static int countScoredTokens(std::span<const int> tokenIds);
  // With no ids: T + 1 entries of 0. With ids the matrix must hold at least one frame.
  static Alignment alignKeyword(const std::vector<std::vector<float>>& logProbs,
                                std::span<const int> tokenIds, int blankId);
  // Local maxima of the length-normalised score at or above `threshold` (the best step when
  // there is no peak), overlapping ones merged when asked.
  static std::vector<Match> findMatches(const std::vector<std::vector<float>>& logProbs,
                                        std::span<const int> tokenIds, bool mergeOverlapping,
                                        int blankId, float threshold);
};

}  // namespace drovan
