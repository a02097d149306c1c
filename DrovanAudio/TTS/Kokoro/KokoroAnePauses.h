#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace drovan {

class KokoroAneVocab;

// Exact pause lengths for punctuation: finding the runs of punctuation in a phoneme string,
// forcing their token durations to the configured frames, silencing pitch and noise inside
// lengthened pauses, and splitting a phoneme string at the pause nearest its middle. Pure
// functions over values the caller owns.
namespace KokoroAnePauses {

// Punctuation character (UTF-8, NFC) → pause length in 25 ms frames.
using PauseTable = std::unordered_map<std::string, std::int32_t>;
// Scalar offset in a phoneme string → the source text's punctuation character there.
using SourceMap = std::map<std::int64_t, std::string>;

struct Range {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  bool empty() const noexcept { return upper <= lower; }
  std::int64_t count() const noexcept { return upper - lower; }
  bool operator==(const Range&) const = default;
};

struct Span {
  Range tokens;  // positions in the input-id sequence (0 is the leading boundary id)
  std::int32_t frames = 0;
  Range scalars;  // offsets in the phoneme string
  bool operator==(const Span&) const = default;
};

// Half-open range of duration frames to silence.
using SilenceRange = std::pair<std::int64_t, std::int64_t>;

struct Half {
  std::string phonemes;
  std::optional<SourceMap> sources;
  bool operator==(const Half&) const = default;
};

// round(milliseconds / 25), halves away from zero, limited to 1…2000.
std::int32_t frames(double milliseconds);

std::vector<Span> spans(std::string_view phonemes, const KokoroAneVocab& vocabulary,
                        const std::optional<SourceMap>& sources, const PauseTable& pauses);

std::vector<SilenceRange> adjustDurations(std::vector<std::int32_t>& durations,
                                          const std::vector<Span>& spans);

// Throws KokoroAneError unexpectedOutputShape (stage "prosody") when the curves do not hold a
// whole number of values per duration frame; nothing is changed then.
void silenceProsody(std::vector<float>& f0, std::vector<float>& n,
                    const std::vector<SilenceRange>& ranges,
                    const std::vector<std::int32_t>& durations);

// Two halves cut at the span end nearest the middle (the earlier on a tie), or nothing when
// no span ends strictly inside the string.
std::optional<std::array<Half, 2>> splitAtPause(std::string_view phonemes,
                                                const std::vector<Span>& spans,
                                                const std::optional<SourceMap>& sources);

}  // namespace KokoroAnePauses
}  // namespace drovan
