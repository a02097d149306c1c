#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace drovan {

// Watches the T3 model's alignment attention move over the text while speech tokens are
// generated, and edits the guided logits before each draw: the end of speech is forbidden
// while the attention is clearly short of the text's end, and forced on a lingering tail, a
// return to earlier text after completion, or a speech token fed twice in a row. One value
// per synthesis call; step() is called once per sampled token.
struct ChatterboxAlignmentAnalyzer {
  static constexpr float forbidden = -32768.0f;
  static constexpr float forced = 32768.0f;

  int textStart = 0;
  int textEnd = 0;
  int eosIndex = 6562;
  // Every row received, cut to the text's key positions.
  std::vector<std::vector<float>> alignment;
  int currFramePos = 0;
  int textPosition = 0;
  bool started = false;
  bool complete = false;
  std::optional<std::size_t> completedAt;
  std::vector<int> generatedTokens;

  ChatterboxAlignmentAnalyzer(int textStart, int textEnd, int eosIndex)
      : textStart(textStart), textEnd(textEnd), eosIndex(eosIndex) {}

  // `logits` are the guided logits (changed in place); `rows` one or more attention rows
  // over key positions; `nextToken` the last token already in the history.
  void step(std::span<float> logits, const std::vector<std::span<const float>>& rows,
            std::optional<int> nextToken);
};

}  // namespace drovan
