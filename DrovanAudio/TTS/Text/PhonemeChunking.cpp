/*
 * Splits a phoneme string into index ranges of at most maxLength characters, cutting after white
 * space or a break mark where it can. The string overload breaks its text into grapheme clusters
 * and passes them to the span overload, which does the cutting.
 */
#include "TTS/Text/PhonemeChunking.h"

#include "TTS/Shared/TTSError.h"
#include "TTS/Text/TextCharacters.h"
#include "foundation/Unicode.h"

namespace drovan {

const std::unordered_set<std::string>& phonemeChunkBreakCharacters() {
  static const std::unordered_set<std::string> characters = {
      ",", ".", ";", ":", "!", "?", "\xE2\x80\xA6", "\xE2\x80\x94", "/"};
  return characters;
}

std::vector<PhonemeChunkRange> chunkPhonemeString(
    std::span<const std::string> characters, std::int64_t maxLength,
    const std::unordered_set<std::string>& breakCharacters) {
  if (maxLength < 1) {
    throw TTSError::processingFailed("phoneme chunk length must be at least 1, not " +
                                     std::to_string(maxLength));
  }
  const auto n = static_cast<std::int64_t>(characters.size());
  auto at = [&](std::int64_t i) -> const std::string& {
    return characters[static_cast<std::size_t>(i)];
  };
  std::vector<PhonemeChunkRange> chunks;
  // Trimming only shrinks a range, so the length limit still holds; a range with nothing left is
  // dropped.
  auto emit = [&](std::int64_t start, std::int64_t end) {
    while (start < end && TextCharacters::isTrimmable(at(start))) ++start;
    while (end > start && TextCharacters::isTrimmable(at(end - 1))) --end;
    if (start < end) chunks.push_back({start, end});
  };
  auto isWhitespace = [&](std::int64_t i) { return TextCharacters::isWhitespace(at(i)); };

  // Past this return maxLength is below n, so start + maxLength cannot overflow.
  if (maxLength >= n) {
    emit(0, n);
    return chunks;
  }
  std::int64_t start = 0;
  while (start < n && isWhitespace(start)) ++start;
  while (n - start > maxLength) {
    const std::int64_t limit = start + maxLength;
    std::int64_t cut = limit;
    // Searches backwards for the last break in the window: "ab cdefg" with maxLength 5 cuts at 3,
    // giving {0,2} and {3,8}. Without one the cut stays at the limit, so start always advances.
    for (std::int64_t i = limit - 1; i > start; --i) {
      if (isWhitespace(i) || breakCharacters.contains(at(i))) {
        cut = i + 1;
        break;
      }
    }
    emit(start, cut);
    start = cut;
    while (start < n && isWhitespace(start)) ++start;
  }
  if (start < n) emit(start, n);
  return chunks;
}

std::vector<PhonemeChunkRange> chunkPhonemeString(
    std::string_view phonemes, std::int64_t maxLength,
    const std::unordered_set<std::string>& breakCharacters) {
  // The returned ranges count grapheme clusters, not bytes of phonemes.
  const auto characters = foundation::graphemeClusters(phonemes);
  return chunkPhonemeString(std::span<const std::string>(characters), maxLength, breakCharacters);
}

}  // namespace drovan
