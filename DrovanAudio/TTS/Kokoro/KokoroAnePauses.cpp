/*
 * Turns punctuation into pauses of a set length. spans finds the runs, adjustDurations rewrites
 * their token durations and returns the frames to silence, and silenceProsody flattens the curves
 * there. Those ranges are counted in the changed durations, so silenceProsody needs the same
 * vector after adjustDurations has run. splitAtPause uses the scalar side of the same spans to cut
 * the string.
 */
#include "TTS/Kokoro/KokoroAnePauses.h"

#include <algorithm>
#include <cmath>

#include "TTS/Kokoro/KokoroAneConstants.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneVocab.h"
#include "foundation/Unicode.h"

namespace drovan::KokoroAnePauses {
namespace {

// Tries the key as given and normalizes only on a miss, so a decomposed character still finds its
// composed entry.
std::optional<std::int32_t> tableValue(const PauseTable& pauses, const std::string& key) {
  if (auto it = pauses.find(key); it != pauses.end()) return it->second;
  const auto composed = foundation::nfc(key);
  if (composed != key) {
    if (auto it = pauses.find(composed); it != pauses.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace

std::int32_t frames(double milliseconds) {
  const double rounded = std::round(milliseconds / 25.0);
  // Written as a negation so that NaN, like zero and negative lengths, gives 1. Both limits come
  // before the cast, which is undefined for a double outside the int32 range. For example, 310 ms
  // is 12.4 and becomes 12 frames.
  if (!(rounded > 1)) return 1;
  if (rounded > KokoroAneConstants::maxAcousticFrames) return KokoroAneConstants::maxAcousticFrames;
  return static_cast<std::int32_t>(rounded);
}

// Tracks two positions: offset counts every scalar, counter only those with an id. For "a, b" with
// each scalar in the vocabulary and only the comma in the table, the span covers tokens 2 to 4 and
// scalars 1 to 3, upper ends excluded: the comma and the space after it.
std::vector<Span> spans(std::string_view phonemes, const KokoroAneVocab& vocabulary,
                        const std::optional<SourceMap>& sources, const PauseTable& pauses) {
  std::vector<Span> result;
  if (pauses.empty()) return result;
  std::optional<Span> open;
  std::int64_t counter = 0;
  std::int64_t offset = -1;
  for (char32_t scalar : foundation::unicodeScalars(phonemes)) {
    ++offset;
    // A scalar without an id produces no token, so it neither advances counter nor ends an open
    // run.
    if (!vocabulary.idOf(scalar)) continue;
    const std::int64_t token = counter++;
    // Whitespace extends an open run but never starts one.
    if (foundation::isWhitespace(scalar)) {
      if (open) {
        open->tokens.upper = token + 2;
        open->scalars.upper = offset + 1;
      }
      continue;
    }
    const auto own = foundation::utf8String(std::u32string(1, scalar));
    std::optional<std::int32_t> value;
    // With a source map, only offsets it lists can be pauses. The mapped character is tried first,
    // then the phoneme scalar itself; an unlisted scalar ends the run even if the table has it.
    if (!sources) {
      value = tableValue(pauses, own);
    } else if (auto it = sources->find(offset); it != sources->end()) {
      value = tableValue(pauses, it->second);
      if (!value) value = tableValue(pauses, own);
    }
    if (!value) {
      if (open) result.push_back(*open);
      open.reset();
      continue;
    }
    if (!open) {
      open = Span{{token + 1, token + 2}, *value, {offset, offset + 1}};
    } else {
      // A run takes its longest pause, not the sum: values 12 and 16 give 16.
      open->frames = std::max(open->frames, *value);
    }
    // One of the two added is for the leading boundary id, the other makes the end exclusive.
    open->tokens.upper = token + 2;
    open->scalars.upper = offset + 1;
  }
  if (open) result.push_back(*open);
  return result;
}

std::vector<SilenceRange> adjustDurations(std::vector<std::int32_t>& durations,
                                          const std::vector<Span>& spans) {
  std::vector<Range> lengthened;
  const auto count = static_cast<std::int64_t>(durations.size());
  for (const auto& span : spans) {
    if (span.tokens.empty() || span.tokens.lower < 0 || span.tokens.upper > count) continue;
    std::int64_t sum = 0;
    for (auto i = span.tokens.lower; i < span.tokens.upper; ++i) sum += durations[i];
    // At least one frame per token, so shortening can reach the target while every token keeps a
    // frame.
    const std::int64_t target = std::max<std::int64_t>(span.frames, span.tokens.count());
    if (sum >= target) {
      // Excess is taken from the front, leaving each token at least 1: {9, 8} with target 12
      // becomes {4, 8}.
      std::int64_t excess = sum - target;
      for (auto i = span.tokens.lower; i < span.tokens.upper && excess > 0; ++i) {
        const auto take = std::min<std::int64_t>(durations[i] - 1, excess);
        durations[i] -= static_cast<std::int32_t>(take);
        excess -= take;
      }
    } else {
      // The whole shortfall goes to the first token: {3, 2} with target 12 becomes {10, 2}. Only
      // spans lengthened this way are silenced.
      durations[span.tokens.lower] += static_cast<std::int32_t>(target - sum);
      lengthened.push_back(span.tokens);
    }
  }
  std::vector<SilenceRange> ranges;
  if (lengthened.empty()) return ranges;
  // Summed after all spans are done, since each change shifts the frames behind it.
  std::vector<std::int64_t> offsets(durations.size() + 1, 0);
  for (std::size_t i = 0; i < durations.size(); ++i) offsets[i + 1] = offsets[i] + durations[i];
  for (const auto& tokens : lengthened) {
    // One frame at each end is left unsilenced. A lengthened span over frames 5 to 17 gives the
    // range 6 to 16, and one of two frames gives none.
    const auto start = offsets[tokens.lower] + 1;
    const auto end = offsets[tokens.upper] - 1;
    if (start < end) ranges.emplace_back(start, end);
  }
  return ranges;
}

void silenceProsody(std::vector<float>& f0, std::vector<float>& n,
                    const std::vector<SilenceRange>& ranges,
                    const std::vector<std::int32_t>& durations) {
  std::int64_t total = 0;
  for (auto d : durations) total += d;
  const auto length = static_cast<std::int64_t>(f0.size());
  if (total < 1 || f0.empty() || f0.size() != n.size() || length % total != 0) {
    throw KokoroAneError::unexpectedOutputShape(
        "prosody", "F0/N at a multiple of " + std::to_string(total) + " frames",
        "F0 " + std::to_string(f0.size()) + ", N " + std::to_string(n.size()));
  }
  // Curve values per duration frame: 240 values over 120 frames give 2, so the range 6 to 16
  // covers values 12 to 32, end excluded.
  const std::int64_t e = length / total;
  const std::int64_t head = std::min<std::int64_t>(std::int64_t{durations.front()} * e, length);
  const std::int64_t tail = std::min<std::int64_t>(std::int64_t{durations.back()} * e, length);
  std::vector<float> boundary;
  boundary.reserve(static_cast<std::size_t>(std::max<std::int64_t>(head + tail, 0)));
  if (head > 0) boundary.insert(boundary.end(), n.begin(), n.begin() + head);
  if (tail > 0) boundary.insert(boundary.end(), n.end() - tail, n.end());
  if (ranges.empty()) return;
  std::sort(boundary.begin(), boundary.end());
  // The fill level for n is the median over the first and last tokens, the upper middle value when
  // the count is even. The samples were copied before anything is overwritten.
  const float level = boundary.empty() ? 0.0f : boundary[boundary.size() / 2];
  for (const auto& [start, end] : ranges) {
    const auto from = std::max<std::int64_t>(start * e, 0);
    const auto to = std::min<std::int64_t>(end * e, length);
    for (auto i = from; i < to; ++i) {
      f0[i] = 0.0f;
      n[i] = level;
    }
  }
}

std::optional<std::array<Half, 2>> splitAtPause(std::string_view phonemes,
                                                const std::vector<Span>& spans,
                                                const std::optional<SourceMap>& sources) {
  const auto scalars = foundation::unicodeScalars(phonemes);
  const auto n = static_cast<std::int64_t>(scalars.size());
  std::optional<std::int64_t> split;
  for (const auto& span : spans) {
    const auto candidate = span.scalars.upper;
    // A cut at either end would leave an empty half.
    if (candidate < 1 || candidate >= n) continue;
    if (!split || std::llabs(candidate - n / 2) < std::llabs(*split - n / 2) ||
        (std::llabs(candidate - n / 2) == std::llabs(*split - n / 2) && candidate < *split)) {
      split = candidate;
    }
  }
  if (!split) return std::nullopt;
  std::array<Half, 2> halves;
  // The cut lies past the span, so the punctuation and its trailing whitespace stay in the first
  // half.
  halves[0].phonemes = foundation::utf8String(std::u32string_view(scalars).substr(0, *split));
  halves[1].phonemes = foundation::utf8String(std::u32string_view(scalars).substr(*split));
  if (sources) {
    // Both halves get a map even if it stays empty, because spans reads an empty map as no pauses
    // but a missing one as a cue to look up the scalars themselves.
    halves[0].sources.emplace();
    halves[1].sources.emplace();
    for (const auto& [offset, character] : *sources) {
      if (offset >= 0 && offset < *split) {
        halves[0].sources->emplace(offset, character);
      } else if (offset >= *split && offset < n) {
        // Offsets restart at the cut: with a split at 8, offset 12 becomes 4.
        halves[1].sources->emplace(offset - *split, character);
      }
    }
  }
  return halves;
}

}  // namespace drovan::KokoroAnePauses
