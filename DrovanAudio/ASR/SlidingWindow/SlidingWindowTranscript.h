#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ASR/CustomVocabulary/VocabularyRescorer.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

// The running text of a sliding-window recognizer and the window-by-window edits to it:
// taking back the text of retracted tokens, splicing vocabulary replacements, joining a word
// split across two windows, and confirming or extending the volatile text. Words are split at
// the space character only, empty pieces dropped. None of the operations fails: text that
// matches nothing is left as it is.
//
// Not thread-safe: owned by one recognizer and changed under its lock.
class SlidingWindowTranscript {
 public:
  using Replacement = VocabularyRescorer::RescoringResult;

  // What a window's boosting pass gives the transcript and the transcription update.
  struct BoostedText {
    std::string displayText;
    std::vector<Replacement> appliedReplacements;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;
    std::optional<std::vector<Replacement>> ctcReplacements;
  };

  SlidingWindowTranscript();

  // Text promoted by confirmed windows, and text later windows may still revise; joined by
  // the word separator they form the running transcript.
  std::string confirmedTranscript;
  std::string volatileTranscript;
  // The previous window's last word as shown, and the replacements applied to it.
  std::optional<std::string> lastWindowRenderedLastWord;
  std::vector<Replacement> lastWindowReplacements;

  // Strips the text of retracted tokens from the end of the volatile or else the confirmed
  // transcript. Also tried: that text with the previous window's replacements applied, and
  // (except for scripts written without spaces) the previous window's rendered last word.
  void removeRetractedText(const std::string& retractedText, bool joinsWithoutSpaces);

  // `text` with each replacement's original words, where they last occur as a run of words,
  // turned into the replacement word (keeping the surrounding punctuation); words rejoined
  // with single spaces.
  static std::string applyReplacements(const std::vector<Replacement>& replacements,
                                       const std::string& text);

  // Display text and vocabulary fields of a window from its boosting result: `rescored` is
  // the pass's output (none when it gave nothing), `boosting` whether a boosting session is
  // configured at all.
  static BoostedText boostedText(const std::string& windowText,
                                 const std::optional<VocabularyRescorer::RescoreOutput>& rescored,
                                 bool boosting);

  // Appends the window's leading word fragment to the last word of the running text (volatile,
  // else confirmed) and returns the rest of the display text. When boosting changed the first
  // word nothing is joined; when the transcript's last word is no longer the word the
  // fragment continues (a replacement took its place), only the fragment's trailing
  // punctuation is appended.
  std::string attachWordContinuation(const std::string& displayText, const std::string& rawText,
                                     const std::string& trailingWordText);

  // A confirmed window promotes the volatile text and starts a new volatile text with its
  // own; an unconfirmed one appends to the volatile text. `contextSeconds` is all audio
  // received so far, for the log line.
  void updateTranscripts(float confidence, const std::string& text, const std::string& separator,
                         bool isConfirmed, double contextSeconds, double minContextForConfirmation);

  // The window's last word as shown: the replacement word when the last raw word was replaced,
  // else the display text's last word; none without words.
  static std::optional<std::string> renderedLastWord(const std::string& rawText,
                                                     const std::string& displayText,
                                                     const std::vector<Replacement>& replacements);

  // Empties both transcripts and forgets the previous window.
  void clear();

 private:
  AppLogger logger_;
};

}  // namespace drovan
