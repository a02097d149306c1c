#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace drovan {

// Cuts raw text (before normalization) into the chunks the Supertonic 3 synthesizer speaks one
// at a time: paragraphs (split at a blank line) stay apart, whole sentences are packed while
// they fit, a sentence that is too long falls back to its comma parts and a part that is too
// long to its words. Lengths are extended grapheme clusters.
//
//   auto chunks = Supertonic3TextChunker::chunkText(text,
//   Supertonic3Constants::maxChunkLength("en"));
//
// A sentence ends at ".", "!" or "?" followed by white space, unless the text up to it ends with
// one of `abbreviations` ("Dr.", "e.g.", …). A single word longer than the limit, or a Japanese
// or Korean run without ASCII punctuation, stays one chunk of any length: the unicode processor
// splits what would not fit the model's positions. Pure and reentrant; never throws.
struct Supertonic3TextChunker {
  static constexpr const char* abbreviations[] = {
      "Dr.",   "Mr.",  "Mrs.", "Ms.", "Prof.", "Sr.",  "Jr.", "St.",  "Ave.", "Rd.",  "Blvd.",
      "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D."};

  // The chunks in text order; empty when the text holds nothing but white space.
  static std::vector<std::string> chunkText(std::string_view text, int maxLength);

  // ---- Steps ----
  static std::vector<std::string> paragraphs(std::string_view text);
  static std::vector<std::string> sentences(std::string_view paragraph);

  Supertonic3TextChunker() = delete;
};

}  // namespace drovan
