#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drovan {

// Turns one chunk of text into the "text_ids" and "text_mask" rows of the Supertonic 3 models:
// the text is normalized (NFKD, emoji removed, dashes, quotes and a few symbols replaced, white
// space collapsed, a full stop added when it ends without punctuation), wrapped in language tags
// ("<en>Hello world.</en>") and each Unicode scalar mapped through the table of
// "unicode_indexer.json" (a scalar beyond the table gets -1).
//
//   Supertonic3UnicodeProcessor processor{Supertonic3UnicodeProcessor::decodeIndexer(json)};
//   for (const auto& piece : processor.fitToPositions(chunk, "ja")) {
//     auto encoded = processor.encode({piece}, {"ja"});
//   }
//
// The rows are always 128 positions long: encode() keeps only the first 128 scalars, so a
// caller that must not lose text first splits its chunk with fitToPositions(). A value type;
// every operation is const and reentrant.
struct Supertonic3UnicodeProcessor {
  std::vector<std::int64_t> indexer;

  struct Encoded {
    std::vector<std::array<std::int64_t, 128>> ids;
    // One [1][128] row per text, so that a mask becomes a [1, 1, 128] tensor.
    std::vector<std::array<std::array<float, 128>, 1>> masks;
  };

  // Throws Supertonic3Error unsupportedLanguage (a code outside the 32, compared exactly) or
  // emptyText (nothing left after normalization).
  Encoded encode(const std::vector<std::string>& texts,
                 const std::vector<std::string>& languages) const;

  // The normalized text in its language tags. Never throws.
  static std::string normalize(std::string_view text, std::string_view language);
  // The normalized text before tagging (empty when nothing is left).
  static std::string normalizedBody(std::string_view text);

  // The chunk, cut further where its tagged, normalized form would exceed 128 positions: at the
  // last white space that fits, else after the last character that fits. A chunk that fits is
  // returned as it is. Throws Supertonic3Error textTooLong when one character alone cannot
  // fit, unsupportedLanguage for a code outside the 32.
  static std::vector<std::string> fitToPositions(std::string_view chunk, std::string_view language);

  // "unicode_indexer.json": a JSON array of integers, each within the signed 64-bit range.
  // Throws foundation::JsonError for anything else (an object, a string, a fraction, a value
  // beyond 64 bits).
  static std::vector<std::int64_t> decodeIndexer(std::string_view json);
};

}  // namespace drovan
