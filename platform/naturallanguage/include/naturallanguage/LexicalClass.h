#pragma once

#include <string_view>

namespace nl {

// Lexical classes of the word-class tag scheme.
enum class LexicalClass {
  noun,
  verb,
  adjective,
  adverb,
  pronoun,
  determiner,
  particle,
  preposition,
  number,
  conjunction,
  interjection,
  otherWord,
};

std::string_view rawValue(LexicalClass c);

}  // namespace nl
