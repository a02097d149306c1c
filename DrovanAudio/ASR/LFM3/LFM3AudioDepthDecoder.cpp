/*
 * Chooses one code per codebook for a hidden vector, in three passes of four codebooks. decode()
 * runs the first model once for a context, then before each pass adds a table row to every
 * codebook's slot, either that of its chosen code or the shared undecided row, and samples the
 * next four codebooks in the given order. Picks therefore depend on earlier passes but not on each
 * other within a pass. The model arrays, row_ and selection_ are reused by each decode() without a
 * lock, so calls on one object must not overlap.
 */
#include "ASR/LFM3/LFM3AudioDepthDecoder.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "ASR/LFM3/LFM3AudioArrays.h"
#include "ASR/LFM3/LFM3AudioError.h"
#include "coreml/Float16.h"

namespace drovan {
namespace {

using coreml::MLMultiArrayDataType;

bool isDenseHalf(const coreml::MLMultiArray& array) {
  return array.dataType() == MLMultiArrayDataType::float16 && array.isContiguous();
}

}  // namespace

LFM3AudioDepthDecoder::LFM3AudioDepthDecoder(std::shared_ptr<coreml::MLModel> depthIn,
                                             std::shared_ptr<coreml::MLModel> depthPass,
                                             std::shared_ptr<const foundation::MappedFile> tables,
                                             LFM3AudioSpeechSampling sampling)
    : depthIn_(std::move(depthIn)),
      depthPass_(std::move(depthPass)),
      tables_(std::move(tables)),
      sampling_(sampling),
      row_(entries, 0.0f),
      selection_(entries, 0.0f) {
  const auto inInputs = zeroInputs(*depthIn_);
  hidden_ = tensor("h", inInputs);
  inInputs_ = std::make_unique<LFM3AudioInputs>(inInputs);
  const auto inOutputs = zeroOutputs(*depthIn_);
  // decode() reads the context from this array after the prediction, which fills it as an output
  // backing.
  depthInput_ = tensor("ctx", inOutputs);
  inOptions_.outputBackings = inOutputs;
  const auto passInputs = zeroInputs(*depthPass_);
  slots_ = tensor("slots", passInputs);
  passInputs_ = std::make_unique<LFM3AudioInputs>(passInputs);
  const auto passOutputs = zeroOutputs(*depthPass_);
  logits_ = tensor("logits", passOutputs);
  passOptions_.outputBackings = passOutputs;
  // The arrays are read and written as dense halves by position.
  if (hidden_->count() != hiddenWidth || depthInput_->count() != codebooks * slotWidth ||
      slots_->count() != depthInput_->count() || logits_->count() != undecidedRow ||
      !isDenseHalf(*hidden_) || !isDenseHalf(*depthInput_) || !isDenseHalf(*slots_) ||
      !isDenseHalf(*logits_)) {
    throw LFM3AudioError::invalidModel("unexpected depth decoder shapes");
  }
  // decode() indexes the tables by raw pointer without further bounds checks, so the size has to
  // match exactly.
  if (!tables_ || tables_->size() != tableBytes) {
    throw LFM3AudioError::invalidModel("depth_tables.f16.bin");
  }
}

// Reorders `values` in place; k must lie between 1 and their count. NaN has to be replaced
// beforehand, since it compares false with everything and would upset the partitions. For {3, 9,
// 5, 7} and k = 2 the result is 7.
float LFM3AudioDepthDecoder::kthLargest(std::span<float> values, std::size_t k) {
  // Hoare partitioning in descending order: after a pass, [low, j] holds values no smaller
  // than those of [j + 1, high]; keep the side that holds index k - 1.
  std::ptrdiff_t low = 0;
  std::ptrdiff_t high = static_cast<std::ptrdiff_t>(values.size()) - 1;
  const auto target = static_cast<std::ptrdiff_t>(k) - 1;
  while (low < high) {
    // Rounding the middle down keeps the pivot off index `high`, so j ends below `high` and either
    // branch below shrinks the range.
    const float pivot = values[static_cast<std::size_t>(low + (high - low) / 2)];
    std::ptrdiff_t i = low - 1;
    std::ptrdiff_t j = high + 1;
    while (true) {
      // The strict comparisons stop at values equal to the pivot, which keeps both scans inside
      // the range without index checks.
      do ++i;
      while (values[static_cast<std::size_t>(i)] > pivot);
      do --j;
      while (values[static_cast<std::size_t>(j)] < pivot);
      if (i >= j) break;
      std::swap(values[static_cast<std::size_t>(i)], values[static_cast<std::size_t>(j)]);
    }
    if (target <= j) {
      high = j;
    } else {
      low = j + 1;
    }
  }
  return values[static_cast<std::size_t>(low)];
}

// Returns an index into `logits`. The other spans must be at least as long, except that noise is
// unused at temperature 0 and selection is needed only for top-k; `row` and `selection` are
// overwritten.
std::int32_t LFM3AudioDepthDecoder::sample(std::span<const std::uint16_t> logits,
                                           std::span<const std::int32_t> counts,
                                           std::span<const std::uint16_t> noise,
                                           const LFM3AudioSpeechSampling& sampling,
                                           std::span<float> row, std::span<float> selection) {
  const std::size_t n = logits.size();
  // Temperature 0 means a plain maximum, so the gain of 1 just avoids dividing by zero.
  const float gain = sampling.temperature == 0.0f ? 1.0f : 1.0f / sampling.temperature;
  for (std::size_t j = 0; j < n; ++j) {
    float l = coreml::halfToFloat(logits[j]);
    if (sampling.penalty != 1.0f && counts[j] > 0) {
      // Dividing a negative logit would raise it, so the sign decides: a penalty of 2 turns 3 into
      // 1.5 and -3 into -6, lowering both.
      l = l >= 0 ? l / sampling.penalty : l * sampling.penalty;
    }
    row[j] = l * gain;
  }
  // A NaN logit is never picked; a row of nothing else is a broken model, not a code.
  const auto noNumbers = [] {
    return LFM3AudioError::processingFailed("depth decoder logits are all NaN");
  };
  if (sampling.temperature == 0.0f) {
    std::ptrdiff_t best = -1;
    for (std::size_t j = 0; j < n; ++j) {
      if (std::isnan(row[j])) continue;
      // The strict comparison gives ties to the lowest index, and `best < 0` accepts the first
      // number even if it is negative infinity.
      if (best < 0 || row[j] > row[static_cast<std::size_t>(best)]) {
        best = static_cast<std::ptrdiff_t>(j);
      }
    }
    if (best < 0) throw noNumbers();
    return static_cast<std::int32_t>(best);
  }
  // Stays at negative infinity when topK is below 1 or above n, which admits every logit except
  // NaN.
  float threshold = -std::numeric_limits<float>::infinity();
  if (sampling.topK >= 1 && static_cast<std::size_t>(sampling.topK) <= n) {
    for (std::size_t j = 0; j < n; ++j) {
      // kthLargest() reorders its input, so it works on a copy while `row` keeps its index order.
      // NaN becomes negative infinity to sort last.
      selection[j] = std::isnan(row[j]) ? -std::numeric_limits<float>::infinity() : row[j];
    }
    threshold = kthLargest(selection.first(n), static_cast<std::size_t>(sampling.topK));
  }
  std::int32_t pick = -1;
  float best = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < n; ++j) {
    // Written as a negation so that NaN is dropped as well. Values equal to the threshold all
    // stay, so ties can exceed topK: {5, 4, 4, 1} with topK 2 keeps three.
    if (!(row[j] >= threshold)) continue;
    // The randomness comes entirely from the caller's noise, so equal inputs give equal picks.
    // With Gumbel noise, taking the maximum amounts to drawing from the softmax of the kept
    // logits.
    const float score = row[j] + coreml::halfToFloat(noise[j]);
    if (pick < 0 || score > best) {
      pick = static_cast<std::int32_t>(j);
      best = score;
    }
  }
  if (pick < 0) throw noNumbers();
  return pick;
}

// The entries index `codes`, `decided` and the logit blocks, so each must be in range; a repeated
// one would leave another codebook undecided.
void LFM3AudioDepthDecoder::requirePermutation(const Order& order) {
  std::array<bool, codebooks> seen{};
  for (const int c : order) {
    if (c < 0 || c >= codebooks || seen[static_cast<std::size_t>(c)]) {
      throw LFM3AudioError::processingFailed("depth decoder order is not a permutation");
    }
    seen[static_cast<std::size_t>(c)] = true;
  }
}

LFM3AudioDepthDecoder::Codes LFM3AudioDepthDecoder::decode(std::span<const std::uint16_t> hidden,
                                                           const Order& order,
                                                           std::span<const std::uint16_t> noise,
                                                           std::span<const std::int32_t> counts) {
  if (hidden.size() != static_cast<std::size_t>(hiddenWidth)) {
    throw LFM3AudioError::processingFailed("depth decoder hidden size " +
                                           std::to_string(hidden.size()));
  }
  // Both hold one value per entry of every codebook, laid out like the logits, so the subspans
  // taken below stay inside them.
  if (noise.size() != static_cast<std::size_t>(undecidedRow) ||
      counts.size() != static_cast<std::size_t>(undecidedRow)) {
    throw LFM3AudioError::processingFailed("depth decoder noise " + std::to_string(noise.size()) +
                                           " and counts " + std::to_string(counts.size()) +
                                           ", expected " + std::to_string(undecidedRow));
  }
  requirePermutation(order);
  std::copy(hidden.begin(), hidden.end(), static_cast<std::uint16_t*>(hidden_->dataPointer()));
  depthIn_->prediction(*inInputs_, inOptions_);

  Codes codes{};
  std::array<bool, codebooks> decided{};
  const auto* ctx = static_cast<const std::uint16_t*>(depthInput_->dataPointer());
  auto* slots = static_cast<std::uint16_t*>(slots_->dataPointer());
  const auto* table = reinterpret_cast<const std::uint16_t*>(tables_->bytes().data());
  const auto* logits = static_cast<const std::uint16_t*>(logits_->dataPointer());
  for (int step = 0; step < 3; ++step) {
    for (int c = 0; c < codebooks; ++c) {
      // Rows are grouped by codebook: if `entries` were 1000, code 42 of codebook 3 would be row
      // 3042.
      const std::size_t r = decided[static_cast<std::size_t>(c)]
                                ? static_cast<std::size_t>(c * entries + codes[c])
                                : static_cast<std::size_t>(undecidedRow);
      const std::uint16_t* add = table + r * slotWidth;
      const std::size_t base = static_cast<std::size_t>(c) * slotWidth;
      for (std::size_t i = 0; i < slotWidth; ++i) {
        // Each pass starts again from the unchanged context, so table rows do not pile up from
        // pass to pass. Halves are raw bits, hence the sum in float.
        slots[base + i] =
            coreml::floatToHalf(coreml::halfToFloat(ctx[base + i]) + coreml::halfToFloat(add[i]));
      }
    }
    depthPass_->prediction(*passInputs_, passOptions_);
    // Step 1 handles order[4] to order[7]. The four picks read the same logits, and their codes
    // reach the model only when the slots are rebuilt in the next step.
    for (int s = 4 * step; s < 4 * step + 4; ++s) {
      const int c = order[static_cast<std::size_t>(s)];
      const std::size_t at = static_cast<std::size_t>(c) * entries;
      // The same offset cuts logits, counts and noise, so all three describe codebook c.
      codes[static_cast<std::size_t>(c)] =
          sample({logits + at, static_cast<std::size_t>(entries)}, counts.subspan(at, entries),
                 noise.subspan(at, entries), sampling_, row_, selection_);
      decided[static_cast<std::size_t>(c)] = true;
    }
  }
  return codes;
}

}  // namespace drovan
