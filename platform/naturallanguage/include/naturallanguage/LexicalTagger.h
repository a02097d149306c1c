#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "naturallanguage/LexicalClass.h"

namespace nl {

// Tags the word that starts at (or contains) a byte offset of a UTF-8 text with its lexical
// class, judged in the context of the whole text.
class LexicalTagger {
 public:
  virtual ~LexicalTagger() = default;
  virtual std::optional<LexicalClass> lexicalClass(std::string_view text,
                                                   size_t byteOffset) const = 0;
};

}  // namespace nl
