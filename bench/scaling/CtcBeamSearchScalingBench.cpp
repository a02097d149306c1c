// CTC prefix beam search over long audio: speech-like log-probabilities at 80 ms a frame over
// 1 024 tokens and the blank, beam width 8, 8 candidates a frame, with a small word language
// model (weight 0.1, word bonus 2). Each run decodes n and 4n minutes and reports the times,
// their ratio (linear: about 4) and the peak memory beyond the input per hour of audio; the
// runs at 8 and 32 minutes cover 6 000, 24 000 and 96 000 frames (two hours).
// BM_Previous runs the earlier search, which keyed hypotheses by their whole prefix, kept here
// as the baseline (at a smaller n: it grows with the square of the length).
//
//   build/bench/ctc_beam_search_scaling_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <unordered_map>

#include "ASR/CustomVocabulary/ARPALanguageModel.h"
#include "ASR/CustomVocabulary/CtcDecoding.h"
#include "PeakMemory.h"

namespace {

using namespace drovan;
using Frames = std::vector<std::vector<float>>;

// Builds repeatable synthetic frames, a vocabulary and a word model, and hands the same kind of
// input to two decoders. The scaling template decodes a short and a four times longer input,
// keeping time and peak growth for each. The baseline search goes frame by frame: candidates picks
// tokens, extend grows every kept hypothesis through trackWord and addTo, and the best few
// survive. Both benchmarks pass the same decoding settings, so they differ in the search and in
// the audio length.
constexpr int kBlank = 1024;
// 60 s / 0.080 s = 750 frames.
constexpr int kFramesPerMinute = 750;
constexpr int kBeamWidth = 8;
constexpr int kCandidates = 8;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The fixed seed and strictly sequential draws make the n-minute input the exact start of the
// 4n-minute one. Each row has 1025 values, the blank last; they are scores shaped like
// log-probabilities and do not sum to one.
Frames speechLike(int minutes) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> floor(-14.0f, -8.0f);
  std::uniform_int_distribution<int> token(0, kBlank - 1);
  Frames frames(static_cast<std::size_t>(minutes) * kFramesPerMinute,
                std::vector<float>(kBlank + 1));
  for (std::size_t t = 0; t < frames.size(); ++t) {
    for (float& v : frames[t]) v = floor(random);
    // Two frames in three favour the blank, so a minute has 250 token frames, with blanks between
    // them.
    if (t % 3 != 0) {
      frames[t][kBlank] = -0.1f;
    } else {
      frames[t][token(random)] = -0.3f;
      // May draw the same token again; then -1.5 replaces -0.3 and the frame has one strong token.
      frames[t][token(random)] = -1.5f;
      frames[t][kBlank] = -2.0f;
    }
  }
  return frames;
}

// Every fourth piece starts a word. Id 28 becomes the mark plus "cb", id 30 plain "eb". The
// letters repeat after 26 × 26 = 676 ids, and as 676 is a multiple of 4 the mark repeats too: ids
// 0 and 676 share a piece.
CtcVocabulary vocabulary() {
  CtcVocabulary pieces;
  for (int id = 0; id < kBlank; ++id) {
    std::string piece = id % 4 == 0 ? "\u2581" : "";
    piece += static_cast<char>('a' + id % 26);
    piece += static_cast<char>('a' + id / 26 % 26);
    pieces[id] = piece;
  }
  return pieces;
}

ARPALanguageModel languageModel(const CtcVocabulary& pieces) {
  ARPALanguageModel lm;
  // Steps through just the ids that carry the mark, whose UTF-8 form is the three bytes cut off
  // here. Repeated pieces overwrite their entry with equal values, leaving 169 words of two
  // letters.
  for (int id = 0; id < kBlank; id += 4) lm.unigrams[pieces.at(id).substr(3)] = {-4.0f, -0.5f};
  return lm;
}

namespace previous {

// The search as it was: hypotheses in a hash map keyed by their whole token sequence.
struct PrefixHash {
  // Walks the whole prefix, so every lookup costs more as the audio goes on; this, with the prefix
  // copies, is where the quadratic time comes from.
  std::size_t operator()(const std::vector<int>& prefix) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (int id : prefix) h = (h ^ static_cast<std::uint32_t>(id)) * 1099511628211ull;
    return h;
  }
};
using BeamMap = std::unordered_map<std::vector<int>, CtcBeam, PrefixHash>;
const std::string kBoundary = "\u2581";

// An id outside the frame scores minus infinity, an impossible token, instead of reading past the
// row.
float at(const std::vector<float>& frame, int id) {
  return id >= 0 && static_cast<std::size_t>(id) < frame.size() ? frame[id] : kNegInf;
}
std::string joined(const std::vector<std::string>& pieces) {
  return std::accumulate(pieces.begin(), pieces.end(), std::string());
}
// Adds one path's log-probability to a prefix in the next beam. The word state in fresh counts
// only when the prefix is new; later paths merge their probability and leave that state alone.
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
std::vector<int> candidates(const std::vector<float>& frame, std::size_t size, int blankId,
                            std::size_t count) {
  std::vector<int> ids;
  for (std::size_t id = 0; id < size; ++id) {
    if (static_cast<int>(id) != blankId) ids.push_back(static_cast<int>(id));
  }
  count = std::min(count, ids.size());
  // The ids start in ascending order and the sort is stable, so equal scores go to the lower id.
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
// Works out the word state after a token. A marked piece closes the word so far: with pieces "cb",
// "eb" and token 4 (mark plus "ea"), "cbeb" is scored and becomes prevWord, and the new word
// starts as "ea". Other pieces are only appended, with no score change.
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
  // Empty at the first word, when there is nothing to score yet.
  if (!word.empty()) {
    step.lmDelta = wordBonus + lmWeight * lm->score(word, h.prevWord);
    step.prevWord = word;
  }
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
    // A repeated token splits the paths. After a non-blank it is the same token still sounding, so
    // the prefix stays; only after a blank does it count as a second one and lengthen the prefix.
    if (repeat) {
      addTo(next, h.prefix, false, h.pNonBlank + lp, same);
      addTo(next, extended, false, h.pBlank + lp, grown);
    } else {
      addTo(next, extended, false, acoustic + lp, grown);
    }
  }
}
std::vector<int> search(const Frames& logProbs, const CtcVocabulary& vocabulary,
                        const ARPALanguageModel* lm, int width, float lmWeight, float wordBonus,
                        int blankId, int perFrame) {
  BeamMap beams;
  // Starts from the empty prefix with probability 1 (log 0) as ending in a blank. With no frames
  // this hypothesis is the result.
  beams.emplace(std::vector<int>{}, CtcBeam{{}, 0.0f, kNegInf, 0.0f, {}, std::nullopt});
  for (const auto& frame : logProbs) {
    const float blankLP = at(frame, blankId);
    const auto tokens = candidates(frame, logProbs.front().size(), blankId, perFrame);
    BeamMap next;
    for (const auto& [prefix, h] : beams) {
      extend(h, frame, blankLP, tokens, vocabulary, lm, lmWeight, wordBonus, next);
    }
    std::vector<CtcBeam> ranked;
    for (auto& [prefix, beam] : next) ranked.push_back(std::move(beam));
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const CtcBeam& a, const CtcBeam& b) { return a.total() > b.total(); });
    if (ranked.size() > static_cast<std::size_t>(width)) ranked.resize(width);
    beams.clear();
    // The pair builds its key first, so the prefix is copied before the beam is moved from.
    for (auto& beam : ranked) beams.emplace(beam.prefix, std::move(beam));
  }
  // The map has no order, so the ranking is lost and the best has to be found again. The width
  // must be at least 1 for there to be one.
  const auto best = std::max_element(beams.begin(), beams.end(), [](auto& a, auto& b) {
    return a.second.total() < b.second.total();
  });
  return best->second.prefix;
}

}  // namespace previous

template <class Decode>
void scaling(benchmark::State& state, Decode decode) {
  const int minutes = static_cast<int>(state.range(0));
  const auto pieces = vocabulary();
  const auto lm = languageModel(pieces);
  double seconds[2] = {0, 0}, growth[2] = {0, 0};
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      // Made outside the measured call, so the input counts neither in the peak nor in the decode
      // time, though the benchmark's own time includes it.
      const Frames frames = speechLike(minutes * (i == 0 ? 1 : 4));
      std::size_t length = 0;
      growth[i] = scaling::peakGrowthMb([&] {
        const double start = scaling::threadSeconds();
        length = decode(frames, pieces, lm);
        seconds[i] = scaling::threadSeconds() - start;
      });
      benchmark::DoNotOptimize(length);
    }
  }
  state.counters["n_min"] = minutes;
  state.counters["time_n_s"] = seconds[0];
  state.counters["time_4n_s"] = seconds[1];
  state.counters["ratio"] = seconds[1] / seconds[0];
  // The longer run covers 4n minutes: for n = 8 its growth is scaled by 60 / 32.
  state.counters["peak_MB_per_hour"] = growth[1] * 60.0 / (4.0 * minutes);
  // 45000 frames × 1025 floats × 4 bytes = 184.5 MB, the values alone without the vectors'
  // overhead.
  state.counters["input_MB_per_hour"] =
      60.0 * kFramesPerMinute * (kBlank + 1) * sizeof(float) / 1e6;
}

void BM_BeamSearch(benchmark::State& state) {
  scaling(state, [](const Frames& frames, const CtcVocabulary& pieces,
                    const ARPALanguageModel& lm) {
    return ctcBeamSearchHypotheses(frames, pieces, &lm, kBeamWidth, 0.1f, 2.0f, kBlank, kCandidates)
        .front()
        .prefix.size();
  });
}
BENCHMARK(BM_BeamSearch)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Previous(benchmark::State& state) {
  scaling(
      state, [](const Frames& frames, const CtcVocabulary& pieces, const ARPALanguageModel& lm) {
        return previous::search(frames, pieces, &lm, kBeamWidth, 0.1f, 2.0f, kBlank, kCandidates)
            .size();
      });
}
// Decodes 4 and 16 minutes (3000 and 12000 frames); purely quadratic growth would show a ratio
// near 16.
BENCHMARK(BM_Previous)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
