// Sliding-window decoding: one new window joined to the tokens a stream already holds.
#include "ASR/Parakeet/WindowSeam.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/ParakeetRunner.h"
#include "ASR/Parakeet/SequenceMatch.h"
#include "ASR/Parakeet/WordSeam.h"
#include "Shared/ASR/ASRConstants.h"

namespace drovan {

namespace {

// Slack in encoder frames around a restart: how far before the restart frame tokens are kept, and
// how far the new tokens must pass the old ones before they replace them.
constexpr int restartMargin = 5;
constexpr int tdtJaRestartWindow = 12;
// Counted in tokens, unlike the two tolerances below, which are in frames.
constexpr int overlapSearchLength = 12;
constexpr int carriedTolerance = 25;
constexpr int restartTolerance = 10;
constexpr int duplicateSearchTokens = 15;
// The recovery line gives the window's seconds to one place, as the batch manager's does.
constexpr int recoverySecondsDecimals = 1;

// The count is capped at the list's length, so too large a count empties the list.
template <class Value>
void dropFront(std::vector<Value>& list, std::size_t count) {
  list.erase(list.begin(),
             list.begin() + static_cast<std::ptrdiff_t>(std::min(count, list.size())));
}

std::vector<int> shifted(const std::vector<int>& frames, int offset) {
  std::vector<int> out(frames);
  for (int& frame : out) frame += offset;
  return out;
}

// The list must not be empty, since the result of max_element is dereferenced. Callers check this
// first.
int largest(const std::vector<int>& values) {
  return *std::max_element(values.begin(), values.end());
}

// Where the previous tokens are decoded again, decided before the window runs.
struct RestartPlan {
  // Can be true without a restartIndex. The window is then decoded with a fresh state, but neither
  // merge runs and only the overlap step removes repeats.
  bool restart = false;
  // The first previous token decoded again, when one is found.
  std::optional<int> restartIndex;
  int restartFrame = 0;
};

// Chooses the first previous token that may be decoded again and the frame to restart from.
// Without timestamps or previous tokens the plan stays empty and the caller's decoder state is
// carried over.
RestartPlan planRestart(const WindowSeam::Window& window, bool isJa,
                        const ParakeetVocabulary& vocabulary) {
  RestartPlan plan;
  const std::vector<int>& previousTokens = *window.previousTokens;
  if (!window.previousTimestamps || previousTokens.empty()) return plan;
  const std::vector<int>& previousFrames = *window.previousTimestamps;
  const std::size_t previousCount = previousTokens.size();
  if (previousFrames.size() == previousCount && isJa) {
    // The later of two limits wins. With a last frame of 100 and a window offset of 60 the
    // threshold is max(88, 72) = 88; with an offset of 80 it is max(88, 92) = 92.
    const int threshold = std::max(largest(previousFrames) - tdtJaRestartWindow,
                                   window.startFrameOffset + tdtJaRestartWindow);
    for (std::size_t i = 0; i < previousCount; ++i) {
      if (previousFrames[i] < threshold) continue;
      // If the very first token already reaches the threshold, no index is set, so the timestamp
      // merge is skipped.
      if (i >= 1) {
        // Raised past the stable tokens and the older windows' tokens, which must stay: i = 4, 6
        // stable tokens and a window start of 5 give 6. An index at the end of the list means that
        // nothing may be decoded again.
        const int index =
            std::max({static_cast<int>(i), window.stableTokenCount, window.lastWindowTokenStart});
        if (static_cast<std::size_t>(index) < previousCount) plan.restartIndex = index;
      }
      break;
    }
  } else if (previousFrames.size() == previousCount) {
    if (auto wordStart = AsrManager::lastWordStartIndex(vocabulary.piecesOf(previousTokens))) {
      // Stable tokens may reach into the last word, and the restart then falls inside that word.
      // The word merge in decode handles this case.
      const int index = std::max(*wordStart, window.stableTokenCount);
      if (static_cast<std::size_t>(index) < previousCount) plan.restartIndex = index;
    }
  }
  // Set even when the two lists differ in length. The restart frame is then the largest known one,
  // or 0 if there is none.
  plan.restart = true;
  if (plan.restartIndex)
    plan.restartFrame = previousFrames[static_cast<std::size_t>(*plan.restartIndex)];
  else
    plan.restartFrame = previousFrames.empty() ? 0 : largest(previousFrames);
  return plan;
}

std::string seamLine(int droppedPrevious, std::size_t droppedCurrent) {
  return "Window seam: dropped " + std::to_string(droppedPrevious) +
         " trailing previous token(s), " + std::to_string(droppedCurrent) +
         " leading current token(s)";
}

}  // namespace

// Plans the restart, decodes the window, merges by timestamp or by word, then runs the overlap
// searches on what is left. The order matters, because each step works on the token lists as the
// one before left them.
WindowDecodeResult WindowSeam::decode(const ParakeetRunner& runner, ParakeetSession& session,
                                      Window window, TdtDecoderState& decoderState,
                                      int boundarySearchFrames, const AppLogger& logger) {
  const std::vector<int>& previousTokens = *window.previousTokens;
  const std::vector<int>* previousTimestamps = window.previousTimestamps;
  const int startFrameOffset = window.startFrameOffset;
  const std::size_t previousCount = previousTokens.size();
  const ParakeetVocabulary& vocabulary = *runner.vocabulary();
  const AsrModelVersion version = runner.version();
  const bool isJa = version == AsrModelVersion::tdtJa;

  // Only the samples are moved out of the window; its other fields are still read below.
  auto [samples, validLength] =
      ParakeetRunner::padToEncoderFrames(std::move(window.samples), previousTokens.empty());
  // Fills up to the full model input with silence, while validLength still marks where the real
  // audio ends.
  if (samples.size() < static_cast<std::size_t>(ASRConstants::maxModelSamples))
    samples.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);

  const RestartPlan plan = planRestart(window, isJa, vocabulary);
  DecodeRequest request;
  request.samples = samples;
  request.actualLength = validLength;
  request.isLastChunk = window.isLastChunk;
  request.language = window.language;
  // The restart frame is absolute and the request's frame counts from the window start: restart
  // frame 100 with offset 80 gives 100 - 80 - 5 = 15, and restart frame 82 gives 0 after the
  // clamp.
  if (plan.restart) {
    // The fresh state re-reads the window from its first frame and keeps only tokens from a
    // little before the restart frame on.
    request.emitFromFrame = std::max(plan.restartFrame - startFrameOffset - restartMargin, 0);
    request.startFrameOverride = 0;
    decoderState = TdtDecoderState::make(AsrModelVersions::decoderLayers(version));
  }
  InferenceResult run =
      runner.decodeRecoveringEmptyDecode(request, decoderState, session, recoverySecondsDecimals);

  std::vector<int> tokens = std::move(run.hypothesis.ySequence);
  std::vector<int> frames = std::move(run.hypothesis.timestamps);  // within the window
  std::vector<float> confidences = std::move(run.hypothesis.tokenConfidences);
  std::vector<int> absoluteFrames = shifted(frames, startFrameOffset);
  // Removes the same leading entries from every list, so index i keeps meaning the same token in
  // all of them.
  auto dropLeading = [&](std::size_t count) {
    dropFront(tokens, count);
    dropFront(frames, count);
    dropFront(confidences, count);
    absoluteFrames = shifted(frames, startFrameOffset);
  };

  int dropPrevious = 0;
  // Lowered by the merges, so that tokens being replaced or decoded again are not taken for
  // duplicates of the new ones.
  std::size_t overlapCount = previousCount;  // previous tokens the overlap step sees
  bool repeatCheck = false;
  if (plan.restart && plan.restartIndex && isJa) {
    // Timestamp merge.
    const int restartIndex = *plan.restartIndex;
    const std::vector<int>& previousFrames = *previousTimestamps;
    repeatCheck = true;
    if (restartIndex > 0 && static_cast<std::size_t>(restartIndex) < previousFrames.size() &&
        !tokens.empty()) {
      const int lastPreviousFrame = largest(previousFrames);
      const int lastNewFrame = largest(absoluteFrames);
      // The new tokens replace the old tail if they start no later than its last frame and end
      // more than 5 frames after it. With 10 previous tokens, restart index 7, last frame 100 and
      // new frames 90 to 120, the last 3 are dropped and 7 remain.
      if (lastPreviousFrame >= absoluteFrames[0] &&
          lastPreviousFrame + restartMargin < lastNewFrame) {
        dropPrevious = static_cast<int>(previousFrames.size()) - restartIndex;
        overlapCount = static_cast<std::size_t>(restartIndex);
        logger.debug(seamLine(dropPrevious, 0));
      } else {
        // Otherwise the old tokens stay and the leading new ones up to their last frame go. If the
        // new frames end at 104, those up to 100 are dropped.
        std::size_t repeated = 0;
        while (repeated < absoluteFrames.size() && absoluteFrames[repeated] <= lastPreviousFrame)
          ++repeated;
        if (repeated > 0) {
          dropLeading(repeated);
          logger.debug(seamLine(0, repeated));
        }
      }
    }
  } else if (plan.restart && plan.restartIndex) {
    // Word merge.
    const int restartIndex = *plan.restartIndex;
    const std::vector<int>& previousFrames = *previousTimestamps;
    const auto previousPieces = vocabulary.piecesOf(previousTokens);
    const int wordStart = AsrManager::lastWordStartIndex(previousPieces).value_or(restartIndex);
    // Above 0 when stable tokens cover the start of the word: a word start of 8 with 10 stable
    // tokens restarts at 10, and 2 tokens are decoded a second time.
    const int redecoded = restartIndex - wordStart;  // tokens of the word decoded again
    if (wordStart < restartIndex && previousFrames.size() == previousCount &&
        tokens.size() >= static_cast<std::size_t>(redecoded)) {
      // All of these tokens must come back with equal ids and close frames. One mismatch leaves
      // the new tokens whole for the word seam to judge.
      bool same = true;
      for (int t = 0; t < redecoded && same; ++t) {
        const auto current = static_cast<std::size_t>(t);
        const auto previous = static_cast<std::size_t>(wordStart + t);
        same = tokens[current] == previousTokens[previous] &&
               std::abs(absoluteFrames[current] - previousFrames[previous]) <= restartTolerance;
      }
      if (same) dropLeading(static_cast<std::size_t>(redecoded));
    }
    // Filled after the drop above, so the seam sees the shortened token and frame lists, and its
    // droppedCurrent counts from their new front.
    WordSeam::Arguments seam;
    seam.previousTokens = previousTokens;
    seam.previousTimestamps = previousFrames;
    seam.restartIndex = restartIndex;
    seam.currentTokens = tokens;
    seam.currentTimestamps = absoluteFrames;
    seam.currentPieces = vocabulary.piecesOf(tokens);
    seam.previousPieces = previousPieces;
    seam.suppressedPieces = vocabulary.piecesOf(run.hypothesis.suppressedTokens);
    seam.suppressedTimestamps = run.hypothesis.suppressedTimestamps;
    seam.stableTokenCount = window.stableTokenCount;
    const auto [droppedPrevious, droppedCurrent] = WordSeam::resolveWordSeam(seam);
    if (droppedCurrent > 0) dropLeading(static_cast<std::size_t>(droppedCurrent));
    dropPrevious = droppedPrevious;
    // Stops at the restart index even when the seam keeps later tokens: 12 previous tokens with 3
    // dropped and restart index 8 give min(9, 8) = 8.
    overlapCount = std::min(previousCount - static_cast<std::size_t>(droppedPrevious),
                            static_cast<std::size_t>(restartIndex));
    if (droppedPrevious > 0 || droppedCurrent >= 1)
      logger.debug(seamLine(droppedPrevious, static_cast<std::size_t>(droppedCurrent)));
  }

  // The overlap step, on the previous tokens the merge left.
  const std::vector<int> overlapTokens(
      previousTokens.begin(), previousTokens.begin() + static_cast<std::ptrdiff_t>(overlapCount));
  std::optional<std::vector<int>> overlapFrames;
  if (previousTimestamps) {
    // The timestamps may be fewer than the tokens, so the copy is capped at their length.
    const std::size_t count = std::min(overlapCount, previousTimestamps->size());
    overlapFrames =
        std::vector<int>(previousTimestamps->begin(),
                         previousTimestamps->begin() + static_cast<std::ptrdiff_t>(count));
  }
  if (!overlapTokens.empty() && !tokens.empty()) {
    const int tolerance = plan.restart ? restartTolerance : carriedTolerance;
    std::size_t dropped = 0;
    // A punctuation mark on both sides of the seam is dropped by id alone, without comparing
    // frames.
    if (overlapTokens.back() == tokens[0] && vocabulary.punctuationTokenIds().count(tokens[0]))
      dropped = 1;
    const auto left = AsrManager::timedTokens(overlapTokens, overlapFrames);
    // Starts after the dropped punctuation, so match positions are relative to that point and are
    // added to dropped below.
    std::vector<FramedToken> right;
    for (std::size_t i = dropped; i < tokens.size(); ++i)
      right.push_back(FramedToken{tokens[i], absoluteFrames[i]});
    // An overlap exactly at the seam is tried first; the wider search runs only when there is
    // none.
    if (auto match = findSuffixPrefixMatch(left, right, overlapSearchLength, tolerance)) {
      logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(match->length));
      dropped += static_cast<std::size_t>(match->length);
    } else if (auto bounded = findBoundedSequenceMatch(
                   left, right,
                   std::min(static_cast<int>(overlapTokens.size()), duplicateSearchTokens),
                   boundarySearchFrames, tolerance)) {
      logger.debug("Found duplicate sequence length=" + std::to_string(bounded->length) +
                   " at currStart=" + std::to_string(bounded->rightStartIndex) +
                   " (boundarySearch=" + std::to_string(boundarySearchFrames) + ")");
      // Also drops the new tokens in front of the repeated run: a run of 3 starting at position 2
      // removes 5.
      dropped += static_cast<std::size_t>(bounded->rightStartIndex + bounded->length);
    }
    // Both searches need at least two tokens, so a single repeat after a timestamp merge is caught
    // here. With a last kept frame of 100, the same token at 103 is dropped and at 107 it is kept.
    if (repeatCheck && dropped == 0 && overlapFrames &&
        overlapTokens.size() == overlapFrames->size() && overlapTokens.back() == tokens[0] &&
        std::abs(absoluteFrames[0] - overlapFrames->back()) <= restartTolerance &&
        absoluteFrames[0] <= overlapFrames->back() + restartMargin)
      dropped = 1;
    dropLeading(dropped);
  }
  // The returned frames are relative to the window, so the offset is still to be added. The
  // caller's last dropPrevious tokens give way to the new ones.
  return {std::move(tokens), std::move(frames), std::move(confidences), run.encoderSequenceLength,
          dropPrevious};
}

}  // namespace drovan
