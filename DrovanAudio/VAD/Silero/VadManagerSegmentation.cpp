// Speech segmentation of VadManager: hysteresis over the chunk probabilities with minimum
// speech and silence, a maximum speech length split at the best silence seen, and padding.
#include <algorithm>
#include <cmath>
#include <limits>

#include "VAD/Silero/VadManager.h"

namespace drovan {

namespace {

// A pause inside open speech that ended before it was long enough to close the segment.
// computeSpeechRanges keeps these as places to cut speech that grows too long.
struct CandidateSilence {
  std::int64_t start;
  std::int64_t duration;
  float minProbability;
};

// Drops any fraction of a sample. An infinite duration has no valid integer conversion, so
// computeSpeechRanges tests for infinity before it converts the maximum speech length.
std::int64_t toSamples(double seconds) {
  return static_cast<std::int64_t>(seconds * VadManager::sampleRate);
}

}  // namespace

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
  // The overload that turns results into segments takes no lock, so it can be called while this
  // one is held.
  std::lock_guard lock(mutex_);
  const auto results = processSamples(samples);
  return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(
    std::span<const float> samples, const VadSegmentationConfig& config) {
  // Declared outside the block so that the lock is released before the audio is copied.
  std::vector<VadSegment> segments;
  {
    std::lock_guard lock(mutex_);
    const auto results = processSamples(samples);
    segments = segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
  }
  const auto total = static_cast<std::int64_t>(samples.size());
  std::vector<std::vector<float>> pieces;
  pieces.reserve(segments.size());
  for (const auto& segment : segments) {
    // The end is clamped against the clamped start, so the iterators cannot be reversed or leave
    // the input. A segment outside it yields an empty piece, which keeps pieces and segments
    // index-aligned.
    const auto start = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, total);
    const auto end = std::clamp<std::int64_t>(segment.endSample(sampleRate), start, total);
    pieces.emplace_back(samples.begin() + start, samples.begin() + end);
  }
  return pieces;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results,
                                                  std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  // The fields are public: a configuration changed after construction is checked here.
  config.validate();
  std::vector<VadSegment> segments;
  if (results.empty() || totalSamples < 1) return segments;
  std::vector<float> probabilities;
  probabilities.reserve(results.size());
  for (const auto& r : results) probabilities.push_back(r.probability);
  // With a negative threshold set, the speech threshold is derived from it: 0.35 with an offset of
  // 0.15 gives 0.5.
  const float threshold =
      config.negativeThreshold
          ? std::min(*config.negativeThreshold + config.negativeThresholdOffset, 1.0f)
          : config_.defaultThreshold;
  for (const auto& range : computeSpeechRanges(probabilities, totalSamples, config, threshold)) {
    const auto start = std::clamp<std::int64_t>(range.start, 0, totalSamples);
    const auto end = std::clamp<std::int64_t>(range.end, start, totalSamples);
    segments.emplace_back(static_cast<double>(start) / 16000.0, static_cast<double>(end) / 16000.0);
  }
  return segments;
}

std::vector<VadManager::Range> VadManager::computeSpeechRanges(
    const std::vector<float>& probabilities, std::int64_t totalSamples,
    const VadSegmentationConfig& config, float threshold) const {
  const std::int64_t minSpeech = toSamples(config.minSpeechDuration);
  const std::int64_t padding = toSamples(config.speechPadding);
  const bool limited = !std::isinf(config.maxSpeechDuration);
  // Leaves room for the padding on both sides and for the chunk that reveals the overrun. For 14
  // s, 0.1 s of padding and 4096-sample chunks at 16 kHz: 224000 - 4096 - 3200 = 216704.
  const std::int64_t maxSpeech =
      limited
          ? std::max<std::int64_t>(0, toSamples(config.maxSpeechDuration) - chunkSize - 2 * padding)
          : std::numeric_limits<std::int64_t>::max();
  const std::int64_t minSilence = toSamples(config.minSilenceDuration);
  const std::int64_t minSplitSilence = toSamples(config.minSilenceAtMaxSpeech);
  const float negative = config.effectiveNegativeThreshold(threshold);
  const float kNone = std::numeric_limits<float>::quiet_NaN();

  bool triggered = false;
  std::int64_t speechStart = 0;
  // Absent is -1 for tempEnd and NaN for minProbability (plain values keep the loop cheap).
  std::int64_t tempEnd = -1;
  float minProbability = std::numeric_limits<float>::quiet_NaN();
  std::vector<CandidateSilence> candidates;
  std::vector<Range> ranges;

  // Drops ranges that are empty, reversed or shorter than minSpeech. The length is tested before
  // the end is capped at totalSamples and before padding.
  auto emit = [&](std::int64_t start, std::int64_t end) {
    if (start < end && end - start >= minSpeech)
      ranges.push_back({start, std::min(end, totalSamples)});
  };

  // Set when the last chunk leaves speech open, so that the tail is closed after the loop.
  bool endedTriggered = false;
  const std::size_t count = probabilities.size();
  for (std::size_t i = 0; i < count; ++i) {
    const float p = probabilities[i];
    const std::int64_t cur = static_cast<std::int64_t>(i) * chunkSize;
    const bool last = i + 1 == count;

    if (p >= threshold) {
      // Speech has resumed, so the open silence is over; it is kept as a split point only if
      // strictly longer than minSplitSilence.
      if (tempEnd >= 0 && cur - tempEnd > minSplitSilence) {
        candidates.push_back(
            {tempEnd, cur - tempEnd, std::isnan(minProbability) ? 1.0f : minProbability});
      }
      tempEnd = -1;
      minProbability = kNone;
      if (!triggered) {
        triggered = true;
        speechStart = cur;
        if (last) endedTriggered = true;
        continue;
      }
    } else if (!triggered) {
      // Below the speech threshold nothing can open a segment, even if the value is above the
      // negative threshold.
      continue;
    }

    // Maximum speech.
    if (limited && cur - speechStart > maxSpeech) {
      // Prefers the longest silence that was quiet enough; on equal lengths the earlier one stays.
      // Failing that, it takes the longest or the latest of all candidates, depending on the
      // configuration. With no candidates the cut falls at cur.
      const CandidateSilence* picked = nullptr;
      for (const auto& c : candidates) {
        if (c.minProbability <= config.silenceThresholdForSplit &&
            (!picked || c.duration > picked->duration)) {
          picked = &c;
        }
      }
      if (!picked && !candidates.empty()) {
        if (config.useMaxPossibleSilenceAtMaxSpeech) {
          for (const auto& c : candidates) {
            if (!picked || c.duration > picked->duration) picked = &c;
          }
        } else {
          picked = &candidates.back();
        }
      }
      const std::int64_t splitEnd = picked ? picked->start : cur;
      emit(speechStart, splitEnd);
      // Copied because picked points into candidates, which is cleared next.
      const std::optional<CandidateSilence> chosen =
          picked ? std::optional<CandidateSilence>(*picked) : std::nullopt;
      candidates.clear();
      // Speech had resumed before this chunk, so the new segment starts where the chosen silence
      // ended. Otherwise speech is closed and a later chunk at or above the threshold opens the
      // next one.
      if (chosen && chosen->start + chosen->duration < cur) {
        speechStart = chosen->start + chosen->duration;
        if (p < negative) {
          tempEnd = cur;
          minProbability = p;
          // tempEnd was just set to cur, so the difference is 0 and this branch runs only when
          // minSilence is not above 0.
          if (cur - tempEnd >= minSilence) {
            emit(speechStart, tempEnd);
            triggered = false;
            tempEnd = -1;
            minProbability = kNone;
            candidates.clear();
          } else if (last) {
            endedTriggered = true;
          }
        } else {
          tempEnd = -1;
          minProbability = kNone;
          if (last) endedTriggered = true;
        }
      } else {
        triggered = false;
        tempEnd = -1;
        minProbability = kNone;
      }
      continue;
    }

    // Silence check.
    if (p >= negative) {
      if (last) endedTriggered = true;
      continue;
    }
    if (tempEnd < 0) tempEnd = cur;
    // std::min would keep a NaN first argument, so the first value must replace it explicitly.
    minProbability = std::isnan(minProbability) ? p : std::min(minProbability, p);
    // Measured to the start of this chunk: with a minSilence of 2400 and 4096-sample chunks, the
    // first quiet chunk gives 0 and the second 4096, which closes the speech.
    if (cur - tempEnd < minSilence) {
      if (last) endedTriggered = true;
      continue;
    }
    // The segment ends where the silence began, not at the chunk that confirmed it.
    emit(speechStart, tempEnd);
    triggered = false;
    tempEnd = -1;
    minProbability = kNone;
    candidates.clear();
  }

  // A silence still too short at the end of the input stays part of the final range.
  if (endedTriggered && speechStart < totalSamples && totalSamples - speechStart >= minSpeech) {
    ranges.push_back({speechStart, totalSamples});
  }

  // Padding.
  if (ranges.empty()) return ranges;
  ranges.front().start = std::max<std::int64_t>(0, ranges.front().start - padding);
  for (std::size_t k = 0; k + 1 < ranges.size(); ++k) {
    const std::int64_t gap = ranges[k + 1].start - ranges[k].end;
    // Neighbours share a gap too small for both paddings, so they cannot overlap. With a padding
    // of 1600, a gap of 3000 gives 1500 to each side; a gap of 4096 gives 1600 to each and leaves
    // 896.
    if (gap < 2 * padding) {
      const std::int64_t half = gap / 2;
      ranges[k].end = std::min(ranges[k].end + half, totalSamples);
      ranges[k + 1].start = std::max<std::int64_t>(0, ranges[k + 1].start - half);
    } else {
      ranges[k].end = std::min(ranges[k].end + padding, totalSamples);
      ranges[k + 1].start = std::max<std::int64_t>(0, ranges[k + 1].start - padding);
    }
  }
  ranges.back().end = std::min(ranges.back().end + padding, totalSamples);
  std::vector<Range> kept;
  for (auto r : ranges) {
    r.start = std::clamp<std::int64_t>(r.start, 0, totalSamples);
    r.end = std::clamp<std::int64_t>(r.end, r.start, totalSamples);
    if (r.start < r.end) kept.push_back(r);
  }
  return kept;
}

}  // namespace drovan
