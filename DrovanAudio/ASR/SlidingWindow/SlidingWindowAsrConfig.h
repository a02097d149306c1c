#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ASR/Types/TdtConfig.h"
#include "Shared/ASR/Language.h"

namespace drovan {

// Geometry and confirmation rule of one sliding-window recognizer. Each window holds
// leftContextSeconds of earlier audio, a centre chunk of chunkSeconds and rightContextSeconds
// of look-ahead; consecutive windows advance by one chunk. All sample arithmetic is at the
// fixed recognition rate of 16 kHz.
//
// A plain value: copy it freely. Construction checks nothing; a recognizer calls validate()
// before it starts and refuses a configuration that could not run.
struct SlidingWindowAsrConfig {
  static constexpr std::int64_t sampleRate = 16000;
  // The longest input the transducer encoder accepts (15 s).
  static constexpr std::int64_t maxWindowSamples = 240000;

  double chunkSeconds = 11.0;
  // Carried for callers; the recognizer does not read it.
  double hypothesisChunkSeconds = 2.0;
  double leftContextSeconds = 2.0;
  double rightContextSeconds = 2.0;
  // Audio received since the start or last reset before any window may be confirmed.
  double minContextForConfirmation = 10.0;
  // Least window confidence (0 to 1) at which a window's text is confirmed.
  double confirmationThreshold = 0.85;
  // Decoder settings of the windows; the decoder's defaults when absent.
  std::optional<TdtConfig> tdtConfig;
  // Language hint for every window; none when absent.
  std::optional<Language> language;

  static const SlidingWindowAsrConfig& defaultConfig();
  static const SlidingWindowAsrConfig& streaming();
  // An 11 s-style configuration with another chunk and threshold: 2 s contexts, 10 s of
  // context before confirmation, a hypothesis chunk of half the chunk up to 1 s.
  static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

  SlidingWindowAsrConfig applying(const TdtConfig& config) const;
  SlidingWindowAsrConfig applying(std::optional<Language> hint) const;

  // The window length in samples: each of the three durations times 16 000, truncated toward
  // zero separately, then summed. Durations that are not finite or exceed the 64-bit range
  // saturate (not a number counts as 0); validate() refuses such configurations.
  std::int64_t windowSamples() const;
  // The three parts of a window in samples, truncated and saturated the same way.
  std::int64_t chunkSamples() const;
  std::int64_t leftContextSamples() const;
  std::int64_t rightContextSamples() const;

  // Throws SlidingWindowAsrError.invalidConfiguration when a duration is not a finite number,
  // a context is negative, the chunk is shorter than one sample (windows would never
  // advance) or the window is longer than the encoder accepts.
  void validate() const;
  // One line for the log: every field as name=value; the decoder's settings follow, or
  // "tdtConfig=default".
  std::string description() const;

  bool operator==(const SlidingWindowAsrConfig&) const = default;
};

}  // namespace drovan
