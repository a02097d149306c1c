#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovan {

// Where a re-decoded window joins the tokens a stream already holds, decided word by word,
// and the word rules over vocabulary pieces that decision uses. Pure functions.
struct WordSeam {
  // A word of a piece list: its comparison text, the frame of its first token and that
  // token's index.
  struct WordSpan {
    std::string text;
    int timestamp = 0;
    std::size_t index = 0;
    bool operator==(const WordSpan&) const = default;
  };

  struct Arguments {
    std::vector<int> previousTokens;
    std::vector<int> previousTimestamps;
    int restartIndex = 0;
    std::vector<int> currentTokens;
    std::vector<int> currentTimestamps;
    std::vector<std::string> currentPieces;
    std::vector<std::string> previousPieces;
    std::vector<std::string> suppressedPieces;
    std::vector<int> suppressedTimestamps;
    int stableTokenCount = 0;
    int onsetSlack = 5;
    int matchTolerance = 10;
  };

  static bool isPunctuationPiece(std::string_view piece);
  static bool pieceStartsWord(const std::vector<std::string>& pieces, std::size_t index);
  static std::size_t wordEndIndex(const std::vector<std::string>& pieces, std::size_t after);
  static std::vector<std::string> firstWordPieces(const std::vector<std::string>& pieces);
  static std::string normalizedWord(std::span<const std::string> pieces);
  static std::vector<WordSpan> wordSpans(const std::vector<std::string>& pieces,
                                         const std::vector<int>& timestamps, std::size_t limit);
  static bool wordsSimilar(const std::string& a, const std::string& b);
  // (dropPrevious, dropCurrent): trailing previous tokens and leading current tokens that
  // the seam discards.
  static std::pair<int, int> resolveWordSeam(const Arguments& arguments);
};

}  // namespace drovan
