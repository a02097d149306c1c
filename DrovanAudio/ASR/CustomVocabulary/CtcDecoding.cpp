#include "CustomVocabulary/CtcDecoding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "ASR/ASRConstants.h"
#include "CustomVocabulary/ARPALanguageModel.h"
#include "coreml/Float16.h"
#include "coreml/MLMultiArray.h"

namespace drovan {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
const std::string kBoundary(ASRConstants::sentencePieceWordBoundary);

struct PrefixHash {
  std::size_t operator()(const std::vector<int>& prefix) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (int id : prefix) h = (h ^ static_cast<std::uint32_t>(id)) * 1099511628211ull;
    return h;
  }
};
using BeamMap = std::unordered_map<std::vector<int>, CtcBeam, PrefixHash>;

float at(const std::vector<float>& frame, int id) {
  return id >= 0 && static_cast<std::size_t>(id) < frame.size() ? frame[id] : kNegInf;
}

std::string joined(const std::vector<std::string>& pieces) {
  return std::accumulate(pieces.begin(), pieces.end(), std::string());
}

// Adds `value` to one probability of the entry for `prefix`, creating it from `fresh` when
// there is none; an existing entry keeps its other fields as first written.
void addTo(BeamMap& next, const std::vector<int>& prefix, bool toBlank, float value,
           const CtcBeam& fresh) {
  auto found = next.find(prefix);
  if (found == next.end()) {
    CtcBeam beam = fresh;
    beam.prefix = prefix;
    (toBlank ? beam.pBlank : beam.pNonBlank) = value;
    next.emplace(prefix, std::move(beam));
    return;
  }
  float& p = toBlank ? found->second.pBlank : found->second.pNonBlank;
  p = logAddExp(p, value);
}

// The candidates of a frame: token ids except the blank, best first (stable), the first
// `count` of them.
std::vector<int> candidates(const std::vector<float>& frame, std::size_t vocabularySize,
                            int blankId, std::size_t count) {
  std::vector<int> ids;
  ids.reserve(vocabularySize);
  for (std::size_t id = 0; id < vocabularySize; ++id) {
    if (static_cast<int>(id) != blankId) ids.push_back(static_cast<int>(id));
  }
  count = std::min(count, ids.size());
  std::stable_sort(ids.begin(), ids.end(),
                   [&](int a, int b) { return at(frame, a) > at(frame, b); });
  ids.resize(count);
  return ids;
}

struct WordStep {
  std::vector<std::string> pieces;
  float lmDelta = 0.0f;
  std::optional<std::string> prevWord;
};

WordStep trackWord(const CtcBeam& h, int token, const CtcVocabulary& vocabulary,
                   const ARPALanguageModel* lm, float lmWeight, float wordBonus) {
  if (lm == nullptr) return {h.wordPieces, 0.0f, h.prevWord};
  const auto found = vocabulary.find(token);
  const std::string piece = found == vocabulary.end() ? std::string() : found->second;
  if (!piece.starts_with(kBoundary)) {
    WordStep step{h.wordPieces, 0.0f, h.prevWord};
    step.pieces.push_back(piece);
    return step;
  }
  WordStep step{{}, 0.0f, h.prevWord};
  const std::string word = joined(h.wordPieces);
  if (!word.empty()) {
    step.lmDelta = wordBonus + lmWeight * lm->score(word, h.prevWord);
    step.prevWord = word;
  }
  // The piece without its first character (the mark).
  const std::string rest = piece.substr(kBoundary.size());
  if (!rest.empty()) step.pieces.push_back(rest);
  return step;
}

void extend(const CtcBeam& h, const std::vector<float>& frame, float blankLP,
            const std::vector<int>& tokens, const CtcVocabulary& vocabulary,
            const ARPALanguageModel* lm, float lmWeight, float wordBonus, BeamMap& next) {
  const float acoustic = logAddExp(h.pBlank, h.pNonBlank);
  CtcBeam same{{}, kNegInf, kNegInf, h.lmScore, h.wordPieces, h.prevWord};
  addTo(next, h.prefix, true, blankLP + acoustic, same);
  for (int c : tokens) {
    const float lp = at(frame, c);
    const bool repeat = !h.prefix.empty() && h.prefix.back() == c;
    WordStep step = trackWord(h, c, vocabulary, lm, lmWeight, wordBonus);
    std::vector<int> extended = h.prefix;
    extended.push_back(c);
    CtcBeam grown{{},
                  kNegInf,
                  kNegInf,
                  h.lmScore + step.lmDelta,
                  std::move(step.pieces),
                  std::move(step.prevWord)};
    if (repeat) {
      addTo(next, h.prefix, false, h.pNonBlank + lp, same);
      addTo(next, extended, false, h.pBlank + lp, grown);
    } else {
      addTo(next, extended, false, acoustic + lp, grown);
    }
  }
}

template <class Element>
std::vector<std::vector<float>> readFrames(const coreml::MLMultiArray& array, Element convert) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  const std::int64_t frames = shape[1], width = shape[2];
  std::vector<std::vector<float>> result(static_cast<std::size_t>(frames),
                                         std::vector<float>(static_cast<std::size_t>(width)));
  for (std::int64_t t = 0; t < frames; ++t) {
    for (std::int64_t v = 0; v < width; ++v) {
      result[t][v] = convert(t * strides[1] + v * strides[2]);
    }
  }
  return result;
}

}  // namespace

float CtcBeam::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }

std::optional<int> CtcBeam::lastToken() const {
  if (prefix.empty()) return std::nullopt;
  return prefix.back();
}

float logAddExp(float a, float b) {
  if (a == kNegInf) return b;
  if (b == kNegInf) return a;
  const float m = a <= b ? b : a;
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string decodeCtcTokenIds(std::span<const int> ids, const CtcVocabulary& vocabulary) {
  std::string text;
  for (int id : ids) {
    if (auto found = vocabulary.find(id); found != vocabulary.end()) text += found->second;
  }
  std::string spaced;
  spaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, kBoundary.size(), kBoundary) == 0) {
      spaced += ' ';
      i += kBoundary.size();
    } else {
      spaced += text[i++];
    }
  }
  const std::size_t begin = spaced.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  const std::size_t end = spaced.find_last_not_of(" \t");
  return spaced.substr(begin, end - begin + 1);
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs,
                            const CtcVocabulary& vocabulary, int blankId) {
  std::vector<int> ids;
  int previous = -1;
  for (const auto& frame : logProbs) {
    if (frame.empty()) continue;
    int best = 0;
    for (std::size_t v = 1; v < frame.size(); ++v) {
      if (frame[v] > frame[best]) best = static_cast<int>(v);
    }
    if (best != blankId && best != previous) ids.push_back(best);
    previous = best;
  }
  return decodeCtcTokenIds(ids, vocabulary);
}

std::optional<std::vector<std::vector<float>>> ctcFrames(const coreml::MLMultiArray& array) {
  if (array.shape().size() < 3) return std::nullopt;
  const char* base = static_cast<const char*>(array.dataPointer());
  switch (array.dataType()) {
    case coreml::MLMultiArrayDataType::float32:
      return readFrames(array, [base](std::int64_t offset) {
        float value;
        std::memcpy(&value, base + offset * sizeof(float), sizeof(float));
        return value;
      });
    case coreml::MLMultiArrayDataType::float16:
      return readFrames(array, [base](std::int64_t offset) {
        std::uint16_t bits;
        std::memcpy(&bits, base + offset * sizeof(bits), sizeof(bits));
        return coreml::halfToFloat(bits);
      });
    default:
      return std::nullopt;
  }
}

std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                            int blankId) {
  const auto frames = ctcFrames(logProbs);
  if (!frames) return {};
  std::vector<int> ids;
  int previous = -1;
  for (const auto& frame : *frames) {
    // NaN never wins; a row of −∞ or NaN yields index 0.
    float bestValue = kNegInf;
    int best = 0;
    for (std::size_t v = 0; v < frame.size(); ++v) {
      if (frame[v] > bestValue) {
        bestValue = frame[v];
        best = static_cast<int>(v);
      }
    }
    if (best != blankId && best != previous) ids.push_back(best);
    previous = best;
  }
  return decodeCtcTokenIds(ids, vocabulary);
}

std::vector<CtcBeam> ctcBeamSearchHypotheses(const std::vector<std::vector<float>>& logProbs,
                                             const CtcVocabulary& vocabulary,
                                             const ARPALanguageModel* lm, int beamWidth,
                                             float lmWeight, float wordBonus, int blankId,
                                             int tokenCandidates) {
  if (logProbs.empty() || logProbs.front().empty()) return {};
  const std::size_t width = static_cast<std::size_t>(std::max(beamWidth, 0));
  const std::size_t perFrame = static_cast<std::size_t>(std::max(tokenCandidates, 0));
  const std::size_t vocabularySize = logProbs.front().size();

  BeamMap beams;
  beams.emplace(std::vector<int>{}, CtcBeam{{}, 0.0f, kNegInf, 0.0f, {}, std::nullopt});
  for (const auto& frame : logProbs) {
    const float blankLP = at(frame, blankId);
    const std::vector<int> tokens = candidates(frame, vocabularySize, blankId, perFrame);
    BeamMap next;
    for (const auto& [prefix, h] : beams) {
      extend(h, frame, blankLP, tokens, vocabulary, lm, lmWeight, wordBonus, next);
    }
    std::vector<CtcBeam> ranked;
    ranked.reserve(next.size());
    for (auto& [prefix, beam] : next) ranked.push_back(std::move(beam));
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const CtcBeam& a, const CtcBeam& b) { return a.total() > b.total(); });
    if (ranked.size() > width) ranked.resize(width);
    beams.clear();
    for (auto& beam : ranked) beams.emplace(beam.prefix, std::move(beam));
  }

  std::vector<CtcBeam> final;
  final.reserve(beams.size());
  for (auto& [prefix, beam] : beams) {
    const std::string word = joined(beam.wordPieces);
    if (lm != nullptr && !word.empty()) {
      beam.lmScore += wordBonus + lmWeight * lm->score(word, beam.prevWord);
    }
    final.push_back(std::move(beam));
  }
  std::stable_sort(final.begin(), final.end(),
                   [](const CtcBeam& a, const CtcBeam& b) { return a.total() > b.total(); });
  return final;
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs,
                          const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
  const auto hypotheses = ctcBeamSearchHypotheses(logProbs, vocabulary, lm, beamWidth, lmWeight,
                                                  wordBonus, blankId, tokenCandidates);
  if (hypotheses.empty()) return {};
  return decodeCtcTokenIds(hypotheses.front().prefix, vocabulary);
}

std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight,
                          float wordBonus, int blankId, int tokenCandidates) {
  const auto frames = ctcFrames(logProbs);
  if (!frames) return {};
  return ctcBeamSearch(*frames, vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId,
                       tokenCandidates);
}

}  // namespace drovan
