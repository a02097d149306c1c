#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ASR/Types/TokenTiming.h"

namespace drovan {

// Where a multilingual stream's partial text stops while blank rescue may still insert tokens,
// and whether a rescue span already holds a word, found from where the previous search ended
// rather than from the stream's start: a partial is published after every chunk, and scanning
// every token each time would grow with the stream.
//
// It keeps two things about the lists it is shown, valid while they only grow at their end:
// how many leading timings are known to be in time order (the manager stamps them so; a search
// inside them bisects, anything after them is scanned one by one, so the answers are those of
// a scan from the start whatever the order), and one position in the id list with the count of
// ids before it that are not language tags. Tell it with changedFrom() when a list changes
// anywhere but at its end.
class NemotronHeldBackPrefix {
 public:
  using Id = std::int64_t;

  // An open rescue span, in 80 ms frames.
  struct Span {
    std::int64_t startFrame = 0;
    std::int64_t lastSpeechFrame = 0;
    std::int64_t preRollFrames = 0;
    bool overflowed = false;
  };

  // How many leading ids a partial may show: those up to the last timing stamped at or before
  // the frame where a pending rescue's audio starts (an open span's first sample, else
  // `tailStartFrame`), with the language tags among and right after them. An overflowed span
  // or one that already has a lexical token holds nothing back.
  std::size_t publishableCount(const std::vector<Id>& ids, const std::vector<TokenTiming>& timings,
                               const std::set<Id>& langTagTokenIds, std::optional<Span> span,
                               std::int64_t tailStartFrame);
  // Whether some timing between (startFrame - 1) and (lastSpeechFrame + 5) frames carries a
  // letter, mark or number.
  bool spanHasLexicalToken(const std::vector<TokenTiming>& timings, std::int64_t startFrame,
                           std::int64_t lastSpeechFrame);

  // The lists changed from these positions on (an insertion, a cut).
  void changedFrom(std::size_t idIndex, std::size_t timingIndex);
  void clear() { changedFrom(0, 0); }

  // Entries of the two lists read by the searches since construction (what a test counts).
  std::size_t entriesRead() const { return entriesRead_; }

  static bool hasLexicalContent(const std::string& text);

 private:
  // Extends the run of timings known to be in time order as far as it goes.
  void extendOrderedRun(const std::vector<TokenTiming>& timings);
  // The number of leading timings stamped at or before `time`.
  std::size_t timingsAtOrBefore(const std::vector<TokenTiming>& timings, double time);
  // The index in `ids` of the id in front of which `count` ids that are not language tags
  // stand, the first such id after them; the length when there is none.
  std::size_t indexAfterTokens(const std::vector<Id>& ids, const std::set<Id>& tags,
                               std::size_t count);

  std::size_t orderedTimings_ = 0;
  std::size_t idIndex_ = 0;
  std::size_t untaggedBefore_ = 0;  // ids before idIndex_ that are not language tags
  std::size_t entriesRead_ = 0;
};

}  // namespace drovan
