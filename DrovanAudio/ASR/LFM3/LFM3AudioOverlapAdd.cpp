#include "ASR/LFM3/LFM3AudioOverlapAdd.h"

#include <algorithm>
#include <string>

#include "ASR/LFM3/LFM3AudioError.h"

namespace drovan {

LFM3AudioOverlapAdd::LFM3AudioOverlapAdd(std::span<const float> window, std::size_t maxRows)
    : maxRows_(maxRows), n_(window.size()) {
  // The carried tail is the last 960 sums; a shorter frame would leave part of it unwritten.
  if (n_ <= overhang) {
    throw LFM3AudioError::processingFailed("overlap-add window of " + std::to_string(n_) +
                                           " samples (needs more than " + std::to_string(overhang) +
                                           ")");
  }
  windowSquared_.resize(n_);
  std::transform(window.begin(), window.end(), windowSquared_.begin(),
                 [](float w) { return w * w; });
  const std::size_t length = std::max((maxRows_ > 0 ? maxRows_ - 1 : 0) * hop + n_, overhang);
  audio_.assign(length, 0.0f);
  envelope_.assign(length, 0.0f);
  audioTail_.assign(overhang, 0.0f);
  envelopeTail_.assign(overhang, 0.0f);
}

void LFM3AudioOverlapAdd::reset() {
  leadToDrop_ = overhang / 2;
  hasTail_ = false;
}

std::vector<float> LFM3AudioOverlapAdd::process(std::span<const float> frames, std::size_t rows,
                                                bool final) {
  if (rows > maxRows_) {
    throw LFM3AudioError::processingFailed("overlap-add of " + std::to_string(rows) +
                                           " rows (max " + std::to_string(maxRows_) + ")");
  }
  if (frames.size() < rows * n_) {
    throw LFM3AudioError::processingFailed("overlap-add of " + std::to_string(rows) +
                                           " rows given " + std::to_string(frames.size()) +
                                           " samples");
  }
  std::size_t length = 0;
  if (rows >= 1) {
    length = (rows - 1) * hop + n_;
    std::fill_n(audio_.begin(), length, 0.0f);
    std::fill_n(envelope_.begin(), length, 0.0f);
    for (std::size_t i = 0; i < rows; ++i) {
      const float* frame = frames.data() + i * n_;
      float* audio = audio_.data() + i * hop;
      float* envelope = envelope_.data() + i * hop;
      for (std::size_t j = 0; j < n_; ++j) {
        audio[j] += frame[j];
        envelope[j] += windowSquared_[j];
      }
    }
  } else {
    if (!final || !hasTail_) return {};
    std::fill_n(audio_.begin(), overhang, 0.0f);
    std::fill_n(envelope_.begin(), overhang, 0.0f);
    length = overhang;
  }
  if (hasTail_) {
    for (std::size_t j = 0; j < overhang; ++j) {
      audio_[j] += audioTail_[j];
      envelope_[j] += envelopeTail_[j];
    }
  }
  // The leading half overhang is dropped once per utterance. A first call too short to reach
  // past it keeps the rest of the drop for the samples it holds back in the tail.
  const std::size_t start = leadToDrop_;
  std::size_t end = 0;
  if (final) {
    hasTail_ = false;
    end = length - overhang / 2;
  } else {
    std::copy_n(audio_.begin() + static_cast<std::ptrdiff_t>(length - overhang), overhang,
                audioTail_.begin());
    std::copy_n(envelope_.begin() + static_cast<std::ptrdiff_t>(length - overhang), overhang,
                envelopeTail_.begin());
    hasTail_ = true;
    end = length - overhang;
  }
  if (end <= start) {
    leadToDrop_ = start - end;
    return {};
  }
  leadToDrop_ = 0;
  std::vector<float> samples(end - start);
  // A window that is zero somewhere leaves nothing to normalize there: silence, not NaN.
  for (std::size_t i = start; i < end; ++i) {
    samples[i - start] = envelope_[i] > 0.0f ? audio_[i] / envelope_[i] : 0.0f;
  }
  return samples;
}

}  // namespace drovan
