#pragma once

#include <cstdint>
#include <vector>

#include "ASR/Types/TokenTiming.h"
#include "foundation/UUID.h"
#include "platform/Error.h"

namespace drovan {

// A half-open range of 16 kHz sample positions, counted from the first sample the recognizer
// received since it was created or last reset.
struct SampleRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = 0;

  bool operator==(const SampleRange&) const = default;
};

// How one token update edits the job's token list. A consumer keeps, per job, a list L and the
// last ordinal seen; for each update it checks ordinal == last + 1 and previousTokenCount ==
// L.size(), cuts L to retainedTokenCount tokens and appends the update's tokens. The first
// stableTokenCount tokens of L never change again in this job. A terminal revision carries no
// tokens, cuts nothing and makes every token final; the stream then ends.
struct SlidingWindowTokenRevision {
  // One run of the recognizer from startStreaming() to finish().
  foundation::UUID jobID;
  std::int64_t ordinal = 0;  // 1 for a job's first revision
  std::int64_t previousTokenCount = 0;
  std::int64_t retainedTokenCount = 0;
  std::int64_t stableTokenCount = 0;
  // The window that produced the revision, and the part of it whose tokens it owns.
  SampleRange window;
  SampleRange center;
  bool isTerminal = false;

  bool operator==(const SlidingWindowTokenRevision&) const = default;
};

struct SlidingWindowTokenUpdate {
  // The tokens that follow the retained prefix.
  std::vector<TokenTiming> tokens;
  SlidingWindowTokenRevision revision;
  // Whether the producing window was confirmed; always false on the terminal update.
  bool isConfirmed = false;

  bool operator==(const SlidingWindowTokenUpdate&) const = default;
};

// Why a token stream ended early. These errors have no text of their own: the description is
// the platform's generic one with the domain and the case's code.
class SlidingWindowTokenStreamError : public platform::Error {
 public:
  enum class Case { multipleSubscribers, unavailableJob, invalidNativeUpdate, invalidLineage };
  static constexpr const char* errorDomain = "DrovanAudio.SlidingWindowTokenStreamError";

  explicit SlidingWindowTokenStreamError(Case c);

  Case errorCase() const noexcept { return case_; }
  bool operator==(const SlidingWindowTokenStreamError& other) const noexcept {
    return case_ == other.case_;
  }

 private:
  Case case_;
};

}  // namespace drovan
