/*
 * Tracks how far the alignment rows have moved through the text, and edits the logits so that
 * generation neither ends well before the text does nor runs on after it. Each step() appends the
 * new rows, updates the text position, latches completion, and then forbids or forces the end
 * token. The state builds up across calls, so steps must come in order and a new text needs fresh
 * state.
 */
#include "TTS/Chatterbox/ChatterboxAlignmentAnalyzer.h"

#include <algorithm>
#include <array>

namespace drovan {
namespace {

constexpr std::size_t kTokenWindow = 8;

}  // namespace

void ChatterboxAlignmentAnalyzer::step(std::span<float> logits,
                                       const std::vector<std::span<const float>>& rows,
                                       std::optional<int> nextToken) {
  const int S = std::max(0, textEnd - textStart);
  const auto width = static_cast<std::size_t>(S);

  for (const auto& incoming : rows) {
    std::vector<float> row(width, 0.0f);
    const auto stop = std::min<std::size_t>(incoming.size(), static_cast<std::size_t>(textEnd));
    for (std::size_t i = static_cast<std::size_t>(textStart); i < stop; ++i) {
      row[i - static_cast<std::size_t>(textStart)] = incoming[i];
    }
    // Text columns beyond currFramePos are zeroed, so an early row cannot put its peak far ahead.
    for (int i = currFramePos + 1; i < S; ++i) row[static_cast<std::size_t>(i)] = 0.0f;
    alignment.push_back(std::move(row));
  }

  const auto& last = alignment.back();
  int a = 0;
  for (std::size_t i = 1; i < last.size(); ++i) {
    if (last[i] > last[static_cast<std::size_t>(a)]) a = static_cast<int>(i);
  }

  const int jump = a - textPosition;
  // From position 10, peaks at 7 to 16 are accepted; one at 17 is treated as a stray and leaves
  // the position at 10.
  if (jump >= -3 && jump <= 6) textPosition = a;

  const std::size_t R = alignment.size();
  if (!started) {
    float far = 0;
    for (std::size_t r = R >= 2 ? R - 2 : 0; r < R; ++r) {
      const auto& row = alignment[r];
      for (std::size_t i = row.size() >= 2 ? row.size() - 2 : 0; i < row.size(); ++i) {
        far = std::max(far, row[i]);
      }
    }
    float early = 0;
    for (const auto& row : alignment) {
      for (std::size_t i = 0; i < std::min<std::size_t>(4, row.size()); ++i) {
        early = std::max(early, row[i]);
      }
    }
    if (far <= 0.1f && early >= 0.5f) started = true;
  }

  if (!complete && textPosition >= S - 3) complete = true;

  bool longTail = false, alignmentRepetition = false;
  if (complete) {
    // Set to the current row count, so the sums below start with the next step's rows.
    if (!completedAt) completedAt = R;
    std::array<float, 3> tail{0, 0, 0};
    float total = 0;
    for (std::size_t r = *completedAt; r < R; ++r) {
      const auto& row = alignment[r];
      const std::size_t n = std::min<std::size_t>(3, row.size());
      for (std::size_t k = 0; k < n; ++k) tail[k] += row[row.size() - n + k];
      // With fewer than five columns the unsigned width - 5 would wrap around.
      if (S >= 6) {
        float best = 0;
        for (std::size_t i = 0; i < width - 5; ++i) best = std::max(best, row[i]);
        total += best;
      }
    }
    longTail = *std::max_element(tail.begin(), tail.end()) >= 5.0f;
    alignmentRepetition = total > 5.0f;
  }

  if (nextToken) {
    if (generatedTokens.size() >= kTokenWindow) {
      generatedTokens.erase(generatedTokens.begin(),
                            generatedTokens.end() - static_cast<long>(kTokenWindow - 1));
    }
    generatedTokens.push_back(*nextToken);
  }
  const std::size_t n = generatedTokens.size();
  const bool tokenRepetition = n >= 3 && generatedTokens[n - 1] == generatedTokens[n - 2];

  const auto eos = static_cast<std::size_t>(eosIndex);
  // Uses the last row's own peak `a`, not the filtered position; texts under six columns may end
  // at any time.
  if (S >= 6 && a < S - 3 && eos < logits.size()) logits[eos] = forbidden;
  // Must follow the ban above, so that forcing the end wins when both apply.
  if (longTail || alignmentRepetition || tokenRepetition) {
    std::fill(logits.begin(), logits.end(), forbidden);
    if (eos < logits.size()) logits[eos] = forced;
  }
  ++currFramePos;
}

}  // namespace drovan
