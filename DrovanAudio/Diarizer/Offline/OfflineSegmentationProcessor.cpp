/*
 * Cuts a recording into fixed-length windows, runs them through the segmentation model in batches
 * and turns each frame's class scores into normalized log probabilities and 0/1 weights for three
 * local speakers. One window buffer slides along the audio and is copied row by row into a pooled
 * input array. After each prediction the scores are located, checked and decoded, and every window
 * is offered to the handler before it moves into the output. Counters gathered during decoding
 * feed only the log lines at the end, not the result.
 */
#include "Diarizer/Offline/OfflineSegmentationProcessor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/ZeroCopyDiarizerFeatureProvider.h"
#include "dispatch/Task.h"
#include "foundation/NumberText.h"

namespace drovan {
namespace {

using Clock = std::chrono::steady_clock;

// Goes through a double-based duration so that fractions survive: 1500 microseconds give 1.5.
double millisecondsOf(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Subtracting the maximum first keeps exp() from overflowing: for {1000, 1000} the sum is 1 + 1 =
// 2 and the result 1000 + ln 2, about 1000.693, where exp(1000) alone is infinite in a float. An
// empty input gives minus infinity, the logarithm of zero.
float logSumExp(const std::vector<float>& values) {
  if (values.empty()) return -std::numeric_limits<float>::infinity();
  const float m = *std::max_element(values.begin(), values.end());
  float sum = 0;
  for (float v : values) sum += std::exp(v - m);
  return m + std::log(sum);
}

// Writes one line to standard error; a failed write is logged once per failure.
void writeProfilingLine(const std::string& line) {
  // The newline is part of the text so that one write call carries the complete line.
  const std::string text = "[Profiling] " + line + "\n";
  if (::write(2, text.data(), text.size()) < 0) {
    static const AppLogger fallback("OfflineSegmentation");
    fallback.warning("Failed to write profiling log: " + std::string(std::strerror(errno)));
  }
}

}  // namespace

const std::array<std::vector<int>, 8>& OfflineSegmentationProcessor::powerset() {
  // The position in the table is the model's class index, so the order must match the class axis
  // of the scores. Class 0 is nobody speaking, and class 5, for example, is speakers 0 and 2
  // together.
  static const std::array<std::vector<int>, 8> table = {
      std::vector<int>{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  return table;
}

// The optimizer is created once per processor, so segment(), although const, draws its input
// arrays from a pool that outlives the call.
OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

SegmentationOutput OfflineSegmentationProcessor::segment(const AudioSampleSource& source,
                                                         const coreml::MLModel& model,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler) const {
  using coreml::MLMultiArrayDataType;
  const std::int64_t total = source.sampleCount();
  // An empty recording is rejected before any buffer is requested or the model is run.
  if (total <= 0) throw OfflineDiarizationError::noSpeechDetected();
  const std::int64_t window = config.samplesPerWindow();
  const std::int64_t step = config.samplesPerStep();
  const std::int64_t batchSize = config.segmentation.batchSize;
  const float onset = config.segmentation.speechOnsetThreshold;
  const int rate = config.segmentation.sampleRate;
  if (window <= 0) {
    throw OfflineDiarizationError::invalidConfiguration("segmentation window has no samples");
  }
  logger_.debug("Offline segmentation: chunkSize=" + std::to_string(window) +
                ", stepSize=" + std::to_string(step) + ", totalSamples=" + std::to_string(total));

  // Warm-up on silence; its failure is not the caller's.
  try {
    // Uses the shape of a batch of one window, under a pool key of its own so that it is not mixed
    // up with the real input arrays.
    auto warmup =
        memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(window),
                                          {1, 1, window}, MLMultiArrayDataType::float32);
    // The fill goes by storage bytes, not by the logical element count, so padding between rows is
    // zeroed too.
    std::fill_n(static_cast<float*>(warmup->dataPointer()),
                warmup->storageByteLength() / sizeof(float), 0.0f);
    const ZeroCopyDiarizerFeatureProvider input({{"audio", coreml::MLFeatureValue::make(warmup)}});
    model.prediction(input, coreml::MLPredictionOptions{}, dispatch::Task::currentToken());
  } catch (const std::exception& e) {
    // A platform error carries a fuller description than what(), so it is preferred when the
    // exception is one.
    const auto* error = dynamic_cast<const platform::Error*>(&e);
    logger_.debug("Segmentation warmup skipped due to error: " +
                  (error ? error->description() : std::string(e.what())));
  }

  std::vector<std::int64_t> starts;
  // Windows start at every step until the audio ends, so the last ones can reach past it: with 10
  // samples, a window of 6 and a step of 4 the starts are 0, 4 and 8, and the window at 8 holds
  // only two real samples.
  for (std::int64_t s = 0; s < total; s += step) starts.push_back(s);
  if (batchSize <= 0 || starts.empty()) {
    throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
  }

  // The buffer, firstWindow and previousStart live outside the batch loop, so the sliding reuse
  // below carries on across batch boundaries.
  std::vector<float> buffer(static_cast<std::size_t>(window), 0.0f);
  bool firstWindow = true;
  std::int64_t previousStart = 0;
  std::array<std::int64_t, 8> histogram{};
  std::array<float, 8> probabilitySum{};
  const double thresholds[] = {0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};
  std::array<std::int64_t, 9> reached{};
  std::int64_t speechFrames = 0, maskSpeechFrames = 0, decodedFrames = 0, windowsSent = 0;
  // The extremes start at the opposite ends of the probability range, so the first speech frame
  // replaces both. They are reported only when there was such a frame.
  double winSum = 0, emptySum = 0, winMin = 1.0, winMax = 0.0;
  Clock::duration prepareTotal{}, predictionTotal{};
  bool stopDelivering = false;
  int runningIndex = 0;
  SegmentationOutput output;
  output.numSpeakers = 3;

  // The warm-up catches every standard exception, so a cancellation that arrived during it has to
  // be picked up here.
  dispatch::Task::checkCancellation();
  for (std::size_t first = 0; first < starts.size(); first += static_cast<std::size_t>(batchSize)) {
    // The last batch may be smaller: 70 windows with a batch size of 32 go out as 32, 32 and 6.
    // The pool key below contains the batch count because the array shape depends on it.
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(batchSize), starts.size() - first);
    const auto B = static_cast<std::int64_t>(count);
    const auto fillStart = Clock::now();
    auto input = memoryOptimizer_->getPooledBuffer(
        "offline_segmentation_audio_" + std::to_string(B) + "_" + std::to_string(window),
        {B, 1, window}, MLMultiArrayDataType::float32);
    auto* data = static_cast<float*>(input->dataPointer());
    // Windows go at the array's batch stride: rows are padded to a multiple of 16 samples.
    const std::int64_t rowStride = input->strides()[0];
    for (std::size_t b = 0; b < count; ++b) {
      const std::int64_t start = starts[first + b];
      // Consecutive overlapping windows share window - step samples, so only the new tail is read
      // from the source. With a window of 10 and a step of 4, samples 4 to 9 move to positions 0
      // to 5 and the source is asked for 4 samples from 10 on.
      if (step < window && !firstWindow && start == previousStart + step) {
        std::copy(buffer.begin() + step, buffer.end(), buffer.begin());
        const std::int64_t keep = window - step;
        // After the shift the tail still holds old samples. Clearing it makes any position the
        // source leaves unwritten silence instead of stale audio.
        std::fill(buffer.begin() + keep, buffer.end(), 0.0f);
        source.copySamples(std::span(buffer).subspan(static_cast<std::size_t>(keep)), start + keep,
                           step);
      } else {
        // The first window, and any window that does not overlap the one before, is read afresh.
        // The count is cut at the end of the recording and the rest stays zero.
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        const std::int64_t n = std::min(total - start, window);
        if (n > 0) source.copySamples(buffer, start, n);
      }
      firstWindow = false;
      previousStart = start;
      std::copy(buffer.begin(), buffer.end(), data + static_cast<std::int64_t>(b) * rowStride);
    }
    prepareTotal += Clock::now() - fillStart;

    const ZeroCopyDiarizerFeatureProvider provider(
        {{"audio", coreml::MLFeatureValue::make(input)}});
    std::shared_ptr<coreml::MLFeatureProvider> result;
    {
      [[maybe_unused]] const auto interval =
          signposter_.beginInterval("Segmentation Model Prediction");
      // Checked again after the batch is filled, so a cancelled task does not start another
      // prediction.
      dispatch::Task::checkCancellation();
      const auto predictionStart = Clock::now();
      result =
          model.prediction(provider, coreml::MLPredictionOptions{}, dispatch::Task::currentToken());
      predictionTotal += Clock::now() - predictionStart;
    }
    windowsSent += B;

    std::shared_ptr<coreml::MLMultiArray> scores;
    // The known output names are tried in this order. If neither holds an array, the first output
    // feature that does is taken instead.
    for (const char* name : {"segments", "log_probs"}) {
      const auto value = result ? result->featureValue(name) : nullptr;
      if (value && value->multiArrayValue()) {
        scores = value->multiArrayValue();
        break;
      }
    }
    if (!scores && result) {
      for (const auto& name : result->featureNames()) {
        const auto value = result->featureValue(name);
        if (value && value->multiArrayValue()) {
          scores = value->multiArrayValue();
          break;
        }
      }
    }
    if (!scores) {
      std::string names = "[";
      if (result) {
        for (const auto& name : result->featureNames()) {
          // The text starts as a single bracket, so a length above 1 means a name is already there
          // and a comma is due.
          if (names.size() > 1) names += ", ";
          names += "\"" + name + "\"";
        }
      }
      throw OfflineDiarizationError::processingFailed(
          "Segmentation model missing expected multiarray output. Available: " + names + "]");
    }
    const auto& shape = scores->shape();
    // Accepted layouts are batch, frames, classes, or frames, classes for a single window. A
    // two-dimensional output counts as a batch of one and therefore fails the check below when
    // more windows were sent.
    if (shape.size() != 2 && shape.size() != 3) {
      throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " +
                                                      ml::shapeText(shape));
    }
    // The scores are read through a raw float pointer below, so any other element type would be
    // misread.
    if (scores->dataType() != MLMultiArrayDataType::float32) {
      throw OfflineDiarizationError::processingFailed("Segmentation output must be float32, got " +
                                                      coreml::dataTypeName(scores->dataType()));
    }
    const std::int64_t outBatch = shape.size() == 3 ? shape[0] : 1;
    const std::int64_t frames = shape[shape.size() - 2];
    const std::int64_t classes = shape.back();
    // Every window sent must come back: a smaller output batch would drop windows silently.
    if (outBatch < B) {
      throw OfflineDiarizationError::processingFailed("Segmentation output holds " +
                                                      std::to_string(outBatch) + " windows but " +
                                                      std::to_string(B) + " were sent");
    }
    if (classes > 8) {
      logger_.error("Segmentation model returned " + std::to_string(classes) +
                    " classes but only 8 powerset entries available");
    }
    const auto* values = static_cast<const float*>(scores->dataPointer());
    const auto& strides = scores->strides();
    // Elements are addressed by the array's own strides because its rows may be padded. Without a
    // batch axis the stride is 0, and only b = 0 occurs then.
    const std::int64_t batchStride = shape.size() == 3 ? strides[0] : 0;
    const std::int64_t frameStride = strides[strides.size() - 2];
    const std::int64_t classStride = strides.back();

    for (std::int64_t b = 0; b < B; ++b) {
      std::vector<std::vector<float>> logProbs(static_cast<std::size_t>(frames));
      std::vector<std::vector<float>> weights(static_cast<std::size_t>(frames),
                                              std::vector<float>(3, 0.0f));
      for (std::int64_t f = 0; f < frames; ++f) {
        std::vector<float> row(static_cast<std::size_t>(classes));
        for (std::int64_t c = 0; c < classes; ++c) {
          row[static_cast<std::size_t>(c)] =
              values[b * batchStride + f * frameStride + c * classStride];
        }
        std::int64_t best = 0;
        // Only a strictly greater score wins, so ties go to the lower class. A row with nothing
        // above the starting value, such as one of all NaN, keeps class 0 and counts as no speech.
        float bestScore = -std::numeric_limits<float>::max();
        for (std::int64_t c = 0; c < classes; ++c) {
          if (row[static_cast<std::size_t>(c)] > bestScore) {
            bestScore = row[static_cast<std::size_t>(c)];
            best = c;
          }
        }
        // Normalizes the row so that its exponentials sum to 1, which lets exp() below yield
        // probabilities even if the model returns raw scores. The winner is unaffected, since
        // every class is shifted by the same amount.
        const float lse = logSumExp(row);
        for (float& v : row) v -= lse;
        const float emptyProbability = std::exp(row[0]);
        for (std::int64_t c = 0; c < std::min<std::int64_t>(8, classes); ++c) {
          probabilitySum[static_cast<std::size_t>(c)] += std::exp(row[static_cast<std::size_t>(c)]);
        }
        if (best < 8) histogram[static_cast<std::size_t>(best)] += 1;
        // Keeps the index inside the eight-entry table.
        const std::int64_t clamped = std::min<std::int64_t>(best, 7);
        bool any = false;
        for (int speaker : powerset()[static_cast<std::size_t>(clamped)]) {
          if (speaker < 3) {
            // Weights are hard decisions, not probabilities: a winning class 5 gives 1, 0, 1
            // however narrow its lead was.
            weights[static_cast<std::size_t>(f)][static_cast<std::size_t>(speaker)] = 1.0f;
            any = true;
          }
        }
        if (any) {
          speechFrames += 1;
          const double win = std::exp(row[static_cast<std::size_t>(clamped)]);
          winMin = std::min(winMin, win);
          winMax = std::max(winMax, win);
          winSum += win;
          emptySum += emptyProbability;
          // The counts are cumulative: a winner at 0.92 is added to the entries for 0.5, 0.7, 0.8
          // and 0.9.
          for (std::size_t t = 0; t < 9; ++t) {
            if (win >= thresholds[t]) reached[t] += 1;
          }
        }
        // This count rests on the probability of speech as a whole, not on the winning class. With
        // 0.4 for class 0 and 0.3 for each of two speakers, class 0 wins and no weight is set, yet
        // 0.6 passes an onset of 0.5.
        if (std::clamp(1.0f - emptyProbability, 0.0f, 1.0f) >= onset) maskSpeechFrames += 1;
        logProbs[static_cast<std::size_t>(f)] = std::move(row);
      }
      decodedFrames += frames;
      // Times are in seconds from the start of the recording. A window starting at sample 16000 at
      // a rate of 16000 has offset 1.0, and 10 seconds divided into 500 frames give 0.02 per
      // frame.
      const double offset = static_cast<double>(starts[first + static_cast<std::size_t>(b)]) / rate;
      const double frameDuration = config.segmentation.windowDurationSeconds / frames;
      // The handler runs on this thread and must be called before the moves below empty logProbs
      // and weights. Once it returns true it is not called again, while decoding goes on.
      if (chunkHandler && !stopDelivering) {
        stopDelivering =
            chunkHandler(SegmentationChunk{runningIndex, offset, frameDuration, logProbs, weights});
      }
      if (runningIndex == 0) {
        std::array<int, 3> counts{};
        for (const auto& w : weights) {
          for (std::size_t k = 0; k < 3; ++k) counts[k] += w[k] >= onset ? 1 : 0;
        }
        logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(counts[0]) + ", " +
                      std::to_string(counts[1]) + ", " + std::to_string(counts[2]) + "]");
      }
      output.chunkOffsets.push_back(offset);
      output.logProbs.push_back(std::move(logProbs));
      output.speakerWeights.push_back(std::move(weights));
      // Frame count and duration are single values for the whole output, so they end up as those
      // of the last window decoded.
      output.numFrames = static_cast<int>(frames);
      output.frameDuration = frameDuration;
      ++runningIndex;
    }
    dispatch::Task::checkCancellation();
  }
  output.numChunks = runningIndex;

  std::int64_t histogramTotal = 0;
  for (auto n : histogram) histogramTotal += n;
  if (histogramTotal >= 1) {
    const auto speech = histogramTotal - histogram[0];
    logger_.debug(
        "Segmentation histogram: speechFrames=" + std::to_string(speech) +
        " totalFrames=" + std::to_string(histogramTotal) + " speechRatio=" +
        foundation::stringFormat("%.3f", static_cast<double>(speech) / histogramTotal) +
        " avgNonSpeechProb=" +
        foundation::stringFormat("%.3f", static_cast<double>(probabilitySum[0]) / histogramTotal));
  }
  // Frames are counted per window, so where windows overlap the same moment is counted more than
  // once, and the logged seconds can exceed the real speech time.
  if (decodedFrames >= 1) {
    logger_.debug(
        "Segmentation mask speech frames = " + std::to_string(maskSpeechFrames) + " / " +
        std::to_string(decodedFrames) + " (ratio=" +
        foundation::stringFormat("%.3f", static_cast<double>(maskSpeechFrames) / decodedFrames) +
        ", speechSeconds\u2248" +
        foundation::stringFormat("%.1f", maskSpeechFrames * output.frameDuration) + "s)");
  }
  if (speechFrames >= 1) {
    logger_.debug("Winning speaker probability stats: count=" + std::to_string(speechFrames) +
                  ", avg=" + foundation::stringFormat("%.3f", winSum / speechFrames) +
                  ", min=" + foundation::stringFormat("%.3f", winMin) +
                  ", max=" + foundation::stringFormat("%.3f", winMax));
    std::string distribution;
    for (std::size_t t = 0; t < 9; ++t) {
      if (t) distribution += ", ";
      distribution += "\u2265" + foundation::stringFormat("%.3f", thresholds[t]) + ":" +
                      std::to_string(reached[t]);
    }
    logger_.debug("Winning probability distribution " + distribution);
    logger_.debug("Empty-class probability on speech frames: avg=" +
                  foundation::stringFormat("%.3f", emptySum / speechFrames));
  }
  // Preparation covers fetching and filling the input arrays, prediction only the model call.
  // Decoding and the handler's time appear in neither.
  if (windowsSent >= 1) {
    const double prepareMs = millisecondsOf(prepareTotal);
    const double predictionMs = millisecondsOf(predictionTotal);
    const std::string line =
        "Segmentation timings: windows=" + std::to_string(windowsSent) +
        " prepareTotal=" + foundation::stringFormat("%.2f", prepareMs) +
        "ms (perWindow=" + foundation::stringFormat("%.4f", prepareMs / windowsSent) +
        "ms) predictionTotal=" + foundation::stringFormat("%.2f", predictionMs) +
        "ms (perWindow=" + foundation::stringFormat("%.4f", predictionMs / windowsSent) + "ms)";
    logger_.debug(line);
    writeProfilingLine(line);
  }
  return output;
}

}  // namespace drovan
