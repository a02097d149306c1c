// Sliding-window decoding: one new window joined to the tokens a stream already holds.
#include <algorithm>

#include "ASR/ASRConstants.h"
#include "Parakeet/AsrManager.h"
#include "Parakeet/ParakeetRunner.h"
#include "Parakeet/WordSeam.h"

namespace drovan {

namespace {

constexpr int restartMargin = 5;
constexpr int tdtJaRestartWindow = 12;
constexpr int overlapSearchLength = 12;
constexpr int carriedTolerance = 25;
constexpr int restartTolerance = 10;
constexpr int duplicateSearchTokens = 15;

template <class T>
void dropFront(std::vector<T>& list, std::size_t count) {
  list.erase(list.begin(),
             list.begin() + static_cast<std::ptrdiff_t>(std::min(count, list.size())));
}

std::vector<int> shifted(const std::vector<int>& frames, int offset) {
  std::vector<int> out(frames);
  for (int& f : out) f += offset;
  return out;
}

}  // namespace

AsrManager::WindowDecodeResult AsrManager::decodeWindow(
    std::vector<float> samples, TdtDecoderState& decoderState,
    const std::vector<int>& previousTokens,
    const std::optional<std::vector<int>>& previousTimestamps, int startFrameOffset,
    bool isLastChunk, std::optional<Language> language, int stableTokenCount,
    int lastWindowTokenStart) {
  std::lock_guard lock(mutex_);
  auto [window, validLength] = padToEncoderFrames(std::move(samples), previousTokens.empty());
  if (window.size() < static_cast<std::size_t>(ASRConstants::maxModelSamples))
    window.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);

  const std::size_t n = previousTokens.size();
  const std::optional<AsrModelVersion> version = versionLocked();
  const ParakeetVocabulary& vocabulary = *vocabulary_;
  const bool isJa = version == AsrModelVersion::tdtJa;
  bool restart = false;
  std::optional<int> restartIndex;
  int restartFrame = 0;
  if (previousTimestamps && !previousTokens.empty()) {
    const auto& PT = *previousTimestamps;
    if (PT.size() == n && isJa) {
      const int top = *std::max_element(PT.begin(), PT.end());
      const int threshold =
          std::max(top - tdtJaRestartWindow, startFrameOffset + tdtJaRestartWindow);
      for (std::size_t i = 0; i < n; ++i) {
        if (PT[i] < threshold) continue;
        if (i >= 1) {
          const int M = std::max({static_cast<int>(i), stableTokenCount, lastWindowTokenStart});
          if (static_cast<std::size_t>(M) < n) restartIndex = M;
        }
        break;
      }
    } else if (PT.size() == n) {
      if (auto i = lastWordStartIndex(vocabulary.piecesOf(previousTokens))) {
        const int M = std::max(*i, stableTokenCount);
        if (static_cast<std::size_t>(M) < n) restartIndex = M;
      }
    }
    restart = true;
    if (restartIndex)
      restartFrame = PT[static_cast<std::size_t>(*restartIndex)];
    else
      restartFrame = PT.empty() ? 0 : *std::max_element(PT.begin(), PT.end());
  }
  std::optional<int> emitFrom, startOverride;
  if (restart) {
    emitFrom = std::max(restartFrame - startFrameOffset - restartMargin, 0);
    startOverride = 0;
    decoderState = TdtDecoderState::make(version ? AsrModelVersions::decoderLayers(*version) : 2);
  }

  DecodeRequest request;
  request.samples = window;
  request.actualLength = validLength;
  request.isLastChunk = isLastChunk;
  request.language = language;
  request.emitFromFrame = emitFrom;
  request.startFrameOverride = startOverride;
  InferenceResult run = recoverEmptyDecodeLocked(request, decoderState);
  std::vector<int> T = run.hypothesis.ySequence;
  std::vector<int> TS = run.hypothesis.timestamps;
  std::vector<float> CF = run.hypothesis.tokenConfidences;
  std::vector<int> A = shifted(TS, startFrameOffset);
  auto dropCurrent = [&](std::size_t count) {
    dropFront(T, count);
    dropFront(TS, count);
    dropFront(CF, count);
    A = shifted(TS, startFrameOffset);
  };

  int dropPrevious = 0;
  std::size_t overlapCount = n;  // previous tokens the overlap step sees
  bool repeatCheck = false;
  if (restart && restartIndex && isJa) {
    const int M = *restartIndex;
    const auto& PT = *previousTimestamps;
    repeatCheck = true;
    if (M > 0 && static_cast<std::size_t>(M) < PT.size() && !T.empty()) {
      const int maxPrev = *std::max_element(PT.begin(), PT.end());
      const int maxNew = *std::max_element(A.begin(), A.end());
      if (maxPrev >= A[0] && maxPrev + restartMargin < maxNew) {
        dropPrevious = static_cast<int>(PT.size()) - M;
        overlapCount = static_cast<std::size_t>(M);
        logger_.debug("Window seam: dropped " + std::to_string(dropPrevious) +
                      " trailing previous token(s), 0 leading current token(s)");
      } else {
        std::size_t k = 0;
        while (k < A.size() && A[k] <= maxPrev) ++k;
        if (k > 0) {
          dropCurrent(k);
          logger_.debug("Window seam: dropped 0 trailing previous token(s), " + std::to_string(k) +
                        " leading current token(s)");
        }
      }
    }
  } else if (restart && restartIndex) {
    const int M = *restartIndex;
    const auto& PT = *previousTimestamps;
    const auto previousPieces = vocabulary.piecesOf(previousTokens);
    const int w = lastWordStartIndex(previousPieces).value_or(M);
    if (w < M && PT.size() == n && T.size() >= static_cast<std::size_t>(M - w)) {
      bool same = true;
      for (int t = 0; t < M - w && same; ++t)
        same = T[static_cast<std::size_t>(t)] == previousTokens[static_cast<std::size_t>(w + t)] &&
               std::abs(A[static_cast<std::size_t>(t)] - PT[static_cast<std::size_t>(w + t)]) <=
                   restartTolerance;
      if (same) dropCurrent(static_cast<std::size_t>(M - w));
    }
    WordSeam::Arguments seam;
    seam.previousTokens = previousTokens;
    seam.previousTimestamps = PT;
    seam.restartIndex = M;
    seam.currentTokens = T;
    seam.currentTimestamps = A;
    seam.currentPieces = vocabulary.piecesOf(T);
    seam.previousPieces = previousPieces;
    seam.suppressedPieces = vocabulary.piecesOf(run.hypothesis.suppressedTokens);
    seam.suppressedTimestamps = run.hypothesis.suppressedTimestamps;
    seam.stableTokenCount = stableTokenCount;
    const auto [dropP, dropC] = WordSeam::resolveWordSeam(seam);
    if (dropC > 0) dropCurrent(static_cast<std::size_t>(dropC));
    dropPrevious = dropP;
    overlapCount = std::min(n - static_cast<std::size_t>(dropP), static_cast<std::size_t>(M));
    if (dropP > 0 || dropC >= 1)
      logger_.debug("Window seam: dropped " + std::to_string(dropP) +
                    " trailing previous token(s), " + std::to_string(dropC) +
                    " leading current token(s)");
  }

  // The overlap step.
  const std::vector<int> P(previousTokens.begin(),
                           previousTokens.begin() + static_cast<std::ptrdiff_t>(overlapCount));
  std::optional<std::vector<int>> PT;
  if (previousTimestamps) {
    const std::size_t c = std::min(overlapCount, previousTimestamps->size());
    PT = std::vector<int>(previousTimestamps->begin(),
                          previousTimestamps->begin() + static_cast<std::ptrdiff_t>(c));
  }
  if (!P.empty() && !T.empty()) {
    const int tolerance = restart ? restartTolerance : carriedTolerance;
    std::size_t dropped = 0;
    if (P.back() == T[0] && vocabulary.punctuationTokenIds().count(T[0])) dropped = 1;
    const auto left = timedTokens(P, PT);
    std::vector<TimedToken> right;
    for (std::size_t i = dropped; i < T.size(); ++i) right.push_back(TimedToken{T[i], A[i]});
    if (auto match = findSuffixPrefixMatch(left, right, overlapSearchLength, tolerance)) {
      logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(match->length));
      dropped += static_cast<std::size_t>(match->length);
    } else if (auto bounded = findBoundedSequenceMatch(
                   left, right, std::min(static_cast<int>(P.size()), duplicateSearchTokens),
                   config_.tdtConfig.boundarySearchFrames, tolerance)) {
      logger_.debug("Found duplicate sequence length=" + std::to_string(bounded->length) +
                    " at currStart=" + std::to_string(bounded->rightStartIndex) +
                    " (boundarySearch=" + std::to_string(config_.tdtConfig.boundarySearchFrames) +
                    ")");
      dropped += static_cast<std::size_t>(bounded->rightStartIndex + bounded->length);
    }
    if (repeatCheck && dropped == 0 && previousTimestamps && PT && P.size() == PT->size() &&
        P.back() == T[0] && std::abs(A[0] - PT->back()) <= restartTolerance &&
        A[0] <= PT->back() + restartMargin)
      dropped = 1;
    dropCurrent(dropped);
  }
  return {std::move(T), std::move(TS), std::move(CF), run.encoderSequenceLength, dropPrevious};
}

}  // namespace drovan
