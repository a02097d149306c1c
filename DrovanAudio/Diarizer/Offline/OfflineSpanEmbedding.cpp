// Embedding of time spans of a recording with the offline models (every frame weighted 1).
#include <cmath>

#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Diarizer/Offline/OfflineEmbeddingExtractor.h"
#include "Shared/ML/ANEMemoryUtils.h"
#include "dispatch/Task.h"
#include "foundation/NumberText.h"

namespace drovan {
namespace {

// The closing parenthesis marks the end as exclusive, matching the half-open sample ranges used
// below.
std::string spanText(double start, double end) {
  return "span [" + foundation::doubleDescription(start) + "s, " +
         foundation::doubleDescription(end) + "s)";
}

}  // namespace

// Turns seconds into a half-open sample range inside the recording. An end past the audio is cut
// back while a start past it throws: at 16000 Hz with 160000 samples, 9.5 to 12 gives 152000 to
// 160000.
std::pair<std::int64_t, std::int64_t> OfflineEmbeddingExtractor::spanSamples(
    const AudioSampleSource& source, double start, double end) const {
  const double rate = config_.segmentation.sampleRate;
  const std::int64_t N = source.sampleCount();
  // Has to come first, because comparisons with NaN are false and a NaN would pass the order and
  // duration checks.
  if (!std::isfinite(start) || !std::isfinite(end)) {
    throw OfflineDiarizationError::invalidSpan(spanText(start, end) + " is not finite");
  }
  if (start > end) {
    throw OfflineDiarizationError::invalidSpan(spanText(start, end) + " ends before it starts");
  }
  const double duration = static_cast<double>(N) / rate;
  if (start >= duration) {
    throw OfflineDiarizationError::invalidSpan(spanText(start, end) +
                                               " starts after the audio ends (" +
                                               foundation::doubleDescription(duration) + "s)");
  }
  // Clamping happens before the cast, so even a huge time yields a valid sample index.
  auto sample = [&](double seconds) {
    return static_cast<std::int64_t>(
        std::clamp(std::round(seconds * rate), 0.0, static_cast<double>(N)));
  };
  const std::int64_t first = sample(start);
  const std::int64_t last = sample(end);
  // A short span can vanish in rounding: at 16000 Hz, 1.00001 and 1.00002 both become sample
  // 16000.
  if (first >= last) {
    throw OfflineDiarizationError::processingFailed("embedSpan: empty " + spanText(start, end));
  }
  return {first, last};
}

// Runs the pieces through both models in batches and averages the embeddings of each span. The
// result has one entry per span, left empty if no embedding came back for it.
std::vector<std::vector<float>> OfflineEmbeddingExtractor::embedPieces(
    const AudioSampleSource& source, const std::vector<Piece>& pieces,
    std::size_t spanCount) const {
  const std::int64_t W = config_.samplesPerWindow();
  if (W < 1) {
    throw OfflineDiarizationError::invalidConfiguration(
        "segmentation.windowDurationSeconds must be positive to embed spans");
  }
  // The weights are all 1 and the same for every piece, so one array serves all batches.
  const auto weights =
      makeWeightsArray(std::vector<float>(static_cast<std::size_t>(weightFrameCount_), 1.0f));
  std::vector<std::vector<float>> sums(spanCount);
  std::vector<int> counts(spanCount, 0);
  std::vector<float> window(static_cast<std::size_t>(W));
  for (std::size_t from = 0; from < pieces.size();
       from += static_cast<std::size_t>(modelBatchLimit_)) {
    dispatch::Task::checkCancellation();
    const std::size_t to =
        std::min(pieces.size(), from + static_cast<std::size_t>(modelBatchLimit_));
    std::vector<std::shared_ptr<coreml::MLMultiArray>> inputs;
    for (std::size_t p = from; p < to; ++p) {
      const auto& piece = pieces[p];
      const std::int64_t length = piece.end - piece.first;
      std::vector<float> samples(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
      if (length > 0) source.copySamples(samples, piece.first, length);
      std::fill(window.begin(), window.end(), 0.0f);
      // A short piece is repeated to fill the window: 3 samples in a window of 8 are read as 0 1 2
      // 0 1 2 0 1. A piece without samples stays silent.
      for (std::int64_t i = 0; length > 0 && i < W; ++i) {
        window[static_cast<std::size_t>(i)] = samples[static_cast<std::size_t>(i % length)];
      }
      std::shared_ptr<coreml::MLMultiArray> array;
      try {
        array = ANEMemoryUtils::createAlignedArray(fbankInputShape_,
                                                   coreml::MLMultiArrayDataType::float32, true);
      } catch (const ANEMemoryUtils::ANEMemoryError&) {
        // An allocation error passes unchanged and anything else becomes one, so callers see a
        // single error type from this step.
        throw;
      } catch (...) {
        throw ANEMemoryUtils::ANEMemoryError(
            ANEMemoryUtils::ANEMemoryError::Case::allocationFailed);
      }
      // The smallest of the three sizes bounds the copy, so neither the array nor the window is
      // overrun.
      const std::int64_t n = std::min({array->count(), audioSampleCount_, W});
      auto* data = static_cast<float*>(array->dataPointer());
      for (std::int64_t i = 0; i < n; ++i) {
        data[array->storageOffset(i)] = window[static_cast<std::size_t>(i)];
      }
      inputs.push_back(std::move(array));
    }
    const auto embeddings = runEmbeddingBatch(runFbankBatch(inputs), weights);
    // Embeddings are matched to pieces by position, so runEmbeddingBatch must keep the order of
    // the inputs.
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
      const std::size_t span = pieces[from + i].span;
      auto& sum = sums[span];
      if (sum.empty()) {
        sum = embeddings[i];
      } else {
        // If lengths differ, the sum shrinks to the shorter one.
        const std::size_t common = std::min(sum.size(), embeddings[i].size());
        sum.resize(common);
        for (std::size_t d = 0; d < common; ++d) sum[d] += embeddings[i][d];
      }
      counts[span] += 1;
    }
  }
  for (std::size_t s = 0; s < spanCount; ++s) {
    // This is a plain mean over the pieces, with no normalization to unit length afterwards. A
    // count of 0 or 1 divides by 1.
    const float divisor = counts[s] > 1 ? static_cast<float>(counts[s]) : 1.0f;
    for (float& x : sums[s]) x /= divisor;
  }
  return sums;
}

// Every span is checked before a model runs, so one invalid span fails the call early. Results
// keep the order of the spans.
std::vector<std::vector<float>> OfflineEmbeddingExtractor::embedSpans(
    const AudioSampleSource& source, const std::vector<std::pair<double, double>>& spans) const {
  if (spans.empty()) return {};
  const std::int64_t W = config_.samplesPerWindow();
  std::vector<Piece> pieces;
  for (std::size_t s = 0; s < spans.size(); ++s) {
    const auto [a, b] = spanSamples(source, spans[s].first, spans[s].second);
    // With W below 1 no piece is made and the division below is avoided; embedPieces then reports
    // the bad configuration.
    if (a == b || W < 1) continue;
    // Rounds up, then splits evenly so that no piece exceeds a window or is a tiny remainder: 25
    // samples with W = 10 give 3 pieces, 0 to 8, 8 to 16 and 16 to 25.
    const std::int64_t n = (b - a + W - 1) / W;
    for (std::int64_t k = 0; k < n; ++k) {
      pieces.push_back({s, a + (b - a) * k / n, a + (b - a) * (k + 1) / n});
    }
  }
  return embedPieces(source, pieces, spans.size());
}

// Embeds at most the first window of the span, whereas embedSpans averages over its full length. A
// missing embedding throws here instead of coming back as an empty vector.
std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& source,
                                                        double start, double end) const {
  const auto [first, last] = spanSamples(source, start, end);
  const std::int64_t W = config_.samplesPerWindow();
  auto result = embedPieces(
      source, {Piece{0, first, std::min(first + std::max<std::int64_t>(W, 0), last)}}, 1);
  if (result.empty() || result.front().empty()) {
    throw OfflineDiarizationError::processingFailed("embedSpan: no embedding produced");
  }
  return std::move(result.front());
}

}  // namespace drovan
