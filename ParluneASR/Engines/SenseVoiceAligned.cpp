/*
 * Turns one segment into timed tokens by using the same log-probabilities twice. The runner
 * supplies features and logits; transcribe normalizes the logits, collapses the best id of each
 * frame into a token list and hands everything to align. That search overwrites some of the
 * log-probabilities, so they must not be reused afterwards. Its frame ranges come back in token
 * order, so range i belongs to token i.
 */
#include "Engines/SenseVoiceAligned.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "ASR/SenseVoice/SenseVoiceConfig.h"
#include "Engines/CtcLogits.h"
#include "Engines/EngineError.h"
#include "Shared/ML/FeatureArrays.h"

namespace parlune {

namespace {

constexpr std::int64_t kQueryPositions = 4;
constexpr std::int32_t kTextNorm = 14;
constexpr std::int64_t kBlank = 0;
constexpr std::int64_t kFrameMs = 60;
constexpr std::int64_t kShiftMs = -30;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

double frameSeconds(std::int64_t frame) {
  return static_cast<double>(frame * kFrameMs + kShiftMs) / 1000.0;
}

}  // namespace

SenseVoiceAligned::SenseVoiceAligned(drovan::SenseVoiceModels models)
    : runner_(std::move(models)) {}

std::vector<TextToken> SenseVoiceAligned::transcribe(std::span<const float> samples, double offset,
                                                     std::int32_t langId) const {
  if (samples.empty()) return {};
  auto features = runner_.features(samples);
  if (!features) return {};
  const auto& featureShape = features->shape();
  // Every dimension is checked: the frames below are read as one block of F·560 values.
  if (featureShape.size() != 3 || featureShape[0] != 1 || featureShape[1] < 0 ||
      featureShape[2] != drovan::SenseVoiceConfig::featureDim) {
    throw EngineError::badModelOutput(
        "SenseVoice preprocessor", "features",
        "has shape " + drovan::ml::shapeText(featureShape) + ", expected [1, F, 560]");
  }

  const std::int64_t frames = std::min<std::int64_t>(featureShape[1], runner_.longestFrameCount());
  if (frames < 1) return {};
  auto logitArray = runner_.logits(*features, static_cast<int>(frames), langId, kTextNorm);
  if (!logitArray) return {};
  const CtcLogits logits(std::move(logitArray), "SenseVoice encoder", "ctc_logits");

  // The first four logit rows precede the audio frames and are skipped. With 100 feature frames
  // and 171 rows, min(171, 104) - 4 leaves 100; with fewer rows than expected, only those present
  // are used.
  const std::int64_t usable = std::min(logits.frames(), frames + kQueryPositions) - kQueryPositions;
  if (usable < 1) return {};
  const std::int64_t vocabularySize = logits.vocabularySize();

  std::vector<float> logProbs(static_cast<std::size_t>(usable * vocabularySize));
  std::vector<std::int64_t> greedy(static_cast<std::size_t>(usable));
  for (std::int64_t t = 0; t < usable; ++t) {
    float* row = logProbs.data() + t * vocabularySize;
    logits.row(kQueryPositions + t, row);
    std::int64_t best = 0;
    for (std::int64_t v = 1; v < vocabularySize; ++v) {
      if (row[v] > row[best]) best = v;
    }
    greedy[t] = best;
    const float top = row[best];
    // Subtracting the top score first keeps every exponent at or below zero, so the sum cannot
    // overflow. Two equal logits of 2 give a sum of 2 and a normalizer of about 2.693, leaving
    // -0.693, the logarithm of one half, for each.
    double sum = 0;
    for (std::int64_t v = 0; v < vocabularySize; ++v)
      sum += std::exp(static_cast<double>(row[v] - top));
    const float normalizer = top + static_cast<float>(std::log(sum));
    for (std::int64_t v = 0; v < vocabularySize; ++v) row[v] -= normalizer;
  }

  std::vector<std::int64_t> tokens;
  std::int64_t previous = -1;
  for (std::int64_t id : greedy) {
    if (id != kBlank && id != previous) {
      auto it = runner_.models().vocabulary.find(static_cast<int>(id));
      // Ids without a vocabulary entry and pieces starting with "<|" get no token, yet they still
      // become the previous id and stay in the greedy list given to align.
      if (it != runner_.models().vocabulary.end() && !startsWith(it->second, "<|"))
        tokens.push_back(id);
    }
    previous = id;
  }
  if (tokens.empty()) return {};

  const auto runs = align(logProbs, vocabularySize, greedy, tokens);
  std::vector<TextToken> result;
  result.reserve(runs.size());
  const double last = frameSeconds(usable);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto it = runner_.models().vocabulary.find(static_cast<int>(tokens[i]));
    result.push_back({it == runner_.models().vocabulary.end() ? std::string() : it->second,
                      offset + std::max(0.0, frameSeconds(runs[i].first)),
                      offset + std::min(last, frameSeconds(runs[i].second))});
  }
  return result;
}

std::vector<std::pair<std::int64_t, std::int64_t>> SenseVoiceAligned::align(
    std::vector<float>& logProbs, std::int64_t vocabularySize,
    const std::vector<std::int64_t>& greedy, const std::vector<std::int64_t>& tokens) {
  const auto frames = static_cast<std::int64_t>(greedy.size());
  const auto count = static_cast<std::int64_t>(tokens.size());
  // Blanks sit at even positions and token i at position 2i + 1, so two tokens make five
  // positions.
  const std::int64_t positions = 2 * count + 1;
  if (frames < 1 || count < 1) return {};

  for (std::int64_t t = 0; t < frames; ++t) {
    // Zero is the logarithm of probability one, so resting on a blank costs nothing in these
    // frames, which discourages tokens from spreading over them.
    if (greedy[t] == kBlank) logProbs[t * vocabularySize + kBlank] = 0.0f;
  }
  auto label = [&](std::int64_t s) { return s % 2 == 0 ? kBlank : tokens[s / 2]; };
  std::vector<char> skipAllowed(static_cast<std::size_t>(positions), 0);
  // Only the blank between two different tokens may be skipped. Equal neighbours need it to stay
  // separate, and as all blanks share one label, no skip can jump over a token.
  for (std::int64_t s = 2; s < positions; ++s) skipAllowed[s] = label(s) != label(s - 2);

  constexpr float kNone = -std::numeric_limits<float>::infinity();
  std::vector<float> score(static_cast<std::size_t>(positions), kNone);
  std::vector<float> previous(score.size());
  std::vector<unsigned char> choice(static_cast<std::size_t>(frames * positions), 0);
  // A path may begin only in the leading blank or the first token; the other positions stay at
  // minus infinity until a move reaches them.
  score[0] = logProbs[kBlank];
  if (positions > 1) score[1] = logProbs[label(1)];
  for (std::int64_t t = 1; t < frames; ++t) {
    // Moves must read the scores of the frame before; updating in place would let a path advance
    // several positions within one frame.
    previous = score;
    const float* row = logProbs.data() + t * vocabularySize;
    unsigned char* chosen = choice.data() + t * positions;
    for (std::int64_t s = 0; s < positions; ++s) {
      const float stay = previous[s];
      const float step = s >= 1 ? previous[s - 1] : kNone;
      const float skip = s >= 2 && skipAllowed[s] ? previous[s - 2] : kNone;
      float best = stay;
      unsigned char c = 0;
      if (step > best) {
        best = step;
        c = 1;
      }
      if (skip > best) {
        best = skip;
        c = 2;
      }
      score[s] = best + row[label(s)];
      // The stored choice is the number of positions moved, 0 to 2, so the walk back can subtract
      // it directly. Ties favour staying, then the single step.
      chosen[s] = c;
    }
  }

  // A complete path ends in the trailing blank or the last token, and a tie goes to the token.
  std::int64_t position =
      score[positions - 1] > score[positions - 2] ? positions - 1 : positions - 2;
  std::vector<std::int64_t> path(static_cast<std::size_t>(frames));
  path[frames - 1] = position;
  for (std::int64_t t = frames - 1; t >= 1; --t) {
    position -= choice[t * positions + position];
    path[t - 1] = position;
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  for (std::int64_t q = 0; q < frames;) {
    std::int64_t k = q + 1;
    while (k < frames && path[k] == path[q]) ++k;
    // Each unbroken stretch on an odd position is one token, with an exclusive end: the path 0, 1,
    // 1, 2, 3 gives the ranges 1 to 3 and 4 to 5.
    if (path[q] % 2 == 1 && static_cast<std::int64_t>(runs.size()) < count) runs.emplace_back(q, k);
    q = k;
  }
  return runs;
}

}  // namespace parlune
