/*
 * Holds decoded tokens back beside their audio until a stretch can be passed through the rescorer,
 * then joins the result to the committed text. Audio and timings arrive separately through
 * appendAudio and addTiming, and flush decides how much of both to release. The two are matched by
 * vocabAudioGlobalStart, the global index of the first retained sample, so it has to move whenever
 * audio is dropped from the front.
 */
#include "ASR/Streaming/Unified/UnifiedVocabularyBoost.h"

#include <algorithm>

namespace drovan {

void UnifiedVocabularyBoost::configure(Rescorer newRescorer, std::int64_t audioEnd,
                                       std::string& uncommitted) {
  rescorer = std::move(newRescorer);
  vocabAudio.clear();
  vocabAudioGlobalStart = audioEnd;
  rescoredTranscript += uncommitted;
  uncommitted.clear();
}

void UnifiedVocabularyBoost::appendAudio(std::span<const float> samples) {
  vocabAudio.insert(vocabAudio.end(), samples.begin(), samples.end());
}

void UnifiedVocabularyBoost::addTiming(TokenTiming timing) {
  // A pending token at 1.0 to 1.6 s followed by one starting at 1.4 s now ends at 1.4 s; if the
  // new one started at 0.8 s, it would end at 1.0 s, its own start.
  if (!vocabTimings.empty() && vocabTimings.back().endTime > timing.startTime) {
    auto& last = vocabTimings.back();
    last.endTime = std::max(timing.startTime, last.startTime);
  }
  vocabTimings.push_back(std::move(timing));
}

std::string UnifiedVocabularyBoost::transcript() const {
  std::string text = rescoredTranscript;
  for (const auto& timing : vocabTimings) text += timing.token;
  return text;
}

std::optional<std::size_t> UnifiedVocabularyBoost::commitCount(std::span<const TokenTiming> timings,
                                                               bool isFinal) {
  if (timings.empty()) return std::nullopt;
  if (isFinal) return timings.size();
  // Index 0 is left out because committing zero tokens would achieve nothing. For " he", "llo", "
  // wor", "ld" the result is 2, which keeps the possibly unfinished last word pending.
  for (std::size_t i = timings.size() - 1; i >= 1; --i) {
    if (timings[i].token.starts_with(' ')) return i;
  }
  return std::nullopt;
}

std::vector<TokenTiming> UnifiedVocabularyBoost::rebaseTimings(std::span<const TokenTiming> timings,
                                                               double originSeconds) {
  std::vector<TokenTiming> rebased;
  for (const auto& timing : timings) {
    // Dropped rather than clamped: flush compares the sizes and skips the rescorer if a token is
    // missing.
    if (timing.startTime < originSeconds) continue;
    TokenTiming moved = timing;
    moved.startTime = timing.startTime - originSeconds;
    moved.endTime = std::max(timing.endTime - originSeconds, 0.0);
    rebased.push_back(std::move(moved));
  }
  return rebased;
}

// Erases samples and moves the start index together. The count must not exceed the retained size,
// which the callers ensure.
void UnifiedVocabularyBoost::dropAudio(std::int64_t count) {
  if (count <= 0) return;
  vocabAudio.erase(vocabAudio.begin(), vocabAudio.begin() + count);
  vocabAudioGlobalStart += count;
}

bool UnifiedVocabularyBoost::flush(bool isFinal, std::int64_t windowSamples,
                                   std::int64_t sampleRate) {
  if (!rescorer) return false;
  const auto retained = static_cast<std::int64_t>(vocabAudio.size());
  if (vocabTimings.empty()) {
    // Nothing pending: one window of audio is enough to rescore whatever comes next.
    if (retained > windowSamples) dropAudio(retained - windowSamples);
    return false;
  }
  // At 16000 samples per second the default 15 s means waiting for 240000 retained samples.
  if (!isFinal &&
      static_cast<double>(retained) < static_cast<double>(sampleRate) * segmentSeconds) {
    return false;
  }
  const auto count = commitCount(vocabTimings, isFinal);
  if (!count) return false;

  const std::span<const TokenTiming> segment(vocabTimings.data(), *count);
  std::string text;
  for (const auto& timing : segment) text += timing.token;
  const auto rebased = rebaseTimings(
      segment, static_cast<double>(vocabAudioGlobalStart) / static_cast<double>(sampleRate));
  std::string committed = text;
  // Tokens reaching back before the retained audio (right after a reconfiguration) cannot be
  // heard again: they are committed as decoded.
  if (rebased.size() == segment.size()) {
    if (auto output = rescorer(text, rebased, vocabAudio)) {
      // Puts back the first token's leading space, since committed pieces are joined without a
      // separator and words would otherwise run together.
      if (output->wasModified) committed = (text.starts_with(' ') ? " " : "") + output->text;
      for (auto& replacement : output->replacements) {
        if (replacement.shouldReplace) pendingReplacements.push_back(std::move(replacement));
      }
    }
  }
  rescoredTranscript += committed;
  // segment is a view into vocabTimings, so the erase has to come after its last use.
  vocabTimings.erase(vocabTimings.begin(),
                     vocabTimings.begin() + static_cast<std::ptrdiff_t>(*count));

  if (vocabTimings.empty()) {
    dropAudio(static_cast<std::int64_t>(vocabAudio.size()));
  } else {
    // With the first pending token at 14.0 s, a pre-roll of 1 s and 16000 samples per second,
    // audio is kept from sample 208000. A token within the first second gives a value of zero or
    // less, and nothing is dropped.
    const auto keepFrom = static_cast<std::int64_t>(
        (vocabTimings.front().startTime - preRollSeconds) * static_cast<double>(sampleRate));
    if (vocabAudioGlobalStart < keepFrom) {
      dropAudio(
          std::min(static_cast<std::int64_t>(vocabAudio.size()), keepFrom - vocabAudioGlobalStart));
    }
  }
  return committed != text;
}

std::vector<VocabularyRescorer::RescoringResult> UnifiedVocabularyBoost::consumeReplacements() {
  return std::exchange(pendingReplacements, {});
}

void UnifiedVocabularyBoost::clear() {
  rescoredTranscript.clear();
  vocabTimings.clear();
  vocabAudio.clear();
  vocabAudioGlobalStart = 0;
  pendingReplacements.clear();
}

}  // namespace drovan
