/*
 * Keeps a bounded memory of past audio frames between model runs: a queue of recent frames and a
 * speaker cache of selected older ones. streamingUpdate slices the model's probabilities by the
 * state's lengths as they were before the call, queues the new frames, and spills the oldest into
 * the cache when the queue overflows. Spilled frames first teach the silence mean, then join the
 * cache, which is compressed if it grows too long. Compression scores frames per speaker, masks
 * and boosts the scores, keeps the best and fills spare slots with the silence mean. Embeddings,
 * probabilities and lengths describe the same frames and must change together.
 */
#include "Diarizer/Sortformer/SortformerStateUpdater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "Diarizer/Sortformer/SortformerError.h"

// The cache scores decide ties between frames on exact float values: this file is built
// without floating-point contraction (see CMakeLists.txt).

namespace drovan {
namespace {

// These serve as the offset in the frame score and as the weak and strong boosts, so a boost of ln
// 2 acts like doubling the product inside the logarithm.
constexpr float kLn2 = 0.6931472f;
constexpr float kTwoLn2 = 1.3862944f;
// Minus infinity marks a masked entry that no finite bonus can revive, and plus infinity marks a
// silence column that outranks every real frame.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Sorts after every real position; a slot without a usable frame.
constexpr std::int64_t kUnusable = std::numeric_limits<std::int64_t>::max();

std::string lengthMessage(const char* what, std::int64_t needed, std::int64_t available) {
  return std::string("Not enough ") + what + " in streaming update: " + std::to_string(needed) +
         " > " + std::to_string(available);
}

template <class T>
std::span<const T> range(std::span<const T> values, std::int64_t from, std::int64_t to) {
  // Takes the half-open interval [from, to). subspan does no bounds check, so callers must compare
  // sizes first.
  return values.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

void append(std::vector<float>& to, std::span<const float> values) {
  to.insert(to.end(), values.begin(), values.end());
}

// Indices of the `count` highest finite scores among `scores[i × stride]`, i < frames: the
// higher score first, the earlier frame between equals.
std::vector<std::int64_t> bestFrames(const float* scores, std::int64_t frames, std::int64_t count) {
  std::vector<std::int64_t> finite;
  finite.reserve(static_cast<std::size_t>(frames));
  for (std::int64_t f = 0; f < frames; ++f) {
    // Masked frames are left out here, so a speaker with few usable frames gets fewer boosts
    // instead of boosts on masked entries.
    if (std::isfinite(scores[f])) finite.push_back(f);
  }
  const auto take = static_cast<std::ptrdiff_t>(std::min<std::int64_t>(count, finite.size()));
  std::partial_sort(finite.begin(), finite.begin() + take, finite.end(),
                    [scores](std::int64_t a, std::int64_t b) {
                      // The index decides ties because partial_sort is not stable; without it
                      // equal scores could come out in a different order between library
                      // implementations.
                      return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
                    });
  finite.resize(static_cast<std::size_t>(take));
  return finite;
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config)
    : logger_("SortformerStateUpdater"), config_(config) {}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds,
                                                              std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t dims = config_.preEncoderDims;
  // Both lengths are read before anything changes, because the rows of preds follow the state the
  // model was given. With 10 cached frames, 4 queued, a left context of 1, a core of 6 and a right
  // context of 2, rows 10–13 belong to the FIFO, 15–20 are confirmed and 21–22 are tentative.
  const std::int64_t cached = state.spkcacheLength;
  const std::int64_t queued = state.fifoLength;
  const auto available = static_cast<std::int64_t>(preds.size());

  // 1. Every run re-scores the FIFO frames: take their fresh probabilities.
  if (queued > 0) {
    if (available < (cached + queued) * n) {
      throw SortformerError::insufficientPredsLength(
          lengthMessage("predictions for FIFO", (cached + queued) * n, available));
    }
    const auto fresh = range(preds, cached * n, (cached + queued) * n);
    state.fifoPreds = std::vector<float>(fresh.begin(), fresh.end());
  }

  // 2–4. The chunk's core and the probabilities of core and right context.
  const auto embeddingValues = static_cast<std::int64_t>(chunk.size());
  // Integer division drops an incomplete trailing frame.
  const std::int64_t chunkFrames = embeddingValues / dims;
  const std::int64_t core = chunkFrames - leftContext - rightContext;
  // Negative contexts would turn into huge offsets when cast to an unsigned size. A core of zero
  // frames is allowed and adds nothing to the FIFO.
  if (leftContext < 0 || rightContext < 0 || core < 0) {
    throw SortformerError::invalidState(
        "a chunk of " + std::to_string(chunkFrames) + " frames cannot hold a left context of " +
        std::to_string(leftContext) + " and a right context of " + std::to_string(rightContext));
  }
  if (embeddingValues < (leftContext + core) * dims) {
    throw SortformerError::insufficientChunkLength(
        lengthMessage("chunk embeddings", (leftContext + core) * dims, embeddingValues));
  }
  const auto coreEmbeddings = range(chunk, leftContext * dims, (leftContext + core) * dims);
  const std::int64_t base = cached + queued + leftContext;
  if (available < (base + core + rightContext) * n) {
    // The core's rows come first, so this tells a shortage in the right context alone from one
    // that already affects the core.
    if (available >= (base + core) * n) {
      throw SortformerError::insufficientPredsLength(lengthMessage(
          "predictions for tentative predictions", (base + core + rightContext) * n, available));
    }
    throw SortformerError::insufficientPredsLength(
        lengthMessage("predictions for chunk", (base + core) * n, available));
  }
  const auto confirmed = range(preds, base * n, (base + core) * n);
  const auto tentative = range(preds, (base + core) * n, (base + core + rightContext) * n);

  // 5. The core joins the FIFO.
  append(state.fifo, coreEmbeddings);
  state.fifoLength = queued + core;
  // On an empty FIFO the refresh above is skipped and the probabilities may not exist yet, so they
  // are created before the append.
  if (!state.fifoPreds) state.fifoPreds.emplace();
  append(*state.fifoPreds, confirmed);

  // 6. An overflowing FIFO spills its oldest frames into the speaker cache.
  if (state.fifoLength > config_.fifoLen) {
    const std::int64_t length = state.fifoLength;
    // Pops at least a full update period, so that spills happen less often, and at least the
    // excess, but never more than is queued. With fifoLen 40 and 46 queued frames, a period of 30
    // pops 30 and leaves 16, while a period of 60 pops all 46.
    const std::int64_t pop =
        std::min(length, std::max(config_.spkcacheUpdatePeriod, length - config_.fifoLen));
    // The popped frames are copied because the erase below removes them from the FIFO.
    const std::vector<float> poppedEmbeddings(state.fifo.begin(), state.fifo.begin() + pop * dims);
    const auto& fifoPreds = *state.fifoPreds;
    const auto poppedPredCount =
        std::min<std::size_t>(static_cast<std::size_t>(pop * n), fifoPreds.size());
    const std::vector<float> poppedPreds(
        fifoPreds.begin(), fifoPreds.begin() + static_cast<std::ptrdiff_t>(poppedPredCount));
    // The profile is updated before compression, so silence slots filled in this call already
    // reflect the popped frames.
    updateSilenceProfile(state, poppedEmbeddings, poppedPreds, pop);
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + pop * dims);
    state.fifoPreds->erase(state.fifoPreds->begin(),
                           state.fifoPreds->begin() + static_cast<std::ptrdiff_t>(poppedPredCount));
    state.fifoLength = length - pop;

    append(state.spkcache, poppedEmbeddings);
    state.spkcacheLength = cached + pop;
    // Until the cache first overflows it has no stored probabilities, and this append is skipped.
    if (state.spkcachePreds) append(*state.spkcachePreds, poppedPreds);
    if (state.spkcacheLength > config_.spkcacheLen) {
      if (!state.spkcachePreds) {
        // First overflow: the cache frames' probabilities from this very run.
        std::vector<float> probabilities;
        // The size check on the chunk's rows already covers these leading rows. Later overflows
        // carry the stored probabilities along and do not take fresh ones from the model.
        if (cached >= 1) append(probabilities, range(preds, 0, cached * n));
        append(probabilities, poppedPreds);
        state.spkcachePreds = std::move(probabilities);
      }
      compressSpeakerCache(state);
    }
  }
  return StreamingUpdateResult{
      {confirmed.begin(), confirmed.end()}, {tentative.begin(), tentative.end()}, n};
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state,
                                                  std::span<const float> embeddings,
                                                  std::span<const float> probabilities,
                                                  std::int64_t frames) const {
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t dims = config_.preEncoderDims;
  auto& mean = state.meanSilenceEmbedding;
  for (std::int64_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (std::int64_t k = 0; k < n; ++k) {
      const auto i = static_cast<std::size_t>(f * n + k);
      // A probability missing from a short list counts as zero.
      if (i < probabilities.size()) sum += probabilities[i];
    }
    // Written as a negated comparison so that a NaN sum skips the frame instead of entering the
    // mean.
    if (!(sum < config_.silenceThreshold)) continue;
    const float count = float(state.silenceFrameCount);
    const auto limit = std::min<std::int64_t>(dims, static_cast<std::int64_t>(mean.size()));
    for (std::int64_t d = 0; d < limit; ++d) {
      const auto i = static_cast<std::size_t>(f * dims + d);
      if (i >= embeddings.size()) break;
      auto& m = mean[static_cast<std::size_t>(d)];
      // Running mean that needs no history: a mean of 2.0 over 3 frames and a new value of 6.0
      // give (2.0 × 3 + 6.0) / 4 = 3.0.
      m = (m * count + embeddings[i]) / (count + 1.0f);
    }
    // Raised only after all dimensions are done, so they share the same weight.
    state.silenceFrameCount += 1;
  }
}

std::vector<float> SortformerStateUpdater::cacheScores(std::span<const float> probabilities,
                                                       std::int64_t frames) const {
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t z = config_.spkcacheSilFramesPerSpk;
  const std::int64_t columns = frames + z;
  const float t = config_.predScoreThreshold;
  // Each speaker's row has z extra columns after the real frames; the loop below does not touch
  // them, so they keep plus infinity.
  std::vector<float> scores(static_cast<std::size_t>(columns * n), kInfinity);
  std::vector<float> a(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(n));
  for (std::int64_t f = 0; f < frames; ++f) {
    float bSum = 0;
    for (std::int64_t k = 0; k < n; ++k) {
      const float p = probabilities[static_cast<std::size_t>(f * n + k)];
      // The clamps keep both logarithms finite for probabilities of exactly 0 or 1, provided the
      // threshold lies between 0 and 1.
      a[k] = std::log(std::max(p, t));
      b[k] = std::log1p(-std::min(std::max(p, 0.0f), 1.0f - t));
      bSum += b[k];
    }
    for (std::int64_t k = 0; k < n; ++k) {
      // Equals ln(2 · p_k · ∏(1 − p_j)) over the other speakers j, apart from clamping, so it is
      // positive when speaker k is likely to be talking alone. A lone 0.9 scores ln 1.8 ≈ 0.59,
      // but two speakers at 0.9 score ln 0.18 ≈ −1.71 each. A NaN in one speaker reaches the
      // others through bSum. Keep the order of additions, as regrouping can change exact ties.
      const float score = ((a[k] - b[k]) + kLn2) + bSum;
      // A NaN probability never makes a frame worth keeping.
      scores[static_cast<std::size_t>(k * columns + f)] = std::isnan(score) ? -kInfinity : score;
    }
  }
  return scores;
}

void SortformerStateUpdater::compressSpeakerCache(SortformerStreamingState& state) const {
  // Without probabilities nothing can be ranked, so the cache stays as it is.
  if (!state.spkcachePreds) return;
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t dims = config_.preEncoderDims;
  const std::int64_t frames = state.spkcacheLength;
  const std::int64_t target = config_.spkcacheLen;
  const std::int64_t z = config_.spkcacheSilFramesPerSpk;
  const std::int64_t columns = frames + z;
  const auto& probs = *state.spkcachePreds;
  if (static_cast<std::int64_t>(probs.size()) < frames * n ||
      static_cast<std::int64_t>(state.spkcache.size()) < frames * dims) {
    throw SortformerError::invalidState("the speaker cache holds " + std::to_string(frames) +
                                        " frames but fewer embeddings or probabilities");
  }

  // 1. Per-speaker quotas.
  const std::int64_t quota = target / n - z;
  const auto strong = static_cast<std::int64_t>(float(quota) * config_.strongBoostRate);
  const auto weak = static_cast<std::int64_t>(float(quota) * config_.weakBoostRate);
  const auto minPositive = static_cast<std::int64_t>(float(quota) * config_.minPosScoresRate);

  // 2. Scores; the silence columns start at +∞ (step 6).
  std::vector<float> scores = cacheScores(probs, frames);
  // Scores lie speaker by speaker while probabilities lie frame by frame, so the two accessors
  // index differently.
  auto score = [&](std::int64_t f, std::int64_t k) -> float& {
    return scores[static_cast<std::size_t>(k * columns + f)];
  };
  auto probability = [&](std::int64_t f, std::int64_t k) {
    return probs[static_cast<std::size_t>(f * n + k)];
  };

  // 3. Masking: inactive frames never count; once a speaker has enough positive frames, its
  // non-positive active frames are dropped as well.
  for (std::int64_t k = 0; k < n; ++k) {
    // Positives are counted in a pass of their own, because the masking decision needs the
    // speaker's full total.
    std::int64_t positives = 0;
    for (std::int64_t f = 0; f < frames; ++f) {
      if (probability(f, k) > 0.5f && score(f, k) > 0) ++positives;
    }
    for (std::int64_t f = 0; f < frames; ++f) {
      const float p = probability(f, k);
      // The negated test also masks NaN probabilities. Overlapped speech, which tends to score at
      // or below zero, survives only for speakers still short of clean frames.
      if (!(p > 0.5f) || (score(f, k) <= 0 && positives >= minPositive)) score(f, k) = -kInfinity;
    }
  }

  // 4. The newest frames get a small bonus.
  for (std::int64_t f = std::max<std::int64_t>(target, 0); f < frames; ++f) {
    for (std::int64_t k = 0; k < n; ++k) score(f, k) += config_.scoresBoostLatest;
  }

  // 5. Strong, then weak boosts of each speaker's best frames.
  if (frames >= 1 && n >= 1) {
    // The weak round ranks the already boosted scores. When weak is at least as large as strong,
    // the strong picks therefore receive both bonuses, 3 ln 2 in total, and the weak-only picks
    // receive ln 2.
    const std::pair<std::int64_t, float> boosts[] = {{strong, kTwoLn2}, {weak, kLn2}};
    for (const auto& [count, bonus] : boosts) {
      if (count < 1) continue;
      for (std::int64_t k = 0; k < n; ++k) {
        float* row = &score(0, k);
        for (const std::int64_t f : bestFrames(row, frames, std::min(frames, count))) {
          row[f] += bonus;
        }
      }
    }
  }

  // 7. The spkcacheLen best entries overall, the lower speaker-major position between equals.
  const std::int64_t entries = columns * n;
  // Silence columns rank first, so with 4 speakers and z = 3 they take 12 of 188 slots and leave
  // 176 for real frames. Entries are per speaker, so one frame can be chosen for several speakers
  // and then fills several slots.
  const std::int64_t chosenCount = std::min(entries, target);
  std::vector<std::int64_t> order(static_cast<std::size_t>(entries));
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + chosenCount, order.end(),
                    [&scores](std::int64_t a, std::int64_t b) {
                      const float sa = scores[static_cast<std::size_t>(a)];
                      const float sb = scores[static_cast<std::size_t>(b)];
                      return sa > sb || (sa == sb && a < b);
                    });
  std::vector<std::int64_t> positions(static_cast<std::size_t>(target), kUnusable);
  for (std::int64_t i = 0; i < chosenCount; ++i) {
    const std::int64_t position = order[static_cast<std::size_t>(i)];
    // Masked entries are reached when there are too few usable ones; their slots stay unusable.
    if (scores[static_cast<std::size_t>(position)] != -kInfinity) {
      positions[static_cast<std::size_t>(i)] = position;
    }
  }
  // Sorting by position groups the slots by speaker, in time order within each group and with that
  // speaker's silence after its frames. Unusable slots end up last.
  std::sort(positions.begin(), positions.end());

  // 8. Gather: unusable and silence slots take the mean silence embedding with zero
  // probabilities.
  std::vector<float> cache(static_cast<std::size_t>(target * dims), 0.0f);
  std::vector<float> cachePreds(static_cast<std::size_t>(target * n), 0.0f);
  const auto& silence = state.meanSilenceEmbedding;
  for (std::int64_t slot = 0; slot < target; ++slot) {
    const std::int64_t position = positions[static_cast<std::size_t>(slot)];
    // The remainder removes the speaker part: with 12 columns, position 15 is frame 3 of speaker
    // 1.
    const std::int64_t frame = position == kUnusable ? -1 : position % columns;
    float* embedding = cache.data() + slot * dims;
    if (frame < 0 || frame >= columns - z) {
      // If the mean is shorter than an embedding, the remaining values stay at the zeros set
      // above.
      std::copy_n(silence.begin(), std::min<std::size_t>(silence.size(), std::size_t(dims)),
                  embedding);
      continue;
    }
    std::copy_n(state.spkcache.begin() + frame * dims, dims, embedding);
    std::copy_n(probs.begin() + frame * n, n, cachePreds.begin() + slot * n);
  }
  // The state is replaced only after gathering, because the loop reads the old embeddings and,
  // through probs, the old probabilities.
  state.spkcache = std::move(cache);
  // Leaves room for a spill of up to one update period, so that append need not reallocate.
  state.spkcache.reserve(static_cast<std::size_t>((target + config_.spkcacheUpdatePeriod) * dims));
  // Filler slots count as frames, so the length is the target even when few real frames were kept.
  state.spkcacheLength = target;
  state.spkcachePreds = std::move(cachePreds);
}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> logits) {
  std::vector<float> out(logits.size());
  // An input of 0 gives 0.5. For a strongly negative input the exponential overflows to infinity
  // and the result is 0, not NaN.
  for (std::size_t i = 0; i < logits.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-logits[i]));
  return out;
}

}  // namespace drovan
