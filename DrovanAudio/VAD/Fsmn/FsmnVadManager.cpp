/*
 * Finds speech by giving each 10 ms frame a score and voting over the scores. A file is resampled
 * and then takes the same path as a sample span: under the mutex, the audio is cut into
 * overlapping windows, each window runs through the preprocessor and then the scorer, and the
 * scores are joined into one list indexed by frame. The segmenter works on that list alone. Model
 * output with an unexpected shape or type raises an ASRError before its values are read.
 */
#include "VAD/Fsmn/FsmnVadManager.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "Shared/ML/FeatureArrays.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

namespace {

constexpr std::int64_t kFeatureSize = 400;
// Must stay ascending, because the first bucket that fits is taken, and must end at `maxBucket`,
// because the frame check relies on it.
constexpr std::array<std::int64_t, 4> kBuckets{512, 1024, 2048, 3072};

bool isNumeric(coreml::MLMultiArrayDataType type) {
  return type == coreml::MLMultiArrayDataType::float32 ||
         type == coreml::MLMultiArrayDataType::float16 ||
         type == coreml::MLMultiArrayDataType::float64 ||
         type == coreml::MLMultiArrayDataType::int32;
}

using ml::arrayFeature;
using ml::shapeText;

}  // namespace

FsmnVadManager FsmnVadManager::load(const DownloadProgressHandler& progressHandler) {
  // The manager is built directly in the caller's object, which the unmovable mutex member
  // requires.
  return FsmnVadManager(FsmnVadModels::load(FsmnVadModels::download(false, progressHandler)));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const std::filesystem::path& audioURL) {
  const auto samples = AudioConverter().resampleAudioFile(audioURL);
  // The lock is taken in the span overload; locking here as well would lock the same non-recursive
  // mutex twice.
  return detect(samples);
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio) {
  std::lock_guard lock(mutex_);
  const auto scores = computeScores(audio);
  return fsmn_detail::segmentsFromScores(scores);
}

std::vector<float> FsmnVadManager::computeScores(std::span<const float> audio) {
  std::vector<float> scores;
  const auto total = static_cast<std::int64_t>(audio.size());
  std::int64_t start = 0;
  while (total > 0) {
    const std::int64_t end = std::min(start + windowSamples, total);
    auto window = scoreWindow(
        audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    // Later windows begin two frames early; their first two scores repeat frames already kept.
    const std::size_t skip = start > 0 ? 2 : 0;
    // A later window with no new scores would leave the next start unchanged, and the loop would
    // never end.
    if (window.size() <= skip) break;
    scores.insert(scores.end(), window.begin() + static_cast<std::ptrdiff_t>(skip), window.end());
    if (start + windowSamples >= total) break;
    // The next window starts two frames before the first frame still lacking a score. With 3050
    // scores kept it starts at sample 487680, frame 3048; skipping two scores makes frame 3050 the
    // next one appended.
    start = static_cast<std::int64_t>(scores.size()) * frameHop - 2 * frameHop;
  }
  return scores;
}

std::vector<float> FsmnVadManager::scoreWindow(std::span<const float> window) {
  const auto n = static_cast<std::int64_t>(window.size());
  auto waveform = coreml::MLMultiArray::make({1, n}, coreml::MLMultiArrayDataType::float32);
  auto* samples = static_cast<float*>(waveform->dataPointer());
  // Scales the samples to the 16-bit integer range, so 0.5 becomes 16384.
  for (std::int64_t i = 0; i < n; ++i) samples[i] = window[static_cast<std::size_t>(i)] * 32768.0f;

  auto featuresResult = models_.preprocessor->prediction(coreml::MLDictionaryFeatureProvider(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"waveform", waveform}}));
  auto features = arrayFeature(*featuresResult, "features");
  if (!features) throw ASRError::processingFailed("FSMN-VAD preprocessor produced no `features`");
  const auto& shape = features->shape();
  if (shape.size() != 3 || shape[0] != 1 || shape[2] != kFeatureSize ||
      !isNumeric(features->dataType())) {
    throw ASRError::processingFailed("FSMN-VAD preprocessor produced `features` of shape " +
                                     shapeText(shape) + ", expected [1, frames, 400]");
  }
  const std::int64_t frames = shape[1];
  // An empty result makes `computeScores` stop and keep what it has.
  if (frames == 0) return {};
  // The scorer's largest input holds 3072 frames; more cannot be copied into it.
  if (frames > maxBucket) {
    throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + std::to_string(frames) +
                                     " frames for one window, more than " +
                                     std::to_string(maxBucket));
  }
  // Picks the smallest input that holds all frames: 600 frames go into the 1024 bucket. The check
  // above ensures that a bucket is found, so the iterator can be dereferenced.
  const std::int64_t bucket =
      *std::find_if(kBuckets.begin(), kBuckets.end(), [&](auto b) { return b >= frames; });

  auto feats =
      coreml::MLMultiArray::make({1, bucket, kFeatureSize}, coreml::MLMultiArrayDataType::float32);
  const std::int64_t values = frames * kFeatureSize;
  // A raw copy is right only for gapless float32 data; other layouts and types are read value by
  // value. Rows have 400 values on both sides, so the frames land in the first rows of the bucket.
  if (features->dataType() == coreml::MLMultiArrayDataType::float32 && features->isContiguous()) {
    std::memcpy(feats->dataPointer(), features->dataPointer(),
                static_cast<std::size_t>(values) * sizeof(float));
  } else {
    auto* out = static_cast<float*>(feats->dataPointer());
    for (std::int64_t i = 0; i < values; ++i) out[i] = static_cast<float>(features->number(i));
  }

  auto scoresResult = models_.scorer->prediction(coreml::MLDictionaryFeatureProvider(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"feats", feats}}));
  auto scores = arrayFeature(*scoresResult, "scores");
  if (!scores) throw ASRError::processingFailed("FSMN-VAD scorer produced no `scores`");
  const auto& scoreShape = scores->shape();
  // The scorer is fed a whole bucket and may return more rows than `frames`; the surplus rows are
  // ignored.
  if (scoreShape.size() != 3 || scoreShape[0] != 1 || scoreShape[1] < frames || scoreShape[2] < 1 ||
      !isNumeric(scores->dataType())) {
    throw ASRError::processingFailed("FSMN-VAD scorer produced `scores` of shape " +
                                     shapeText(scoreShape) + ", expected [1, at least " +
                                     std::to_string(frames) + ", classes]");
  }
  const std::int64_t classes = scoreShape[2];
  std::vector<float> result(static_cast<std::size_t>(frames));
  if (scores->dataType() == coreml::MLMultiArrayDataType::float32 && scores->isContiguous()) {
    const auto* data = static_cast<const float*>(scores->dataPointer());
    // Takes class 0 of each row: with 5 classes, frame 2 is read from element 10.
    for (std::int64_t i = 0; i < frames; ++i)
      result[static_cast<std::size_t>(i)] = data[i * classes];
  } else {
    for (std::int64_t i = 0; i < frames; ++i) {
      const std::array<std::int64_t, 3> index{0, i, 0};
      result[static_cast<std::size_t>(i)] = static_cast<float>(scores->number(index));
    }
  }
  return result;
}

namespace fsmn_detail {

// Keeps a running sum of the last 20 votes and switches between silence and speech on it. The ring
// starts with zeros, so at least 15 frames must pass before the first segment can open.
std::vector<FsmnVadSegment> segmentsFromScores(std::span<const float> scores) {
  constexpr int kRing = 20;
  std::array<int, kRing> ring{};
  int position = 0;
  int sum = 0;
  bool speechWindow = false;
  bool inSegment = false;
  int silence = 0;
  std::int64_t start = 0;
  std::vector<FsmnVadSegment> segments;
  const auto count = static_cast<std::int64_t>(scores.size());
  for (std::int64_t i = 0; i < count; ++i) {
    const int vote = scores[static_cast<std::size_t>(i)] <= 0.2f ? 1 : 0;
    // The slot at `position` holds the vote from 20 frames ago; it leaves the sum before being
    // overwritten.
    sum += vote - ring[position];
    ring[position] = vote;
    position = (position + 1) % kRing;
    speechWindow = speechWindow ? sum > 15 : sum >= 15;
    if (inSegment) {
      if (speechWindow) {
        // Silence must be unbroken: one speech window restarts the count of 80 frames.
        silence = 0;
      } else if (++silence >= 80) {
        // If the window turns silent at frame 500, the count reaches 80 at frame 579 and the
        // segment ends at frame 509, or 5090 ms.
        segments.push_back({start * 10, (i - 70) * 10});
        inSegment = false;
        speechWindow = false;
        continue;
      }
    }
    if (!inSegment && speechWindow) {
      // Reaches back to cover the onset that the vote reports late. Speech votes from frame 100 on
      // reach 15 at frame 114, so the segment starts at frame 79, or 790 ms; near the beginning
      // the start is held at 0.
      start = std::max<std::int64_t>(0, i - 35);
      inSegment = true;
      silence = 0;
    }
    // Caps a segment at 6000 frames, or 60 s. The ring keeps its votes, so continuing speech can
    // open the next segment on the following frame.
    if (inSegment && i - start >= 6000) {
      segments.push_back({start * 10, i * 10});
      inSegment = false;
      speechWindow = false;
    }
  }
  // Speech still open at the end is closed at the full length: 1000 frames give 10000 ms.
  if (inSegment) segments.push_back({start * 10, count * 10});
  return segments;
}

}  // namespace fsmn_detail

}  // namespace drovan
