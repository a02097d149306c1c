#include "ASR/CustomVocabulary/CtcDecoding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>

#include "ASR/CustomVocabulary/ARPALanguageModel.h"
#include "Shared/ASR/ASRConstants.h"
#include "coreml/Float16.h"
#include "coreml/MLMultiArray.h"

namespace drovan {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
const std::string kBoundary(ASRConstants::sentencePieceWordBoundary);

float at(const std::vector<float>& frame, int id) {
  return id >= 0 && static_cast<std::size_t>(id) < frame.size() ? frame[id] : kNegInf;
}

std::string joined(const std::vector<std::string>& pieces) {
  return std::accumulate(pieces.begin(), pieces.end(), std::string());
}

// The candidates of a frame into `ids`: token ids except the blank, best first (stable), the
// first `count` of them.
void candidates(const std::vector<float>& frame, std::size_t vocabularySize, int blankId,
                std::size_t count, std::vector<int>& ids) {
  ids.clear();
  for (std::size_t id = 0; id < vocabularySize; ++id) {
    if (static_cast<int>(id) != blankId) ids.push_back(static_cast<int>(id));
  }
  count = std::min(count, ids.size());
  // The first `count` of a stable sort by value, without sorting the rest.
  std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count), ids.end(),
                    [&](int a, int b) {
                      const float va = at(frame, a), vb = at(frame, b);
                      if (va > vb) return true;
                      return !(vb > va) && a < b;
                    });
  ids.resize(count);
}

// The word tracking of a hypothesis grown by `token` (only with a language model): the
// pieces of the word being spelled, the score of the word the token completes, and the
// previous word after it.
struct WordStep {
  std::vector<std::string> pieces;
  float lmDelta = 0.0f;
  std::optional<std::string> prevWord;
};

WordStep trackWord(const std::vector<std::string>& wordPieces,
                   const std::optional<std::string>& prevWord, int token,
                   const CtcVocabulary& vocabulary, const ARPALanguageModel* lm, float lmWeight,
                   float wordBonus) {
  if (lm == nullptr) return {wordPieces, 0.0f, prevWord};
  const auto found = vocabulary.find(token);
  const std::string piece = found == vocabulary.end() ? std::string() : found->second;
  if (!piece.starts_with(kBoundary)) {
    WordStep step{wordPieces, 0.0f, prevWord};
    step.pieces.push_back(piece);
    return step;
  }
  WordStep step{{}, 0.0f, prevWord};
  const std::string word = joined(wordPieces);
  if (!word.empty()) {
    step.lmDelta = wordBonus + lmWeight * lm->score(word, prevWord);
    step.prevWord = word;
  }
  // The piece without its first character (the mark).
  const std::string rest = piece.substr(kBoundary.size());
  if (!rest.empty()) step.pieces.push_back(rest);
  return step;
}

// The token sequences of the live hypotheses as a tree: one node per distinct prefix, found
// from its parent node and last token. Growing or merging a hypothesis is then a look at the
// parent's few children however long its prefix is, where keying by the whole sequence made
// every frame cost the length of the audio so far. A node lives while a hypothesis or a
// descendant holds it; freed nodes are reused.
//
// A node's children form a list in the order they were made. Within a frame the search asks
// for each (parent, token) once (the hypotheses are distinct nodes, the candidates distinct
// tokens), so a child made during the frame is never asked for again in it: the look-up scans
// only the children made before the frame, each of which leads to a hypothesis, so it costs at
// most the beam width in all per candidate. A table of every live node, which holds the whole
// transcript's prefix, would make each look-up a cache miss once the audio is long.
class PrefixTree {
 public:
  static constexpr int root = 0;

  PrefixTree() {
    nodes_.push_back(Node{});
    nodes_[root].holds = 1;  // the root is never freed
  }

  int token(int node) const { return nodes_[node].token; }

  // Children made from here on belong to a new frame.
  void startFrame() { ++frame_; }

  // The node of `parent`'s prefix followed by `token`, made on first use (unheld).
  int child(int parent, int token) {
    for (int c = nodes_[parent].firstChild; c != none && nodes_[c].frame != frame_;
         c = nodes_[c].nextSibling) {
      if (nodes_[c].token == token) return c;
    }
    int id;
    if (free_.empty()) {
      id = static_cast<int>(nodes_.size());
      nodes_.emplace_back();
    } else {
      id = free_.back();
      free_.pop_back();
    }
    Node& p = nodes_[parent];
    nodes_[id] = Node{parent, token, 0, true, frame_, none, none, p.lastChild, none};
    if (p.lastChild == none) {
      p.firstChild = id;
    } else {
      nodes_[p.lastChild].nextSibling = id;
    }
    p.lastChild = id;
    ++p.holds;
    return id;
  }

  void hold(int node) { ++nodes_[node].holds; }
  void letGo(int node) { --nodes_[node].holds; }

  // Frees `node` when nothing holds it any more, and the ancestors that only it held.
  void collect(int node) {
    while (node != root && nodes_[node].live && nodes_[node].holds == 0) {
      Node& n = nodes_[node];
      n.live = false;
      Node& p = nodes_[n.parent];
      (n.previousSibling == none ? p.firstChild : nodes_[n.previousSibling].nextSibling) =
          n.nextSibling;
      (n.nextSibling == none ? p.lastChild : nodes_[n.nextSibling].previousSibling) =
          n.previousSibling;
      free_.push_back(node);
      node = n.parent;
      --p.holds;
    }
  }

  std::vector<int> prefix(int node) const {
    std::vector<int> ids;
    for (; node != root; node = nodes_[node].parent) ids.push_back(nodes_[node].token);
    std::reverse(ids.begin(), ids.end());
    return ids;
  }

 private:
  static constexpr int none = -1;
  struct Node {
    int parent = none;
    int token = none;
    int holds = 0;  // hypotheses on this prefix, plus live children
    bool live = true;
    std::uint64_t frame = 0;  // the frame that made it
    int firstChild = none;
    int lastChild = none;
    int previousSibling = none;
    int nextSibling = none;
  };

  std::vector<Node> nodes_;
  std::vector<int> free_;
  std::uint64_t frame_ = 0;
};

// One hypothesis during the search: its prefix node and the fields of `CtcBeam`.
struct Hypothesis {
  int node;
  float pBlank;
  float pNonBlank;
  float lmScore;
  std::vector<std::string> wordPieces;
  std::optional<std::string> prevWord;

  float total() const { return logAddExp(pBlank, pNonBlank) + lmScore; }
};

// The hypotheses of the next frame, each prefix once: a node's entry is found through the
// slot table, which is cleared after each frame for the nodes it touched only.
class NextFrame {
 public:
  // The entry for `node`, or nullptr.
  Hypothesis* find(int node) {
    if (static_cast<std::size_t>(node) >= slots_.size()) slots_.resize(node + 1, -1);
    return slots_[node] < 0 ? nullptr : &entries_[slots_[node]];
  }
  Hypothesis& add(Hypothesis h) {
    slots_[h.node] = static_cast<int>(entries_.size());
    entries_.push_back(std::move(h));
    return entries_.back();
  }
  std::vector<Hypothesis>& entries() { return entries_; }
  void clear() {
    for (const auto& h : entries_) slots_[h.node] = -1;
    entries_.clear();
  }

 private:
  std::vector<int> slots_;
  std::vector<Hypothesis> entries_;
};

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

  PrefixTree tree;
  std::vector<Hypothesis> beams;
  beams.push_back(Hypothesis{PrefixTree::root, 0.0f, kNegInf, 0.0f, {}, std::nullopt});
  tree.hold(PrefixTree::root);
  NextFrame next;
  std::vector<std::size_t> order;
  std::vector<float> totals;
  std::vector<int> tokens;
  tokens.reserve(vocabularySize);
  for (const auto& frame : logProbs) {
    const float blankLP = at(frame, blankId);
    candidates(frame, vocabularySize, blankId, perFrame, tokens);
    tree.startFrame();
    // Adds `value` to one probability of the entry for `node`; a new entry takes its other
    // fields from `make` (an existing one keeps them as first written, which they equal:
    // they follow from the prefix alone).
    const auto addTo = [&](int node, bool toBlank, float value, auto make) {
      Hypothesis* entry = next.find(node);
      if (entry == nullptr) {
        Hypothesis& made = next.add(make());
        (toBlank ? made.pBlank : made.pNonBlank) = value;
        return;
      }
      float& p = toBlank ? entry->pBlank : entry->pNonBlank;
      p = logAddExp(p, value);
    };
    for (const Hypothesis& h : beams) {
      const float acoustic = logAddExp(h.pBlank, h.pNonBlank);
      const auto same = [&] {
        return Hypothesis{h.node, kNegInf, kNegInf, h.lmScore, h.wordPieces, h.prevWord};
      };
      addTo(h.node, true, blankLP + acoustic, same);
      const int last = h.node == PrefixTree::root ? -1 : tree.token(h.node);
      for (int c : tokens) {
        const float lp = at(frame, c);
        const int extended = tree.child(h.node, c);
        const auto grown = [&] {
          WordStep step =
              trackWord(h.wordPieces, h.prevWord, c, vocabulary, lm, lmWeight, wordBonus);
          return Hypothesis{extended,
                            kNegInf,
                            kNegInf,
                            h.lmScore + step.lmDelta,
                            std::move(step.pieces),
                            std::move(step.prevWord)};
        };
        if (last == c) {
          addTo(h.node, false, h.pNonBlank + lp, same);
          addTo(extended, false, h.pBlank + lp, grown);
        } else {
          addTo(extended, false, acoustic + lp, grown);
        }
      }
    }
    // Pruning: the best `width` by total, earlier entries first among equals.
    auto& entries = next.entries();
    order.resize(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    totals.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) totals[i] = entries[i].total();
    const std::size_t kept = std::min(width, order.size());
    std::partial_sort(order.begin(), order.begin() + kept, order.end(),
                      [&](std::size_t a, std::size_t b) {
                        if (totals[a] != totals[b]) return totals[a] > totals[b];
                        return a < b;
                      });
    for (const Hypothesis& h : beams) tree.letGo(h.node);
    beams.clear();
    for (std::size_t i = 0; i < kept; ++i) {
      tree.hold(entries[order[i]].node);
      beams.push_back(std::move(entries[order[i]]));
    }
    for (const Hypothesis& h : entries) tree.collect(h.node);
    next.clear();
  }

  std::vector<CtcBeam> final;
  final.reserve(beams.size());
  for (auto& h : beams) {
    CtcBeam beam{tree.prefix(h.node),  h.pBlank, h.pNonBlank, h.lmScore, std::move(h.wordPieces),
                 std::move(h.prevWord)};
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
