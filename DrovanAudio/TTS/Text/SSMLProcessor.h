#pragma once

#include <string>
#include <vector>

namespace drovan {

// One resolved phoneme element: pronounce the word at `wordIndex` of the processed text from
// the element's phonemes.
struct TtsPhoneticOverride {
  // Words of the processed text that end before the element's content.
  long long wordIndex = 0;
  // The ph value trimmed of spaces and tabs, split at spaces (no empty tokens for runs of
  // spaces; an empty value gives one empty token).
  std::vector<std::string> tokens;
  // One string per Unicode scalar of the ph value as written, spaces included.
  std::vector<std::string> scalarTokens;
  std::string raw;   // the ph value as written
  std::string word;  // the element's content, trimmed of spaces and tabs
  bool operator==(const TtsPhoneticOverride&) const = default;
};

struct SSMLProcessingResult {
  std::string text;
  std::vector<TtsPhoneticOverride> phoneticOverrides;  // by word index
};

// Resolves the three SSML elements a synthesizer understands: <phoneme ph="…">word</phoneme>
// (the word stays, an override records its phonemes), <sub alias="…">text</sub> (the alias
// replaces the text) and <say-as interpret-as="…" [format="…"]>text</say-as> (spoken through
// SayAsInterpreter). Elements do not nest; anything else, other markup and entities included,
// passes through unchanged. Never fails; any thread.
namespace SSMLProcessor {

SSMLProcessingResult process(const std::string& text);

}  // namespace SSMLProcessor
}  // namespace drovan
