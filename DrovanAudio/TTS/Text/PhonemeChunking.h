#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace drovan {

// A chunk of a phoneme string: characters [start, end).
struct PhonemeChunkRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const PhonemeChunkRange&) const = default;
};

// "," "." ";" ":" "!" "?" "…" "—" "/": where a phoneme string is best cut.
const std::unordered_set<std::string>& phonemeChunkBreakCharacters();
// The same set under the name some synthesizers use.
inline const std::unordered_set<std::string>& phonemeBreakCharacters() {
  return phonemeChunkBreakCharacters();
}

// Cuts a phoneme string (one entry per character) into chunks of at most `maxLength`
// characters, cutting after the last blank or break character of each window (hard cut when
// there is none). Chunks never overlap, are never empty and never begin or end with a
// blank. Throws TTSError (processingFailed) when maxLength is below 1.
std::vector<PhonemeChunkRange> chunkPhonemeString(
    std::span<const std::string> characters, std::int64_t maxLength,
    const std::unordered_set<std::string>& breakCharacters);
// The same for UTF-8 text, split into its characters (grapheme clusters) first.
std::vector<PhonemeChunkRange> chunkPhonemeString(
    std::string_view phonemes, std::int64_t maxLength,
    const std::unordered_set<std::string>& breakCharacters);

}  // namespace drovan
