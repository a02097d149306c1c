#pragma once

#include "naturallanguage/LexicalTagger.h"

namespace nl {

// English tagger: closed-class words from a built-in list, open-class words from the WordNet
// lexicon, and local context rules that tell a word used as a symbol name ("five plus three",
// "john dot smith", a dictated "period" at the end) from the same word used as an ordinary
// noun or verb ("the class period ended", "to dash off"). A symbol use is tagged otherWord.
class EnglishLexicalTagger : public LexicalTagger {
 public:
  std::optional<LexicalClass> lexicalClass(std::string_view text, size_t byteOffset) const override;
};

}  // namespace nl
