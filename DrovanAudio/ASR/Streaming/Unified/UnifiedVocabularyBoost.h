#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ASR/CustomVocabulary/VocabularyRescorer.h"
#include "ASR/Types/TokenTiming.h"

namespace drovan {

// Custom-vocabulary boosting of a live unified transcript, after the fact: decoded tokens wait
// as pending timings beside the audio they came from; once at least `segmentSeconds` of audio
// is retained, the pending tokens up to the last word start are handed with that audio to the
// rescorer, and its (possibly corrected) text joins the committed transcript. The final flush
// commits everything. Audio is retained from `preRollSeconds` before the first pending token.
//
// A plain value, used inside its recognizer's lock. Times are global seconds and samples are
// global indices from the recognizer's stream origin.
struct UnifiedVocabularyBoost {
  using RescoreOutput = VocabularyRescorer::RescoreOutput;
  // Text, its timings relative to the first audio sample, and 16 kHz audio; nothing when there
  // is nothing to report. Must not throw.
  using Rescorer = std::function<std::optional<RescoreOutput>(
      std::string_view text, std::span<const TokenTiming> timings, std::span<const float> audio)>;

  bool enabled() const { return static_cast<bool>(rescorer); }
  // Starts (or restarts) boosting: the retained audio begins at `audioEnd`, and `uncommitted`
  // text decoded so far moves unrescored into the committed transcript.
  void configure(Rescorer newRescorer, std::int64_t audioEnd, std::string& uncommitted);
  void appendAudio(std::span<const float> samples);
  // The timing of a newly decoded token; an earlier pending token ending after it starts is
  // pulled back to it (never before its own start).
  void addTiming(TokenTiming timing);
  // The committed text followed by the pending token texts, untrimmed.
  std::string transcript() const;
  // Commits what the rules allow; true when the committed text differs from the decoded one.
  bool flush(bool isFinal, std::int64_t windowSamples, std::int64_t sampleRate);
  std::vector<VocabularyRescorer::RescoringResult> consumeReplacements();
  // Empties text, timings, audio and replacements; the rescorer stays.
  void clear();

  // Leading timings to commit: all when final, else up to (not including) the last one after
  // the first whose text starts a word; nothing when there is none.
  static std::optional<std::size_t> commitCount(std::span<const TokenTiming> timings, bool isFinal);
  // The timings starting at or after `originSeconds`, moved to start there (ends not below 0).
  static std::vector<TokenTiming> rebaseTimings(std::span<const TokenTiming> timings,
                                                double originSeconds);

  Rescorer rescorer;
  std::string rescoredTranscript;
  std::vector<TokenTiming> vocabTimings;
  std::vector<float> vocabAudio;
  std::int64_t vocabAudioGlobalStart = 0;
  double segmentSeconds = 15.0;
  double preRollSeconds = 1.0;
  std::vector<VocabularyRescorer::RescoringResult> pendingReplacements;

 private:
  void dropAudio(std::int64_t count);
};

}  // namespace drovan
