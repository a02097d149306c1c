/*
 * Finds where a keyword fits best in a run of per-frame log-probabilities. `findMatches` has
 * `alignKeyword` expand the ids and sweep the frames once, carrying one row of states from frame
 * to frame; each state keeps its score, first frame and last emission, so no path is traced back.
 * It then divides the scores by the number of scored tokens, picks peaks over the end step and
 * merges overlaps on request. Nothing is kept between calls.
 */
#include "ASR/CustomVocabulary/CtcDPAlgorithm.h"

#include <algorithm>

#include "ASR/CustomVocabulary/ContextBiasingConstants.h"

namespace drovan {
namespace {

using Symbol = CtcDPAlgorithm::ExpandedSymbol;
constexpr float kDead = CtcDPAlgorithm::dead;
// Half of `dead`, so a path still counts as unreachable after a dead emission was added to its
// ordinary score.
constexpr float kHalfDead = -1.7014117e38f;

struct State {
  float score = kDead;
  int start = 0;
  int lastEmission = 0;
};

// An id outside the frame kills a token's path, while an out-of-range blank id merely makes blanks
// free.
float emissionOf(const Symbol& symbol, const std::vector<float>& frame, int blankId) {
  const auto inFrame = [&](int id) {
    return id >= 0 && static_cast<std::size_t>(id) < frame.size();
  };
  switch (symbol.kind) {
    case Symbol::Kind::token:
      return inFrame(symbol.id) ? frame[symbol.id] : kDead;
    case Symbol::Kind::blank:
      return inFrame(blankId) ? frame[blankId] : 0.0f;
    case Symbol::Kind::wildcard:
      break;
  }
  return 0.0f;
}

// Tells whether symbol k may follow k - 2 directly, leaving out the blank between. Equal
// neighbours may not: for ids 7, 7 the blank at index 2 is what separates the second 7 from a
// longer first one. Blanks never skip, as that would drop a token.
bool maySkip(const std::vector<Symbol>& symbols, std::size_t k) {
  if (k < 2) return false;
  const Symbol& here = symbols[k];
  const Symbol& before = symbols[k - 2];
  if (here.kind == Symbol::Kind::token) {
    return before.kind != Symbol::Kind::token || before.id != here.id;
  }
  if (here.kind == Symbol::Kind::wildcard) return before.kind != Symbol::Kind::wildcard;
  return false;
}

}  // namespace

std::vector<Symbol> CtcDPAlgorithm::expandSymbols(std::span<const int> tokenIds) {
  std::vector<Symbol> symbols;
  symbols.reserve(2 * tokenIds.size() + 1);
  symbols.push_back({Symbol::Kind::blank, 0});
  for (int id : tokenIds) {
    if (id == ContextBiasingConstants::wildcardTokenId) {
      symbols.push_back({Symbol::Kind::wildcard, 0});
    } else {
      symbols.push_back({Symbol::Kind::token, id});
    }
    symbols.push_back({Symbol::Kind::blank, 0});
  }
  return symbols;
}

int CtcDPAlgorithm::countScoredTokens(std::span<const int> tokenIds) {
  return static_cast<int>(std::count_if(tokenIds.begin(), tokenIds.end(), [](int id) {
    return id != ContextBiasingConstants::wildcardTokenId;
  }));
}

CtcDPAlgorithm::Alignment CtcDPAlgorithm::alignKeyword(
    const std::vector<std::vector<float>>& logProbs, std::span<const int> tokenIds, int blankId) {
  const std::size_t frames = logProbs.size();
  Alignment result;
  if (tokenIds.empty()) {
    result.scores.assign(frames + 1, 0.0f);
    result.startFrames.assign(frames + 1, 0);
    result.endFrames.assign(frames + 1, 0);
    return result;
  }
  const std::vector<Symbol> symbols = expandSymbols(tokenIds);
  const std::size_t last = symbols.size() - 1;  // the final blank, 2N
  std::vector<bool> skips(symbols.size());
  for (std::size_t k = 0; k < symbols.size(); ++k) skips[k] = maySkip(symbols, k);

  result.scores.assign(frames + 1, kDead);
  result.startFrames.assign(frames + 1, 0);
  result.endFrames.assign(frames + 1, 0);
  std::vector<State> previous(symbols.size()), current(symbols.size());
  previous[0].score = 0.0f;

  for (std::size_t i = 1; i <= frames; ++i) {
    const auto& frame = logProbs[i - 1];
    const int f = static_cast<int>(i - 1);
    // The leading blank costs nothing at every step, which lets the keyword begin at any frame
    // without paying for the audio before it.
    current[0] = {0.0f, static_cast<int>(i), 0};
    for (std::size_t k = 1; k < symbols.size(); ++k) {
      const float stay = previous[k].score;
      const float advance = previous[k - 1].score;
      const float skip = skips[k] ? previous[k - 2].score : kDead;
      std::size_t from = k;
      // Ties favour staying, then advancing, then skipping.
      if (stay < advance) {
        from = advance < skip ? k - 2 : k - 1;
      } else if (stay < skip) {
        from = k - 2;
      }
      const float chosen = previous[from].score;
      State& state = current[k];
      if (chosen <= kHalfDead) {
        state = {kDead, 0, 0};
        continue;
      }
      state.score = emissionOf(symbols[k], frame, blankId) + chosen;
      state.start = (k == 1 && from == 0) ? f : previous[from].start;
      // Blanks leave the end where it was, so trailing silence doesn't lengthen the match;
      // wildcards do move it.
      state.lastEmission = symbols[k].kind == Symbol::Kind::blank ? previous[from].lastEmission
                                                                  : static_cast<int>(i);
    }
    const State& token = current[last - 1];
    const State& blank = current[last];
    const State& best = blank.score > token.score ? blank : token;
    result.scores[i] = best.score;
    result.startFrames[i] = best.start;
    result.endFrames[i] = best.lastEmission;
    // No clearing is needed: the next pass overwrites every state of the swapped row.
    std::swap(previous, current);
  }
  return result;
}

std::vector<CtcDPAlgorithm::Match> CtcDPAlgorithm::findMatches(
    const std::vector<std::vector<float>>& logProbs, std::span<const int> tokenIds,
    bool mergeOverlapping, int blankId, float threshold) {
  const std::size_t count = tokenIds.size();
  const std::size_t frames = logProbs.size();
  if (count == 0 || frames == 0 || frames < count) return {};
  Alignment alignment = alignKeyword(logProbs, tokenIds, blankId);
  // Wildcards add no score and aren't counted: a sum of -3.0 over ids 4, -1, 9 becomes -1.5. The
  // floor of 1 covers a keyword of wildcards only.
  const float divisor = static_cast<float>(std::max(1, countScoredTokens(tokenIds)));
  std::vector<float>& g = alignment.scores;
  for (float& score : g) score /= divisor;

  std::vector<Match> matches;
  // Each id takes at least one frame, so no alignment can end before step `count`.
  for (std::size_t i = count; i <= frames; ++i) {
    const float left = i == count ? kDead : g[i - 1];
    const float right = i == frames ? kDead : g[i + 1];
    // The uneven comparisons report a plateau once, at its last step: of -1, -0.5, -0.5, -2 only
    // the second -0.5 is a peak.
    if (left <= g[i] && right < g[i] && g[i] >= threshold) {
      matches.push_back({g[i], alignment.startFrames[i], alignment.endFrames[i]});
    }
  }
  if (matches.empty()) {
    std::size_t best = count;
    for (std::size_t i = count + 1; i <= frames; ++i) {
      if (g[i] > g[best]) best = i;
    }
    if (g[best] >= threshold) {
      matches.push_back({g[best], alignment.startFrames[best], alignment.endFrames[best]});
    }
  }
  if (!mergeOverlapping) return matches;

  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.startFrame < b.startFrame; });
  std::vector<Match> merged;
  for (const Match& match : matches) {
    // Ends are exclusive, so ranges that merely touch, such as 3 to 6 and 6 to 9, are merged too.
    if (!merged.empty() && merged.back().endFrame >= match.startFrame) {
      Match& kept = merged.back();
      // The better match supplies score and start, but the end only grows: 2 to 6 at -1.5 with 4
      // to 9 at -0.5 gives 4 to 9 at -0.5.
      if (match.score > kept.score) {
        kept.score = match.score;
        kept.startFrame = match.startFrame;
      }
      kept.endFrame = std::max(kept.endFrame, match.endFrame);
    } else {
      merged.push_back(match);
    }
  }
  return merged;
}

}  // namespace drovan
