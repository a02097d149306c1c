#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

namespace drovan {

// Positions fed to the language model, each one row of hiddenSize binary16 values:
// - tokens: the embedding row of each id;
// - embeddings: whole rows (a trailing partial row is ignored);
// - tokensWithAudio: the embedding row of each id, except that every `placeholder` id takes
//   the next audio row (counted from row 0 in each forward call).
// The feed views the caller's data, which must stay alive during forward().
struct LFM3AudioFeed {
  enum class Kind { tokens, embeddings, tokensWithAudio };
  Kind kind = Kind::tokens;
  std::span<const std::int32_t> ids;
  std::span<const std::uint16_t> rows;  // embeddings, or the audio rows
  std::int32_t placeholder = 0;

  static LFM3AudioFeed tokens(std::span<const std::int32_t> ids) {
    return {Kind::tokens, ids, {}, 0};
  }
  static LFM3AudioFeed embeddings(std::span<const std::uint16_t> rows) {
    return {Kind::embeddings, {}, rows, 0};
  }
  static LFM3AudioFeed tokensWithAudio(std::span<const std::int32_t> ids,
                                       std::span<const std::uint16_t> audio,
                                       std::int32_t placeholder) {
    return {Kind::tokensWithAudio, ids, audio, placeholder};
  }
  // Positions the feed holds for rows of `hiddenSize` values.
  std::size_t positions(std::size_t hiddenSize) const {
    return kind == Kind::embeddings ? rows.size() / hiddenSize : ids.size();
  }
};

using LFM3AudioTokenSet = std::unordered_set<std::int32_t>;

// What forward() returns: with a suppress set the chosen token (>= 0) and no hidden state;
// without one, token -1 and the hiddenSize binary16 values of the last fed position.
struct LFM3AudioForwardResult {
  std::int32_t token = -1;
  std::vector<std::uint16_t> hidden;
};

// The language-model backbone behind one contract: staged Core ML functions or one Core AI
// bundle. Calls are serialized by the implementation.
class LFM3AudioLanguageModel {
 public:
  virtual ~LFM3AudioLanguageModel() = default;
  // Forgets every fed position.
  virtual void reset() = 0;
  // Makes chunks of q positions ready (may load models).
  virtual void prepare(int q) = 0;
  // Appends the feed's positions to the cache and returns the next token or the last hidden
  // state. A failure does not roll back what earlier chunks of the call wrote.
  virtual LFM3AudioForwardResult forward(const LFM3AudioFeed& feed,
                                         const std::optional<LFM3AudioTokenSet>& suppressing) = 0;
};

}  // namespace drovan
