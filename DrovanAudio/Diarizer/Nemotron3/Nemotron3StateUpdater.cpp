/*
 * Carries the speaker cache and FIFO from one model run to the next. update locates the chunk's
 * core in the run's packed output by the lengths held in the state, so the outputs must come from
 * a run made against that same state. It joins the core to the FIFO, decides how many of the
 * oldest frames to pop, and either appends those to the cache or has compress rebuild it. The
 * updater's methods are const and change none of its own members; what lasts between chunks sits
 * in the caller's state, which is written only after the checks and any compression have
 * succeeded.
 */
#include "Diarizer/Nemotron3/Nemotron3StateUpdater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "Diarizer/Nemotron3/Nemotron3Error.h"

// The cache scores decide ties between frames on exact float values: this file is built
// without floating-point contraction (see CMakeLists.txt).

namespace drovan {
namespace {

constexpr float kLn2 = 0.6931472f;
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// An empty slot of the selection. Sorts after every real position whatever the number of
// frames, where the configuration's maxIndex could be reached by a large cache.
constexpr std::int64_t kEmptySlot = std::numeric_limits<std::int64_t>::max();

// Takes non-negative values only: a negative one would wrap to a huge size.
std::size_t sz(std::int64_t value) { return static_cast<std::size_t>(value); }

// Both ends count values, not frames, so callers multiply by the row width. subspan does not check
// its bounds, which is why update checks all lengths before it cuts its first slice.
std::span<const float> range(std::span<const float> values, std::int64_t from, std::int64_t to) {
  return values.subspan(sz(from), sz(to - from));
}

void append(std::vector<float>& to, std::span<const float> values) {
  to.insert(to.end(), values.begin(), values.end());
}

// trunc(q × rate) in 32-bit floats; a product that is not a usable count boosts nothing.
std::int64_t quota(float q, float rate) {
  // The limit of 9.0e18 lies just below 2^63, so the cast stays within the 64-bit range. A
  // negative product passes through as a negative quota.
  const float product = q * rate;
  if (!std::isfinite(product) || std::fabs(product) > 9.0e18f) return 0;
  return static_cast<std::int64_t>(product);
}

// A needed count of zero or less passes, and testing that first keeps a negative count from being
// cast to a huge unsigned one.
void requireLength(const char* what, std::size_t available, std::int64_t needed) {
  if (needed > 0 && available < sz(needed)) {
    throw Nemotron3Error::invalidState(std::string(what) + " holds " + std::to_string(available) +
                                       " values, the update needs " + std::to_string(needed));
  }
}

}  // namespace

// The embedding's length is not checked here; update and compress each check it before using it.
Nemotron3StateUpdater::Nemotron3StateUpdater(const Nemotron3Config& config,
                                             std::vector<float> silenceEmbedding)
    : config_(config), silenceEmbedding_(std::move(silenceEmbedding)) {}

Nemotron3ChunkResult Nemotron3StateUpdater::update(Nemotron3StreamingState& state,
                                                   std::span<const float> chunkEmbeddings,
                                                   std::int64_t chunkEncLength,
                                                   std::span<const float> predictions,
                                                   std::span<const float> highResPredictions,
                                                   std::int64_t lc, std::int64_t rc) const {
  constexpr std::int64_t n = Nemotron3Config::numSpeakers;
  constexpr std::int64_t D = Nemotron3Config::preEncoderDims;
  constexpr std::int64_t u = Nemotron3Config::upsampleFactor;
  const std::int64_t C = config_.chunkEncFrames();
  const std::int64_t L = std::max<std::int64_t>(config_.spkcacheLen, 0);
  const std::int64_t fifoCapacity = std::max<std::int64_t>(config_.fifoLen, 0);
  const std::int64_t S = state.spkcacheLength;
  const std::int64_t F = state.fifoLength;

  // Everything is checked before the state changes.
  if (lc < 0 || rc < 0 || lc + rc > C) {
    throw Nemotron3Error::invalidState(
        "a chunk of " + std::to_string(C) + " encoder frames cannot hold a left context of " +
        std::to_string(lc) + " and a right context of " + std::to_string(rc));
  }
  if (S < 0 || S > L || F < 0 || F > fifoCapacity || state.spkcache.size() != sz(L * D) ||
      state.spkcachePreds.size() != sz(L * n) || state.fifo.size() != sz(fifoCapacity * D) ||
      state.fifoPreds.size() != sz(fifoCapacity * n)) {
    throw Nemotron3Error::invalidState("the streaming state does not match the configuration");
  }
  requireLength("The silence embedding", silenceEmbedding_.size(), D);
  // Valid core frames: what is left of the valid length after the left context, capped at the
  // core's size. With C = 8, lc = 1 and rc = 2, a valid length of 8 gives min(7, 5) = 5, a length
  // of 4 gives 3, and a length of 1 gives 0.
  const std::int64_t v = std::min(std::max<std::int64_t>(chunkEncLength - lc, 0), C - lc - rc);
  const std::int64_t base = S + F + lc;
  requireLength("speaker_preds", predictions.size(), (base + v) * n);
  requireLength("speaker_preds_10ms", highResPredictions.size(), u * (base + v) * n);
  requireLength("The chunk embeddings", chunkEmbeddings.size(), (lc + v) * D);

  // Slices of the model's output.
  const auto modelCachePreds = range(predictions, 0, S * n);
  const auto modelFifoPreds = range(predictions, S * n, (S + F) * n);
  const auto corePreds = range(predictions, base * n, (base + v) * n);
  // The high-resolution rows have the same layout with u rows per encoder frame, so both ends of
  // the slice scale by u.
  const auto result = range(highResPredictions, u * base * n, u * (base + v) * n);
  const auto coreEmbeddings = range(chunkEmbeddings, lc * D, (lc + v) * D);

  // The extended FIFO: the stored frames with fresh probabilities, then the core.
  const std::int64_t J = F + v;
  std::vector<float> extended;
  extended.reserve(sz(J * D));
  append(extended, range(state.fifo, 0, F * D));
  append(extended, coreEmbeddings);
  std::vector<float> extendedPreds;
  extendedPreds.reserve(sz(J * n));
  // The FIFO probabilities stored in the state are not read: this run's values for the same frames
  // replace them.
  append(extendedPreds, modelFifoPreds);
  append(extendedPreds, corePreds);

  std::int64_t K = 0;
  if (v == 0) {
    K = F;  // a chunk without core frames moves the whole FIFO into the cache
  } else if (J > fifoCapacity) {
    // Pops at least the overflow, and a whole update period where that is more, so that
    // compression need not run for every chunk. With a capacity of 40, F = 38, v = 6 and a period
    // of 30, J is 44, the overflow is 4 and K is 30, which leaves 14 frames. The cap at J covers a
    // period longer than the FIFO.
    K = std::min(J, std::max(config_.spkcacheUpdatePeriod, J - fifoCapacity));
  }

  // The cache, computed before the FIFO is overwritten (the popped frames live there).
  std::optional<CompressedCache> compressed;
  // S never exceeds L, so this implies K > 0. Once the cache has been compressed S equals L, and
  // every later pop compresses again.
  if (S + K > L) {
    std::vector<float> embeddings;
    embeddings.reserve(sz((S + K) * D));
    append(embeddings, range(state.spkcache, 0, S * D));
    append(embeddings, range(extended, 0, K * D));
    std::vector<float> probabilities;
    probabilities.reserve(sz((S + K) * n));
    // A compressed cache keeps the probabilities stored with its frames, including the zeros of
    // its silence slots. Before the first compression the model's fresh values for the cached
    // frames are used instead.
    append(probabilities,
           state.spkcacheCompressed ? range(state.spkcachePreds, 0, S * n) : modelCachePreds);
    append(probabilities, range(extendedPreds, 0, K * n));
    compressed = compress(embeddings, probabilities, S + K);
  }

  // Clearing first leaves zeros behind the remaining J - K frames. The arrays keep their full
  // capacity, which the size check of the next call relies on.
  std::fill(state.fifo.begin(), state.fifo.end(), 0.0f);
  std::copy(extended.begin() + K * D, extended.end(), state.fifo.begin());
  std::fill(state.fifoPreds.begin(), state.fifoPreds.end(), 0.0f);
  std::copy(extendedPreds.begin() + K * n, extendedPreds.end(), state.fifoPreds.begin());
  state.fifoLength = J - K;

  if (compressed) {
    // The new arrays hold exactly L rows, so the state still matches the configuration. The length
    // becomes L even if some slots hold only silence.
    state.spkcache = std::move(compressed->embeddings);
    state.spkcachePreds = std::move(compressed->probabilities);
    state.spkcacheLength = L;
    state.spkcacheCompressed = true;
  } else if (K >= 1) {
    // No reallocation is needed: S + K is at most L here and the arrays are allocated for L
    // frames.
    std::copy_n(extended.begin(), K * D, state.spkcache.begin() + S * D);
    std::copy_n(extendedPreds.begin(), K * n, state.spkcachePreds.begin() + S * n);
    state.spkcacheLength = S + K;
  }
  return Nemotron3ChunkResult{{result.begin(), result.end()}, v * u, n};
}

// Treats every pair of speaker and frame as a candidate and keeps the L best. A frame that scores
// well for two speakers can therefore fill two slots. Cached frames must come first and popped
// ones after them, since the bonus for new frames goes by index.
Nemotron3StateUpdater::CompressedCache Nemotron3StateUpdater::compress(
    std::span<const float> embeddings, std::span<const float> probabilities,
    std::int64_t frames) const {
  constexpr std::int64_t n = Nemotron3Config::numSpeakers;
  constexpr std::int64_t D = Nemotron3Config::preEncoderDims;
  const std::int64_t L = std::max<std::int64_t>(config_.spkcacheLen, 0);
  const std::int64_t z = std::max<std::int64_t>(config_.spkcacheSilFramesPerSpk, 0);
  const std::int64_t N = std::max<std::int64_t>(frames, 0);
  requireLength("The cache embeddings", embeddings.size(), N * D);
  requireLength("The cache probabilities", probabilities.size(), N * n);
  requireLength("The silence embedding", silenceEmbedding_.size(), D);

  // 1. Quotas.
  const float q = float(L / n - z);
  const std::int64_t strong = quota(q, config_.strongBoostRate);
  const std::int64_t weak = quota(q, config_.weakBoostRate);
  const std::int64_t minPositive = quota(q, config_.minPosScoresRate);

  // 2. Scores, speaker-major: position k·N' + f; the silence columns stay +∞ (step 6).
  const std::int64_t columns = N + z;
  std::vector<float> scores(sz(columns * n), kInfinity);
  auto score = [&](std::int64_t f, std::int64_t k) -> float& {
    return scores[sz(k * columns + f)];
  };
  auto p = [&](std::int64_t f, std::int64_t k) { return probabilities[sz(f * n + k)]; };
  const float t = config_.predScoreThreshold;
  float a[n], b[n];
  for (std::int64_t f = 0; f < N; ++f) {
    float bSum = 0.0f;
    for (std::int64_t k = 0; k < n; ++k) {
      // The floor t keeps the logarithms finite at probabilities of 0 and 1 when it is positive.
      // std::max returns its first argument when that is NaN, so a NaN gets through to the masking
      // step.
      a[k] = std::log(std::max(p(f, k), t));
      b[k] = std::log(std::max((-p(f, k)) + 1.0f, t));
      bSum += b[k];
    }
    // This is ln(2 × p of k × the product of the others' 1 - p), above zero when speaker k is
    // likely to be talking alone. One speaker at 0.9 and the rest at 0 score about 0.59; two
    // speakers at 0.9 score about -1.71 each. The order of the operations affects the rounding,
    // and so the ties.
    for (std::int64_t k = 0; k < n; ++k) score(f, k) = (bSum + (a[k] - b[k])) + kLn2;
  }

  // 3. Masking. A NaN score (from a NaN probability) never makes a frame worth keeping.
  for (std::int64_t k = 0; k < n; ++k) {
    // Counted in a pass of its own, because the masking below needs the speaker's total before it
    // changes a score.
    std::int64_t positives = 0;
    for (std::int64_t f = 0; f < N; ++f) {
      if (p(f, k) > 0.5f && score(f, k) > 0.0f) ++positives;
    }
    for (std::int64_t f = 0; f < N; ++f) {
      float& s = score(f, k);
      // Inactive (or NaN) probabilities and NaN scores are never worth keeping.
      if (!(p(f, k) > 0.5f) || std::isnan(s) || (s <= 0.0f && positives >= minPositive)) {
        // With the NaNs gone, the comparisons in the sorts below are valid orderings. A NaN
        // probability of one speaker enters bSum and so masks that frame for every speaker.
        s = -kInfinity;
      }
    }
  }

  // 4. The newest frames get a small bonus.
  if (config_.scoresBoostLatest > 0.0f) {
    // With a full cache of L frames in front, the indices from L on are exactly the newly popped
    // frames.
    for (std::int64_t f = L; f < N; ++f) {
      for (std::int64_t k = 0; k < n; ++k) {
        if (score(f, k) != -kInfinity) score(f, k) += config_.scoresBoostLatest;
      }
    }
  }

  // 5. Strong, then weak boosts of each speaker's best frames; the earlier frame between
  // equal scores.
  std::vector<std::int64_t> candidates;
  candidates.reserve(sz(N));
  // The weak pass ranks the scores afresh after the strong one, so a frame taken in both gains 3 ×
  // ln 2, about 2.08.
  for (const auto& [count, scale] : {std::pair{strong, 2.0f}, std::pair{weak, 1.0f}}) {
    if (count <= 0 || N <= 0) continue;
    const float bonus = scale * kLn2;
    for (std::int64_t k = 0; k < n; ++k) {
      float* row = &score(0, k);
      candidates.clear();
      for (std::int64_t f = 0; f < N; ++f) {
        if (row[f] != -kInfinity) candidates.push_back(f);
      }
      const auto take = std::min<std::int64_t>(std::min(N, count), candidates.size());
      // partial_sort is not stable, so the comparison itself has to settle ties by frame index.
      std::partial_sort(candidates.begin(), candidates.begin() + take, candidates.end(),
                        [row](std::int64_t x, std::int64_t y) {
                          return row[x] > row[y] || (row[x] == row[y] && x < y);
                        });
      for (std::int64_t i = 0; i < take; ++i) row[candidates[sz(i)]] += bonus;
    }
  }

  // 7. The L best entries over all speakers, the lower position between equals; chosen
  // entries at −∞ and unfilled slots are empty.
  const std::int64_t entries = columns * n;
  const std::int64_t chosen = std::min(entries, L);
  std::vector<std::int64_t> order(sz(entries));
  std::iota(order.begin(), order.end(), 0);
  // The silence columns at +∞ sort ahead of all finite scores, which reserves z slots per speaker
  // as long as n × z fits into L.
  std::partial_sort(order.begin(), order.begin() + chosen, order.end(),
                    [&scores](std::int64_t x, std::int64_t y) {
                      const float sx = scores[sz(x)], sy = scores[sz(y)];
                      return sx > sy || (sx == sy && x < y);
                    });
  std::vector<std::int64_t> positions(sz(L), kEmptySlot);
  for (std::int64_t i = 0; i < chosen; ++i) {
    const std::int64_t position = order[sz(i)];
    if (scores[sz(position)] != -kInfinity) positions[sz(i)] = position;
  }
  // Sorting by position groups the slots by speaker, in time order within each, with that
  // speaker's silence after its frames and the empty slots last.
  std::sort(positions.begin(), positions.end());

  // 8. Gather: empty and silence slots take the silence embedding and zero probabilities.
  CompressedCache out{std::vector<float>(sz(L * D), 0.0f), std::vector<float>(sz(L * n), 0.0f)};
  for (std::int64_t slot = 0; slot < L; ++slot) {
    const std::int64_t position = positions[sz(slot)];
    // Undoes k × columns + f. With N = 218 and z = 3 there are 221 columns: position 452 is frame
    // 10 of speaker 2, while a remainder of 218 to 220 is silence.
    const std::int64_t frame = position == kEmptySlot ? -1 : position % columns;
    float* embedding = out.embeddings.data() + slot * D;
    if (frame < 0 || frame >= columns - z) {
      std::copy_n(silenceEmbedding_.begin(), D, embedding);
      continue;
    }
    std::copy_n(embeddings.begin() + frame * D, D, embedding);
    std::copy_n(probabilities.begin() + frame * n, n, out.probabilities.begin() + slot * n);
  }
  return out;
}

}  // namespace drovan
